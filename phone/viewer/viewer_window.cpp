/*
 * Builds and drives the viewer's Qt window. A stacked layout switches between a pairing page and a
 * picture page, and the ViewerConnection made in start() does all the network work. Each
 * connection event arrives on the connection's loop thread and is posted again with a queued
 * QMetaObject::invokeMethod, so the on* handlers touch widgets only on the GUI thread. Resizes,
 * screen changes and turns restart one single-shot timer, and only when it fires does
 * describeScreen() send a new ScreenTraits. Network search runs on one background thread at a
 * time, whose results come back to the GUI thread the same way.
 */
#include "phone/viewer/viewer_window.h"

#include <cstdio>
#include <utility>

#include <QAction>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWindow>

#include "core/util/terminal_text.h"
#include "net/service_browser.h"
#include "phone/phone_report.h"
#include "phone/viewer/qr_image.h"
#include "phone/viewer/screen_description.h"
#include "phone/viewer/trackpad_input.h"

namespace lumenbrook {
namespace {

constexpr const char* kServiceType = "_lumenbrook._tcp";
// How long one browseServices() call is told to search.
constexpr auto kBrowseTime = std::chrono::seconds(3);
// The name given to every screen description this window sends.
constexpr const char* kScreenName = "Lumenbrook viewer";
// The banner shows this above the reason once a logged-in connection ends; the connection dials
// again by itself, so the window offers no action.
const QString kLost = QStringLiteral("Connection lost — reconnecting…");

// Every text from the computer or the network goes through printable() before a widget shows it;
// the labels that show such texts are also set to plain-text format, so none of it is read as rich
// text.
QString text(const std::string& s) { return QString::fromStdString(printable(s)); }

// The object names make the widgets findable by name, for example with QObject::findChild.
QPushButton* button(const QString& label, const char* name) {
  auto* b = new QPushButton(label);
  b->setObjectName(name);
  return b;
}

}  // namespace

// Both pages are built before any connection exists, so picture_ and trackpad_ are already valid
// when start() calls currentScreen() and picture_->form(). The pairing page is added first, so it
// is the page shown until another is chosen.
ViewerWindow::ViewerWindow(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
  setWindowTitle(QStringLiteral("Lumenbrook viewer"));
  pages_ = new QStackedLayout(this);
  pages_->setContentsMargins(0, 0, 0, 0);
  pages_->addWidget(pairingPage_ = makePairingPage());
  pages_->addWidget(picturePage_ = makePicturePage());

  // Each action keeps its key in data() instead of a QKeySequence shortcut; keyPressEvent()
  // compares pressed keys with it and triggers the matching action.
  auto action = [this](const QString& label, Qt::Key key, const char* name) {
    auto* a = new QAction(label, this);
    a->setObjectName(name);
    // Taken in keyPressEvent: the picture passes only function keys on, and a window
    // shortcut would need the window to be active, which it is not without a window manager.
    a->setData(static_cast<int>(key));
    addAction(a);
    return a;
  };
  overlayAction_ = action(QStringLiteral("Figures"), Qt::Key_F2, "overlayAction");
  overlayAction_->setCheckable(true);
  // Showing the figures starts the periodic refresh and asks the computer for status reports.
  // Hiding them stops both, so no reports are requested while nobody can see them.
  connect(overlayAction_, &QAction::toggled, this, [this](bool on) {
    overlay_->setVisible(on);
    if (on) {
      refreshOverlay();
      overlayTimer_.start();
    } else {
      overlayTimer_.stop();
    }
    if (connection_) connection_->wantStatus(on);
  });
  pointAction_ = action(QStringLiteral("Point directly on the picture"), Qt::Key_F3, "pointDirectlyAction");
  pointAction_->setCheckable(true);
  // Pointing directly maps a touch on the picture to the same place on the computer; off, the
  // picture works as a relative trackpad.
  connect(pointAction_, &QAction::toggled, this, [this](bool on) { trackpad_->setAbsolute(on); });
  fullscreenAction_ = action(QStringLiteral("Full screen"), Qt::Key_F11, "fullscreenAction");
  connect(fullscreenAction_, &QAction::triggered, this,
          [this] { isFullScreen() ? showNormal() : showFullScreen(); });

  // Every resize restarts this single-shot timer, so describeScreen() runs once, resizeDebounce
  // after the last one. With the 300 ms default, a drag that resizes every 20 ms for a second
  // gives one description, 300 ms after the drag stops.
  resizeTimer_.setSingleShot(true);
  resizeTimer_.setInterval(options_.resizeDebounce);
  connect(&resizeTimer_, &QTimer::timeout, this, [this] { describeScreen(); });
  overlayTimer_.setInterval(options_.overlayRefresh);
  connect(&overlayTimer_, &QTimer::timeout, this, [this] { refreshOverlay(); });
  resize(960, 540);
}

ViewerWindow::~ViewerWindow() {
  // No event of the connection may run once the widgets are going.
  connection_.reset();
  // The search thread uses this window. Joining waits for a running search to end before the
  // members it touches are destroyed. Work it already posted is not run, because invokeMethod was
  // given this window as its context object.
  if (browser_.joinable()) browser_.join();
}

// Builds the list of found computers, the pairing-text box with its buttons, the code comparison
// with its two answer buttons, and one note line for progress and errors.
QWidget* ViewerWindow::makePairingPage() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(new QLabel(QStringLiteral("Computers on this network")));
  computers_ = new QListWidget;
  computers_->setObjectName("computers");
  layout->addWidget(computers_);
  auto* search = button(QStringLiteral("Search again"), "searchButton");
  layout->addWidget(search);
  connect(search, &QPushButton::clicked, this, [this] { browse(); });
  // An item connects only when browse() stored the index of a paired host in UserRole. A -1 (not
  // paired) or an index past the current host list shows how to pair instead.
  connect(computers_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
    const int index = item->data(Qt::UserRole).toInt();
    if (!state_ || index < 0 || static_cast<std::size_t>(index) >= state_->hosts().size()) {
      pairingNote_->setText(QStringLiteral("Not paired yet: paste the computer's pairing text or open a picture of its QR code."));
      return;
    }
    // The host is copied, and its stored address is replaced by the address and port the search
    // just found.
    PairedHost host = state_->hosts()[static_cast<std::size_t>(index)];
    host.address = Endpoint{item->data(Qt::UserRole + 1).toString().toStdString(),
                            static_cast<std::uint16_t>(item->data(Qt::UserRole + 2).toUInt())};
    connectTo(host);
  });

  layout->addWidget(new QLabel(QStringLiteral("Pair with a computer: paste its pairing text")));
  pairingText_ = new QPlainTextEdit;
  pairingText_->setObjectName("pairingText");
  pairingText_->setMaximumHeight(80);
  layout->addWidget(pairingText_);
  auto* row = new QHBoxLayout;
  auto* pair = button(QStringLiteral("Pair"), "pairButton");
  auto* open = button(QStringLiteral("Open QR code picture…"), "openQrButton");
  row->addWidget(pair);
  row->addWidget(open);
  layout->addLayout(row);
  connect(pair, &QPushButton::clicked, this, [this] { pairFromText(pairingText_->toPlainText()); });
  connect(open, &QPushButton::clicked, this, [this] { openQrImage(); });

  codeLabel_ = new QLabel;
  codeLabel_->setTextFormat(Qt::PlainText);  // it shows the computer's texts
  codeLabel_->setObjectName("codeLabel");
  QFont big = codeLabel_->font();
  big.setPointSize(big.pointSize() * 2);
  codeLabel_->setFont(big);
  layout->addWidget(codeLabel_);
  auto* answers = new QHBoxLayout;
  codesMatch_ = button(QStringLiteral("Codes match"), "codesMatch");
  codesDontMatch_ = button(QStringLiteral("Don't match"), "codesDontMatch");
  answers->addWidget(codesMatch_);
  answers->addWidget(codesDontMatch_);
  layout->addLayout(answers);
  codesMatch_->hide();
  codesDontMatch_->hide();
  // Both answer buttons hide the pair so an answer is given only once. The note set here is
  // replaced later by the failed or paired event.
  auto answer = [this](bool ok) {
    codesMatch_->hide();
    codesDontMatch_->hide();
    pairingNote_->setText(ok ? QStringLiteral("Waiting for the computer to confirm…")
                             : QStringLiteral("Not paired: the codes did not match."));
    if (connection_) connection_->confirmCode(ok);
  };
  connect(codesMatch_, &QPushButton::clicked, this, [answer] { answer(true); });
  connect(codesDontMatch_, &QPushButton::clicked, this, [answer] { answer(false); });

  pairingNote_ = new QLabel;
  pairingNote_->setTextFormat(Qt::PlainText);  // it shows the computer's texts
  pairingNote_->setObjectName("pairingNote");
  pairingNote_->setWordWrap(true);
  layout->addWidget(pairingNote_);
  layout->addStretch();
  return page;
}

