// Pairing through the host server with the phone client engine: the window, the code
// comparison, lock-out, time-outs, and the trust decisions that close connections.

#include "net/host_server.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/session/host_session.h"
#include "tests/net/host_server_fixture.h"

namespace lumenbrook {
namespace {

using namespace std::chrono_literals;
using testing::connectFrom;
using testing::kTestNow;
using testing::PeerSocket;
using testing::PhoneHarness;
using testing::ServerHarness;
using testing::ServerOptions;

// The phone's failure text when the server refuses to start a pairing; held as a std::string so it
// can be matched in an Events<std::string> list.
const std::string kPairRefusal(HostSession::pairRefusal);
// The exact log line for the lock-out; tests count it to check it is written once, on the third
// failure only.
const std::string kLocked = "pairing locked after 3 failed attempts; reopen Pair a phone";

// Brings `phone` to the code comparison on the server's open window; returns the code.
std::string comparisonCode(ServerHarness& s, PhoneHarness& phone, const std::string& code) {
  // An empty string means the phone never reached the comparison or the two sides showed different
  // codes; callers assert it is non-empty.
  return testing::toComparison(s, phone, code).value_or("");
}

TEST(HostServerPairing, PairsThenLogsInAndExchangesSealedTraffic) {
  ServerHarness s;
  const std::uint16_t port = s.start();
  // The name carries UTF-8 bytes, so the checks below also show the phone's name reaching the
  // server's code event and device record byte for byte.
  PhoneHarness phone("Zo\xC3\xAB's phone");

  const std::string code = s.openPairing(120);
  // The string openPairing returns is the QR payload. Parsing it checks that it carries the
  // configured host, the port actually bound, this server's fingerprint and a 32-byte secret.
  auto qr = QRPayload::parse(code, {});
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->hostName, "127.0.0.1");
  EXPECT_EQ(qr->port, port);
  EXPECT_EQ(qr->hostFingerprint, s.identity.fingerprint());
  EXPECT_EQ(qr->secret.size(), 32u);

  ASSERT_TRUE(phone.pair(code));
  auto macCode = s.lastCode.waitNth(1);
  auto phoneCode = phone.codes.waitNth(1);
  ASSERT_TRUE(macCode && phoneCode);
  EXPECT_EQ(*macCode, *phoneCode);
  // Each entry is "<code> <phone name>". A single entry proves that one comparison was raised and
  // that it named this phone.
  EXPECT_EQ(s.codes.items(), std::vector<std::string>{*macCode + " Zo\xC3\xAB's phone"});

  s.server->confirm(*macCode, true);
  phone.confirm(true);
  auto pairing = phone.paired.waitNth(1);
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->hostName, "Test-Mac");
  EXPECT_EQ(pairing->mac, (Endpoint{"127.0.0.1", port}));
  EXPECT_EQ(pairing->hostFingerprint, s.identity.fingerprint());

  ASSERT_TRUE(s.paired.waitNth(1));
  const PairedDevice device = s.paired.items()[0];
  EXPECT_EQ(device.id, phone.identity.id());
  EXPECT_EQ(device.name, "Zo\xC3\xAB's phone");
  EXPECT_EQ(device.psk, pairing->psk);
  // The harness pins the server's wall clock to kTestNow, so the pairing time can be compared
  // exactly.
  EXPECT_EQ(device.pairedAt, kTestNow);
  TrustStore expected;
  ASSERT_TRUE(expected.add(device));
  ASSERT_TRUE(s.trust.waitNth(1));
  EXPECT_EQ(s.trust.items(), std::vector<TrustStore>{expected});
  // A completed pairing ends the pairing connection; the phone must log in on a new one with the
  // key it just received.
  EXPECT_TRUE(s.log.waitFor("close: paired; phone reconnects with the new key"));

  // The completed pairing closed the window: the same code no longer starts a pairing.
  PhoneHarness late;
  // pair() returns true because the request went out; the refusal arrives afterwards as a failed
  // event.
  ASSERT_TRUE(late.pair(code));
  EXPECT_TRUE(late.failed.waitFor(kPairRefusal));

  // loginPhone returns only once the welcome has arrived, so the server has accepted the login by
  // now.
  ASSERT_TRUE(testing::loginPhone(phone, port, *pairing));
  ASSERT_TRUE(s.connected.waitNth(1));
  EXPECT_EQ(s.connected.items()[0], phone.identity.id());
  auto welcome = phone.envelopes.waitNth(1);
  ASSERT_TRUE(welcome);
  // The config gives only a name and an address, so these dimensions and rate are what the server
  // sends when none are set. The next test overrides them.
  EXPECT_EQ(*welcome,
            (Envelope{ControlMessage{ControlMessage::Welcome{"Test-Mac", 1920, 1080, 60}}}));

