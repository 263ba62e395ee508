// A phone that logs in again while the host still holds its previous connection, or at once
// after closing it, is answered: the old connection neither blocks nor swallows the new login.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include <gtest/gtest.h>

#include "net/host_server.h"
#include "tests/net/host_server_fixture.h"

namespace lumenbrook {
namespace {

using namespace std::chrono_literals;
using testing::PhoneHarness;
using testing::ServerHarness;
using testing::ServerOptions;

Envelope describedScreen(const Uuid& id) {
  return Envelope{ControlMessage{ControlMessage::Hello{
      id, "Phone", "1.0",
      ScreenTraits{"Phone", 1280, 720, 1, 60, false, false, ViewingDistance::desk}}}};
}

bool streamOffered(PhoneHarness& p) {
  return p.envelopes.waitUntil([](const std::vector<Envelope>& all) {
    return std::any_of(all.begin(), all.end(), [](const Envelope& e) {
      return e.isControl() && std::holds_alternative<ControlMessage::VideoReady>(e.control().value);
    });
  });
}

class HostServerRelogin : public ::testing::Test {
 protected:
  // Timers never fire unless a test advances the clock: no login check, no default stream.
  HostServerRelogin() : s(withManualClock()) {}

  static ServerOptions withManualClock() {
    ServerOptions options;
    options.clock = std::make_shared<ManualClock>();
    return options;
  }

  // A phone logged in and streaming, as the viewer is when its network goes.
  void SetUp() override {
    port = s.start();
    pairing = testing::pairPhone(s, first);
    ASSERT_TRUE(pairing);
    ASSERT_TRUE(testing::loginPhone(first, port, *pairing));
    ASSERT_TRUE(first.send(describedScreen(first.identity.id())));
    ASSERT_TRUE(streamOffered(first));
    ASSERT_TRUE(s.waitForClients(1));
  }

  ServerHarness s;
  PhoneHarness first;
  std::uint16_t port = 0;
  std::optional<PhoneClient::Pairing> pairing;
};

// The old connection is one the phone lost without the host noticing: still open, still
// streaming, on the host's side.
TEST_F(HostServerRelogin, ANewLoginIsAnsweredWhileTheOldConnectionIsStillHeld) {
  const std::size_t ends = s.disconnected.size();
  PhoneHarness again(first.identity);
  EXPECT_TRUE(testing::loginPhone(again, port, *pairing));
  ASSERT_TRUE(again.send(describedScreen(again.identity.id())));
  EXPECT_TRUE(streamOffered(again));
  EXPECT_EQ(s.server->clientCount(), 2u);
  EXPECT_EQ(s.disconnected.size(), ends);  // the old one was held all along
}

// Closed and dialled again in one turn of the phone's loop: the host learns of the end and
// of the new login in either order.
TEST_F(HostServerRelogin, ALoginRightAfterClosingIsAnswered) {
  const std::size_t logins = first.connected.size();
  const std::size_t envelopes = first.envelopes.size();
  first.loop.postAndWait([&] {
    first.client->close();
    first.client->login("127.0.0.1", port, pairing->psk);
  });
  ASSERT_TRUE(first.connected.waitNth(logins + 1));
  auto welcome = first.envelopes.waitNth(envelopes + 1);
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(welcome->isControl());
  EXPECT_TRUE(std::holds_alternative<ControlMessage::Welcome>(welcome->control().value));
  EXPECT_TRUE(s.waitForClients(1));
}

}  // namespace
}  // namespace lumenbrook
