/*
 * Receives one logged-in connection's video stream and keeps its figures. handle() reacts to a
 * videoReady by replacing the current StreamClientStream, which holds the stream's keys, UDP
 * socket, reassembler and decoder. It then sends sealed hello datagrams on a timer until the first
 * fragment arrives. onDatagram() opens each datagram, feeds the reassembler and turns its events
 * into NACK or keyframe requests on the control connection, or into deliver(), which parses,
 * decodes and hands pictures out. Socket and timer callbacks hold the client and the stream
 * weakly, and they act only while that stream is still the current one. After every user callback
 * the code rechecks this, because the callback may have stopped or replaced the stream.
 */
#include "phone/stream_client.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "core/video/fragment_header.h"
#include "core/video/video_hello.h"
#include "core/video/video_packet.h"
#include "media/hevc_decoder.h"
#include "media/sample_buffer_maker.h"
#include "net/udp_socket.h"

namespace lumenbrook {
namespace {

// Latencies kept for the median and 95th percentile: the last few seconds of pictures.
constexpr std::size_t kLatencySamples = 1024;
// Frames whose NACKed fragments are remembered for the resend count. Requests are pruned as
// frames are delivered; this bounds them while nothing is (waiting for a keyframe).
constexpr std::size_t kAskedFrames = 256;

// The steady clock's time since its epoch, in whole microseconds; it is the default for
// Options::nowMicros.
std::uint64_t monotonicMicros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// UDP needs a numeric address; the control connection may have been dialled by name.
std::optional<std::string> numericHost(EventLoop& loop, const std::string& host) {
  // A literal address is returned as it is; a name is resolved with asio's synchronous resolver,
  // and the first IPv4 result is preferred over the first result of any family.
  std::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return host;
  asio::ip::udp::resolver resolver(loop.context());
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return std::nullopt;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address().to_string();
  }
  return results.begin()->endpoint().address().to_string();
}

// Serial-number order of frame ids, as the reassembler compares them.
bool newer(std::uint32_t a, std::uint32_t b) {
  // Wrapping difference: for a=1 and b=0xFFFFFFFF, d is 2, so a is newer. Equal ids (d is 0) and a
  // distance of exactly 0x7FFFFFFF are newer in neither direction.
  const std::uint32_t d = a - b;
  return d >= 1 && d <= 0x7FFFFFFEu;
}

// Nearest rank on a sorted copy, so the latency ring keeps its order: with 4 values, p 0.5 gives
// rank 2 (the second smallest) and p 0.95 gives rank ceil(3.8), which is 4 (the largest).
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p * static_cast<double>(values.size()))));
  return values[std::min(rank, values.size()) - 1];
}

}  // namespace

// One stream: its keys, socket and decoding chain. Replaced whole by the next videoReady.
struct StreamClientStream {
  StreamClientStream(std::uint32_t n, Sealer s, Opener o, int window, int maxNacks)
      : number(n), sealer(std::move(s)), opener(std::move(o)), reassembler(window, maxNacks) {}

  std::uint32_t number;
  Sealer sealer;
  Opener opener;
  Bytes challenge;
  Endpoint target;
  // The port named inside the hello, which need not be the socket's own port.
  std::uint16_t announcedPort = 0;
  std::shared_ptr<UdpSocket> socket;
  TimerHandle helloTimer;
  // hellosSent and fragmentSeen together end the hello resends.
  int hellosSent = 0;
  bool fragmentSeen = false;

  Reassembler reassembler;
  SampleBufferMaker maker;
  HevcDecoder decoder;
  // Fragment indexes a NACK asked for, per frame, until they arrive or the frame is past.
  std::map<std::uint32_t, std::set<std::uint16_t>> asked;

  StreamClient::Figures figures;
  std::optional<EventLoop::Clock::time_point> firstFragmentAt;
  // The earliest frame id seen in serial order; it is the base of framesSent.
  std::optional<std::uint32_t> oldestFrameID;
  std::optional<std::uint64_t> lastFrameAtMicros;
  std::uint64_t longestStallMicros = 0;
  std::vector<double> latencies;  // ring of the last kLatencySamples, in milliseconds
  // The slot that the next latency overwrites once the ring holds kLatencySamples values.
  std::size_t latencyNext = 0;
};

