/*
 * Runs a PhoneClient and a StreamClient on its own event loop and exposes them to the GUI thread.
 * Each public call posts its work to that loop, and waits for it when it returns a value or tears
 * things down. After a login a stream is started, and its pictures go into a one-slot mailbox
 * guarded by pictureMutex_; events_.picture fires only when the slot was empty, and the GUI then
 * takes the newest picture with takePicture(). When the connection to a paired host closes without
 * a refusal, it is redialled after a delay that doubles up to retryLimit.
 */
#include "phone/viewer/viewer_connection.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/messages/control_message.h"
#include "core/messages/envelope.h"

namespace lumenbrook {

ViewerConnection::ViewerConnection(DeviceIdentity identity, ScreenTraits screen, Timing timing,
                                   Events events, PictureForm form)
    : identity_(std::move(identity)),
      timing_(timing),
      events_(std::move(events)),
      form_(form),
      screen_(std::move(screen)),
      nextRetry_(timing.retryFirst) {
  // The client and its callbacks are set up on the loop's thread, and the constructor waits, so
  // they exist before any other call posts work.
  loop_.postAndWait([this] {
    client_ = PhoneClient::make(loop_, identity_);
    client_->onPairingCode = [this](const std::string& code) {
      if (events_.pairingCode) events_.pairingCode(code);
    };
    client_->onPaired = [this](const PhoneClient::Pairing& p) {
      pairing_ = false;
      if (events_.paired) {
        events_.paired(PairedHost{p.hostName, p.hostFingerprint, p.hostIdentityKey, p.psk, p.mac});
      }
    };
    client_->onConnected = [this] { onLoggedIn(); };
    client_->onEnvelope = [this](const Envelope& e) {
      // The stream gets first pick of each envelope. Only the control messages it does not take
      // reach the status check.
      if (stream_ && stream_->handle(e)) return;
      if (!e.isControl()) return;
      if (const auto* r = std::get_if<ControlMessage::MacStatusReport>(&e.control().value)) {
        if (events_.status) events_.status(r->status);
      }
    };
    client_->onFailed = [this](const std::string& text) {
      // A failure while a host is set stops onClosed from redialling.
      if (host_) failed_ = true;
      pairing_ = false;
      if (events_.failed) events_.failed(text);
    };
    client_->onClosed = [this](const std::string& reason) { onClosed(reason); };
  });
}

ViewerConnection::~ViewerConnection() {
  // The connection and the stream's socket belong to the loop: release them there.
  loop_.postAndWait([this] {
    // Cancelling the retry first keeps a pending dial from running on a client that is being
    // released.
    retry_.cancel();
    if (stream_) stream_->stop();
    stream_.reset();
    client_.reset();
  });
  loop_.stop();
}

bool ViewerConnection::pair(const std::string& code) {
  return loop_.postAndWait([&] {
    host_.reset();
    retry_.cancel();
    // Clearing host_ makes a close during pairing report a failure instead of scheduling a redial.
    pairing_ = client_->pair(code);
    return pairing_;
  });
}

void ViewerConnection::confirmCode(bool ok) {
  loop_.post([this, ok] { client_->confirmCode(ok); });
}

void ViewerConnection::connect(const PairedHost& host) {
  loop_.post([this, host] {
    host_ = host;
    failed_ = false;
    // A fresh connect starts the backoff again from retryFirst.
    nextRetry_ = timing_.retryFirst;
    retry_.cancel();
    dial();
  });
}

void ViewerConnection::disconnect() {
  loop_.postAndWait([this] {
    host_.reset();
    pairing_ = false;
    retry_.cancel();
    if (stream_) stream_->stop();
    stream_.reset();
    client_->close();
  });
}

void ViewerConnection::changeScreen(const ScreenTraits& screen) {
  loop_.post([this, screen] {
    screen_ = screen;
    if (stream_) stream_->changeScreen(screen);
  });
}

void ViewerConnection::send(const InputEvent& event) {
  loop_.post([this, event] {
    // Input is dropped while not connected.
    if (client_->connected()) client_->send(Envelope{event});
  });
}

void ViewerConnection::wantStatus(bool on) {
  loop_.post([this, on] {
    statusWanted_ = on;
    if (client_->connected()) {
      client_->send(Envelope{ControlMessage{ControlMessage::StatusWanted{on}}});
    }
  });
}

std::optional<Picture> ViewerConnection::takePicture() {
  std::lock_guard lock(pictureMutex_);
  // Emptying the slot lets the next offer fire the picture event again.
  return std::exchange(picture_, std::nullopt);
}

StreamClient::Figures ViewerConnection::figures() {
  return loop_.postAndWait([this] { return stream_ ? stream_->figures() : StreamClient::Figures{}; });
}

void ViewerConnection::dial() {
  if (!host_) return;
  client_->login(host_->address.host, host_->address.port, host_->psk);
}

void ViewerConnection::onLoggedIn() {
  // A successful login resets the backoff.
  nextRetry_ = timing_.retryFirst;
  StreamClient::Options options;
  options.screen = screen_;
  options.deviceID = identity_.id();
  options.deviceName = identity_.name();
  options.helloInterval = timing_.helloInterval;
  // A stream left over from the previous session is stopped before being replaced.
  if (stream_) stream_->stop();
  stream_ = StreamClient::make(loop_, client_->streamControl(), std::move(options));
  if (form_ == PictureForm::planes) {
    stream_->onPlanes = [this](const YuvPicture& picture) { offer(picture); };
  } else {
    stream_->onPicture = [this](const VideoFrame& picture) { offer(picture); };
  }
  stream_->begin();
  // Each new session is told again whether status reports are wanted.
  if (statusWanted_) client_->send(Envelope{ControlMessage{ControlMessage::StatusWanted{true}}});
  if (events_.connected) events_.connected();
}

void ViewerConnection::offer(Picture picture) {
  bool waiting = false;
  {
    std::lock_guard lock(pictureMutex_);
    waiting = picture_.has_value();
    picture_ = std::move(picture);
  }
  // While a picture is still waiting, no second event is sent; the GUI will take the newer one
  // anyway.
  if (!waiting && events_.picture) events_.picture();
}

void ViewerConnection::onClosed(const std::string& reason) {
  if (stream_) stream_->stop();
  stream_.reset();
  if (!host_) {
    // exchange reports a pairing that ended only once.
    if (std::exchange(pairing_, false) && events_.failed) events_.failed("pairing ended: " + reason);
    return;
  }
  if (failed_) return;  // a refusal the user has been told of
  const auto delay = nextRetry_;
  // Example: with a first delay of 1 s and a limit of 30 s, the delays go 1, 2, 4, 8, 16, 30, 30,
  // until a login resets them.
  nextRetry_ = std::min(nextRetry_ * 2, timing_.retryLimit);
  retry_ = loop_.schedule(delay, [this] { dial(); });
  if (events_.lost) events_.lost(reason, delay);
}

}  // namespace lumenbrook
