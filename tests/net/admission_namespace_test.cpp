// Admission by where the peer really is, on real links: the host server runs in a network
// namespace of the test's own, phones connect from a second one over a veth, a veth behind a
// bridge and a tun device (relayed by the test), from addresses on and off the link.

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/security/secure_channel.h"
#include "net/local_interfaces.h"
#include "tests/net/host_server_fixture.h"

namespace lumenbrook {
namespace {

using testing::PeerSocket;
using testing::ServerHarness;
using testing::ServerOptions;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Owns an open descriptor.
struct Fd {
  explicit Fd(int fd = -1) : fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// The calling thread inside namespace `name` while this lives; threads and sockets it creates
// there stay there.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name)
      : own_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    Fd target(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    entered_ = own_.fd >= 0 && target.fd >= 0 && ::setns(target.fd, CLONE_NEWNET) == 0;
    EXPECT_TRUE(entered_) << "cannot enter namespace " << name;
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  ~InNamespace() {
    if (entered_) {
      EXPECT_EQ(::setns(own_.fd, CLONE_NEWNET), 0);
    }
  }

 private:
  Fd own_;
  bool entered_ = false;
};

// Two namespaces, removed (with every link in them) however the test ends.
class Namespaces {
 public:
  Namespaces() {
    std::array<std::uint8_t, 3> random{};
    crypto::randomBytes(random);
    char tag[16];
    std::snprintf(tag, sizeof tag, "%02x%02x%02x", random[0], random[1], random[2]);
    tag_ = tag;
    host = "lbadm-h" + tag_;
    peer = "lbadm-p" + tag_;
    created_ = run("ip netns add " + host) && run("ip netns add " + peer);
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;
  ~Namespaces() {
    run("ip netns del " + host);
    run("ip netns del " + peer);
  }
  bool created() const { return created_; }
  // A link name unique to this run, short enough for the kernel (15 characters).
  std::string link(const char* role) const { return role + tag_; }

  std::string host;
  std::string peer;

 private:
  std::string tag_;
  bool created_ = false;
};

// Opens tun device `name` of the current namespace (created beforehand, persistent).
int attachTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Carries IP packets between two tun devices until destroyed: the tunnel between the
// namespaces.
class TunRelay {
 public:
  TunRelay(int a, int b) : a_(a), b_(b), stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { relay(); });
  }
  TunRelay(const TunRelay&) = delete;
  TunRelay& operator=(const TunRelay&) = delete;
  ~TunRelay() {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(stop_.fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    thread_.join();
  }

 private:
  void relay() {
    std::vector<char> packet(65536);
    for (;;) {
      pollfd fds[3] = {{a_.fd, POLLIN, 0}, {b_.fd, POLLIN, 0}, {stop_.fd, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) return;
      if (fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, packet.data(), packet.size());
        if (n > 0) (void)!::write(fds[1 - i].fd, packet.data(), static_cast<std::size_t>(n));
      }
    }
  }

  Fd a_;
  Fd b_;
  Fd stop_;
  std::thread thread_;
};

// A TCP connection from `source` to `host`:`port`, made in the current namespace.
PeerSocket connectFrom(const std::string& source, const std::string& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  PeerSocket socket(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    return {};
  }
  return socket;
}

// A login attempt with a handle no phone has: an admitted connection gets the session's
// answer, a refused one only the end of the stream.
bool answered(PeerSocket& socket) {
  const Bytes nonce = Handshake::nonce();
  if (!socket.writeAll(testing::framed(Wire{Wire::ClientHello{crypto::randomBytes(32), nonce}}))) {
    return false;
  }
  return testing::readWire(socket).has_value();
}

TEST(AdmissionNamespace, PeersOnEthernetLinksAreAdmittedAndOthersRefusedWithTheirLines) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!run("ip -V")) GTEST_SKIP() << "no ip command (iproute2)";
  Namespaces ns;
  if (!ns.created()) GTEST_SKIP() << "ip netns add failed: no network namespaces here";

