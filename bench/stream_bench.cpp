// The host's per-frame cost of getting an encoded frame onto the network, the encoder left
// out: the frame's byte form is cut into fragments, each fragment is sealed with the stream's
// datagram sealer and sent as one datagram to a loopback UDP socket, as the streamer does for
// every packet. A 120 KB keyframe and a 12 KB delta frame are about what 20 Mbit/s at 60 fps
// produces.
//
// Stream/FragmentSeal: fragmenting and sealing alone, no socket.
// Stream/FragmentSealSend: the same plus sending through the streamer's connected UdpSocket
// in its default mode (UDP segmentation offload where the kernel has it); a second thread
// drains the receiving socket as a phone would, so the kernel delivers rather than drops.
// Real time.
// Stream/SendMode/M: the same with the socket held to one mode: 0 segmented, 1 sendmmsg,
// 2 one call per datagram (what the streamer did before).
// Counters: time_per_frame (shown in µs), and datagrams_per_second through the whole path.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/security/secure_channel.h"
#include "core/video/fragmenter.h"
#include "net/event_loop.h"
#include "net/udp_socket.h"

namespace lumenbrook {
namespace {

HandshakeKeys streamKeys() {
  const Uuid id = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  const Bytes psk(32, 0x11), nonceP(32, 0x22), nonceH(32, 0x33);
  return Handshake::hostReply(psk, id, nonceP, nonceH).keys.stream(1);
}

Bytes frameBytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

void setCounters(benchmark::State& state, std::uint64_t datagrams) {
  const double frames = static_cast<double>(state.iterations());
  state.counters["time_per_frame"] =
      benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["datagrams_per_second"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}

void Stream_FragmentSeal(benchmark::State& state) {
  const Bytes frame = frameBytes(static_cast<std::size_t>(state.range(0)));
  Fragmenter fragmenter;
  Sealer sealer(streamKeys(), false, true);
  std::uint64_t datagrams = 0;
  for (auto _ : state) {
    for (const Bytes& fragment : fragmenter.fragment(frame, true, 1234)) {
      auto sealed = sealer.seal(fragment);
      benchmark::DoNotOptimize(sealed);
      ++datagrams;
    }
  }
  setCounters(state, datagrams);
}
BENCHMARK(Stream_FragmentSeal)->Arg(120 * 1024)->Arg(12 * 1024)->Unit(benchmark::kMicrosecond);

// A loopback UDP socket on 127.0.0.1 that a thread of its own empties until destroyed.
class DrainedSocket {
 public:
  DrainedSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof address_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len);
    timeval tick{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    drain_ = std::thread([this] {
      std::uint8_t buf[2048];
      while (!done_.load()) (void)::recv(fd_, buf, sizeof buf, 0);
    });
  }
  ~DrainedSocket() {
    done_ = true;
    drain_.join();
    ::close(fd_);
  }
  const sockaddr_in& address() const { return address_; }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
  std::atomic<bool> done_{false};
  std::thread drain_;
};

// The socket's calls with the faster modes refused, so that it falls back to `mode`.
UdpSendCalls callsFor(UdpSendMode mode) {
  UdpSendCalls calls;
  if (mode == UdpSendMode::segmented) return calls;
  calls.sendMessage = [](int fd, const msghdr* m, int flags) -> ssize_t {
    if (m->msg_controllen > 0) {
      errno = EIO;
      return -1;
    }
    return ::sendmsg(fd, m, flags);
  };
  if (mode == UdpSendMode::oneByOne) {
    calls.sendMessages = [](int, mmsghdr*, unsigned, int) {
      errno = ENOSYS;
      return -1;
    };
  }
  return calls;
}

void fragmentSealSend(benchmark::State& state, std::size_t size, UdpSendMode mode) {
  const Bytes frame = frameBytes(size);
  Fragmenter fragmenter;
  Sealer sealer(streamKeys(), false, true);
  DrainedSocket phone;
  EventLoop loop("bench");
  std::uint64_t datagrams = 0;
  loop.postAndWait([&] {
    auto socket = UdpSocket::open(loop, 0, {.onLog = {}, .calls = callsFor(mode)}).value();
    if (!socket->connect(Endpoint{"127.0.0.1", ntohs(phone.address().sin_port)})) {
      state.SkipWithError("could not connect");
      return;
    }
    std::vector<Bytes> sealed;
    for (auto _ : state) {
      sealed.clear();
      for (const Bytes& fragment : fragmenter.fragment(frame, true, 1234)) {
        auto s = sealer.seal(fragment);
        if (!s.ok()) break;
        sealed.push_back(std::move(s.value()));
      }
      if (!socket->send(sealed)) {
        state.SkipWithError("the socket refused the frame");
        break;
      }
      datagrams += sealed.size();
    }
    if (socket->sendMode() != mode) state.SkipWithError("the socket is not in the mode asked for");
    state.counters["dropped"] = static_cast<double>(socket->dropped());
    socket->close();
  });
  setCounters(state, datagrams);
}

void Stream_FragmentSealSend(benchmark::State& state) {
  fragmentSealSend(state, static_cast<std::size_t>(state.range(0)), UdpSendMode::segmented);
}
BENCHMARK(Stream_FragmentSealSend)->Arg(120 * 1024)->Arg(12 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

void Stream_SendMode(benchmark::State& state) {
  fragmentSealSend(state, static_cast<std::size_t>(state.range(1)), static_cast<UdpSendMode>(state.range(0)));
}
BENCHMARK(Stream_SendMode)
    ->ArgsProduct({{0, 1, 2}, {120 * 1024, 12 * 1024}})
    ->ArgNames({"mode", "bytes"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace lumenbrook
