#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/net/net_test_support.h"

namespace lumenbrook {
namespace {

using testing::kEventTimeout;

// A plain UDP socket on a loopback address, read by the test thread, independent of the code
// under test. Its buffer holds a whole keyframe, so the kernel drops nothing.
class Receiver {
 public:
  explicit Receiver(const std::string& address) : address_(address) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 8 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr);
      len = sizeof *sin6;
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      inet_pton(AF_INET, address.c_str(), &sin->sin_addr);
      len = sizeof *sin;
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Receiver() { ::close(fd_); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  Endpoint endpoint() const { return Endpoint{address_, port_}; }

  // The next `n` datagrams, fewer when they do not come within the timeout.
  std::vector<Bytes> receive(std::size_t n) {
    std::vector<Bytes> got;
    const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
    Bytes buffer(65536);
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      const ssize_t r = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (r < 0) break;
      got.emplace_back(buffer.begin(), buffer.begin() + r);
    }
    return got;
  }

 private:
  std::string address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Datagrams of the given sizes, each told apart from every other by its bytes.
std::vector<Bytes> datagrams(const std::vector<std::size_t>& sizes, std::uint8_t seed = 0) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes d(sizes[i]);
    for (std::size_t j = 0; j < d.size(); ++j) d[j] = static_cast<std::uint8_t>(i * 31 + j * 7 + seed);
    if (d.size() >= 2) {
      d[0] = static_cast<std::uint8_t>(i >> 8);
      d[1] = static_cast<std::uint8_t>(i);
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::size_t> repeat(std::size_t count, std::size_t size, std::vector<std::size_t> tail = {}) {
  std::vector<std::size_t> sizes(count, size);
  sizes.insert(sizes.end(), tail.begin(), tail.end());
  return sizes;
}

// The sealed datagrams of a 120 KB frame as the streamer sends them: 102 of 1,244 bytes (a
// 1,200-byte payload behind the 20-byte fragment header, sealed) and a last one of 524.
const std::vector<std::size_t> frame120k = repeat(102, 1244, {524});

bool segmented(const msghdr* m) {
  auto* message = const_cast<msghdr*>(m);
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) return true;
  }
  return false;
}

// The real system calls behind a counter and the refusals a test asks for. Used on the loop
// thread only; the test reads it after postAndWait.
struct Kernel {
  int refuseSegments = 0;     // errno for every segmented sendmsg; 0 lets it through
  int refuseBatches = 0;      // errno for every sendmmsg
  int failFirstCall = 0;      // errno for the very first call of either kind
  int segmentedCalls = 0;     // sendmsg calls with UDP_SEGMENT, refused ones included
  int plainCalls = 0;         // sendmsg calls without it
  int batchCalls = 0;         // sendmmsg calls, refused ones included

  bool failNow(int error) {
    if (error == 0) return false;
    errno = error;
    return true;
  }

  UdpSendCalls calls() {
    return UdpSendCalls{
        .sendMessage =
            [this](int fd, const msghdr* m, int flags) -> ssize_t {
              const bool gso = segmented(m);
              ++(gso ? segmentedCalls : plainCalls);
              if (failNow(std::exchange(failFirstCall, 0)) || (gso && failNow(refuseSegments))) return -1;
              return ::sendmsg(fd, m, flags);
            },
        .sendMessages =
            [this](int fd, mmsghdr* m, unsigned n, int flags) {
              ++batchCalls;
              if (failNow(std::exchange(failFirstCall, 0)) || failNow(refuseBatches)) return -1;
              return ::sendmmsg(fd, m, n, flags);
            },
    };
  }
};

// A loop and a socket on it connected to a receiver, sending through `kernel`.
class Sender {
 public:
  Sender(Kernel& kernel, const Endpoint& to) {
    loop_.postAndWait([&] {
      socket_ = UdpSocket::open(loop_, 0, {.onLog = [this](const std::string& l) { log_.push_back(l); },
                                           .calls = kernel.calls()})
                    .value();
      connected_ = socket_->connect(to);
    });
  }
  ~Sender() {
    loop_.postAndWait([&] {
      socket_->close();
      socket_.reset();
    });
  }

  bool connected() const { return connected_; }
  bool send(const std::vector<Bytes>& d) {
    return loop_.postAndWait([&] { return socket_->send(d); });
  }
  UdpSendMode mode() { return loop_.postAndWait([&] { return socket_->sendMode(); }); }
  std::uint64_t dropped() { return loop_.postAndWait([&] { return socket_->dropped(); }); }
  std::vector<std::string> log() { return loop_.postAndWait([&] { return log_; }); }