  const std::string h = "ip -n " + ns.host + " ";
  const std::string p = "ip -n " + ns.peer + " ";
  const std::string veth = ns.link("v"), vethPeer = ns.link("vp");
  const std::string bridged = ns.link("w"), bridgedPeer = ns.link("wp"), bridge = ns.link("br");
  const std::string tun = ns.link("t"), tunPeer = ns.link("tp");
  const std::vector<std::string> setup = {
      h + "link set lo up",
      p + "link set lo up",
      // A veth: the peer has an address on the link's prefix and two beside it, reached
      // over on-link routes both ways.
      h + "link add " + veth + " type veth peer name " + vethPeer + " netns " + ns.peer,
      h + "addr add 192.168.77.1/24 dev " + veth,
      h + "link set " + veth + " up",
      h + "route add 100.64.0.0/10 dev " + veth,
      h + "route add 172.32.0.0/16 dev " + veth,
      p + "addr add 192.168.77.2/24 dev " + vethPeer,
      p + "addr add 100.64.77.2/10 dev " + vethPeer,
      p + "addr add 172.32.0.2/16 dev " + vethPeer,
      p + "link set " + vethPeer + " up",
      // A veth behind a bridge that holds the host's address.
      h + "link add " + bridge + " type bridge",
      h + "link add " + bridged + " type veth peer name " + bridgedPeer + " netns " + ns.peer,
      h + "link set " + bridged + " master " + bridge,
      h + "addr add 192.168.78.1/24 dev " + bridge,
      h + "link set " + bridged + " up",
      h + "link set " + bridge + " up",
      p + "addr add 192.168.78.2/24 dev " + bridgedPeer,
      p + "link set " + bridgedPeer + " up",
      // A tun device on each side, a private prefix on both.
      h + "tuntap add dev " + tun + " mode tun",
      p + "tuntap add dev " + tunPeer + " mode tun",
  };
  for (const std::string& command : setup) ASSERT_TRUE(run(command)) << command;

  int hostTun = -1, peerTun = -1;
  {
    InNamespace in(ns.host);
    hostTun = attachTun(tun);
  }
  {
    InNamespace in(ns.peer);
    peerTun = attachTun(tunPeer);
  }
  if (hostTun < 0 || peerTun < 0) {
    if (hostTun >= 0) ::close(hostTun);
    if (peerTun >= 0) ::close(peerTun);
    FAIL() << "cannot attach to the tun devices";
  }
  TunRelay relay(hostTun, peerTun);
  for (const std::string& command :
       {h + "addr add 10.77.0.1/24 dev " + tun, h + "link set " + tun + " up",
        p + "addr add 10.77.0.2/24 dev " + tunPeer, p + "link set " + tunPeer + " up"}) {
    ASSERT_TRUE(run(command)) << command;
  }

  ServerOptions options;
  // What the kernel says, read on the server's own thread inside its namespace.
  options.interfaces = [] { return localInterfaces(); };
  std::unique_ptr<ServerHarness> server;
  std::uint16_t port = 0;
  {
    InNamespace in(ns.host);
    server = std::make_unique<ServerHarness>(options);
    port = server->start();
  }
  ASSERT_NE(port, 0);

  struct Case {
    const char* what;
    std::string source;
    std::string host;
    const char* refusal;  // null: admitted
  };
  const Case cases[] = {
      {"veth", "192.168.77.2", "192.168.77.1", nullptr},
      {"veth behind a bridge", "192.168.78.2", "192.168.78.1", nullptr},
      {"100.64/10 on an on-link route", "100.64.77.2", "192.168.77.1",
       "refused 100.64.77.2: not a local-network address"},
      {"172.32/16 on an on-link route", "172.32.0.2", "192.168.77.1",
       "refused 172.32.0.2: not a local-network address"},
      {"behind a tun device", "10.77.0.2", "10.77.0.1", "refused: not on a local interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerSocket socket;
    {
      InNamespace in(ns.peer);
      socket = connectFrom(c.source, c.host, port);
    }
    ASSERT_TRUE(socket.valid());
    if (c.refusal == nullptr) {
      EXPECT_TRUE(answered(socket));
    } else {
      EXPECT_FALSE(answered(socket));
      EXPECT_TRUE(server->log.waitFor(c.refusal));
    }
  }
  const auto lines = server->log.items();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("refused"); }),
            3)
      << ::testing::PrintToString(lines);
  server.reset();
}

}  // namespace
}  // namespace lumenbrook
