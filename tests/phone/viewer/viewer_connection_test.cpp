// The viewer's engine on its own, without a window: redialling a computer that does not answer.

#include "phone/viewer/viewer_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "tests/net/host_server_fixture.h"

namespace lumenbrook {
namespace {

using namespace std::chrono_literals;

// A loopback port that refuses connections: bound, never listening, for the test's length.
class RefusingPort {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
  // back. The socket never listens, so connections to it are refused. Holding the bind keeps the
  // port from being reused for the test's length. If any step fails, the port stays 0.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A 5 ms first delay that doubles gives 5, 10, 20, and then stays at the 20 ms limit.
TEST(ViewerConnection, RedialsAComputerThatIsGoneWithABackoffThatDoublesUpToItsLimit) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  testing::Events<EventLoop::Clock::duration> retries;
  ViewerConnection::Timing timing;
  timing.retryFirst = 5ms;
  timing.retryLimit = 20ms;
  ViewerConnection::Events events;
  events.lost = [&](const std::string&, EventLoop::Clock::duration in) { retries.add(in); };
  ViewerConnection connection(testing::newIdentity("Viewer"), ScreenTraits::tv720(), timing, std::move(events));
  connection.connect(PairedHost{"Gone", "00", Bytes(32), Bytes(32, 1), Endpoint{"127.0.0.1", refusing.port()}});

  // Waits for the fifth loss report. Each loss carries the delay before the next dial.
  ASSERT_TRUE(retries.waitNth(5).has_value());
  connection.disconnect();
  const auto seen = retries.items();
  const std::vector<EventLoop::Clock::duration> expected = {5ms, 10ms, 20ms, 20ms, 20ms};
  // Only the first five are compared, because another loss may be reported before the disconnect
  // takes hold.
  EXPECT_EQ(std::vector<EventLoop::Clock::duration>(seen.begin(), seen.begin() + 5), expected);
}

TEST(ViewerConnection, ADisconnectStopsTheRedialling) {
  RefusingPort refusing;
  testing::Events<int> losses;
  ViewerConnection::Timing timing;
  timing.retryFirst = 1ms;
  // A 1 ms delay with no growth, so redials would come quickly if anything still dialled.
  timing.retryLimit = 1ms;
  ViewerConnection::Events events;
  events.lost = [&](const std::string&, EventLoop::Clock::duration) { losses.add(1); };
  ViewerConnection connection(testing::newIdentity("Viewer"), ScreenTraits::tv720(), timing, std::move(events));
  connection.connect(PairedHost{"Gone", "00", Bytes(32), Bytes(32, 1), Endpoint{"127.0.0.1", refusing.port()}});
  ASSERT_TRUE(losses.waitNth(2).has_value());
  connection.disconnect();
  const std::size_t after = losses.size();
  // Several redial periods pass on the loop's own timer (an event, not a sleep): none dials.
  EventLoop probe("probe");
  testing::Events<int> ticks;
  // A separate loop's 20 ms timer measures about twenty redial periods without sleeping the test
  // thread.
  probe.postAndWait([&] { probe.schedule(20ms, [&] { ticks.add(1); }); });
  ASSERT_TRUE(ticks.waitNth(1).has_value());
  // Not one loss was reported after the count taken once disconnect() returned.
  EXPECT_EQ(losses.size(), after);
}

}  // namespace
}  // namespace lumenbrook
