#pragma once
// The viewer's window: the pairing page (computers found on the network, the pairing text or
// a picture of its QR code, the code comparison) and the picture page (the computer's
// picture, which is also the trackpad, an overlay with the stream's figures, and the sign
// shown while the connection is lost).
//
//   F2  figures overlay (asks the computer for status reports while shown)
//   F3  point directly on the picture        F11 full screen
//
// Threading: the GUI thread; the connection's events are handed over to it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QTimer>
#include <QWidget>

#include "core/messages/mac_status.h"
#include "core/messages/screen_traits.h"
#include "phone/phone_state.h"
#include "phone/viewer/picture_view.h"
#include "phone/viewer/viewer_connection.h"

class QAction;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedLayout;

namespace lumenbrook {

class TrackpadInput;

class ViewerWindow final : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    std::filesystem::path statePath = PhoneState::defaultPath();
    std::optional<std::string> host;  // the paired computer to connect to (its name or address)
    bool fullscreen = false;
    std::optional<PictureView::Drawing> drawing;  // none: OpenGL where it works
    ViewerConnection::Timing timing = {};
    // A resize describes the new screen once it has been still this long: every description
    // costs the computer a new stream.
    std::chrono::milliseconds resizeDebounce{300};
    std::chrono::milliseconds overlayRefresh{500};
    bool browse = true;  // look for computers with Avahi
  };

  explicit ViewerWindow(Options options, QWidget* parent = nullptr);
  ~ViewerWindow() override;

  // Loads the state file and connects to the paired computer, or shows the pairing page.
  void start();

  // What the window shows and does, for the executable's log and for tests.
  const std::string& drawingNote() const { return drawingNote_; }
  PictureView& pictureView() { return *picture_; }
  TrackpadInput& trackpad() { return *trackpad_; }
  QAction* overlayAction() const { return overlayAction_; }
  QAction* pointDirectlyAction() const { return pointAction_; }
  bool showingPicture() const;
  // The current stream's figures, as the overlay shows them.
  StreamClient::Figures figures() { return connection_ ? connection_->figures() : StreamClient::Figures{}; }
  // The description last sent to the computer.
  const ScreenTraits& describedScreen() const { return described_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QWidget* makePairingPage();
  QWidget* makePicturePage();
  ScreenTraits currentScreen() const;
  void describeScreen();
  void showPairing(const QString& note);
  void showPictureSide();
  void connectTo(const PairedHost& host);
  void pairFromText(const QString& text);
  void openQrImage();
  void browse();
  void refreshOverlay();
  void updateTrackpadPicture();
  // Connection events, on the GUI thread.
  void onPairingCode(const std::string& code);
  void onPaired(const PairedHost& host);
  void onFailed(const std::string& text);
  void onConnected();
  void onLost(const std::string& reason);
  void onPicture();

  Options options_;
  std::optional<PhoneState> state_;
  std::unique_ptr<ViewerConnection> connection_;
  std::optional<PairedHost> host_;
  ScreenTraits described_;
  std::optional<MacStatus> status_;
  std::string drawingNote_;
  std::thread browser_;

  QStackedLayout* pages_ = nullptr;
  QWidget* pairingPage_ = nullptr;
  QWidget* picturePage_ = nullptr;
  QListWidget* computers_ = nullptr;
  QPlainTextEdit* pairingText_ = nullptr;
  QLabel* pairingNote_ = nullptr;
  QLabel* codeLabel_ = nullptr;
  QPushButton* codesMatch_ = nullptr;
  QPushButton* codesDontMatch_ = nullptr;
  PictureView* picture_ = nullptr;  // its widget belongs to the picture page
  TrackpadInput* trackpad_ = nullptr;
  QLabel* overlay_ = nullptr;
  QLabel* banner_ = nullptr;
  QAction* overlayAction_ = nullptr;
  QAction* pointAction_ = nullptr;
  QAction* fullscreenAction_ = nullptr;
  QTimer resizeTimer_;
  bool watchingScreens_ = false;
  QTimer overlayTimer_;
};

}  // namespace lumenbrook