struct StreamClient::State {
  State(EventLoop& l, Control c, Options o) : loop(l), control(std::move(c)), options(std::move(o)) {
    // Options given without a clock fall back to the monotonic one, so deliver() can always call
    // nowMicros.
    if (!options.nowMicros) options.nowMicros = monotonicMicros;
  }
  EventLoop& loop;
  Control control;
  Options options;
  std::shared_ptr<StreamClientStream> stream;
  std::optional<VideoFrame> lastPicture;
  // Set by stop(); onDatagram, handle and the hello timer test it and then do nothing.
  bool stopped = false;
};

namespace {

// Cancels the pending hello and closes the socket; a handler that still fires finds the stream no
// longer current.
void closeStream(StreamClientStream& s) {
  s.helloTimer.cancel();
  if (s.socket) s.socket->close();
}

}  // namespace

std::shared_ptr<StreamClient> StreamClient::make(EventLoop& loop, Control control, Options options) {
  // Plain new because the constructor is private; shared ownership is needed for the
  // weak_from_this() calls in handle and sendHello.
  return std::shared_ptr<StreamClient>(new StreamClient(loop, std::move(control), std::move(options)));
}

StreamClient::StreamClient(EventLoop& loop, Control control, Options options)
    : state_(std::make_unique<State>(loop, std::move(control), std::move(options))) {}

StreamClient::~StreamClient() { stop(); }

void StreamClient::begin() {
  State& st = *state_;
  if (!st.control.send) return;
  st.control.send(Envelope{ControlMessage{ControlMessage::Hello{
      st.options.deviceID, st.options.deviceName, st.options.appVersion, st.options.screen}}});
}

void StreamClient::changeScreen(const ScreenTraits& screen) {
  State& st = *state_;
  // The screen is stored even when it cannot be sent, so a later begin() describes the new one.
  st.options.screen = screen;
  if (!st.control.send) return;
  st.control.send(Envelope{ControlMessage{ControlMessage::ScreenChanged{screen}}});
}

void StreamClient::stop() {
  if (!state_) return;
  state_->stopped = true;
  if (state_->stream) closeStream(*state_->stream);
}

const std::optional<VideoFrame>& StreamClient::lastPicture() const { return state_->lastPicture; }

StreamClient::Figures StreamClient::figures() const {
  const State& st = *state_;
  // Before any videoReady every figure is zero.
  if (!st.stream) return Figures{};
  const StreamClientStream& s = *st.stream;
  Figures f = s.figures;
  f.duplicates = s.reassembler.duplicates();
  f.framesLost = s.reassembler.framesLost();
  f.framesDelivered = s.reassembler.framesDelivered();
  if (s.oldestFrameID && s.reassembler.newest()) {
    // The subtraction is done in 32 bits, so it survives a wrap: oldest 0xFFFFFFFE and newest 1
    // give 3 + 1, that is 4 frames.
    f.framesSent = std::uint64_t{*s.reassembler.newest() - *s.oldestFrameID} + 1;
  }
  f.longestStallMs = static_cast<double>(s.longestStallMicros) / 1000.0;
  // seconds stays 0 until a picture is decoded, which keeps the rates at 0 rather than dividing by
  // zero.
  if (f.seconds > 0) {
    f.framesPerSecond = static_cast<double>(f.framesDecoded) / f.seconds;
    f.bitsPerSecond = static_cast<double>(f.bytes) * 8 / f.seconds;
  }
  if (!s.latencies.empty()) {
    f.latencyMedianMs = percentile(s.latencies, 0.5);
    f.latencyP95Ms = percentile(s.latencies, 0.95);
  }
  return f;
}