  const InputEvent move{InputEvent::PointerMove{3.5, -2}};
  const InputEvent key{InputEvent::Key{36, true, 0, "a"}};
  ASSERT_TRUE(phone.send(Envelope{move}));
  ASSERT_TRUE(phone.send(Envelope{key}));
  ASSERT_TRUE(s.input.waitNth(2));
  // Both events arrive, in the order the phone sent them.
  EXPECT_EQ(s.input.items(), (std::vector<InputEvent>{move, key}));

  phone.close();
  // The phone had logged in, so its disconnection is reported with its id rather than with
  // nothing.
  EXPECT_TRUE(s.disconnected.waitFor(phone.identity.id()));
}

TEST(HostServerPairing, TheWelcomeCarriesTheConfiguredNameAndStream) {
  ServerOptions options;
  options.config = HostServer::Config("Atelier", "127.0.0.1");
  options.config.width = 1280;
  options.config.height = 720;
  options.config.fps = 30;
  ServerHarness s(options);
  const std::uint16_t port = s.start();
  PhoneHarness phone;
  auto pairing = testing::pairPhone(s, phone);
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(testing::loginPhone(phone, port, *pairing));
  auto welcome = phone.envelopes.waitNth(1);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(*welcome, (Envelope{ControlMessage{ControlMessage::Welcome{"Atelier", 1280, 720, 30}}}));
}

TEST(HostServerPairing, ASecondConcurrentPairingIsRefused) {
  ServerHarness s;
  s.start();
  const std::string code = s.openPairing();
  PhoneHarness first("First");
  // Holding the first phone at the comparison keeps a pairing in progress while the second one
  // tries.
  const std::string firstCode = comparisonCode(s, first, code);
  ASSERT_FALSE(firstCode.empty());

  PhoneHarness second("Second");
  ASSERT_TRUE(second.pair(code));
  EXPECT_TRUE(s.log.waitFor("refused: another pairing is in progress"));
  EXPECT_TRUE(second.closed.waitNth(1));
  // Only the first phone's code was ever raised on the server.
  EXPECT_EQ(s.lastCode.size(), 1u);  // the second phone never reached a code

  s.server->confirm(firstCode, true);
  first.confirm(true);
  EXPECT_TRUE(first.paired.waitNth(1));
  ASSERT_TRUE(s.paired.waitNth(1));
  EXPECT_EQ(s.paired.items()[0].id, first.identity.id());
}

TEST(HostServerPairing, TheThirdFailureLocksTheWindowUntilItIsReopened) {
  ServerHarness s;
  s.start();
  std::string code = s.openPairing();
  // Failures by either user count alike.
  const bool macRejects[] = {false, true, false};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    PhoneHarness phone;
    const std::string shown = comparisonCode(s, phone, code);
    ASSERT_FALSE(shown.empty());
    const std::size_t ended = s.disconnected.size();
    if (macRejects[i]) {
      s.server->confirm(shown, false);
      EXPECT_TRUE(phone.failed.waitFor("The computer said the codes didn't match"));
      // If this repeated confirm counted as a failure, the window would lock one attempt early and
      // the lock check at i == 1 would fail.
      s.server->confirm(shown, false);  // the code was cleared: nothing happens
    } else {
      phone.confirm(false);
    }
    // Wait for the connection to end before reading the lock counters, so this attempt's failure
    // has been recorded.
    ASSERT_TRUE(s.disconnected.waitNth(ended + 1));
    EXPECT_EQ(s.locked.size(), i == 2 ? 1u : 0u);
    EXPECT_EQ(s.log.count(kLocked), i == 2 ? 1u : 0u);
  }
  EXPECT_TRUE(s.paired.items().empty());

  PhoneHarness afterLock;
  // After the lock even the still-current code is refused.
  ASSERT_TRUE(afterLock.pair(code));
  EXPECT_TRUE(afterLock.failed.waitFor(kPairRefusal));

  // Reopening starts the count again: two failures do not lock, and a pairing completes.
  code = s.openPairing();
  for (int i = 0; i < 2; ++i) {
    PhoneHarness phone;
    ASSERT_FALSE(comparisonCode(s, phone, code).empty());
    const std::size_t ended = s.disconnected.size();
    phone.confirm(false);
    ASSERT_TRUE(s.disconnected.waitNth(ended + 1));
  }
  // Two failures after reopening leave the lock count at the single lock from before.
  EXPECT_EQ(s.locked.size(), 1u);
  PhoneHarness good;
  ASSERT_TRUE(testing::pairPhone(s, good));
  // A successful pairing never raises the lock event.
  EXPECT_EQ(s.locked.size(), 1u);
}