QWidget* ViewerWindow::makePicturePage() {
  auto* page = new QWidget;
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(0, 0, 0, 0);
  // makePictureView chooses how to draw and writes a note about it into drawingNote_, which is
  // logged here and shown at the end of the overlay.
  std::unique_ptr<PictureView> view = makePictureView(nullptr, options_.drawing, &drawingNote_);
  std::fprintf(stderr, "lumenbrook-viewer: %s\n", drawingNote_.c_str());
  grid->addWidget(view->widget(), 0, 0);
  picture_ = view.release();  // owned by the page from here on
  picture_->widget()->setObjectName("picture");
  // The window filters the picture widget's events to catch its resizes (see eventFilter()).
  picture_->widget()->installEventFilter(this);
  // The trackpad turns input on the picture widget into InputEvents. They are dropped while no
  // connection exists.
  trackpad_ = new TrackpadInput(picture_->widget(), [this](const InputEvent& e) {
    if (connection_) connection_->send(e);
  });

  overlay_ = new QLabel;
  overlay_->setTextFormat(Qt::PlainText);  // it shows the computer's texts
  overlay_->setObjectName("overlay");
  overlay_->setStyleSheet("QLabel { background: rgba(0,0,0,170); color: white; padding: 8px; }");
  // The overlay and the banner let mouse events through, so clicks and drags over them still reach
  // the picture widget, which is the trackpad.
  overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
  overlay_->hide();
  // The overlay and the banner share the picture's grid cell and are drawn over it: the overlay at
  // the top left, the banner in the middle.
  grid->addWidget(overlay_, 0, 0, Qt::AlignTop | Qt::AlignLeft);

  banner_ = new QLabel;
  banner_->setTextFormat(Qt::PlainText);  // it shows the computer's texts
  banner_->setObjectName("banner");
  banner_->setAlignment(Qt::AlignCenter);
  banner_->setStyleSheet("QLabel { background: rgba(120,0,0,200); color: white; padding: 16px; font-size: 18px; }");
  banner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  banner_->hide();
  grid->addWidget(banner_, 0, 0, Qt::AlignCenter);
  return page;
}

