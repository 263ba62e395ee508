/*
 * Runs the host side of the service. A TCP listener on the server's own EventLoop admits
 * connections, wraps each in a FramedLink and a HostSession, and keeps it as a Client record until
 * its link closes. Public calls hop onto the loop with postAndWait. Listener, link and timer
 * callbacks capture the server and the client weakly and re-lock both before acting, so pending
 * callbacks keep neither alive. Admission runs the cheap checks first (address, pacing, kill
 * switch, on-link), then the per-host and total limits. make() wraps the server in an Owner, so
 * releasing the last handle shuts everything down on the loop before the loop stops.
 */
#include "net/host_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/security/local_network.h"
#include "net/framed_link.h"
#include "net/host_server_client.h"

namespace lumenbrook {
namespace {

// Counts the allocations of client records in `count`. A record's memory lives as long as
// any weak reference to it, so this shows what a scheduled closure still pins.
template <class T>
struct CountedAllocator {
  using value_type = T;
  // Every copy, including rebound ones, shares one counter, so the control block and the Client
  // that allocate_shared places together are counted once per record.
  explicit CountedAllocator(std::shared_ptr<std::size_t> count) : count(std::move(count)) {}
  template <class U>
  CountedAllocator(const CountedAllocator<U>& other) : count(other.count) {}  // NOLINT
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    ++*count;
    return p;
  }
  void deallocate(T* p, std::size_t n) {
    // Runs only once the last weak reference is gone, not when the Client is destroyed.
    --*count;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CountedAllocator<U>& other) const {
    return count == other.count;
  }
  std::shared_ptr<std::size_t> count;
};

// The host as the per-host limit counts it: an IPv6 address stands for its /64, where one
// machine may pick any number of addresses; anything else for itself.
std::string hostKey(const std::string& host) {
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, host.c_str(), v6.data()) != 1) return host;
  // Zeroes the interface identifier. For example "fe80::1:2:3:4" becomes "fe80::/64"; an IPv4 text
  // fails inet_pton for AF_INET6 and is returned as it is.
  std::fill(v6.begin() + 8, v6.end(), 0);
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (!::inet_ntop(AF_INET6, v6.data(), text.data(), text.size())) return host;
  return std::string(text.data()) + "/64";
}

// "1 minute", "5 minutes", "30 s", "250 ms": the refusal window in a summary line.
std::string windowText(HostServer::Duration window) {
  using namespace std::chrono;
  // 60 s gives "minute", 120 s "2 minutes", 90 s falls through to "90 s", and 1500 ms to "1500
  // ms".
  if (window >= minutes(1) && window % minutes(1) == HostServer::Duration::zero()) {
    const auto n = duration_cast<minutes>(window).count();
    return n == 1 ? "minute" : std::to_string(n) + " minutes";
  }
  if (window >= seconds(1) && window % seconds(1) == HostServer::Duration::zero()) {
    return std::to_string(duration_cast<seconds>(window).count()) + " s";
  }
  return std::to_string(duration_cast<milliseconds>(window).count()) + " ms";
}

}  // namespace

std::unique_ptr<ServiceAdvertiser> HostServer::avahiAdvertiser(
    EventLoop& loop, ServiceRecord record, std::function<void(const std::string&)> onLog) {
  return std::make_unique<AvahiAdvertiser>(loop, std::move(record), std::move(onLog));
}

HostServer::Duration HostServer::statusPeriod(double interval, const Timing& timing) {
  using Seconds = std::chrono::duration<double>;
  // A NaN or infinite interval takes the fallback; the minimum then lifts tiny values, e.g. 0.01
  // with a 1 s minimum gives 1 s.
  Seconds period = std::isfinite(interval) ? Seconds(interval) : Seconds(timing.statusFallback);
  period = std::max(period, Seconds(timing.statusMinimum));
  // Beyond this the conversion to the clock's integer ticks would overflow; a year is as good
  // as never for a status report.
  period = std::min(period, Seconds(365.0 * 24 * 3600));
  return std::chrono::duration_cast<Duration>(period);
}

std::shared_ptr<HostServer> HostServer::make(DeviceIdentity identity, TrustStore trust,
                                             Config config) {
  return make(std::move(identity), std::move(trust), std::move(config), Timing{}, Environment{});
}

struct HostServer::Owner {
  std::shared_ptr<HostServer> server;

