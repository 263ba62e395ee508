// The application model against a real host service on loopback, with a fake desktop and a
// user-interface queue the test drains: what the user sees follows what the service reports,
// and the user's actions reach the service.

#include "app/helper_model.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/net/host_server_fixture.h"

namespace lumenbrook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Field = HelperModel::Field;
using testing::Events;
using testing::PhoneHarness;

// The user-interface thread of these tests is the test's own: work posted by the model waits
// here until the test runs it.
class UiQueue {
 public:
  // Called from the model's threads through Setup::post. It appends under the lock and wakes
  // runUntil().
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(std::move(work));
    }
    cv_.notify_all();
  }
  // Runs posted work until `done` holds; false when it did not within the events' timeout.
  bool runUntil(const std::function<bool()>& done) {
    // One deadline covers the whole wait, not each item.
    auto deadline = std::chrono::steady_clock::now() + testing::kEventTimeout;
    // `done` is checked before each item, so a condition that already holds returns true without
    // running anything.
    while (!done()) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        // When the deadline passes with the queue still empty, the wait gives up and the call
        // returns false.
        if (!cv_.wait_until(lock, deadline, [this] { return !work_.empty(); })) return false;
        next = std::move(work_.front());
        work_.pop_front();
      }
      // Work runs outside the lock, so posted work that posts more does not deadlock.
      next();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
};

// A frame source that never delivers: streams start but carry no pictures.
class NoPictures final : public FrameSource {
 public:
  void start(int, int, int, Deliver) override {}
  void stop() override {}
};

// Records each HostEvent in the desktop's `posted` list, so tests see what reached the desktop.
class RecordingInjector final : public InputInjector {
 public:
  explicit RecordingInjector(Events<HostEvent>& posted) : posted_(posted) {}
  void post(const HostEvent& e) override { posted_.add(e); }
  void releaseAll() override {}

 private:
  Events<HostEvent>& posted_;
};

// The permissions are atomics, because the test thread flips them while the model's threads read
// them. makeSource() records each requested size as text.
class FakeDesktop final : public DisplayBackend {
 public:
  std::string name() const override { return "fake"; }
  bool captureAllowed() override { return capture; }
  bool inputAllowed() override { return input; }
  std::unique_ptr<FrameSource> makeSource(int width, int height) override {
    sources.add("desktop " + std::to_string(width) + "x" + std::to_string(height));
    return std::make_unique<NoPictures>();
  }
  Rect desktopBounds() override { return {0, 0, 1000, 800}; }
  std::optional<Point> pointer() override { return Point{500, 400}; }
  std::unique_ptr<InputInjector> makeInjector() override {
    return std::make_unique<RecordingInjector>(posted);
  }

  std::atomic<bool> capture{false};
  std::atomic<bool> input{false};
  Events<std::string> sources;
  Events<HostEvent> posted;
};

// While failWith is set, setEnabled() fails and leaves `on` as it was, which
// StartAtLoginReflectsTheRealStateAndReportsFailures relies on.
class FakeLoginItem final : public LoginItem {
 public:
  bool enabled() const override { return on; }
  Result<Unit, std::string> setEnabled(bool want) override {
    if (failWith) return Failure{*failWith};
    on = want;
    return Unit{};
  }
  bool on = false;
  std::optional<std::string> failWith;
};