bool ViewerWindow::showingPicture() const { return pages_->currentWidget() == picturePage_; }

// Without a loaded state file there is no identity, so no connection is made and the pairing page
// shows the error. Every later handler checks connection_ for this case.
void ViewerWindow::start() {
  auto loaded = PhoneState::load(options_.statePath);
  if (!loaded) {
    showPairing(text(loaded.error()));
    return;
  }
  state_ = std::move(loaded).value();
  // Each event copies its arguments into the queued lambda, because the references it gets are
  // only valid during the call on the loop thread.
  connection_ = std::make_unique<ViewerConnection>(
      state_->identity(), currentScreen(), options_.timing,
      ViewerConnection::Events{
          .pairingCode = [this](const std::string& c) {
            QMetaObject::invokeMethod(this, [this, c] { onPairingCode(c); }, Qt::QueuedConnection);
          },
          .paired = [this](const PairedHost& h) {
            QMetaObject::invokeMethod(this, [this, h] { onPaired(h); }, Qt::QueuedConnection);
          },
          .connected = [this] { QMetaObject::invokeMethod(this, [this] { onConnected(); }, Qt::QueuedConnection); },
          .lost = [this](const std::string& r, EventLoop::Clock::duration) {
            QMetaObject::invokeMethod(this, [this, r] { onLost(r); }, Qt::QueuedConnection);
          },
          .failed = [this](const std::string& t) {
            QMetaObject::invokeMethod(this, [this, t] { onFailed(t); }, Qt::QueuedConnection);
          },
          .status = [this](const MacStatus& s) {
            // The newest status is kept; the overlay is redrawn only while it is visible.
            QMetaObject::invokeMethod(this, [this, s] {
              status_ = s;
              if (overlay_->isVisible()) refreshOverlay();
            }, Qt::QueuedConnection);
          },
          .picture = [this] { QMetaObject::invokeMethod(this, [this] { onPicture(); }, Qt::QueuedConnection); },
      },
      picture_->form());
  // described_ starts as the screen the connection was made with, so describeScreen() sends
  // nothing until the picture area really changes.
  described_ = currentScreen();
  if (options_.browse) browse();
  if (options_.fullscreen) showFullScreen();

  // With nothing paired, the note only explains itself when a --host was asked for; otherwise the
  // pairing page opens without a note.
  if (state_->hosts().empty()) {
    showPairing(options_.host ? QStringLiteral("No computer is paired yet.") : QString());
    return;
  }
  // choose() matches the requested name or address against the paired hosts; its error text goes
  // to the pairing page.
  auto chosen = state_->choose(options_.host);
  if (!chosen) {
    showPairing(text(chosen.error()));
    return;
  }
  connectTo(chosen.value());
}