bool StreamClient::handle(const Envelope& envelope) {
  if (!envelope.isControl()) return false;
  const auto* ready = std::get_if<ControlMessage::VideoReady>(&envelope.control().value);
  if (!ready) return false;
  State& st = *state_;
  // Still returns true: the envelope was a videoReady and is consumed, but the current stream is
  // left as it is.
  if (st.stopped || ready->challenge.size() != VideoHello::challengeSize || !st.control.datagramKeys) return true;
  // A stream number the session will not give keys for (not logged in, or one already
  // taken) cannot carry video; the stream that runs goes on.
  std::optional<DatagramKeys> keys = st.control.datagramKeys(ready->stream);
  if (!keys) return true;

  // The old stream is closed and dropped before the new one takes its place; its late datagrams
  // and timers fail the current-stream check.
  if (st.stream) closeStream(*st.stream);
  st.stream.reset();
  auto s = std::make_shared<StreamClientStream>(ready->stream, std::move(keys->first), std::move(keys->second),
                                                st.options.reassemblyWindow, st.options.maxNacks);
  // A new StreamClientStream starts every figure from zero; lastPicture lives in State and is
  // kept.
  s->figures.stream = ready->stream;
  s->challenge = ready->challenge;
  st.stream = s;

  if (st.options.udpTarget) {
    s->target = *st.options.udpTarget;
  } else {
    std::optional<std::string> host = numericHost(st.loop, st.control.macHost);
    // When the name does not resolve, the new stream is already current but has no socket, so no
    // hello goes out and no video arrives.
    if (!host) return true;
    s->target = Endpoint{*host, ready->udpPort};
  }
  auto socket = UdpSocket::open(st.loop);
  if (!socket.ok()) return true;
  s->socket = socket.value();
  // Without an override, the announced port is the port the socket was bound to.
  s->announcedPort = st.options.announcedPort.value_or(s->socket->port());

  std::weak_ptr<StreamClient> weak = weak_from_this();
  std::weak_ptr<StreamClientStream> weakStream = s;
  // The weak pointers keep the socket's handler from holding the client or the stream alive.
  s->socket->startReceiving([weak, weakStream](ByteView datagram, const Endpoint&) {
    auto self = weak.lock();
    auto stream = weakStream.lock();
    if (self && stream && self->state_->stream == stream) self->onDatagram(stream, datagram);
  });
  sendHello(s);
  return true;
}

void StreamClient::sendHello(const std::shared_ptr<StreamClientStream>& s) {
  State& st = *state_;
  // Hellos end at the first fragment, after helloSends sends, or when there is no socket.
  if (s->fragmentSeen || s->hellosSent >= st.options.helloSends || !s->socket) return;
  // Sealed afresh each time: a copy of an earlier one would be refused as a replay.
  auto sealed = s->sealer.seal(VideoHello{s->challenge, s->announcedPort}.encoded());
  if (!sealed.ok()) return;
  s->socket->sendTo(sealed.value(), s->target);
  ++s->hellosSent;
  // The last hello schedules no timer.
  if (s->hellosSent >= st.options.helloSends) return;
  std::weak_ptr<StreamClient> weak = weak_from_this();
  std::weak_ptr<StreamClientStream> weakStream = s;
  // Each firing calls sendHello again, which sends one hello and schedules the next, until a stop
  // condition holds.
  s->helloTimer = st.loop.schedule(st.options.helloInterval, [weak, weakStream] {
    auto self = weak.lock();
    auto stream = weakStream.lock();
    if (self && stream && self->state_->stream == stream && !self->state_->stopped) self->sendHello(stream);
  });
}

void StreamClient::onDatagram(const std::shared_ptr<StreamClientStream>& s, ByteView datagram) {
  State& st = *state_;
  if (st.stopped) return;
  auto opened = s->opener.open(datagram);
  if (!opened.ok()) {
    // A datagram that fails to open with the stream's key is counted and dropped.
    ++s->figures.datagramsRefused;
    return;
  }
  const Bytes& plaintext = opened.value();
  // Bytes are counted before parsing, so plaintext that is not a fragment still adds to bytes but
  // not to fragments.
  s->figures.bytes += plaintext.size();
  std::optional<FragmentHeader> header = FragmentHeader::parse(plaintext);
  if (!header) return;
  ++s->figures.fragments;
  if (!s->oldestFrameID || newer(*s->oldestFrameID, header->frameID)) s->oldestFrameID = header->frameID;
  if (!s->fragmentSeen) {
    s->fragmentSeen = true;
    // The first fragment starts the seconds figure and ends the hello resends.
    s->firstFragmentAt = EventLoop::Clock::now();
    s->helloTimer.cancel();
  }
  // Erasing the index means a fragment counts as a resend only once; a duplicate of it later does
  // not.
  if (auto it = s->asked.find(header->frameID); it != s->asked.end() && it->second.erase(header->index) > 0) {
    ++s->figures.resendsReceived;
    if (it->second.empty()) s->asked.erase(it);
  }

  for (Reassembler::Event& event : s->reassembler.receive(plaintext)) {
    // A callback may have replaced or stopped the stream: what is left belongs to no one.
    if (st.stopped || st.stream != s) return;
    if (auto* nack = std::get_if<Reassembler::Nack>(&event)) {
      // At the cap, a NACK for a frame not yet tracked first evicts the entry with the smallest
      // numeric id.
      if (s->asked.size() >= kAskedFrames && !s->asked.contains(nack->frameID)) s->asked.erase(s->asked.begin());
      s->asked[nack->frameID].insert(nack->missing.begin(), nack->missing.end());
      // Indexes are recorded as asked even if sending fails; nacks counts only the sends that
      // report success.
      if (st.control.send && st.control.send(Envelope{ControlMessage{ControlMessage::Nack{nack->frameID, nack->missing}}})) {
        ++s->figures.nacks;
      }
    } else if (auto* request = std::get_if<Reassembler::RequestKeyframe>(&event)) {
      if (st.control.send &&
          st.control.send(Envelope{ControlMessage{ControlMessage::RequestKeyframe{request->afterFrame}}})) {
        ++s->figures.keyframeRequests;
      }
    } else if (auto* frame = std::get_if<Reassembler::Frame>(&event)) {
      deliver(s, *frame);
    }
  }
  // Frames delivered or given up take their outstanding requests with them.
  if (auto last = s->reassembler.lastDelivered()) {
    // Drops requests for the last delivered frame and every frame before it in serial order.
    std::erase_if(s->asked, [&](const auto& entry) { return !newer(entry.first, *last); });
  }
}