class ModelTest : public ::testing::Test {
 protected:
  // The directory is named by the process id so parallel test processes do not share it. It is
  // removed first to clear what an earlier run left.
  ModelTest() : dir_(fs::temp_directory_path() / ("lb-model-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
  }
  ~ModelTest() override {
    // The model is destroyed before its vault directory is removed, so the service has stopped
    // before its files go away.
    model.reset();
    fs::remove_all(dir_);
  }

  // Each call makes a new MacVault over the same directory, so tests read what the model stored on
  // disk, not its memory.
  MacVault vault() const { return MacVault(dir_ / "state"); }

  HelperModel::Setup setup() {
    HelperModel::Setup s;
    s.name = "Desk";
    s.advertisedHost = "127.0.0.1";
    s.vault = vault();
    // The port saved by one launch is the one the next launch loads, which the first test checks.
    s.loadPort = [this] { return rememberedPort.load(); };
    s.savePort = [this](std::uint16_t port) {
      rememberedPort = port;
      return true;
    };
    s.desktop = desktop;
    // Counts every pattern source the model asks for;
    // EachStreamTakesTheDesktopOnlyWhileItCanBeCaptured expects one while the desktop cannot be
    // captured.
    s.pattern = [this] {
      patterns.add(1);
      return std::make_unique<NoPictures>();
    };
    s.timing = testing::quietTiming();
    // The advertiser publishes nothing, so the tests announce no service on the network.
    s.environment.makeAdvertiser = [](EventLoop&, ServiceRecord,
                                      std::function<void(const std::string&)>) {
      return std::unique_ptr<ServiceAdvertiser>(std::make_unique<NullAdvertiser>());
    };
    // Each read moves the clock on by 10, so no two timestamps the model takes are equal.
    s.environment.clock = [this] { return Date{now += 10}; };
    s.loginItem = loginItem;
    // The model's user-interface work waits in `ui` and runs only while the test calls runUntil().
    s.post = [this](std::function<void()> work) { ui.post(std::move(work)); };
    s.onChange = [this](Field f) { changes.push_back(f); };
    s.quit = [this] { ++quits; };
    return s;
  }

  void launch() { launch(setup()); }
  void launch(HelperModel::Setup s) {
    model = HelperModel::make(std::move(s));
    // A model started with the kill switch on never listens, so launching waits for a port only
    // when it is off.
    ASSERT_TRUE(model->killSwitch() || ui.runUntil([&] { return model->listeningPort().has_value(); }));
  }

  std::size_t count(Field f) const {
    return static_cast<std::size_t>(std::count(changes.begin(), changes.end(), f));
  }

  // Pairs `phone` through the model's pairing window, both users saying the codes match.
  std::optional<PhoneClient::Pairing> pair(PhoneHarness& phone) {
    model->openPairWindow();
    // Counting the codes first makes waitNth() pick this pairing's code, not an earlier one.
    const std::size_t codes = phone.codes.size();
    if (!model->pairQR() || !phone.pair(*model->pairQR())) return {};
    auto shown = phone.codes.waitNth(codes + 1);
    if (!ui.runUntil([&] { return model->pendingCode().has_value(); })) return {};
    // Both sides must show the same phone name and the same code before either confirms.
    EXPECT_EQ(model->pendingCode()->phone, phone.identity.name());
    EXPECT_EQ(model->pendingCode()->code, shown.value_or(""));
    std::size_t before = phone.paired.size();
    std::size_t devices = model->devices().size();
    // Both users say the codes match; the pairing succeeds only when the phone reports it and the
    // model's device list has grown by one.
    model->confirm(true);
    phone.confirm(true);
    auto pairing = phone.paired.waitNth(before + 1);
    if (!ui.runUntil([&] { return model->devices().size() == devices + 1; })) return {};
    return pairing;
  }

  bool login(PhoneHarness& phone, const PhoneClient::Pairing& pairing) {
    // Logs in at the port the model listens on, then waits until the model shows the phone as
    // connected.
    if (!testing::loginPhone(phone, *model->listeningPort(), pairing)) return false;
    return ui.runUntil([&] { return model->connectedPhone().has_value(); });
  }

  struct NullAdvertiser final : ServiceAdvertiser {
    void publish(std::uint16_t) override {}
    void withdraw() override {}
  };

  fs::path dir_;
  UiQueue ui;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
  // Atomic, because loadPort and savePort may run off the test thread.
  std::atomic<std::uint16_t> rememberedPort{0};
  std::atomic<double> now{720000000};
  Events<int> patterns;
  std::vector<Field> changes;
  int quits = 0;
  std::shared_ptr<HelperModel> model;
};

TEST_F(ModelTest, FirstLaunchStoresANewIdentityAndTheSecondListensWhereTheFirstDid) {
  launch();
  EXPECT_TRUE(model->devices().empty());
  EXPECT_FALSE(model->killSwitch());
  EXPECT_FALSE(model->statusTimerRunning());  // no reader given
  std::uint16_t first = *model->listeningPort();
  EXPECT_NE(first, 0);
  EXPECT_EQ(rememberedPort.load(), first);
  std::optional<Bytes> identity = vault().load(MacVault::identityAccount);
  ASSERT_TRUE(identity);
  model.reset();

  // The second launch loads the stored identity and the remembered port instead of making new
  // ones.
  launch();
  EXPECT_EQ(*model->listeningPort(), first);
  EXPECT_EQ(vault().load(MacVault::identityAccount), identity);
}

TEST_F(ModelTest, PairingLoggingInAndLeavingShowInTheFields) {
  launch();
  PhoneHarness phone("Zoë's phone");
  auto pairing = pair(phone);
  ASSERT_TRUE(pairing);
  EXPECT_FALSE(model->pendingCode());
  ASSERT_EQ(model->devices().size(), 1u);
  EXPECT_EQ(model->devices()[0].name, "Zoë's phone");
  // Stored at once, on the service's thread.
  EXPECT_EQ(vault().loadTrust().devices().size(), 1u);

  ASSERT_TRUE(login(phone, *pairing));
  EXPECT_EQ(model->connectedPhone(), "Zoë's phone");
  phone.close();
  ASSERT_TRUE(ui.runUntil([&] { return !model->connectedPhone(); }));
  // At least two changes: one when the phone logs in and one when it leaves.
  EXPECT_GE(count(Field::connectedPhone), 2u);
}

TEST_F(ModelTest, ClosingThePairingWindowClearsTheCodeAndAnyPendingComparison) {
  launch();
  model->openPairWindow();
  ASSERT_TRUE(model->pairQR());
  EXPECT_TRUE(model->qrImage());
  PhoneHarness phone;
  ASSERT_TRUE(phone.pair(*model->pairQR()));
  ASSERT_TRUE(ui.runUntil([&] { return model->pendingCode().has_value(); }));
  model->closePairWindow();
  EXPECT_FALSE(model->pairQR());
  EXPECT_FALSE(model->qrImage());
  EXPECT_FALSE(model->pendingCode());
  // The phone that was comparing is let go.
  EXPECT_TRUE(phone.closed.waitNth(1) || phone.failed.waitNth(1));
}

TEST_F(ModelTest, ThreeFailedComparisonsLockPairingUntilTheWindowIsOpenedAgain) {
  launch();
  model->openPairWindow();
  const std::string code = *model->pairQR();
  // Each refused phone's failure is awaited before the next attempt, so the attempts are counted
  // one after another up to the limit.
  for (int i = 0; i < HostServer::pairingAttemptLimit; ++i) {
    PhoneHarness phone;
    ASSERT_TRUE(phone.pair(code));
    ASSERT_TRUE(ui.runUntil([&] { return model->pendingCode().has_value(); }));
    model->confirm(false);
    EXPECT_FALSE(model->pendingCode());
    ASSERT_TRUE(phone.failed.waitNth(1));
  }
  ASSERT_TRUE(ui.runUntil([&] { return model->pairingLocked(); }));
  // Once locked, the pairing code is withdrawn; opening the window again unlocks pairing with a
  // new code.
  EXPECT_FALSE(model->pairQR());

  model->openPairWindow();
  EXPECT_FALSE(model->pairingLocked());
  ASSERT_TRUE(model->pairQR());
  EXPECT_NE(*model->pairQR(), code);
}

TEST_F(ModelTest, AStoredKillSwitchStartsTheServiceSwitchedOff) {
  // The kill switch is stored before launch, so the model starts switched off and does not listen.
  TrustStore off;
  off.setKillSwitch(true);
  ASSERT_TRUE(vault().saveTrust(off));
  launch();
  EXPECT_TRUE(model->killSwitch());
  EXPECT_FALSE(model->server().listening());
  model->openPairWindow();
  EXPECT_FALSE(model->pairQR());

  model->setKillSwitch(false);
  ASSERT_TRUE(ui.runUntil([&] { return !model->killSwitch() && model->listeningPort(); }));
  EXPECT_FALSE(vault().loadTrust().killSwitch());
}

TEST_F(ModelTest, InputIsDroppedWhileTheDesktopTakesNoneAndMappedOnceItDoes) {
  launch();
  const Point start = model->mapper().cursor();
  // While the desktop takes no input, a move is dropped whole: the cursor stays and nothing is
  // posted.
  model->handleInput(InputEvent{InputEvent::PointerMove{-100, 0}});
  EXPECT_EQ(model->mapper().cursor(), start);
  EXPECT_EQ(desktop->posted.size(), 0u);

  desktop->input = true;
  // From the start point, a move of (30, 20) posts one event there and moves the cursor with it.
  model->handleInput(InputEvent{InputEvent::PointerMove{30, 20}});
  ASSERT_EQ(desktop->posted.size(), 1u);
  EXPECT_EQ(desktop->posted.items()[0].location, (Point{start.x + 30, start.y + 20}));
  EXPECT_EQ(model->mapper().cursor(), (Point{start.x + 30, start.y + 20}));
  ASSERT_TRUE(ui.runUntil([&] { return count(Field::mapper) >= 1; }));

  // A logged-in phone's input takes the same way.
  PhoneHarness phone;
  auto pairing = pair(phone);
  ASSERT_TRUE(pairing && login(phone, *pairing));
  // The phone's move of (-10, 0) from the cursor at start+(30, 20) arrives as the second posted
  // event, at start+(20, 20).
  ASSERT_TRUE(phone.send(Envelope{InputEvent{InputEvent::PointerMove{-10, 0}}}));
  auto posted = desktop->posted.waitNth(2);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->location, (Point{start.x + 20, start.y + 20}));
}

