// Carrying out a host session's outputs, sealed control messages, and status reports.

#include <type_traits>
#include <variant>

#include "net/host_server.h"
#include "net/host_server_client.h"

namespace lumenbrook {

// Outputs are carried out in list order, and the loop stops at the first one that finds
// `client->closed` set, so outputs queued after a close are dropped rather than sent over a dead
// link.
void HostServer::perform(const ClientPtr& client,
                         const std::vector<HostSession::Output>& outputs) {
  using Output = HostSession::Output;
  for (const Output& output : outputs) {
    if (client->closed) return;
    // False: stop carrying out the rest of the list.
    bool goOn = std::visit(
        [&](const auto& o) -> bool {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, Output::Send>) {
            client->link->send(o.message);
          } else if constexpr (std::is_same_v<T, Output::ShowPairingCode>) {
            // Storing the code before the prompt check is armed means an unanswered comparison
            // ends the connection `promptCheck` after admission.
            client->pendingCode = o.code;
            schedulePromptCheck(client);
            if (auto handler = onPairingCode) handler(o.code, o.phoneName);
          } else if constexpr (std::is_same_v<T, Output::Paired>) {
            // If the store refuses the device, the phone is never confirmed: the connection closes
            // and the remaining outputs of this list are skipped.
            if (!trust_.add(o.device)) {
              log("couldn't store the phone; not confirming");
              closeClient(client);
              return false;
            }
            closePairingWindow();
            if (auto handler = onPaired) handler(o.device);
            announceTrust();
            client->paired = true;
          } else if constexpr (std::is_same_v<T, Output::Connected>) {
            // A login is checked again against the current store, so a device forgotten, revoked
            // or refused by `decide` is closed here instead of welcomed.
            auto it = trust_.devices().find(o.deviceID);
            if (it == trust_.devices().end() ||
                !trust_.decide(o.deviceID, it->second.identityKey).allowed()) {
              log("refused at login: revoked or switched off");
              closeClient(client);
              return false;
            }
            client->deviceID = o.deviceID;
            // Marking the host as a recent login lets its next connections skip the strangers'
            // bucket for `recentLoginFor`.
            admissions_.loggedIn(client->hostKey, loop_->now());
            if (auto handler = onConnected) handler(o.deviceID);
            // The welcome carries the configured defaults; `scheduleDefaultStream` then gives the
            // phone `defaultStreamDelay` to describe its screen before the default stream starts.
            sendControl(client, ControlMessage{ControlMessage::Welcome{
                                    config_.name, config_.width, config_.height, config_.fps}});
            scheduleDefaultStream(client);
          } else if constexpr (std::is_same_v<T, Output::Envelope>) {
            if (o.envelope.isControl()) {
              handleControl(client, o.envelope.control());
            } else if (auto handler = onInput) {
              handler(o.envelope.input());
            }
          } else if constexpr (std::is_same_v<T, Output::Close>) {
            log("close: " + o.reason);
            // The stream stops at once, while the link still delivers what is already queued
            // before it closes.
            stopStream(client);
            client->link->closeAfterSending();
          } else if constexpr (std::is_same_v<T, Output::PairingFailed>) {
            countFailedPairing();
          }
          return true;
        },
        output.value);
    if (!goOn) return;
  }
}

// The count is not reset here, so with a limit of 3 the third failure and every later one close
// the window and call `onPairingLocked`, until `openPairing` starts a fresh count.
void HostServer::countFailedPairing() {
  ++failedPairings_;
  if (failedPairings_ < pairingAttemptLimit) return;
  closePairingWindow();
  if (auto handler = onPairingLocked) handler();
  log("pairing locked after 3 failed attempts; reopen Pair a phone");
}

void HostServer::sendControl(const ClientPtr& client, ControlMessage message) {
  auto sealed = client->session.seal(Envelope{std::move(message)});
  // A message that cannot be sealed is dropped without notice.
  if (!sealed) return;
  client->link->send(sealed.value());
}

void HostServer::handleControl(const ClientPtr& client, const ControlMessage& message) {
  const ControlMessage::Value& v = message.value;
  if (const auto* hello = std::get_if<ControlMessage::Hello>(&v)) {
    handleScreen(client, hello->screen);
  } else if (const auto* changed = std::get_if<ControlMessage::ScreenChanged>(&v)) {
    handleScreen(client, changed->screen);
  } else if (const auto* wanted = std::get_if<ControlMessage::StatusWanted>(&v)) {
    client->wantsStatus = wanted->wanted;
    // Starting only when no loop runs keeps repeated StatusWanted messages from building a second
    // timer chain.
    if (wanted->wanted && !client->statusLoopRunning) statusStep(client);
  } else {
    forwardToStream(client, message);
  }
}

// One step of the status loop: it reports, then reschedules itself. Switching status off ends the
// loop at its next tick, not at once.
void HostServer::statusStep(const ClientPtr& client) {
  if (client->closed || !client->session.authenticated() || !client->wantsStatus ||
      !statusProvider) {
    client->statusLoopRunning = false;
    return;
  }
  client->statusLoopRunning = true;
  // A provider that answers nothing skips this report but keeps the loop going.
  if (std::optional<MacStatus> status = statusProvider()) {
    sendControl(client, ControlMessage{ControlMessage::MacStatusReport{status->sanitized()}});
  }
  std::weak_ptr<HostServer> weak = weak_from_this();
  std::weak_ptr<Client> weakClient = client;
  // The period is worked out again at each step, so a new `statusInterval` applies from the next
  // report; for example, 2 seconds becomes the 10-second minimum.
  client->statusTimer = loop_->schedule(statusPeriod(statusInterval, timing_), [weak, weakClient] {
    auto self = weak.lock();
    auto c = weakClient.lock();
    if (self && c) self->statusStep(c);
  });
}

}  // namespace lumenbrook