  // Runs when the last handle returned by make() is released, because every such handle shares
  // this Owner's control block.
  ~Owner() {
    EventLoop& loop = *server->loop_;
    if (!loop.isOnLoop()) {
      // Handlers are cleared and clients closed on the loop thread, where all their state lives,
      // before the loop stops. Resetting the server afterwards lets ~HostServer's own stop() find
      // the loop already stopped.
      loop.postAndWait([s = server.get()] { s->shutDownOnLoop(); });
      loop.stop();
      server.reset();
      return;
    }
    // Released inside a callback: shut down here, and let a helper thread stop the loop once
    // this handler has returned (the loop cannot join itself) and release the server.
    server->shutDownOnLoop();
    // The detached thread holds the server, so the server is destroyed off the loop thread too,
    // where ~HostServer's stop() can join.
    std::thread([held = std::move(server)]() mutable {
      held->loop_->stop();
      held.reset();
    }).detach();
  }
};

std::shared_ptr<HostServer> HostServer::make(DeviceIdentity identity, TrustStore trust,
                                             Config config, Timing timing,
                                             Environment environment) {
  auto owner = std::make_shared<Owner>();
  owner->server = std::shared_ptr<HostServer>(new HostServer(
      std::move(identity), std::move(trust), std::move(config), timing, std::move(environment)));
  HostServer* server = owner->server.get();
  // An aliasing pointer: it points at the server but owns the Owner, so callers never hold the
  // server's own control block, which weak_from_this() refers to.
  return std::shared_ptr<HostServer>(std::move(owner), server);
}

HostServer::HostServer(DeviceIdentity identity, TrustStore trust, Config config, Timing timing,
                       Environment environment)
    : loop_(std::make_unique<EventLoop>("host-server", environment.loopClock)),
      identity_(std::move(identity)),
      trust_(std::move(trust)),
      config_(std::move(config)),
      timing_(timing),
      environment_(std::move(environment)),
      admissions_(AdmissionPacer::Limits{
          .hostBurst = timing.hostAdmissionBurst,
          .hostInterval = timing.hostAdmissionInterval,
          .globalBurst = timing.admissionBurst,
          .globalInterval = timing.admissionInterval,
          .maxHosts = admissionHosts,
          .maxKnownHosts = recentLoginHosts,
          .knownFor = recentLoginFor,
      }) {}

// Everything bound to the loop goes before the loop itself (declared first).
HostServer::~HostServer() { loop_->stop(); }

// The handlers are cleared first, so closing the clients below (and any link callbacks they cause)
// reaches no user code.
void HostServer::shutDownOnLoop() {
  onListening = nullptr;
  onPairingCode = nullptr;
  onPaired = nullptr;
  onTrustChanged = nullptr;
  onConnected = nullptr;
  onDisconnected = nullptr;
  onInput = nullptr;
  onLog = nullptr;
  onScreen = nullptr;
  onPairingLocked = nullptr;
  statusProvider = nullptr;
  pairingDeadline_.cancel();
  if (listener_) listener_->cancel();
  listener_.reset();
  if (advertiser_) advertiser_->withdraw();
  advertiser_.reset();
  // Iterates over a copy, since closing can change clients_.
  for (const ClientPtr& c : snapshot()) closeClient(c);
  for (auto& [key, c] : departing_) closeClient(c);
  clients_.clear();
  departing_.clear();
}

void HostServer::start(std::uint16_t port) {
  loop_->postAndWait([this, port] { startListener(port); });
}

void HostServer::stop() {
  loop_->postAndWait([this] {
    if (listener_) listener_->cancel();
    if (advertiser_) advertiser_->withdraw();
    closeEveryClient();
    clients_.clear();
  });
}

bool HostServer::listening() {
  return loop_->postAndWait([this] { return listener_ != nullptr; });
}

std::size_t HostServer::clientCount() {
  return loop_->postAndWait([this] { return clients_.size(); });
}

std::size_t HostServer::clientRecords() {
  return loop_->postAndWait([this] { return *clientRecords_; });
}

std::size_t HostServer::admissionHostCount() {
  return loop_->postAndWait([this] { return admissions_.hostCount(); });
}

void HostServer::log(const std::string& text) {
  if (auto handler = onLog) handler(text);
}

