// The whole viewer window against the real host service on loopback: the host's test
// pattern, HEVC encoder and streamer, its input reported instead of injected. Everything the
// user does goes through the window's widgets; waits spin Qt's events until what they wait
// for holds.

#include "phone/viewer/viewer_window.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "core/input/key_map.h"
#include "media/test_pattern_source.h"
#include "media/video_encoder.h"
#include "phone/phone_report.h"
#include "tests/app/tray/qt_environment.h"
#include "tests/net/host_server_fixture.h"
#include "tests/phone/stream_test_support.h"
#include "tests/support/gl_driver_pin.h"

// libx265 keeps a few buffers of every encoder it opened until the process ends, and Mesa's
// software OpenGL (llvmpipe) its compiled shaders and driver tables; neither is ours to free.
extern "C" const char* __lsan_default_suppressions() {
  // Each line, separated by newlines, suppresses any leak whose stack matches that library.
  return "leak:libx265.so\nleak:swrast_dri.so\nleak:libLLVM\nleak:libGLX_mesa.so\nleak:libgallium\n";
}

namespace lumenbrook {
namespace {

using namespace std::chrono_literals;
using testing::Events;
using testing::spinUntil;

// The fixed status the host reports. The overlay test looks for its statusLine text.
const MacStatus kStatus{"Test computer", 87, false, 212.5, 494.4, "Notes", 9, 52.7};

// The host service with its identity and pairings kept across restarts, as a computer's are.
class ViewerHost {
 public:
  // The identity is created once, so start() after stop() brings back the same computer. Port 0
  // asks for any free port.
  ViewerHost() : identity_(testing::newIdentity("Test computer")) { start(0); }
  // Members are destroyed in reverse order of declaration, which would outlive trust_ and the
  // Events the server's callbacks write to. Resetting here ends the server first.
  ~ViewerHost() { server.reset(); }

  // Called with 0 at construction and with the previous port to restart, so a viewer holding the
  // saved address can find the computer again.
  void start(std::uint16_t port) {
    HostServer::Timing timing = testing::quietTiming();
    // Short delays keep stream starts and status reports fast enough for the spinning waits.
    timing.streamStartGap = 20ms;
    timing.statusMinimum = 50ms;
    HostServer::Environment env;
    env.interfaces = [lan = testing::testLan()] { return lan; };
    // The advertiser records what it would announce instead of announcing it.
    env.makeAdvertiser = [this](EventLoop&, ServiceRecord record, std::function<void(const std::string&)>) {
      return std::make_unique<testing::RecordingAdvertiser>(advertiser_, std::move(record));
    };
    env.clock = [] { return testing::kTestNow; };
    // Every requested stream comes from the test pattern, whatever size is asked for, so grabbed
    // pictures can be matched against it.
    env.makeSource = [](int, int) { return std::make_unique<TestPatternSource>(); };
    env.encoders = std::make_shared<HevcEncoderFactory>();
    HostServer::Config config{"Test computer", "127.0.0.1"};
    server = HostServer::make(identity_, trust_, config, timing, std::move(env));
    server->onListening = [this](const QRPayload& p) { listening_.add(p); };
    server->onPairingCode = [this](const std::string& code, const std::string&) { codes.add(code); };
    // Keeps the pairings the server writes, so the next start() hands them back to the new server.
    server->onTrustChanged = [this](const TrustStore& t) { trust_ = t; };
    server->onConnected = [this](const Uuid& id) { connected.add(id); };
    server->onInput = [this](const InputEvent& e) { input.add(e); };
    server->onScreen = [this](const ScreenTraits& s) { screens.add(s); };
    server->onLog = [this](const std::string& line) { log.add(line); };
    server->statusProvider = [] { return std::optional<MacStatus>(kStatus); };
    server->statusInterval = 0.05;
    // The count taken before starting makes a restart wait for a new listening report instead of
    // an earlier one. If none arrives, port_ becomes 0, which SetUp rejects.
    const std::size_t before = listening_.size();
    server->start(port);
    auto ready = listening_.waitNth(before + 1);
    port_ = ready ? ready->port : 0;
  }
  void stop() { server.reset(); }
  std::uint16_t port() const { return port_; }

  Events<std::string> codes;
  Events<Uuid> connected;
  Events<InputEvent> input;
  Events<ScreenTraits> screens;
  Events<std::string> log;
  std::shared_ptr<HostServer> server;

