/*
 * Sets up a GNOME Mutter remote-desktop session with a screen cast of a virtual monitor over the
 * user's session bus, then forwards input to it. open() runs the setup calls in order on the
 * caller's thread: create the remote-desktop session, read its id, create the linked screen-cast
 * session, record a virtual monitor, watch for signals, and start. It then reads the bus until the
 * PipeWire node is announced and hands the bus to a thread running State::run. From then on
 * State::mutex serialises the bus between that thread, which dispatches signals and marks closure,
 * and the input methods, which each make one blocking call through State::send.
 */
#include "desktop/wayland/mutter_session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "desktop/wayland/sd_bus_handles.h"

namespace lumenbrook {
namespace {

// Fixed names, paths and interfaces of Mutter's bus API; the session and stream object paths come
// from replies at run time.
constexpr const char* remoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* remoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* remoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* screenCastName = "org.gnome.Mutter.ScreenCast";
constexpr const char* screenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* screenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* screenCastStream = "org.gnome.Mutter.ScreenCast.Stream";

// Every call the compositor answers at once; a hung compositor must not hang the host.
constexpr std::uint64_t callTimeoutUsec = 5'000'000;
// RecordVirtual's cursor-mode value for the embedded cursor that the header promises.
constexpr std::uint32_t cursorEmbedded = 1;

// An unreadable or missing path yields an empty string rather than an error.
std::string objectPath(sd_bus_message* reply) {
  const char* path = nullptr;
  if (sd_bus_message_read(reply, "o", &path) < 0 || !path) return {};
  return path;
}

// Any failure, whether of the call or of reading the reply, counts as no owner.
bool hasOwner(sd_bus* bus, const char* name) {
  sdbus::Error error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", error.get(), &raw, "s", name);
  sdbus::Message reply(raw);
  int has = 0;
  return r >= 0 && sd_bus_message_read(reply.get(), "b", &has) >= 0 && has;
}

}  // namespace

// Shared between the session object, the signal handlers and the bus thread; the handlers and the
// thread hold its raw address, so the destructor joins the thread before state_ is released.
struct MutterSession::State {
  sdbus::Bus bus;
  std::mutex mutex;  // guards every use of `bus` once the thread runs
  std::string session;  // the remote-desktop session's object path
  std::string stream;   // the screen-cast stream's object path
  std::optional<std::uint32_t> node;
  sdbus::Slot nodeSlot, closedSlot, ownerSlot;
  // Atomic so that closed() and send() can read it; closedSeen is plain and is turned into
  // `closed` only by the bus thread.
  std::atomic<bool> closed{false};
  bool closedSeen = false;  // set by the signal handler, under `mutex` once the thread runs
  std::function<void()> onClosed;
  // An eventfd polled beside the bus fd so that the destructor can end a poll() that has no
  // timeout.
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;

  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // The handlers run inside sd_bus_process: in open()'s wait loop before the thread exists, and in
  // run() under `mutex` afterwards.
  static int nodeAdded(sd_bus_message* m, void* data, sd_bus_error*) {
    std::uint32_t node = 0;
    if (sd_bus_message_read(m, "u", &node) >= 0) static_cast<State*>(data)->node = node;
    return 0;
  }
  static int sessionClosed(sd_bus_message*, void* data, sd_bus_error*) {
    static_cast<State*>(data)->closedSeen = true;
    return 0;
  }
  // A compositor that exits (or crashes) sends no Closed: losing its bus name says the same.
  static int ownerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    // Only an empty new owner counts as the compositor leaving; a change to another owner does
    // not.
    if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && after && !*after) {
      static_cast<State*>(data)->closedSeen = true;
    }
    return 0;
  }

  // Each pass reads all pending bus work under the lock, turns a seen Closed or a bus error into
  // `closed` once, works out poll's timeout, and then sleeps outside the lock so that input calls
  // can use the bus meanwhile.
  void run() {
    pthread_setname_np(pthread_self(), "mutter-bus");
    while (!stopping) {
      pollfd fds[2] = {{-1, 0, 0}, {wakeFd, POLLIN, 0}};
      int timeout = -1;
      bool justClosed = false;
      {
        std::lock_guard lock(mutex);
        int r = 0;
        while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
        }
        // justClosed makes onClosed fire once, and only for a transition seen here; the destructor
        // sets `closed` before joining, so its own Stop triggers no callback.
        if (closedSeen && !closed) justClosed = closed = true;
        if (r < 0 && !closed) justClosed = closed = true;  // the bus went away
        fds[0].fd = sd_bus_get_fd(bus.get());
        fds[0].events = static_cast<short>(sd_bus_get_events(bus.get()));
        std::uint64_t usec = 0;
        if (sd_bus_get_timeout(bus.get(), &usec) >= 0 && usec != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                  static_cast<std::uint64_t>(now.tv_nsec) / 1000;
          // Turns sd-bus's absolute monotonic deadline into milliseconds, rounded up and capped at
          // one second: a deadline 2,500 µs away gives (2500 + 999) / 1000 = 3 ms, and a passed
          // deadline gives 0.
          timeout = usec <= nowUsec ? 0 : static_cast<int>(std::min<std::uint64_t>((usec - nowUsec + 999) / 1000, 1000));
        }
      }
      // Runs outside the mutex, so the callback may call session members such as send() without
      // deadlocking.
      if (justClosed && onClosed) onClosed();
      // Once closed, the bus fd leaves the poll set, so a dead connection cannot keep waking the
      // loop; only the eventfd or the timeout ends the wait.
      if (closed) fds[0].fd = -1;  // nothing more to read; wait for the stop
      ::poll(fds, 2, timeout);
    }
  }

  // Each call is built and sent under the mutex, so events from different threads reach the
  // compositor one at a time and in order. Nothing is sent once closed, a failure to build the
  // message drops the event, and the reply and error are discarded.
  template <typename... Args>
  void send(const char* member, const char* types, Args... args) {
    std::lock_guard lock(mutex);
    if (closed) return;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, remoteDesktopName, session.c_str(), remoteDesktopSession,
                                       member) < 0) {
      return;
    }
    sdbus::Message m(raw);
    if (sd_bus_message_append(m.get(), types, args...) < 0) return;
    // Waits for the reply: Mutter was seen to drop calls that expect none.
    sdbus::Error error;
    sd_bus_message* reply = nullptr;
    // A timeout of 0 uses the connection's default set in open() (5 s). Holding the mutex
    // meanwhile also keeps the bus thread waiting.
    sd_bus_call(bus.get(), m.get(), 0, error.get(), &reply);
    sd_bus_message_unref(reply);
  }
};

