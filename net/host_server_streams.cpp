// A logged-in phone's video stream: the default stream when the phone does not describe its
// screen in time, streams sized from a described screen, at most one start per gap, and
// stopping them.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "core/crypto/crypto.h"
#include "core/video/video_hello.h"
#include "net/host_server.h"
#include "net/host_server_client.h"

namespace lumenbrook {
namespace {

// Scaling bounds for a described screen: its longer side must fit 3840 and its shorter side 2160,
// whether the screen is portrait or landscape.
constexpr double kStreamLongSide = 3840;
constexpr double kStreamShortSide = 2160;
// Floors applied after scaling and rounding, so a very small screen still yields at least 320x240,
// and its aspect ratio is not kept then.
constexpr int kSmallestWidth = 320;
constexpr int kSmallestHeight = 240;
// A described screen's maxFPS is capped at 60 in handleScreen; the floor of 24 applies in
// streamEncoding to every stream, default ones included.
constexpr std::int64_t kDescribedFpsCap = 60;
constexpr std::int64_t kFpsFloor = 24;
// 3840 x 2160: from here on the bit rate is raised by 5/2.
constexpr std::int64_t kLargeStreamPixels = 8'294'400;

// Saturates instead of wrapping: 5'000'000'000 becomes INT_MAX and a value below INT_MIN becomes
// INT_MIN.
int toInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

// Takes the smallest of the two fit ratios and 1.0, so a screen is shrunk to fit but never
// enlarged. For 5120x2880, 3840/5120 and 2160/2880 are both 0.75, giving 3840x2160. For 2556x1179
// the factor is 1.0, giving 2556x1178 after rounding down to even.
HostServer::StreamSize HostServer::streamSize(const ScreenTraits& screen) {
  const double a = static_cast<double>(screen.pixelWidth());
  const double b = static_cast<double>(screen.pixelHeight());
  const double factor =
      std::min({kStreamLongSide / std::max(a, b), kStreamShortSide / std::min(a, b), 1.0});
  // Even sizes: 4:2:0 chroma halves both.
  const auto even = [](double v) { return static_cast<int>(static_cast<std::int64_t>(v) & ~1LL); };
  return {std::max(even(factor * a), kSmallestWidth), std::max(even(factor * b), kSmallestHeight)};
}

EncoderConfig HostServer::streamEncoding(int width, int height, std::int64_t fps,
                                         std::int64_t bitrate) {
  // 3840x2160 is exactly the threshold, so it is raised. Integer arithmetic: 10'000'000 becomes
  // 25'000'000, and 7 becomes 17.
  if (static_cast<std::int64_t>(width) * height >= kLargeStreamPixels) bitrate = bitrate * 5 / 2;
  // A requested 15 fps becomes 24, and 30 stays 30.
  return {width, height, toInt(std::max(fps, kFpsFloor)), toInt(bitrate)};
}

// Cancels any earlier timer first, so each client has at most one default stream pending. Weak
// pointers keep the timer from holding the server or client alive; a closed client gets no stream.
void HostServer::scheduleDefaultStream(const ClientPtr& client) {
  // The configuration as it is now: a later change does not resize this stream.
  const int width = toInt(config_.width);
  const int height = toInt(config_.height);
  const int fps = toInt(config_.fps);
  std::weak_ptr<HostServer> weak = weak_from_this();
  std::weak_ptr<Client> weakClient = client;
  client->stream.fallback.cancel();
  client->stream.fallback =
      loop_->schedule(timing_.defaultStreamDelay, [weak, weakClient, width, height, fps] {
        auto self = weak.lock();
        auto c = weakClient.lock();
        if (!self || !c || c->closed) return;
        // The timer has fired, so its handle is cleared; a later cancel in handleScreen or
        // stopStream then acts on an empty handle.
        c->stream.fallback = {};
        self->requestStream(c, width, height, fps);
      });
}

// Cancels the default-stream timer so the described screen's size wins. The handler is copied
// before the call and may close the client, hence the check after it.
void HostServer::handleScreen(const ClientPtr& client, const ScreenTraits& traits) {
  client->stream.fallback.cancel();
  client->stream.fallback = {};
  const ScreenTraits screen = traits.sanitized();
  if (auto handler = onScreen) handler(screen);
  if (client->closed) return;
  const StreamSize size = streamSize(screen);
  requestStream(client, size.width, size.height,
                toInt(std::min(screen.maxFPS, kDescribedFpsCap)));
}

// Each call replaces the wish. If the gap since the last start has passed, or nothing has started
// yet, the stream starts now; otherwise one delayed start is scheduled. With a 1 s gap and a start
// at 10.0, a request at 10.3 schedules a start 0.7 s later, and a request at 10.5 only replaces
// the wish that start will use.
void HostServer::requestStream(const ClientPtr& client, int width, int height, int fps) {
  Client::StreamState& stream = client->stream;
  stream.wanted = Client::StreamState::Wanted{width, height, fps};
  // A start already held back takes the latest wish when it runs.
  if (stream.heldStart.pending()) return;
  const auto now = loop_->now();
  if (!stream.lastStart || now - *stream.lastStart >= timing_.streamStartGap) {
    return startWantedStream(client);
  }
  std::weak_ptr<HostServer> weak = weak_from_this();
  std::weak_ptr<Client> weakClient = client;
  stream.heldStart = loop_->schedule(*stream.lastStart + timing_.streamStartGap - now,
                                     [weak, weakClient] {
                                       auto self = weak.lock();
                                       auto c = weakClient.lock();
                                       if (!self || !c || c->closed) return;
                                       // Cleared before starting, so that a requestStream made
                                       // after this point can schedule a new held start.
                                       c->stream.heldStart = {};
                                       self->startWantedStream(c);
                                     });
}

// Does nothing when no wish is left, for example after stopStream. lastStart is set before
// startStream, so the gap counts from this attempt even when startStream returns early.
void HostServer::startWantedStream(const ClientPtr& client) {
  Client::StreamState& stream = client->stream;
  if (!stream.wanted) return;
  const Client::StreamState::Wanted wanted = *stream.wanted;
  stream.wanted.reset();
  stream.lastStart = loop_->now();
  startStream(client, wanted.width, wanted.height, wanted.fps);
}

// The message is captured by copy. A streamer that is stopped or replaced before the posted task
// runs is no longer locked, so the message is dropped.
void HostServer::forwardToStream(const ClientPtr& client, const ControlMessage& message) {
  if (!client->stream.streamer) return;
  // Behind the work already queued, as the streamer's own events are.
  std::weak_ptr<VideoStreamer> weak = client->stream.streamer;
  loop_->post([weak, message] {
    if (auto streamer = weak.lock()) streamer->handle(message);
  });
}

// Cancels both timers and clears the wish, so a callback already queued finds nothing to start.
// The streamer is moved out, leaving the client without one before stop runs.
void HostServer::stopStream(const ClientPtr& client) {
  client->stream.fallback.cancel();
  client->stream.fallback = {};
  client->stream.heldStart.cancel();
  client->stream.heldStart = {};
  client->stream.wanted.reset();
  if (auto streamer = std::move(client->stream.streamer)) streamer->stop();
}

void HostServer::startStream(const ClientPtr& client, int width, int height, int fps) {
  // The old streamer stops even when no new one follows. The guard keeps the increment below from
  // wrapping streamCount.
  if (auto old = std::move(client->stream.streamer)) old->stop();
  if (client->stream.streamCount == std::numeric_limits<std::uint32_t>::max()) return;
  // The streamer binds only a hello from the control connection's peer, so that peer must
  // still pass where the control connection runs now: interfaces change under a long login.
  if (const std::optional<std::string> refusal = localNetworkRefusal(client)) {
    logRefusal(*refusal);
    closeClient(client);
    return;
  }
  // n is incremented before the keys are made, so a failure below still uses up this number. The
  // same n and challenge are sent to the phone in VideoReady.
  const std::uint32_t n = ++client->stream.streamCount;
  std::optional<Sealer> sealer = client->session.makeDatagramSealer(n);
  std::optional<Opener> opener = client->session.makeDatagramOpener(n);
  if (!sealer || !opener) return;
  Bytes challenge = crypto::randomBytes(VideoHello::challengeSize);

  VideoStreamer::Setup setup{
      .sealer = std::move(*sealer),
      .opener = std::move(*opener),
      .challenge = challenge,
      .peerHost = client->host,
      .source = environment_.makeSource ? environment_.makeSource(width, height) : nullptr,
      .stream = streamEncoding(width, height, fps, config_.bitrate),
      .encoders = environment_.encoders,
      .sleepAssertions = environment_.sleepAssertions,
      .clock = [loop = loop_.get()] { return loop->now(); },
      .onLog = [weak = weak_from_this()](const std::string& line) {
        if (auto self = weak.lock()) self->log(line);
      },
  };
  auto streamer = VideoStreamer::make(*loop_, std::move(setup));
  client->stream.streamer = streamer;
  log("streaming " + std::to_string(width) + "x" + std::to_string(height) + "@" +
      std::to_string(fps));

  std::weak_ptr<HostServer> weak = weak_from_this();
  std::weak_ptr<Client> weakClient = client;
  // Sends VideoReady with the bound port only while both the server and the client are alive and
  // the client is open.
  streamer->start([weak, weakClient, n, challenge](std::uint16_t port) {
    auto self = weak.lock();
    auto c = weakClient.lock();
    if (!self || !c || c->closed) return;
    self->sendControl(c, ControlMessage{ControlMessage::VideoReady{port, n, challenge}});
  });
}

}  // namespace lumenbrook