 private:
  EventLoop loop_{"t"};
  std::shared_ptr<UdpSocket> socket_;
  bool connected_ = false;
  std::vector<std::string> log_;  // loop thread
};

// --- Runs arrive whole and in order, in as few calls as the kernel allows --------------------

struct RunCase {
  const char* name;
  const char* address;
  std::vector<std::size_t> sizes;
  int segmentedCalls;
  int plainCalls;
};

class UdpSocketRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(UdpSocketRuns, EveryDatagramArrivesByteForByteInOrder) {
  const RunCase& c = GetParam();
  Receiver receiver(c.address);
  Kernel kernel;
  Sender sender(kernel, receiver.endpoint());
  ASSERT_TRUE(sender.connected());
  const auto sent = datagrams(c.sizes);
  ASSERT_TRUE(sender.send(sent));
  EXPECT_EQ(receiver.receive(sent.size()), sent);
  EXPECT_EQ(sender.mode(), UdpSendMode::segmented);
  EXPECT_EQ(kernel.segmentedCalls, c.segmentedCalls);
  EXPECT_EQ(kernel.plainCalls, c.plainCalls);
  EXPECT_EQ(kernel.batchCalls, 0);
  EXPECT_EQ(sender.dropped(), 0u);
  EXPECT_TRUE(sender.log().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, UdpSocketRuns,
    ::testing::Values(RunCase{"one_datagram", "127.0.0.1", {1200}, 0, 1},
                      RunCase{"one_full_call", "127.0.0.1", repeat(54, 1200), 1, 0},
                      RunCase{"one_past_a_full_call", "127.0.0.1", repeat(55, 1200), 1, 1},
                      RunCase{"shorter_last_rides_along", "127.0.0.1", repeat(3, 1200, {300}), 1, 0},
                      RunCase{"longer_after_shorter_starts_a_run", "127.0.0.1", {500, 1200, 1200}, 1, 1},
                      RunCase{"frame_120k", "127.0.0.1", frame120k, 2, 0},
                      RunCase{"frame_120k_v6", "::1", frame120k, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A kernel or driver that refuses a mode -------------------------------------------------

struct FallbackCase {
  const char* name;
  int refuseSegments;
  int refuseBatches;
  UdpSendMode mode;
  std::vector<std::string> log;
};

class UdpSocketFallback : public ::testing::TestWithParam<FallbackCase> {};

// Two frames: the first finds the refusal and falls back, the second goes the slower way at
// once; each refusal is logged once, and nothing is lost on the way.
TEST_P(UdpSocketFallback, FallsBackOnceLogsOnceAndDeliversEverything) {
  const FallbackCase& c = GetParam();
  Receiver receiver("127.0.0.1");
  Kernel kernel{.refuseSegments = c.refuseSegments, .refuseBatches = c.refuseBatches};
  Sender sender(kernel, receiver.endpoint());
  ASSERT_TRUE(sender.connected());
  const auto first = datagrams(frame120k, 1);
  const auto second = datagrams(frame120k, 2);
  ASSERT_TRUE(sender.send(first));
  EXPECT_EQ(receiver.receive(first.size()), first);
  const int segmentedAfterFirst = kernel.segmentedCalls;
  const int batchesAfterFirst = kernel.batchCalls;
  ASSERT_TRUE(sender.send(second));
  EXPECT_EQ(receiver.receive(second.size()), second);

  EXPECT_EQ(sender.mode(), c.mode);
  EXPECT_EQ(sender.log(), c.log);
  EXPECT_EQ(sender.dropped(), 0u);
  EXPECT_EQ(segmentedAfterFirst, 1);  // tried once, never again
  EXPECT_EQ(kernel.segmentedCalls, 1);
  if (c.mode == UdpSendMode::oneByOne) {
    EXPECT_EQ(batchesAfterFirst, 1);
    EXPECT_EQ(kernel.batchCalls, 1);
    EXPECT_EQ(kernel.plainCalls, static_cast<int>(first.size() + second.size()));
  } else {
    EXPECT_EQ(kernel.batchCalls, 2 * 2);  // 103 datagrams are two batches of at most 64
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, UdpSocketFallback,
    ::testing::Values(
        FallbackCase{"driver_without_checksum_offload",
                     EIO,
                     0,
                     UdpSendMode::batched,
                     {"UDP segmentation offload refused (Input/output error); sending datagrams with sendmmsg"}},
        FallbackCase{"no_batches_either",
                     EINVAL,
                     ENOSYS,
                     UdpSendMode::oneByOne,
                     {"UDP segmentation offload refused (Invalid argument); sending datagrams with sendmmsg",
                      "sendmmsg refused (Function not implemented); sending one datagram per call"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A full buffer and a refused datagram ---------------------------------------------------

// A full buffer (EAGAIN) keeps the rest for when the socket is writable, in order and ahead of
// later sends; a refusal (ENOBUFS) costs the one call's datagrams, counted. The second send
// is what proves nothing else of the first arrives.
struct PressureCase {
  const char* name;
  int firstCallError;
  std::size_t lost;  // from the front of the first run
};

class UdpSocketPressure : public ::testing::TestWithParam<PressureCase> {};

TEST_P(UdpSocketPressure, KeepsOrderAndCountsWhatIsLost) {
  const PressureCase& c = GetParam();
  Receiver receiver("127.0.0.1");
  Kernel kernel{.failFirstCall = c.firstCallError};
  Sender sender(kernel, receiver.endpoint());
  ASSERT_TRUE(sender.connected());
  const auto first = datagrams(repeat(55, 1200), 1);
  const auto second = datagrams({700, 700}, 2);
  ASSERT_TRUE(sender.send(first));
  ASSERT_TRUE(sender.send(second));

  std::vector<Bytes> expected(first.begin() + static_cast<std::ptrdiff_t>(c.lost), first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(receiver.receive(expected.size()), expected);
  EXPECT_EQ(sender.dropped(), c.lost);
  EXPECT_EQ(sender.mode(), UdpSendMode::segmented);
}

INSTANTIATE_TEST_SUITE_P(Errors, UdpSocketPressure,
                         ::testing::Values(PressureCase{"buffer_full_waits", EAGAIN, 0},
                                           PressureCase{"refused_call_is_dropped", ENOBUFS, 54}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpSocketSend, NeedsAConnectedOpenSocket) {
  EventLoop loop("t");
  Receiver receiver("127.0.0.1");
  const auto one = datagrams({10});
  loop.postAndWait([&] {
    auto s = UdpSocket::open(loop).value();
    EXPECT_FALSE(s->send(one));
    ASSERT_TRUE(s->connect(receiver.endpoint()));
    EXPECT_TRUE(s->send(one));
    s->close();
    EXPECT_FALSE(s->send(one));
  });
  EXPECT_EQ(receiver.receive(1), one);
}

}  // namespace
}  // namespace lumenbrook