// Uses a short-lived connection of its own and reports the first missing name.
bool MutterSession::available(std::string* why) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) {
    if (why) *why = "no session bus";
    return false;
  }
  sdbus::Bus bus(raw);
  for (const char* name : {remoteDesktopName, screenCastName}) {
    if (!hasOwner(bus.get(), name)) {
      if (why) *why = std::string(name) + " is not on the session bus";
      return false;
    }
  }
  return true;
}

Result<std::unique_ptr<MutterSession>, std::string> MutterSession::open(Options options) {
  // On any early return `state` is dropped, which closes the connection and with it whatever
  // sessions were already made.
  auto state = std::make_shared<State>();
  state->onClosed = std::move(options.closed);
  sd_bus* raw = nullptr;
  if (int r = sd_bus_open_user(&raw); r < 0) return Failure("no session bus: " + std::string(std::strerror(-r)));
  state->bus.reset(raw);
  sd_bus* bus = raw;
  // The default for every later call on this connection, including the sends that pass 0.
  sd_bus_set_method_call_timeout(bus, callTimeoutUsec);

  auto failed = [](const char* step, sdbus::Error& error, int r) {
    return Failure(std::string(step) + " failed: " + error.text(r));
  };

  {
    sdbus::Error error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, remoteDesktopName, remoteDesktopPath, remoteDesktopName, "CreateSession",
                               error.get(), &reply, "");
    sdbus::Message m(reply);
    if (r < 0) return failed("RemoteDesktop.CreateSession", error, r);
    state->session = objectPath(reply);
  }
  std::string sessionId;
  {
    sdbus::Error error;
    char* id = nullptr;
    int r = sd_bus_get_property_string(bus, remoteDesktopName, state->session.c_str(), remoteDesktopSession,
                                       "SessionId", error.get(), &id);
    if (r < 0) return failed("reading SessionId", error, r);
    sessionId = id;
    std::free(id);
  }
  // From here on the remote-desktop session exists: dropping `state` closes the connection,
  // which ends it.
  std::string castSession;
  {
    sdbus::Error error;
    sd_bus_message* reply = nullptr;
    // Passing the remote-desktop SessionId ties the screen cast to it, so capture and input belong
    // to one session.
    int r = sd_bus_call_method(bus, screenCastName, screenCastPath, screenCastName, "CreateSession", error.get(),
                               &reply, "a{sv}", 1, "remote-desktop-session-id", "s", sessionId.c_str());
    sdbus::Message m(reply);
    if (r < 0) return failed("ScreenCast.CreateSession", error, r);
    castSession = objectPath(reply);
  }
  {
    sdbus::Error error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, screenCastName, castSession.c_str(), screenCastSession, "RecordVirtual",
                               error.get(), &reply, "a{sv}", 1, "cursor-mode", "u", cursorEmbedded);
    sdbus::Message m(reply);
    if (r < 0) return failed("ScreenCast.RecordVirtual", error, r);
    state->stream = objectPath(reply);
  }
  // The matches are added before Start so that PipeWireStreamAdded and Closed, which can follow
  // Start, are not missed.
  sd_bus_slot* slot = nullptr;
  if (int r = sd_bus_match_signal(bus, &slot, screenCastName, state->stream.c_str(), screenCastStream,
                                  "PipeWireStreamAdded", &State::nodeAdded, state.get());
      r < 0) {
    return Failure("watching the stream failed: " + std::string(std::strerror(-r)));
  }
  state->nodeSlot.reset(slot);
  if (int r = sd_bus_match_signal(bus, &slot, remoteDesktopName, state->session.c_str(), remoteDesktopSession,
                                  "Closed", &State::sessionClosed, state.get());
      r < 0) {
    return Failure("watching the session failed: " + std::string(std::strerror(-r)));
  }
  state->closedSlot.reset(slot);
  // Matching on arg0 passes on owner changes of the remote-desktop name only.
  if (int r = sd_bus_add_match(bus, &slot,
                               "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',arg0='org.gnome.Mutter.RemoteDesktop'",
                               &State::ownerChanged, state.get());
      r < 0) {
    return Failure("watching the compositor failed: " + std::string(std::strerror(-r)));
  }
  state->ownerSlot.reset(slot);
  {
    sdbus::Error error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, remoteDesktopName, state->session.c_str(), remoteDesktopSession, "Start",
                               error.get(), &reply, "");
    sdbus::Message m(reply);
    if (r < 0) return failed("RemoteDesktop.Session.Start", error, r);
  }
  // Reads the bus on this thread until the node or Closed arrives, sleeping in sd_bus_wait for no
  // longer than the time left; with the default 5000 ms and nothing arriving, it fails after about
  // 5 s.
  auto deadline = std::chrono::steady_clock::now() + options.nodeTimeout;
  while (!state->node && !state->closedSeen) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return Failure("the session bus went away: " + std::string(std::strerror(-r)));
    if (r > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failure(std::string("the compositor announced no PipeWire stream"));
    sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
  }
  // The loop also ends on Closed, which leaves no node.
  if (!state->node) return Failure(std::string("the compositor closed the session at once"));

  // The thread starts only after setup, so the calls above use the bus without the mutex.
  state->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) return Failure(std::string("no eventfd"));
  state->thread = std::thread([s = state.get()] { s->run(); });
  std::uint32_t node = *state->node;
  return std::unique_ptr<MutterSession>(new MutterSession(std::move(state), node));
}