TEST(HostServerPairing, ReopeningReplacesTheSecret) {
  ServerHarness s;
  s.start();
  const std::string firstCode = s.openPairing();
  const std::string secondCode = s.openPairing();
  // Each openPairing call draws a new secret.
  EXPECT_NE(QRPayload::parse(firstCode, {})->secret, QRPayload::parse(secondCode, {})->secret);
  PhoneHarness stale;
  // The first code's secret was replaced, so it is refused even though the window is open.
  ASSERT_TRUE(stale.pair(firstCode));
  EXPECT_TRUE(stale.failed.waitFor(kPairRefusal));
  PhoneHarness fresh;
  EXPECT_FALSE(comparisonCode(s, fresh, secondCode).empty());
}

TEST(HostServerPairing, AnExpiredWindowClosesWaitingPhonesAndRefusesNewOnes) {
  ServerOptions options;
  options.clock = std::make_shared<ManualClock>();
  ServerHarness s(options);
  s.start();
  const std::string code = s.openPairing();
  PhoneHarness waiting;
  ASSERT_FALSE(comparisonCode(s, waiting, code).empty());

  // Reopening restarts the deadline; the waiting phone keeps the secret it started with.
  const std::string shortCode = s.openPairing(0.05);
  s.advance(50ms);
  // advance() lets the loop finish the expiry, so the count needs no wait.
  EXPECT_EQ(s.log.count("pairing window expired"), 1u);
  EXPECT_TRUE(waiting.closed.waitNth(1));
  // The phone that started with the earlier secret is closed by the expiry as well.
  EXPECT_TRUE(s.log.waitFor("link closed: closed"));

  PhoneHarness late;
  // The newest code is refused too once its window has expired.
  ASSERT_TRUE(late.pair(shortCode));
  EXPECT_TRUE(late.failed.waitFor(kPairRefusal));
}

TEST(HostServerPairing, ClosePairingClosesPairingConnectionsButNotLoggedInOnes) {
  ServerHarness s;
  const std::uint16_t port = s.start();
  PhoneHarness member;
  auto pairing = testing::pairPhone(s, member);
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(testing::loginPhone(member, port, *pairing));

  PhoneHarness waiting;
  ASSERT_FALSE(comparisonCode(s, waiting, s.openPairing()).empty());
  // Only the connection in pairing closes. The logged-in member still delivers input afterwards.
  s.server->closePairing();
  EXPECT_TRUE(waiting.closed.waitNth(1));
  ASSERT_TRUE(member.send(Envelope{InputEvent{InputEvent::Zoom{1.5}}}));
  EXPECT_TRUE(s.input.waitNth(1));
}

TEST(HostServerPairing, AConnectionThatDoesNotLogInInTimeIsClosed) {
  ServerOptions options;
  options.clock = std::make_shared<ManualClock>();
  options.timing.loginCheck = 500ms;
  ServerHarness s(options);
  const std::uint16_t port = s.start();
  PhoneHarness phone;
  auto pairing = testing::pairPhone(s, phone);
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(testing::loginPhone(phone, port, *pairing));

  PeerSocket silent = connectFrom(2, port);
  // Wait until the server has admitted the socket, so its login check is counted from before the
  // clock moves.
  ASSERT_TRUE(s.waitForClients(2));
  // Advancing 1 ms short of the login check closes nothing.
  s.advance(options.timing.loginCheck - 1ms);
  EXPECT_EQ(s.server->clientCount(), 2u);
  // Reaching exactly 500 ms after admission closes the silent socket.
  s.advance(1ms);
  EXPECT_TRUE(silent.readsEndOfStream());
  EXPECT_TRUE(s.log.waitFor("closing: no login within 10 s"));
  // Written once: the phone that logged in is not closed by the check.
  EXPECT_EQ(s.log.count("closing: no login within 10 s"), 1u);
  // The logged-in phone, admitted earlier, passed its check.
  ASSERT_TRUE(phone.send(Envelope{InputEvent{InputEvent::Zoom{2}}}));
  EXPECT_TRUE(s.input.waitNth(1));
}