std::vector<HostServer::ClientPtr> HostServer::snapshot() const {
  std::vector<ClientPtr> all;
  all.reserve(clients_.size());
  for (const auto& [key, c] : clients_) all.push_back(c);
  return all;
}

// --- listener ------------------------------------------------------------------------------

void HostServer::startListener(std::uint16_t port) {
  // With the kill switch on, no listener is made and listening() stays false.
  if (trust_.killSwitch()) return;
  std::weak_ptr<HostServer> weak = weak_from_this();
  auto listener = TcpListener::make(*loop_, port);
  std::weak_ptr<TcpListener> weakListener = listener;
  listener->setStateHandler(
      [weak, weakListener, port](TcpListener::State state, const std::string& error) {
        auto self = weak.lock();
        auto l = weakListener.lock();
        if (self && l) self->onListenerState(l, port, state, error);
      });
  // A connection arriving after the server is gone is cancelled at once instead of being left
  // open.
  listener->setNewConnectionHandler([weak](std::shared_ptr<TcpConnection> connection) {
    if (auto self = weak.lock()) {
      self->admit(std::move(connection));
    } else {
      connection->cancel();
    }
  });
  // Made only once; later restarts such as the port-0 retry reuse it.
  if (!advertiser_ && environment_.makeAdvertiser) {
    advertiser_ = environment_.makeAdvertiser(
        *loop_, ServiceRecord::hostService(config_.name, identity_.fingerprint()),
        [weak](const std::string& text) {
          if (auto self = weak.lock()) self->log(text);
        });
  }
  listener->start();
  listener_ = std::move(listener);
}

void HostServer::onListenerState(const std::shared_ptr<TcpListener>& listener,
                                 std::uint16_t requested, TcpListener::State state,
                                 const std::string& error) {
  switch (state) {
    case TcpListener::State::ready: {
      auto bound = listener->port();
      if (!bound) return;
      port_ = *bound;
      // The empty fourth field leaves the pairing code out of the base payload.
      pairBase_ = QRPayload{config_.advertisedHost, port_, identity_.fingerprint(), ""};
      if (advertiser_) advertiser_->publish(port_);
      if (auto handler = onListening) handler(*pairBase_);
      return;
    }
    case TcpListener::State::failed:
      log("listener failed: " + error);
      // Only a failed fixed port is retried, and only on port 0, so a failure on port 0 does not
      // loop. The listener == listener_ check ignores reports from a listener that was already
      // replaced.
      if (requested != 0 && !trust_.killSwitch() && listener == listener_) {
        listener_->cancel();
        listener_.reset();
        startListener(0);
      }
      return;
    case TcpListener::State::cancelled:
      return;
  }
}

// --- admission and clients -----------------------------------------------------------------