MutterSession::MutterSession(std::shared_ptr<State> state, std::uint32_t node)
    : state_(std::move(state)), node_(node) {}

// Blocks until the bus thread has exited; Stop is sent only while the session is still open.
MutterSession::~MutterSession() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
      sdbus::Error error;
      sd_bus_message* reply = nullptr;
      sd_bus_call_method(state_->bus.get(), remoteDesktopName, state_->session.c_str(), remoteDesktopSession, "Stop",
                         error.get(), &reply, "");
      sd_bus_message_unref(reply);
      // Marking closed here drops any later sends and keeps the thread from reporting the Stop as
      // the compositor's doing.
      state_->closed = true;
    }
  }
  state_->stopping = true;
  std::uint64_t one = 1;
  // Wakes the thread's poll even when it waits with no timeout, so the join returns promptly.
  [[maybe_unused]] ssize_t n = ::write(state_->wakeFd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

bool MutterSession::closed() const { return state_->closed; }

void MutterSession::pointerMotion(double x, double y) {
  state_->send("NotifyPointerMotionAbsolute", "sdd", state_->stream.c_str(), x, y);
}

void MutterSession::pointerButton(int evdevButton, bool pressed) {
  // sd-bus appends a D-Bus boolean from an int, hence the cast.
  state_->send("NotifyPointerButton", "ib", evdevButton, static_cast<int>(pressed));
}

void MutterSession::pointerAxis(double dx, double dy, std::uint32_t flags) {
  state_->send("NotifyPointerAxis", "ddu", dx, dy, flags);
}

void MutterSession::pointerAxisDiscrete(std::uint32_t axis, int steps) {
  state_->send("NotifyPointerAxisDiscrete", "ui", axis, steps);
}

void MutterSession::keysym(std::uint32_t keysym, bool pressed) {
  state_->send("NotifyKeyboardKeysym", "ub", keysym, static_cast<int>(pressed));
}

void MutterSession::keycode(std::uint32_t evdevKeycode, bool pressed) {
  state_->send("NotifyKeyboardKeycode", "ub", evdevKeycode, static_cast<int>(pressed));
}

}  // namespace lumenbrook