TEST_F(ModelTest, EachStreamTakesTheDesktopOnlyWhileItCanBeCaptured) {
  HelperModel::Setup s = setup();
  // A 1 ms stream delay makes the stream start almost at once after login.
  s.timing.defaultStreamDelay = 1ms;
  launch(std::move(s));
  PhoneHarness phone;
  auto pairing = pair(phone);
  ASSERT_TRUE(pairing && login(phone, *pairing));
  ASSERT_TRUE(patterns.waitNth(1));
  // While capture is not allowed, the stream uses the pattern and the desktop makes no source.
  EXPECT_EQ(desktop->sources.size(), 0u);

  desktop->capture = true;
  model->refreshPermissions();
  EXPECT_TRUE(model->screenRecordingAllowed());
  phone.close();
  ASSERT_TRUE(ui.runUntil([&] { return !model->connectedPhone(); }));
  // A new login after capture is allowed gets a desktop source, while the pattern count stays at
  // one.
  PhoneHarness again(phone.identity);
  ASSERT_TRUE(login(again, *pairing));
  EXPECT_TRUE(desktop->sources.waitFor("desktop 1920x1080"));
  EXPECT_EQ(patterns.size(), 1u);
}

TEST_F(ModelTest, PermissionsAreWrittenOnlyWhenTheyChangeAndRequestsSayWhatIsMissing) {
  launch();
  EXPECT_FALSE(model->screenRecordingAllowed());
  EXPECT_FALSE(model->accessibilityAllowed());
  model->refreshPermissions();
  // Refreshing with nothing changed reports no field change.
  EXPECT_EQ(count(Field::screenRecordingAllowed) + count(Field::accessibilityAllowed), 0u);

  // A request for a missing permission logs a line naming what is missing: "Screen capture: " or
  // "Input: ".
  model->requestScreenRecording();
  ASSERT_TRUE(ui.runUntil([&] { return model->lastLog().rfind("Screen capture: ", 0) == 0; }));
  model->requestAccessibility();
  ASSERT_TRUE(ui.runUntil([&] { return model->lastLog().rfind("Input: ", 0) == 0; }));

  desktop->capture = true;
  desktop->input = true;
  // Once both are allowed, one request updates both fields, and each changes exactly once.
  model->requestAccessibility();
  EXPECT_TRUE(model->screenRecordingAllowed());
  EXPECT_TRUE(model->accessibilityAllowed());
  EXPECT_EQ(count(Field::screenRecordingAllowed), 1u);
  EXPECT_EQ(count(Field::accessibilityAllowed), 1u);
}