void HostServer::admit(std::shared_ptr<TcpConnection> connection) {
  const auto now = loop_->now();
  const Endpoint remote = connection->endpoint();
  const std::optional<std::string> host = LocalNetwork::address(
      LocalNetwork::Endpoint{LocalNetwork::Endpoint::Kind::hostPort, remote.host, remote.port});
  const std::string who = host && !host->empty() ? *host
                          : remote.host.empty()     ? "(no address)"
                                                    : remote.host;
  // A peer already gone before it was accepted has no address: refused as cheaply as pacing
  // would, without spending the tokens a flood leaves for others.
  if (!host || host->empty()) {
    refuse(connection, "refused " + who + ": not a local-network address");
    return;
  }
  const std::string key = hostKey(who);
  // Paced before anything costlier is looked at (the interfaces, the table).
  switch (admissions_.admit(key, now)) {
    case AdmissionPacer::Verdict::admitted:
      break;
    case AdmissionPacer::Verdict::hostBusy:
      refuse(connection, "refused " + key + ": too many new connections from there at once");
      return;
    case AdmissionPacer::Verdict::everyoneBusy:
      refuse(connection, "refused: too many new connections at once");
      return;
  }
  if (trust_.killSwitch()) {
    refuse(connection, "refused " + who + ": the kill switch is on");
    return;
  }
  // Only whether the peer is on some link of this machine: the link the connection really
  // runs over is judged once it is ready (onLinkReady).
  if (!LocalNetwork::onLink(*host, environment_.interfaces())) {
    refuse(connection, "refused " + who + ": not a local-network address");
    return;
  }

  std::size_t fromHost = 0;
  ClientPtr oldest;
  // Counts only clients still unsettled, both for this host's limit and when picking the eviction
  // victim by earliest start.
  for (const auto& [k, c] : clients_) {
    if (!c->unsettled()) continue;
    if (c->hostKey == key) ++fromHost;
    if (!oldest || c->started < oldest->started) oldest = c;
  }
  if (fromHost >= maxUnsettledPerHost) {
    refuse(connection, "refused " + key + ": " + std::to_string(maxUnsettledPerHost) +
                           " connections from there have not logged in yet");
    return;
  }
  // When the table is full, the oldest unsettled client makes room. If every client has settled,
  // the newcomer is refused instead.
  if (clients_.size() >= maxClients) {
    if (!oldest) {
      refuse(connection, "refused " + who + ": all " + std::to_string(maxClients) +
                             " connections are logged in or pairing");
      return;
    }
    closeClient(oldest);
    // The evicted client moves to departing_, so its record stays owned until its link reports
    // closing and onLinkClosed erases it.
    departing_.emplace(oldest->key, oldest);
    clients_.erase(oldest->key);
  }

  std::weak_ptr<HostServer> weak = weak_from_this();
  HostSession session = HostSession::withLiveTrust(
      identity_,
      [weak, none = [] {
         auto off = std::make_shared<TrustStore>();  // the server is gone: nobody may go on
         off->setKillSwitch(true);
         return std::shared_ptr<const TrustStore>(std::move(off));
       }()]() -> const TrustStore* {
        // Sessions are called by the server itself, so it outlives the pointer given here.
        if (auto self = weak.lock()) return &self->trust_;
        return none.get();
      },
      [weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        return self ? self->pairingSecret_ : std::nullopt;
      },
      environment_.clock);
  auto link = std::make_shared<FramedLink>(std::move(connection), *loop_);
  auto client = std::allocate_shared<Client>(CountedAllocator<Client>(clientRecords_),
                                             nextClient_++, std::move(link), std::move(session),
                                             *host, key, now);
  clients_.emplace(client->key, client);
  startClient(client);

  std::weak_ptr<Client> weakClient = client;
  // Armed from admission; loginCheck lets the client through only if it has logged in or is
  // waiting by then.
  client->loginTimer = loop_->schedule(timing_.loginCheck, [weak, weakClient] {
    auto self = weak.lock();
    auto c = weakClient.lock();
    if (self && c) self->loginCheck(c);
  });
}

void HostServer::refuse(const std::shared_ptr<TcpConnection>& connection,
                        const std::string& line) {
  connection->cancel();
  logRefusal(line);
}

// A flood of refusals must not become a flood of log lines: each line once per window, then
// how often it came.
void HostServer::logRefusal(const std::string& line) {
  // Only a line that refusals_.note() lets through is logged at once. Each such line arms one
  // timer that asks close() for a summary when the window ends.
  if (!refusals_.note(line)) return;
  log(line);
  std::weak_ptr<HostServer> weak = weak_from_this();
  // The handle is dropped on purpose: dropping it does not cancel the call, and the weak capture
  // lets the summary be skipped if the server is gone.
  loop_->schedule(timing_.refusalLogWindow, [weak, line] {
    auto self = weak.lock();
    if (!self) return;
    if (auto summary = self->refusals_.close(line, windowText(self->timing_.refusalLogWindow))) {
      self->log(*summary);
    }
  });
}

void HostServer::startClient(const ClientPtr& client) {
  std::weak_ptr<HostServer> weak = weak_from_this();
  std::weak_ptr<Client> weakClient = client;
  FramedLink& link = *client->link;
  link.onReady = [weak, weakClient] {
    auto self = weak.lock();
    auto c = weakClient.lock();
    if (self && c) self->onLinkReady(c);
  };
  link.onWire = [weak, weakClient](const Wire& message) {
    auto self = weak.lock();
    auto c = weakClient.lock();
    if (self && c) self->onLinkMessage(c, message);
  };
  link.onClose = [weak, weakClient](const std::string& reason) {
    auto self = weak.lock();
    auto c = weakClient.lock();
    if (self && c) self->onLinkClosed(c, reason);
  };
  link.start();
}