void StreamClient::deliver(const std::shared_ptr<StreamClientStream>& s, const Reassembler::Frame& frame) {
  State& st = *state_;
  if (frame.isKeyframe) ++s->figures.keyframes;
  const std::uint64_t at = st.options.nowMicros();
  // A clock that has not advanced adds no stall; the first delivered frame only sets the reference
  // time.
  if (s->lastFrameAtMicros && at > *s->lastFrameAtMicros) {
    s->longestStallMicros = std::max(s->longestStallMicros, at - *s->lastFrameAtMicros);
  }
  s->lastFrameAtMicros = at;
  // The handler is a copy, so the callback may reassign onFrame while it runs.
  if (auto handler = onFrame) {
    handler(frame);
    if (st.stopped || st.stream != s) return;
  }
  std::optional<VideoPacket> packet = VideoPacket::parse(frame.data);
  // Frames that do not parse, or yield no sample, are dropped without a figure.
  if (!packet) return;
  std::optional<VideoSample> sample = s->maker.sample(*packet);
  if (!sample) return;
  // A picture counts alike in the figures whichever form it is decoded to.
  const auto count = [&](int width, int height, std::uint64_t ptsMicros) {
    Figures& f = s->figures;
    ++f.framesDecoded;
    f.width = width;
    f.height = height;
    if (s->firstFragmentAt) {
      // seconds uses the loop's clock, while latency uses nowMicros, the scale of the capture
      // times.
      f.seconds = std::chrono::duration<double>(EventLoop::Clock::now() - *s->firstFragmentAt).count();
    }
    const std::uint64_t now = st.options.nowMicros();
    // A capture time later than now counts as 0 ms rather than wrapping.
    const double latencyMs = now >= ptsMicros ? static_cast<double>(now - ptsMicros) / 1000.0 : 0.0;
    // A ring of latencies: the 1025th sample overwrites index 0, and latencyNext moves to 1.
    if (s->latencies.size() < kLatencySamples) {
      s->latencies.push_back(latencyMs);
    } else {
      s->latencies[s->latencyNext] = latencyMs;
      s->latencyNext = (s->latencyNext + 1) % kLatencySamples;
    }
  };
  // onPlanes takes precedence: pictures go out as planes only, and lastPicture is not updated.
  if (auto handler = onPlanes) {
    for (const YuvPicture& picture : s->decoder.decodePlanes(*sample)) {
      count(picture.width, picture.height, picture.ptsMicros);
      handler(picture);
      if (st.stopped || st.stream != s) return;
    }
    return;
  }
  for (VideoFrame& picture : s->decoder.decode(*sample)) {
    count(picture.width, picture.height, picture.ptsMicros);
    // The picture is moved into lastPicture, and onPicture is handed that stored copy.
    st.lastPicture = std::move(picture);
    if (auto handler = onPicture) {
      handler(*st.lastPicture);
      if (st.stopped || st.stream != s) return;
    }
  }
}

}  // namespace lumenbrook