 private:
  DeviceIdentity identity_;
  TrustStore trust_;  // written on the server's loop, read only between servers
  Events<std::string> advertiser_;
  Events<QRPayload> listening_;
  std::uint16_t port_ = 0;
};

// The pixels a widget shows, as a decoded picture, for the pattern checks.
VideoFrame grabbed(QWidget* widget) {
  // Converting to RGB32 gives 4 bytes a pixel. The rows are copied one by one, dropping any
  // scanline padding, so the frame's stride is exactly width * 4.
  const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
  auto pixels = std::make_shared<Bytes>();
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    pixels->insert(pixels->end(), row, row + static_cast<std::ptrdiff_t>(image.width()) * 4);
  }
  return VideoFrame{pixels, image.width(), image.height(), static_cast<std::size_t>(image.width()) * 4, 0};
}

class ViewerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LB_REQUIRE_DISPLAY();
    ASSERT_NE(host_.port(), 0);
    // The process id and test name give each test its own state directory. Clearing it first
    // removes anything left by an earlier run.
    dir_ = std::filesystem::temp_directory_path() / ("lb-viewer-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    // The window goes before its state file is deleted.
    window_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Drawing defaults to software. Passing nullopt leaves the choice to the window.
  void open(std::optional<PictureView::Drawing> drawing = PictureView::Drawing::software) {
    ViewerWindow::Options o;
    o.statePath = dir_ / "phone.json";
    o.drawing = drawing;
    o.browse = false;
    o.timing.retryFirst = 20ms;
    o.timing.retryLimit = 200ms;
    o.timing.helloInterval = 20ms;
    o.resizeDebounce = 50ms;
    o.overlayRefresh = 50ms;
    window_ = std::make_unique<ViewerWindow>(o);
    window_->resize(320, 240);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    // The window is started only once it is on screen.
    window_->start();
  }

  // Finds a widget by object name. A missing one fails the test without stopping it and yields
  // null.
  template <class W>
  W* child(const char* name) {
    W* w = window_->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // Pairs through the pairing page as a user does: paste, compare, confirm on both sides.
  void pairThroughWindow() {
    // The host opens a pairing for 3600 seconds and gives the text a user would paste.
    const auto code = host_.server->openPairing(3600);
    ASSERT_TRUE(code.has_value());
    child<QPlainTextEdit>("pairingText")->setPlainText(QString::fromStdString(*code));
    QTest::mouseClick(child<QPushButton>("pairButton"), Qt::LeftButton);
    auto* match = child<QPushButton>("codesMatch");
    // Waits for the viewer to offer the comparison and for the host to have produced exactly one
    // code.
    ASSERT_TRUE(spinUntil([&] { return match->isVisible() && host_.codes.size() == 1; }));
    const std::string shown = host_.codes.items().front();
    // The viewer shows the same code as the host, in its grouped form.
    EXPECT_TRUE(child<QLabel>("codeLabel")->text().contains(QString::fromStdString(groupedCode(shown))));
    EXPECT_TRUE(child<QPushButton>("codesDontMatch")->isVisible());
    // The host confirms before the viewer does, so the pairing completes on the viewer's click.
    host_.server->confirm(shown, true);
    QTest::mouseClick(match, Qt::LeftButton);
    // The picture side shows as soon as the pairing is kept; the login with the new key follows.
    ASSERT_TRUE(spinUntil([&] { return window_->showingPicture() && host_.connected.size() == 1; }));
  }

  // Waits for a decoded picture of the stream and for the window to show it.
  bool showsPattern() {
    // Both conditions must hold: a decoded picture has reached the view, and its drawn pixels show
    // the pattern.
    return spinUntil([&] {
      return window_->pictureView().picture() &&
             testing::showsTestPattern(grabbed(window_->pictureView().widget()));
    });
  }

  ViewerHost host_;
  std::filesystem::path dir_;
  std::unique_ptr<ViewerWindow> window_;
};

TEST_F(ViewerWindowTest, PairsThroughTheWindowKeepsThePairingAndShowsThePicture) {
  open();
  ASSERT_NO_FATAL_FAILURE(pairThroughWindow());
  // The pairing has been written to the state file with the computer's name and port.
  auto state = PhoneState::load(dir_ / "phone.json");
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state.value().hosts().size(), 1u);
  EXPECT_EQ(state.value().hosts()[0].name, "Test computer");
  EXPECT_EQ(state.value().hosts()[0].address.port, host_.port());
  EXPECT_TRUE(showsPattern());
}

TEST_F(ViewerWindowTest, TextThatIsNoPairingCodeAndCodesThatDoNotMatchPairNothing) {
  open();
  auto* note = child<QLabel>("pairingNote");
  child<QPlainTextEdit>("pairingText")->setPlainText("hello computer");
  QTest::mouseClick(child<QPushButton>("pairButton"), Qt::LeftButton);
  EXPECT_TRUE(note->text().startsWith("This is not a pairing text")) << note->text().toStdString();

  // A real pairing code now reaches the comparison step, where it is refused from the viewer's
  // side.
  const auto code = host_.server->openPairing(3600);
  ASSERT_TRUE(code.has_value());
  child<QPlainTextEdit>("pairingText")->setPlainText(QString::fromStdString(*code));
  QTest::mouseClick(child<QPushButton>("pairButton"), Qt::LeftButton);
  auto* dontMatch = child<QPushButton>("codesDontMatch");
  ASSERT_TRUE(spinUntil([&] { return dontMatch->isVisible(); }));
  QTest::mouseClick(dontMatch, Qt::LeftButton);
  EXPECT_FALSE(child<QPushButton>("codesMatch")->isVisible());
  // The refusal ends the attempt: the viewer says so and stays on the pairing page.
  ASSERT_TRUE(spinUntil([&] { return !note->text().startsWith("Not paired: the codes did not match"); }))
      << note->text().toStdString();
  EXPECT_FALSE(window_->showingPicture());
  auto state = PhoneState::load(dir_ / "phone.json");
  ASSERT_TRUE(state.ok());
  // No computer is saved after a refused pairing.
  EXPECT_TRUE(state.value().hosts().empty());
}

TEST_F(ViewerWindowTest, ThePictureIsDrawnWithOpenGLWhereAContextCanBeMade) {
  std::string why;
  if (!openGLAvailable(&why)) GTEST_SKIP() << "no OpenGL on this display: " << why;
  testing::keepGlDriversLoaded();
  // The window chooses the drawing itself, and OpenGL is expected when a context can be made.
  open(std::nullopt);
  EXPECT_EQ(window_->pictureView().drawing(), PictureView::Drawing::openGL) << window_->drawingNote();
  ASSERT_NO_FATAL_FAILURE(pairThroughWindow());
  EXPECT_TRUE(showsPattern());
  testing::keepGlDriversLoaded();  // the context exists now
  // Converted on the GPU: what reached the view are the decoder's planes.
  EXPECT_TRUE(std::holds_alternative<YuvPicture>(*window_->pictureView().picture()));
}

TEST_F(ViewerWindowTest, AKnownComputerIsConnectedAtOnceOnTheNextStart) {
  open();
  ASSERT_NO_FATAL_FAILURE(pairThroughWindow());
  // Closing the window ends its connection. A fresh window over the same state directory acts as
  // the next start.
  window_.reset();
  // The computer has seen the viewer go before it comes back.
  ASSERT_TRUE(spinUntil([&] { return host_.server->clientCount() == 0; }));
  open();
  // The saved pairing alone puts the picture side up immediately, before any login.
  EXPECT_TRUE(window_->showingPicture());
  // A second login is expected. On failure, the banner, the client and login counts, and the
  // host's log are printed.
  EXPECT_TRUE(spinUntil([&] { return host_.connected.size() >= 2; }))
      << window_->findChild<QLabel*>("banner")->text().toStdString() << "\n" << [&] {
           std::string all = "clients " + std::to_string(host_.server->clientCount()) + ", logins " +
                            std::to_string(host_.connected.size()) + "\n";
           for (const auto& l : host_.log.items()) all += l + "\n";
           return all;
         }();
  EXPECT_TRUE(showsPattern());
}

TEST_F(ViewerWindowTest, AResizeDescribesTheNewScreenAndAStreamOfThatSizeFollows) {
  open();
  ASSERT_NO_FATAL_FAILURE(pairThroughWindow());
  ASSERT_TRUE(showsPattern());
  QWidget* picture = window_->pictureView().widget();
  const QSize before = picture->size();
  // Grows the window by 80x60. The picture widget takes all of the growth, and the screen
  // description follows after the resize debounce.
  window_->resize(window_->size() + QSize(80, 60));
  ASSERT_TRUE(spinUntil([&] { return picture->size() == before + QSize(80, 60); }));
  const QSize after = picture->size();
  const auto described = [&](const std::vector<ScreenTraits>& all) {
    return std::any_of(all.begin(), all.end(),
                       [&](const ScreenTraits& s) { return s.width == after.width() && s.height == after.height(); });
  };
  // Some description the host received has the new size. Earlier descriptions may be in the list
  // as well.
  ASSERT_TRUE(spinUntil([&] { return described(host_.screens.items()); }));
  EXPECT_EQ(window_->describedScreen().width, after.width());
  EXPECT_EQ(window_->describedScreen().height, after.height());
  // Xvfb's pixels are points: the new stream is exactly the picture area.
  ASSERT_TRUE(spinUntil([&] {
    const auto f = window_->figures();
    // stream counts the streams, so at least a second one must have started at the new size.
    return f.width == after.width() && f.height == after.height() && f.stream >= 2;
  }));
  EXPECT_TRUE(showsPattern());
}

TEST_F(ViewerWindowTest, MouseDragsAndKeysReachTheComputerInOrder) {
  open();
  ASSERT_NO_FATAL_FAILURE(pairThroughWindow());
  ASSERT_TRUE(showsPattern());
  QWidget* picture = window_->pictureView().widget();
  QTest::mouseMove(picture, QPoint(50, 50));
  QTest::mousePress(picture, Qt::LeftButton, {}, QPoint(50, 50));
  QTest::mouseMove(picture, QPoint(80, 70));
  QTest::mouseRelease(picture, Qt::LeftButton, {}, QPoint(80, 70));
  QTest::keyClicks(picture, "hi");
  QTest::keyClick(picture, Qt::Key_C, Qt::ControlModifier);

  // The drag from (50, 50) to (80, 70) is one move of (30, 20) between press and release, followed
  // by the typed letters and Ctrl+C as command-C.
  std::vector<InputEvent> expected = {{InputEvent::ButtonEvent{InputEvent::Button::left, true}},
                                      {InputEvent::PointerMove{30, 20}},
                                      {InputEvent::ButtonEvent{InputEvent::Button::left, false}}};
  for (const InputEvent& e : KeyMap::events("hi")) expected.push_back(e);
  for (const InputEvent& e : KeyMap::shortcut(KeyMap::key("c")->code, {KeyMap::Modifier::command})) expected.push_back(e);
  // Qt may report the pointer's arrival before the drag: what counts starts at the press.
  auto fromPress = [&] {
    auto all = host_.input.items();
    auto first = std::find(all.begin(), all.end(), expected.front());
    return std::vector<InputEvent>(first, all.end());
  };
  ASSERT_TRUE(spinUntil([&] { return fromPress().size() >= expected.size(); }));
  // Qt may also report where the real X pointer is once the synthesized events are done.
  const auto seen = fromPress();
  // Only the expected length is compared, since pointer events may follow.
  EXPECT_EQ(std::vector<InputEvent>(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
}

TEST_F(ViewerWindowTest, TheOverlayShowsTheStreamsFiguresAndTheComputersStatus) {
  open();
  ASSERT_NO_FATAL_FAILURE(pairThroughWindow());
  ASSERT_TRUE(showsPattern());
  auto* overlay = child<QLabel>("overlay");
  EXPECT_FALSE(overlay->isVisible());
  // F2 is left for the window, which toggles the overlay.
  QTest::keyClick(window_->pictureView().widget(), Qt::Key_F2);
  EXPECT_TRUE(overlay->isVisible());
  ASSERT_TRUE(spinUntil([&] { return overlay->text().contains(QString::fromStdString(statusLine(kStatus))); }))
      << overlay->text().toStdString();
  const QString shown = overlay->text();
  // Labels for each figure the overlay reports about the stream.
  for (const char* label : {"frames per second: ", "bit rate: ", "latency median: ", "latency p95: ", "frames lost: "}) {
    EXPECT_TRUE(shown.contains(label)) << label;
  }
  EXPECT_FALSE(shown.contains("latency median: none")) << "pictures were decoded, so latencies exist";
  QTest::keyClick(window_->pictureView().widget(), Qt::Key_F2);
  EXPECT_FALSE(overlay->isVisible());
}

TEST_F(ViewerWindowTest, AfterLosingTheComputerThePictureFreezesAndTheViewerReconnects) {
  open();
  ASSERT_NO_FATAL_FAILURE(pairThroughWindow());
  ASSERT_TRUE(showsPattern());
  const std::uint16_t port = host_.port();
  auto* banner = child<QLabel>("banner");

  // Stopping the host drops the connection, and the viewer shows the reconnecting banner.
  host_.stop();
  ASSERT_TRUE(spinUntil([&] { return banner->isVisible() && banner->text().startsWith("Connection lost — reconnecting…"); }));
  // With software drawing the view holds a VideoFrame, and it still shows the last decoded
  // picture.
  EXPECT_TRUE(testing::showsTestPattern(std::get<VideoFrame>(*window_->pictureView().picture())))
      << "the last picture stays";

  // Restarting on the same port keeps the saved address valid for the viewer's redials.
  host_.start(port);
  ASSERT_EQ(host_.port(), port);
  // The reconnect is a second login, and the banner hides once it succeeds.
  ASSERT_TRUE(spinUntil([&] { return host_.connected.size() == 2 && !banner->isVisible(); }));
  // Pictures are being decoded again after the reconnect.
  EXPECT_TRUE(spinUntil([&] { return window_->figures().framesDecoded > 0; }));
  EXPECT_TRUE(showsPattern());
}

}  // namespace
}  // namespace lumenbrook