void HostServer::onLinkReady(const ClientPtr& client) {
  // The admission-time check only asked whether the peer was on some link. This one also weighs
  // the local endpoint the connection actually arrived on.
  if (const std::optional<std::string> refusal = localNetworkRefusal(client)) {
    logRefusal(*refusal);
    closeClient(client);
  }
}

std::optional<std::string> HostServer::localNetworkRefusal(const ClientPtr& client) {
  const std::optional<Endpoint> local = client->link->connection()->localEndpoint();
  switch (LocalNetwork::admit(local ? local->host : "", client->host,
                              environment_.interfaces())) {
    case LocalNetwork::Admission::admitted:
      return std::nullopt;
    case LocalNetwork::Admission::notOnLocalInterface:
      return "refused: not on a local interface";
    case LocalNetwork::Admission::notLocalAddress:
      return "refused " + client->host + ": not a local-network address";
  }
  // Reached only if the admission result matches none of the cases above; it is treated as not on
  // a local interface.
  return "refused: not on a local interface";
}

void HostServer::onLinkMessage(const ClientPtr& client, const Wire& message) {
  if (client->closed) return;
  std::vector<HostSession::Output> outputs = client->session.receive(message);
  // Only one pairing may run at a time. The client that just entered pairing is closed, and the
  // outputs its message produced are dropped.
  if (client->session.pairingActive()) {
    const bool another = std::any_of(clients_.begin(), clients_.end(), [&](const auto& entry) {
      return entry.second != client && entry.second->session.pairingActive();
    });
    if (another) {
      log("refused: another pairing is in progress");
      closeClient(client);
      return;
    }
  }
  perform(client, outputs);
}

void HostServer::onLinkClosed(const ClientPtr& client, const std::string& reason) {
  // Strangers of a flood end their connections as fast as they are admitted: those that never
  // logged in are summed up as refusals are.
  if (client->deviceID) {
    log("link closed: " + reason);
  } else {
    logRefusal("link closed: " + reason);
  }
  cancelTimers(client);
  stopStream(client);
  // Erased only when the entry is this very client, so a record under the same key is left alone.
  if (auto it = clients_.find(client->key); it != clients_.end() && it->second == client) {
    clients_.erase(it);
  }
  departing_.erase(client->key);
  // Called with an empty deviceID for clients that never logged in.
  if (auto handler = onDisconnected) handler(client->deviceID);
}

void HostServer::loginCheck(const ClientPtr& client) {
  // A matched login handle makes a connection settled for admission, not logged in: it is
  // closed here all the same when the login does not complete.
  if (client->closed || client->loggedInOrWaiting()) return;
  log("closing: no login within 10 s");
  closeClient(client);
}

// Counted from admission, as the login check is, but armed only once a comparison is pending.
void HostServer::schedulePromptCheck(const ClientPtr& client) {
  // For example, with promptCheck at 30 s and a comparison pending 12 s after admission, the check
  // fires 18 s later; once past the deadline it is clamped to zero.
  const Duration left =
      std::max(Duration::zero(), client->started + timing_.promptCheck - loop_->now());
  std::weak_ptr<HostServer> weak = weak_from_this();
  std::weak_ptr<Client> weakClient = client;
  // Cancelling first leaves at most one prompt check armed per client.
  client->promptTimer.cancel();
  client->promptTimer = loop_->schedule(left, [weak, weakClient] {
    auto self = weak.lock();
    auto c = weakClient.lock();
    if (self && c) self->promptCheck(c);
  });
}

void HostServer::promptCheck(const ClientPtr& client) {
  if (client->closed || !client->session.awaitingPerson()) return;
  log("closing: pairing prompt unanswered");
  closeClient(client);
}

void HostServer::cancelTimers(const ClientPtr& client) {
  client->loginTimer.cancel();
  client->promptTimer.cancel();
  client->statusTimer.cancel();
  client->statusLoopRunning = false;
}

void HostServer::closeClient(const ClientPtr& client) {
  // The closed flag makes repeated calls harmless. It also makes the checks and message handling
  // that still arrive for this client do nothing.
  if (client->closed) return;
  client->closed = true;
  client->session.abort();
  cancelTimers(client);
  stopStream(client);
  // The record stays in clients_ until onLinkClosed removes it.
  client->link->close();
}

void HostServer::closeEveryClient() {
  for (const ClientPtr& c : snapshot()) closeClient(c);
}

}  // namespace lumenbrook
