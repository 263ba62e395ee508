#pragma once
// A UDP socket for the video path: bound to a port on all interfaces (IPv6 with IPv4-mapped
// peers, or IPv4 alone), receiving datagrams with their sender and sending to numeric
// endpoints, or in runs to the one peer it is connected to. Sends never block and report
// nothing: the video path recovers from loss.
//
// Threading: belongs to one EventLoop; call it on the loop thread; handlers run there.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/util/bytes.h"
#include "core/util/result.h"
#include "net/event_loop.h"
#include "net/transport.h"

namespace lumenbrook {

// How a run of datagrams goes to the connected peer. A socket starts with the first its kernel
// offers and only ever moves down the list, when the kernel or the interface's driver refuses
// a call (the first two cost a tenth and a third of one call per datagram).
enum class UdpSendMode {
  segmented,  // one sendmsg with UDP_SEGMENT per run of equal-size datagrams (Linux 4.18+)
  batched,    // sendmmsg
  oneByOne,   // one sendmsg per datagram
};

// The system calls behind send(); tests put refusals in front of the real ones.
struct UdpSendCalls {
  std::function<ssize_t(int fd, const msghdr* message, int flags)> sendMessage = ::sendmsg;
  std::function<int(int fd, mmsghdr* messages, unsigned count, int flags)> sendMessages = ::sendmmsg;
};

struct UdpSocketOptions {
  // One line each time the socket falls back to a slower mode; on the loop thread.
  std::function<void(const std::string&)> onLog = {};
  UdpSendCalls calls = {};
};

class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
 public:
  // One whole datagram; `datagram` is valid only during the call.
  using DatagramHandler = std::function<void(ByteView datagram, const Endpoint& from)>;

  // Binds `port` (0: any free port). Fails with the system's description.
  static Result<std::shared_ptr<UdpSocket>, std::string> open(EventLoop& loop,
                                                              std::uint16_t port = 0,
                                                              UdpSocketOptions options = {});
  ~UdpSocket();

  std::uint16_t port() const { return port_; }

  // Delivers every datagram that arrives from now on until close().
  void startReceiving(DatagramHandler handler);
  // Queues one datagram for `to`, whose host must be a numeric address. False when it is not
  // (or is IPv6 on an IPv4-only socket) or the socket is closed; true says nothing about
  // delivery.
  bool sendTo(ByteView datagram, const Endpoint& to);
  // Connects the socket to `peer` (a numeric address, as for sendTo): from then on the kernel
  // delivers only that peer's datagrams, except those already queued. sendTo still works for
  // `peer`. False when the address is not usable or the system refuses.
  bool connect(const Endpoint& peer);
  // Sends `datagrams` in order to the connected peer in as few system calls as the mode
  // allows; they are copied only when they must wait. False, with nothing sent, when the
  // socket is closed or not connected. When the kernel's buffer is full the rest wait, in
  // order and ahead of later sends, until it drains (beyond 8,192 waiting, new ones are
  // dropped); a datagram the kernel refuses is dropped. Both are counted in dropped().
  bool send(std::span<const Bytes> datagrams);
  UdpSendMode sendMode() const;
  // Datagrams given to send() that never reached the kernel.
  std::uint64_t dropped() const;
  // Stops receiving and sending; no handler is called afterwards. Idempotent.
  void close();

  struct Impl;

 private:
  UdpSocket(EventLoop& loop, std::unique_ptr<Impl> impl, std::uint16_t port, bool dualStack);
  void waitReadable();
  void waitWritable();

  EventLoop& loop_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
  bool dualStack_;
  bool closed_ = false;
  bool receiving_ = false;
  bool connected_ = false;
  DatagramHandler onDatagram_;
};

}  // namespace lumenbrook
