#include "net/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

namespace lumenbrook {

using asio::ip::udp;

namespace {

// One segmented call carries at most this many datagrams (the kernel's limit before 6.x) and
// this many bytes (the largest IPv4 UDP payload; the kernel refuses more with EMSGSIZE).
constexpr std::size_t maxSegments = 64;
constexpr std::size_t maxSegmentedBytes = 65507;
// Datagrams per sendmmsg call, the size of its array on the stack.
constexpr std::size_t maxBatch = 64;
// Datagrams kept while the kernel's buffer is full: a few large keyframes' worth.
constexpr std::size_t maxWaiting = 8192;

// How many datagrams from the front of `d` one segmented call takes: equal sizes, and the
// last may be shorter, as the kernel cuts the buffer into segments of the first one's size.
std::size_t segmentedRun(std::span<const Bytes> d) {
  const std::size_t size = d.front().size();
  if (size == 0) return 1;
  std::size_t count = 0;
  std::size_t bytes = 0;
  while (count < d.size() && count < maxSegments && bytes + d[count].size() <= maxSegmentedBytes) {
    const std::size_t next = d[count].size();
    if (next > size || next == 0) break;
    bytes += next;
    ++count;
    if (next < size) break;
  }
  return std::max<std::size_t>(count, 1);
}

// An ICMP error for an earlier datagram fails the next call on a connected socket, and is
// cleared by failing it; the call itself can then be made again.
bool reportsEarlierError(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

iovec ioFor(const Bytes& datagram) {
  return iovec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
}

}  // namespace

struct UdpSocket::Impl {
  Impl(asio::io_context& io, UdpSocketOptions o) : socket(io), options(std::move(o)) {}
  udp::socket socket;
  Bytes buffer = Bytes(65536);
  UdpSocketOptions options;
  UdpSendMode mode = UdpSendMode::segmented;
  std::uint64_t dropped = 0;
  std::deque<Bytes> waiting;  // in order, for when the socket is writable again
  bool waitingWritable = false;

  // What one system call made of the datagrams at the front of a run.
  struct Attempt {
    std::size_t tried = 0;  // how many the call was given (dropped as a whole on failure)
    std::size_t sent = 0;
    int error = 0;
    bool usedMode = false;  // the call relied on the mode's own feature
  };