TEST_F(ModelTest, StartAtLoginReflectsTheRealStateAndReportsFailures) {
  launch();
  EXPECT_FALSE(model->startsAtLogin());
  model->setStartsAtLogin(true);
  EXPECT_TRUE(model->startsAtLogin());

  loginItem->failWith = "the autostart folder is read-only";
  // The failure leaves the login item on, and it is logged with the "Login item: " prefix.
  model->setStartsAtLogin(false);
  EXPECT_TRUE(model->startsAtLogin());
  ASSERT_TRUE(ui.runUntil(
      [&] { return model->lastLog() == "Login item: the autostart folder is read-only"; }));
}

TEST(AutostartLoginItem, WritesAndRemovesTheEntry) {
  fs::path dir = fs::temp_directory_path() / ("lb-login-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The item writes and removes lumenbrook.desktop in the given directory.
  auto item = autostartLoginItem(dir, "/opt/lumenbrook/bin/lumenbrook");
  EXPECT_FALSE(item->enabled());
  ASSERT_TRUE(item->setEnabled(true));
  EXPECT_TRUE(item->enabled());
  EXPECT_TRUE(fs::exists(dir / "lumenbrook.desktop"));
  ASSERT_TRUE(item->setEnabled(false));
  EXPECT_FALSE(item->enabled());
  fs::remove_all(dir);
}

TEST_F(ModelTest, PhonesAskingForStatusGetTheReadersSnapshot) {
  HelperModel::Setup s = setup();
  // A short status interval and minimum make reports come quickly enough for the event timeout.
  s.statusInterval = 0.01;
  s.timing.statusMinimum = 10ms;
  s.readStatus = [] {
    MacStatus status;
    status.name = "Desk";
    status.frontmostApp = "Notes";
    status.runningApps = 3;
    status.uptimeHours = 5;
    return status;
  };
  launch(std::move(s));
  EXPECT_TRUE(model->statusTimerRunning());
  PhoneHarness phone;
  auto pairing = pair(phone);
  ASSERT_TRUE(pairing && login(phone, *pairing));
  // The phone asks for reports, then waits for one that carries the reader's values.
  ASSERT_TRUE(phone.send(Envelope{ControlMessage{ControlMessage::StatusWanted{true}}}));
  ASSERT_TRUE(phone.envelopes.waitUntil([](const std::vector<Envelope>& all) {
    for (const Envelope& e : all) {
      if (!e.isControl()) continue;
      auto* report = std::get_if<ControlMessage::MacStatusReport>(&e.control().value);
      if (report && report->status.frontmostApp == "Notes" && report->status.runningApps == 3) {
        return true;
      }
    }
    return false;
  }));
}

TEST_F(ModelTest, RemovingEverythingRevokesUnstoredDeletesTheSecretsAndQuits) {
  std::optional<TrustStore> storedWhenWiped;
  HelperModel::Setup s = setup();
  // The trust store is read at the moment of wiping, to show which store was wiped.
  s.wipeSecrets = [this, &storedWhenWiped] {
    storedWhenWiped = vault().loadTrust();
    return vault().wipe();
  };
  loginItem->on = true;
  launch(std::move(s));
  PhoneHarness first("First"), second("Second");
  ASSERT_TRUE(pair(first));
  auto pairing = pair(second);
  ASSERT_TRUE(pairing && login(second, *pairing));
  const Bytes identity = vault().load(MacVault::identityAccount).value();

  // Removing everything quits once, turns the login item off and drops every client.
  model->removeEverything();
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(loginItem->on);
  EXPECT_FALSE(model->startsAtLogin());
  EXPECT_EQ(model->server().clientCount(), 0u);
  EXPECT_TRUE(second.closed.waitNth(1) || second.failed.waitNth(1));
  // The revocations happened but were not stored: the store wiped was the one before them.
  ASSERT_TRUE(storedWhenWiped);
  ASSERT_EQ(storedWhenWiped->devices().size(), 2u);
  for (const auto& [id, device] : storedWhenWiped->devices()) EXPECT_FALSE(device.revokedAt);
  // The model still lists both devices as revoked, while the wiped store has neither revocation.
  ASSERT_TRUE(ui.runUntil([&] {
    return model->devices().size() == 2 && model->devices()[0].revokedAt &&
           model->devices()[1].revokedAt;
  }));
  EXPECT_FALSE(vault().load(MacVault::identityAccount));
  EXPECT_FALSE(vault().load(MacVault::trustAccount));
  model.reset();

  // A launch after the wipe starts with no devices and a new identity.
  launch();
  EXPECT_TRUE(model->devices().empty());
  EXPECT_NE(vault().load(MacVault::identityAccount), identity);
}

}  // namespace
}  // namespace lumenbrook