// Describes the picture widget, not the whole window: its size in logical pixels and its device
// pixel ratio. A widget on no screen is described at 60 Hz.
ScreenTraits ViewerWindow::currentScreen() const {
  const QWidget* w = picture_->widget();
  const QScreen* screen = w->screen();
  return lumenbrook::describeScreen(kScreenName, w->width(), w->height(), w->devicePixelRatioF(),
                                    screen ? screen->refreshRate() : 60.0);
}

// Nothing is sent while the pairing page is up, or when the description equals the last one sent,
// because each description costs the computer a new stream.
void ViewerWindow::describeScreen() {
  if (!showingPicture()) return;
  const ScreenTraits now = currentScreen();
  if (now == described_) return;
  described_ = now;
  if (connection_) connection_->changeScreen(now);
}

// windowHandle() is only sure to exist once the widget is shown. watchingScreens_ keeps the
// connections from being made again on each later show.
void ViewerWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  QWindow* window = windowHandle();
  if (!window || watchingScreens_) return;
  watchingScreens_ = true;
  // Moving to another screen or turning this one changes the size, ratio or rate described.
  auto watch = [this](QScreen* screen) {
    if (screen) connect(screen, &QScreen::orientationChanged, this, [this] { resizeTimer_.start(); });
  };
  connect(window, &QWindow::screenChanged, this, [this, watch](QScreen* screen) {
    watch(screen);
    resizeTimer_.start();
  });
  watch(window->screen());
}