  Attempt attempt(std::span<const Bytes> d) {
    const int fd = socket.native_handle();
    constexpr int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    if (mode == UdpSendMode::batched && d.size() > 1) {
      const std::size_t n = std::min(d.size(), maxBatch);
      std::array<iovec, maxBatch> io{};
      std::array<mmsghdr, maxBatch> messages{};
      for (std::size_t i = 0; i < n; ++i) {
        io[i] = ioFor(d[i]);
        messages[i].msg_hdr.msg_iov = &io[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int r = options.calls.sendMessages(fd, messages.data(), static_cast<unsigned>(n), flags);
      // A failure on the first message fails the call; later ones only shorten it.
      if (r < 0) return {1, 0, errno, true};
      return {static_cast<std::size_t>(r), static_cast<std::size_t>(r), 0, true};
    }
    const std::size_t n = mode == UdpSendMode::segmented ? segmentedRun(d) : 1;
    std::array<iovec, maxSegments> io{};
    for (std::size_t i = 0; i < n; ++i) io[i] = ioFor(d[i]);
    msghdr message{};
    message.msg_iov = io.data();
    message.msg_iovlen = n;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    if (n > 1) {
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(d.front().size());
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    if (options.calls.sendMessage(fd, &message, flags) < 0) return {n, 0, errno, n > 1};
    return {n, n, 0, n > 1};
  }

  // Moves to the next mode when `error` says the kernel or driver cannot do this one.
  bool fallBack(int error) {
    auto log = [&](const std::string& line) {
      if (options.onLog) options.onLog(line);
    };
    const std::string why = std::strerror(error);
    if (mode == UdpSendMode::segmented && (error == EIO || error == EINVAL || error == EOPNOTSUPP)) {
      mode = UdpSendMode::batched;
      log("UDP segmentation offload refused (" + why + "); sending datagrams with sendmmsg");
      return true;
    }
    if (mode == UdpSendMode::batched && (error == ENOSYS || error == EINVAL)) {
      mode = UdpSendMode::oneByOne;
      log("sendmmsg refused (" + why + "); sending one datagram per call");
      return true;
    }
    return false;
  }

  // Sends from the front of `d`; returns how many were sent or dropped before the kernel's
  // buffer filled (all of them, normally).
  std::size_t transmit(std::span<const Bytes> d) {
    std::size_t done = 0;
    bool retried = false;
    while (done < d.size()) {
      const Attempt a = attempt(d.subspan(done));
      if (a.error == 0) {
        done += a.sent;
        retried = false;
      } else if (a.error == EAGAIN || a.error == EWOULDBLOCK) {
        break;
      } else if (a.usedMode && fallBack(a.error)) {
        // the same datagrams again, the slower way
      } else if (!retried && reportsEarlierError(a.error)) {
        retried = true;
      } else {
        dropped += a.tried;
        done += a.tried;
        retried = false;
      }
    }
    return done;
  }
};

Result<std::shared_ptr<UdpSocket>, std::string> UdpSocket::open(EventLoop& loop,
                                                                 std::uint16_t port,
                                                                 UdpSocketOptions options) {
  auto impl = std::make_unique<Impl>(loop.context(), std::move(options));
  auto& s = impl->socket;
  std::error_code ec;
  bool dualStack = false;
  s.open(udp::v6(), ec);
  if (!ec) {
    s.set_option(asio::ip::v6_only(false), ec);
    s.bind(udp::endpoint(asio::ip::address_v6::any(), port), ec);
    if (ec == std::errc::address_not_available || ec == asio::error::address_family_not_supported) {
      std::error_code ignored;
      s.close(ignored);
    } else {
      dualStack = !ec;
    }
  }
  if (!s.is_open()) {
    s.open(udp::v4(), ec);
    if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  }
  if (!ec) s.non_blocking(true, ec);
  udp::endpoint local;
  if (!ec) local = s.local_endpoint(ec);
  if (ec) return Failure{ec.message()};
  // Kernels before 4.18 do not know the option, and would send a run as one datagram.
  int segment = 0;
  socklen_t segmentSize = sizeof segment;
  if (::getsockopt(s.native_handle(), SOL_UDP, UDP_SEGMENT, &segment, &segmentSize) != 0) {
    impl->mode = UdpSendMode::batched;
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(loop, std::move(impl), local.port(), dualStack));
}

UdpSocket::UdpSocket(EventLoop& loop, std::unique_ptr<Impl> impl, std::uint16_t port,
                     bool dualStack)
    : loop_(loop), impl_(std::move(impl)), port_(port), dualStack_(dualStack) {}

UdpSocket::~UdpSocket() = default;

void UdpSocket::startReceiving(DatagramHandler handler) {
  if (closed_) return;
  onDatagram_ = std::move(handler);
  if (!receiving_) {
    receiving_ = true;
    waitReadable();
  }
}

void UdpSocket::waitReadable() {
  std::weak_ptr<UdpSocket> weak = shared_from_this();
  impl_->socket.async_wait(udp::socket::wait_read, [weak](const std::error_code& ec) {
    auto self = weak.lock();
    if (!self || self->closed_ || ec == asio::error::operation_aborted) return;
    // Drain what is queued, in batches so that a flood cannot hold the loop. Each datagram is
    // read whole into a buffer of the largest size.
    for (int batch = 0; batch < 64; ++batch) {
      udp::endpoint from;
      std::error_code rec;
      std::size_t n = self->impl_->socket.receive_from(asio::buffer(self->impl_->buffer), from, 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      // An ICMP error for an earlier send is reported once and leaves the socket usable.
      if (rec == asio::error::connection_refused || rec == asio::error::host_unreachable ||
          rec == asio::error::network_unreachable) {
        continue;
      }
      if (rec) return;
      auto handler = self->onDatagram_;
      if (handler) {
        handler(ByteView(self->impl_->buffer.data(), n), Endpoint{from.address().to_string(), from.port()});
      }
      if (self->closed_) return;
    }
    self->waitReadable();
  });
}

namespace {

// `to` in the socket's own family; absent when its host is not numeric or cannot be reached
// from this socket.
std::optional<udp::endpoint> socketEndpoint(const Endpoint& to, bool dualStack) {
  std::error_code ec;
  auto address = asio::ip::make_address(to.host, ec);
  if (ec) return std::nullopt;
  if (dualStack && address.is_v4()) {
    address = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
  } else if (!dualStack && address.is_v6()) {
    if (!address.to_v6().is_v4_mapped()) return std::nullopt;
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return udp::endpoint(address, to.port);
}

}  // namespace

bool UdpSocket::sendTo(ByteView datagram, const Endpoint& to) {
  if (closed_) return false;
  auto endpoint = socketEndpoint(to, dualStack_);
  if (!endpoint) return false;
  auto data = std::make_shared<Bytes>(datagram.begin(), datagram.end());
  // Datagram sends may overlap: each is one system call, queued in order when the socket
  // buffer is full.
  impl_->socket.async_send_to(asio::buffer(*data), *endpoint,
                              [data](const std::error_code&, std::size_t) {});
  return true;
}

bool UdpSocket::connect(const Endpoint& peer) {
  if (closed_) return false;
  auto endpoint = socketEndpoint(peer, dualStack_);
  if (!endpoint) return false;
  std::error_code ec;
  impl_->socket.connect(*endpoint, ec);
  connected_ = !ec;
  return !ec;
}

bool UdpSocket::send(std::span<const Bytes> datagrams) {
  if (closed_ || !connected_) return false;
  Impl& s = *impl_;
  std::size_t done = 0;
  if (s.waiting.empty()) done = s.transmit(datagrams);
  for (std::size_t i = done; i < datagrams.size(); ++i) {
    if (s.waiting.size() >= maxWaiting) {
      s.dropped += datagrams.size() - i;
      break;
    }
    s.waiting.push_back(datagrams[i]);
  }
  if (!s.waiting.empty()) waitWritable();
  return true;
}

void UdpSocket::waitWritable() {
  if (impl_->waitingWritable) return;
  impl_->waitingWritable = true;
  std::weak_ptr<UdpSocket> weak = shared_from_this();
  impl_->socket.async_wait(udp::socket::wait_write, [weak](const std::error_code& ec) {
    auto self = weak.lock();
    if (!self || self->closed_ || ec == asio::error::operation_aborted) return;
    Impl& s = *self->impl_;
    s.waitingWritable = false;
    // In slices, so that the span the calls take stays within one contiguous copy.
    while (!s.waiting.empty()) {
      const std::size_t n = std::min(s.waiting.size(), maxSegments);
      std::vector<Bytes> slice(std::make_move_iterator(s.waiting.begin()),
                               std::make_move_iterator(s.waiting.begin() + static_cast<std::ptrdiff_t>(n)));
      s.waiting.erase(s.waiting.begin(), s.waiting.begin() + static_cast<std::ptrdiff_t>(n));
      const std::size_t done = s.transmit(slice);
      if (done < slice.size()) {
        s.waiting.insert(s.waiting.begin(), std::make_move_iterator(slice.begin() + static_cast<std::ptrdiff_t>(done)),
                         std::make_move_iterator(slice.end()));
        break;
      }
    }
    if (!s.waiting.empty()) self->waitWritable();
  });
}

UdpSendMode UdpSocket::sendMode() const { return impl_->mode; }

std::uint64_t UdpSocket::dropped() const { return impl_->dropped; }

void UdpSocket::close() {
  if (closed_) return;
  closed_ = true;
  onDatagram_ = nullptr;
  impl_->waiting.clear();
  std::error_code ignored;
  impl_->socket.close(ignored);
}

}  // namespace lumenbrook
