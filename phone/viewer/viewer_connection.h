#pragma once
// The viewer's engine: a phone client and its stream on their own loop ("phone"), where the
// stream is reassembled and decoded, away from the window's thread. It pairs, logs in, keeps
// the screen description current, forwards input, and after losing a computer it was logged
// in to dials again on a bounded backoff until disconnect().
//
// Pictures are not queued: the newest decoded one waits in a single slot for takePicture(),
// replacing any the window did not take in time. They come in the form the window's view
// draws: BGRA, or YUV planes left for the view to convert.
//
// Threading: every public call may come from any thread except the loop's. Events run on the
// loop thread; the window hands them over to its own. Destroying the connection stops the
// loop, after which no event runs.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/messages/input_event.h"
#include "core/messages/mac_status.h"
#include "core/messages/screen_traits.h"
#include "core/security/device_identity.h"
#include "net/event_loop.h"
#include "phone/phone_client.h"
#include "phone/phone_state.h"
#include "phone/stream_client.h"
#include "phone/viewer/picture.h"

namespace lumenbrook {

class ViewerConnection {
 public:
  struct Timing {
    // The first redial after a loss waits retryFirst; each failed one doubles it, up to retryLimit.
    EventLoop::Clock::duration retryFirst = std::chrono::milliseconds(500);
    EventLoop::Clock::duration retryLimit = std::chrono::seconds(8);
    // The StreamClient's hello datagram repeat (lossy networks lose the first one).
    EventLoop::Clock::duration helloInterval = std::chrono::milliseconds(250);
  };

  struct Events {
    std::function<void(const std::string& code)> pairingCode;
    std::function<void(const PairedHost& host)> paired;
    std::function<void()> connected;
    // A logged-in connection ended; the next dial comes after `retryIn`.
    std::function<void(const std::string& reason, EventLoop::Clock::duration retryIn)> lost;
    // A refusal or a failure to say to the user; nothing is redialled for it when pairing.
    std::function<void(const std::string& text)> failed;
    std::function<void(const MacStatus& status)> status;
    // A picture waits in takePicture(); not called again until it was taken.
    std::function<void()> picture;
  };

  ViewerConnection(DeviceIdentity identity, ScreenTraits screen, Timing timing, Events events,
                   PictureForm form = PictureForm::bgra);
  ~ViewerConnection();
  ViewerConnection(const ViewerConnection&) = delete;
  ViewerConnection& operator=(const ViewerConnection&) = delete;

  // Pairs from a pairing-code text; false when it is not one.
  bool pair(const std::string& code);
  void confirmCode(bool ok);
  // Logs in to `host` and stays connected (redialling after losses) until disconnect().
  void connect(const PairedHost& host);
  void disconnect();
  // Sent at once when logged in, and in every later hello.
  void changeScreen(const ScreenTraits& screen);
  void send(const InputEvent& event);
  void wantStatus(bool on);

  std::optional<Picture> takePicture();
  StreamClient::Figures figures();
  const std::string& deviceName() const { return identity_.name(); }

 private:
  void dial();                 // loop thread
  void onClosed(const std::string& reason);  // loop thread
  void onLoggedIn();           // loop thread
  void offer(Picture picture);  // loop thread

  const DeviceIdentity identity_;
  const Timing timing_;
  const Events events_;
  const PictureForm form_;
  EventLoop loop_{"phone"};
  // Loop thread only.
  std::shared_ptr<PhoneClient> client_;
  std::shared_ptr<StreamClient> stream_;
  std::optional<PairedHost> host_;
  ScreenTraits screen_;
  bool statusWanted_ = false;
  bool pairing_ = false;  // a pairing attempt runs and has not ended
  bool failed_ = false;  // the computer refused this login: redialling would not help
  EventLoop::Clock::duration nextRetry_{};
  TimerHandle retry_;
  // Between the loop and the window.
  std::mutex pictureMutex_;
  std::optional<Picture> picture_;
};

}  // namespace lumenbrook