// Only unmodified presses match. F2 triggers overlayAction_, which as a checkable action toggles
// and fires toggled; Shift+F2 goes on to QWidget.
void ViewerWindow::keyPressEvent(QKeyEvent* event) {
  for (QAction* a : actions()) {
    if (a->data().toInt() == event->key() && event->modifiers() == Qt::NoModifier) {
      a->trigger();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

// A resize of the picture widget restarts the description timer and updates the trackpad's mapping
// at once, since that mapping depends on where the picture is drawn. The event is passed on, not
// consumed.
bool ViewerWindow::eventFilter(QObject* watched, QEvent* event) {
  if (picture_ && watched == picture_->widget() && event->type() == QEvent::Resize) {
    resizeTimer_.start();
    updateTrackpadPicture();
  }
  return QWidget::eventFilter(watched, event);
}

void ViewerWindow::showPairing(const QString& note) {
  pages_->setCurrentWidget(pairingPage_);
  pairingNote_->setText(note);
}

void ViewerWindow::showPictureSide() {
  pages_->setCurrentWidget(picturePage_);
  // Focus on the picture widget sends the keyboard's events to the trackpad.
  picture_->widget()->setFocus();
}

// The description is given to the connection before connect(), so the first hello to the computer
// already carries it.
void ViewerWindow::connectTo(const PairedHost& host) {
  host_ = host;
  showPictureSide();
  banner_->setText(QStringLiteral("Connecting to ") + text(host.name) + QStringLiteral("…"));
  banner_->show();
  // The picture area is known now: the hello describes it.
  described_ = currentScreen();
  connection_->changeScreen(described_);
  connection_->connect(host);
}

void ViewerWindow::pairFromText(const QString& pasted) {
  if (!connection_) return;
  // An earlier code comparison is cleared before a new attempt.
  codeLabel_->clear();
  // Checked first, so that a computer never keeps a pairing the viewer cannot.
  if (auto writable = PhoneState::checkWritable(options_.statePath); !writable) {
    pairingNote_->setText(text(writable.error()));
    return;
  }
  if (!connection_->pair(pasted.trimmed().toStdString())) {
    pairingNote_->setText(QStringLiteral("This is not a pairing text: it starts with LUMENBROOK-PAIR-1: and names "
                                         "a computer on the local network."));
    return;
  }
  pairingNote_->setText(QStringLiteral("Contacting the computer…"));
}

// The decoded text is also put into the text box, so the user sees what was read. It then takes
// the same path as pasted text. An empty file name means the dialog was cancelled.
void ViewerWindow::openQrImage() {
  const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Picture of the QR code"), QString(),
                                                    QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.gif)"));
  if (file.isEmpty()) return;
  const auto code = readQrCode(QImage(file));
  if (!code) {
    pairingNote_->setText(QStringLiteral("No QR code found in that picture."));
    return;
  }
  pairingText_->setPlainText(QString::fromStdString(*code));
  pairFromText(QString::fromStdString(*code));
}

// Each found service is posted back as one list item. UserRole holds the index of the paired host
// with the same fingerprint, or -1, and UserRole+1 and +2 hold the found address and port; the
// item's activation handler reads all three. An empty fingerprint never counts as paired, and when
// several hosts match, the last one wins.
void ViewerWindow::browse() {
  if (browser_.joinable()) return;  // one search at a time; the last one's thread ends by itself
  computers_->clear();
  // The thread's last posted work joins it on the GUI thread, which leaves browser_ not joinable,
  // so the next search can start.
  browser_ = std::thread([this] {
    auto result = browseServices(kServiceType, kBrowseTime, [this](const DiscoveredService& s) {
      QMetaObject::invokeMethod(this, [this, s] {
        int paired = -1;
        for (std::size_t i = 0; state_ && i < state_->hosts().size(); ++i) {
          if (!s.fingerprint.empty() && state_->hosts()[i].fingerprint == s.fingerprint) paired = static_cast<int>(i);
        }
        auto* item = new QListWidgetItem(text(s.name) + QStringLiteral(" — ") + text(s.address) +
                                         (paired >= 0 ? QStringLiteral(" (paired)") : QString()));
        item->setData(Qt::UserRole, paired);
        item->setData(Qt::UserRole + 1, QString::fromStdString(s.address));
        item->setData(Qt::UserRole + 2, s.port);
        computers_->addItem(item);
      }, Qt::QueuedConnection);
    });
    const std::string problem = result ? std::string() : result.error();
    QMetaObject::invokeMethod(this, [this, problem] {
      if (browser_.joinable()) browser_.join();
      // An error is listed only when the search found nothing.
      if (!problem.empty() && computers_->count() == 0) computers_->addItem(text(problem));
    }, Qt::QueuedConnection);
  });
}

// The overlay shows the stream's figures, then the computer's last status line or a waiting line,
// then the drawing note.
void ViewerWindow::refreshOverlay() {
  if (!connection_) return;
  std::string lines = figuresText(connection_->figures());
  lines += status_ ? "computer: " + statusLine(*status_) + "\n" : std::string("computer: waiting for its status report\n");
  lines += drawingNote_;
  // statusLine() already made the computer's texts printable; the rest is ours.
  overlay_->setText(QString::fromStdString(lines));
  overlay_->adjustSize();
}

void ViewerWindow::onPairingCode(const std::string& code) {
  codeLabel_->setText(QStringLiteral("Does the computer show ") + text(groupedCode(code)) + QStringLiteral("?"));
  codesMatch_->show();
  codesDontMatch_->show();
  pairingNote_->setText(QStringLiteral("Compare the code with the one on the computer's screen."));
}

// The pairing is saved before connecting. If saving fails, the window stays on the pairing page
// and does not connect; the writability check in pairFromText() runs before pairing for the same
// reason.
void ViewerWindow::onPaired(const PairedHost& host) {
  state_->remember(host);
  if (auto saved = state_->save(options_.statePath); !saved) {
    showPairing(QStringLiteral("Paired, but this pairing could not be kept: ") + text(saved.error()));
    return;
  }
  codeLabel_->clear();
  connectTo(host);
}

// On the pairing page a failure ends the comparison and becomes the note. On the picture page it
// replaces the banner's text.
void ViewerWindow::onFailed(const std::string& message) {
  if (!showingPicture()) {
    codesMatch_->hide();
    codesDontMatch_->hide();
    pairingNote_->setText(text(message));
    return;
  }
  banner_->setText(text(message));
  banner_->show();
}

void ViewerWindow::onConnected() { banner_->hide(); }

void ViewerWindow::onLost(const std::string& reason) {
  banner_->setText(kLost + QStringLiteral("\n") + text(reason));
  banner_->show();
  // raise() puts the banner above the overlay that shares its grid cell.
  banner_->raise();
}

void ViewerWindow::onPicture() {
  if (!connection_) return;
  // An empty slot leaves the picture already shown.
  std::optional<Picture> frame = connection_->takePicture();
  if (!frame) return;
  picture_->show(std::move(*frame));
  updateTrackpadPicture();
}

// Tells the trackpad where the picture is drawn and how large the computer's screen is in points.
// For example, a 2880×1800 stream with a described scale of 2.0 gives 1440×900 points. A scale of
// zero or less counts as 1.
void ViewerWindow::updateTrackpadPicture() {
  const auto& shown = picture_->picture();
  if (!shown) return;
  // The computer's screen is as many points as the stream's pixels over the ratio described.
  const double ratio = described_.scale > 0 ? described_.scale : 1.0;
  trackpad_->setPicture(picture_->shownAt(), QSizeF(widthOf(*shown) / ratio, heightOf(*shown) / ratio));
}

}  // namespace lumenbrook