TEST(HostServerPairing, AnUnansweredCodeComparisonIsClosed) {
  ServerOptions options;
  options.clock = std::make_shared<ManualClock>();
  options.timing.loginCheck = 600ms;
  options.timing.promptCheck = 1200ms;
  ServerHarness s(options);
  s.start();
  PhoneHarness phone;
  ASSERT_FALSE(comparisonCode(s, phone, s.openPairing()).empty());
  // The login check passes over the waiting phone first.
  s.advance(options.timing.loginCheck);
  EXPECT_EQ(s.server->clientCount(), 1u);
  // The prompt check counts from admission too.
  s.advance(options.timing.promptCheck - options.timing.loginCheck - 1ms);
  EXPECT_EQ(s.server->clientCount(), 1u);
  // The total is now 1200 ms, so the prompt check fires.
  s.advance(1ms);
  EXPECT_TRUE(s.log.waitFor("closing: pairing prompt unanswered"));
  EXPECT_TRUE(phone.closed.waitNth(1));
  // The pairing phone is closed only by the prompt check, never by the login check.
  EXPECT_EQ(s.log.count("closing: no login within 10 s"), 0u);
  EXPECT_EQ(s.log.count("closing: pairing prompt unanswered"), 1u);
  EXPECT_TRUE(s.paired.items().empty());
}

// Two logged-in phones and one connection that has not logged in; `revoke` or `forget` of the
// first phone closes it and the unsettled one, and leaves the other phone connected.
TEST(HostServerPairing, RevokeAndForgetCloseTheDeviceAndEveryConnectionNotLoggedIn) {
  // Each variant builds its own server and phones, so the two runs share no state.
  for (bool revoke : {true, false}) {
    SCOPED_TRACE(revoke ? "revoke" : "forget");
    ServerHarness s;
    const std::uint16_t port = s.start();
    PhoneHarness target("Target"), other("Other");
    auto targetPairing = testing::pairPhone(s, target);
    auto otherPairing = testing::pairPhone(s, other);
    ASSERT_TRUE(targetPairing && otherPairing);
    ASSERT_TRUE(testing::loginPhone(target, port, *targetPairing));
    ASSERT_TRUE(testing::loginPhone(other, port, *otherPairing));
    // A connection that never logs in, counted among the three clients.
    PeerSocket unsettled = connectFrom(2, port);
    ASSERT_TRUE(s.waitForClients(3));
    const std::size_t trustEvents = s.trust.size();

    const Uuid id = target.identity.id();
    if (revoke) {
      s.server->revoke(id);
    } else {
      s.server->forget(id);
    }
    // The size is checked with no wait, so the trust change is reported before revoke or forget
    // returns.
    ASSERT_EQ(s.trust.size(), trustEvents + 1);
    const TrustStore after = s.trust.items().back();
    if (revoke) {
      ASSERT_EQ(after.devices().count(id), 1u);
      // Revoking keeps the device record and stamps the revocation time from the pinned clock;
      // forgetting removes the record.
      EXPECT_EQ(after.devices().at(id).revokedAt, kTestNow);
    } else {
      EXPECT_EQ(after.devices().count(id), 0u);
    }
    // The other phone's record stays unrevoked.
    EXPECT_FALSE(after.devices().at(other.identity.id()).revokedAt);

    EXPECT_TRUE(s.disconnected.waitFor(id));
    EXPECT_TRUE(unsettled.readsEndOfStream());
    ASSERT_TRUE(other.send(Envelope{InputEvent{InputEvent::Scroll{0, 4}}}));
    EXPECT_TRUE(s.input.waitNth(1));
    EXPECT_EQ(s.disconnected.count(other.identity.id()), 0u);

    target.login(port, targetPairing->psk);
    // In both variants the target's new login is refused with the trust store's refusal text.
    EXPECT_TRUE(target.failed.waitFor(std::string(TrustStore::refusal)));
  }
}

TEST(HostServerPairing, ForgettingAnUnknownDeviceStillClosesUnsettledConnections) {
  ServerHarness s;
  const std::uint16_t port = s.start();
  PeerSocket unsettled = connectFrom(2, port);
  ASSERT_TRUE(s.waitForClients(1));
  s.server->forget(testing::newIdentity("nobody").id());
  // Forgetting an id that is not in the store still reports a trust change, here an empty store,
  // and still closes the unsettled connection.
  EXPECT_EQ(s.trust.items(), std::vector<TrustStore>{TrustStore{}});
  EXPECT_TRUE(unsettled.readsEndOfStream());
}

}  // namespace
}  // namespace lumenbrook
