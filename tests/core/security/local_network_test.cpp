/*
 * Checks the static LocalNetwork helpers with table-driven cases, from a single host text up to
 * full interface lists. isLocal and acceptableHostName judge text against fixed private,
 * link-local and loopback ranges plus a list of the host's own IPv6 addresses. classify turns
 * interface facts into a kind, and ownIPv6, pathOf and onLocalInterface use those kinds to find
 * LAN-side addresses and the links an address lives on. admit, carriesLan and onLink judge a peer
 * against the prefixes of each interface. The ip, link, sampleInterfaces and bridgedHost helpers
 * build the interface lists from text, so each expectation can be traced to a fixture.
 */
#include "core/security/local_network.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include "test_identities.h"

namespace lumenbrook {
namespace {

using fixtures::hex;
using Kind = LocalNetwork::InterfaceKind;

TEST(LocalNetwork, IsLocalJudgesAddressesByTheirBytes) {
  // The only own IPv6 address. 2001:db8::1 and 2001:db8::ffff:1 count as local because they share
  // its first 64 bits. 2001:db8:0:1::1 differs in the fourth group and does not.
  const std::vector<Bytes> ownV6{hex("20010db8000000000000000000000005")};
  struct Case {
    std::string_view host;
    bool local;
  } cases[] = {
      {"10.1.2.3", true},
      {"127.0.0.1", true},
      {"169.254.9.9", true},
      {"172.16.0.1", true},
      {"172.31.255.1", true},
      {"192.168.0.1", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"100.64.0.1", false},
      {"8.8.8.8", false},
      {"192.169.0.1", false},
      {"169.253.0.1", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"11.0.0.1", false},
      {"fe80::1", true},
      {"FE80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fd12::1", true},
      {"fbff::1", false},
      {"::1", true},
      {"::", false},
      {"::2", false},
      {"::ffff:192.168.1.5", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:c0a8:105", true},
      {"::10.0.0.1", false},
      {"2001:db8::1", true},
      {"2001:db8::ffff:1", true},
      {"2001:db8:0:1::1", false},
      {"2001:db9::1", false},
      {"mac.local", false},
      {"fe80::1%en0", false},
      {"", false},
      {"10.1.2", false},
      {"10.1.2.3.4", false},
      {" 10.1.2.3", false},
      {std::string_view("10.1.2.3\0x", 10), false},
  };
  for (const auto& c : cases) {
    // The host text is streamed on failure so a broken case names itself.
    EXPECT_EQ(LocalNetwork::isLocal(c.host, ownV6), c.local) << c.host;
  }
  // With no own addresses, the same global address falls outside every range.
  EXPECT_FALSE(LocalNetwork::isLocal("2001:db8::1", {}));
  // An entry shorter than a /64 prefix never matches, even the bytes it has.
  EXPECT_FALSE(LocalNetwork::isLocal("2001:db8::1", {hex("20010db8")}));
}

// Classification needs a backing device. Ethernet hardware type with hasDevice gives
// wiredEthernet, and the same type without a device (veth, docker0) gives other. Wi-Fi is
// recognised from the wlan devType even when the wireless flag is unset, yet the wireless flag
// without a device is still other. The bridge, tun/tap, wwan and gadget devTypes give other, as do
// non-Ethernet types. A default-constructed facts value is other too.
TEST(LocalNetwork, ClassifiesOnlyPhysicalEthernetAndWifiAsLan) {
  using Facts = LocalNetwork::InterfaceFacts;
  struct Case {
    const char* what;
    Facts facts;
    Kind kind;
  } cases[] = {
      {"lo by flag", {.loopbackFlag = true, .hardwareType = 772}, Kind::loopback},
      {"lo by type", {.hardwareType = 772}, Kind::loopback},
      {"PCI Ethernet", {.hardwareType = 1, .hasDevice = true}, Kind::wiredEthernet},
      {"Wi-Fi",
       {.hardwareType = 1, .hasDevice = true, .wireless = true, .devType = "wlan"},
       Kind::wifi},
      {"Wi-Fi by DEVTYPE", {.hardwareType = 1, .hasDevice = true, .devType = "wlan"}, Kind::wifi},
      {"veth or docker0", {.hardwareType = 1}, Kind::other},
      {"virtual Wi-Fi without device", {.hardwareType = 1, .wireless = true}, Kind::other},
      {"bridge",
       {.hardwareType = 1, .hasDevice = true, .devType = "bridge", .bridge = true},
       Kind::other},
      {"tap", {.hardwareType = 1, .hasDevice = true, .tunTap = true}, Kind::other},
      {"tun", {.hardwareType = 65534, .tunTap = true}, Kind::other},
      {"cellular modem", {.hardwareType = 1, .hasDevice = true, .devType = "wwan"}, Kind::other},
      {"USB gadget", {.hardwareType = 1, .hasDevice = true, .devType = "gadget"}, Kind::other},
      {"IPv6-in-IPv4 tunnel", {.hardwareType = 776, .hasDevice = true}, Kind::other},
      {"unreadable", {}, Kind::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalNetwork::classify(c.facts), c.kind) << c.what;
  }
}

// Only enp3s0 and wlp2s0 are LAN kinds. lo, docker0 and tun0 hold addresses that must not show up
// in LAN-only results. wlp2s0 repeats enp3s0's first IPv6 entry, so the handling of an address
// held by two interfaces can be observed.
std::vector<LocalNetwork::Interface> sampleInterfaces() {
  return {
      {"lo", Kind::loopback, {hex("7f000001"), hex("00000000000000000000000000000001")}},
      {"enp3s0",
       Kind::wiredEthernet,
       {hex("c0a80114"), hex("fe800000000000000000000000000001"),
        hex("20010db8000000000000000000000005")}},
      {"docker0", Kind::other, {hex("ac110001"), hex("fe800000000000000000000000000002")}},
      {"wlp2s0",
       Kind::wifi,
       {hex("fe800000000000000000000000000001"), hex("fd000000000000000000000000000009")}},
      {"tun0", Kind::other, {hex("fd000000000000000000000000000010")}},
  };
}

TEST(LocalNetwork, OwnIPv6KeepsTheLanInterfacesInOrder) {
  // The result keeps only the 16-byte entries of the wired and Wi-Fi interfaces, in list order.
  // The shorter entry and the loopback, docker0 and tun0 addresses are skipped, and the entry
  // shared by both interfaces appears twice rather than being merged.
  EXPECT_EQ(LocalNetwork::ownIPv6(sampleInterfaces()),
            (std::vector<Bytes>{
                hex("fe800000000000000000000000000001"), hex("20010db8000000000000000000000005"),
                hex("fe800000000000000000000000000001"), hex("fd000000000000000000000000000009")}));
  // An empty interface list gives an empty result.
  EXPECT_TRUE(LocalNetwork::ownIPv6({}).empty());
}

// pathOf returns the kind of each interface holding the address. fe80::1 sits on both enp3s0 and
// wlp2s0, so it yields wired then Wi-Fi. A zone naming an interface narrows the path to that
// interface, while a numeric zone such as %3 is ignored and keeps both. An address held by no
// interface, or a zone naming an absent interface, gives an empty Path, and a host name gives
// nullopt.
TEST(LocalNetwork, PathsOverLanOrLoopbackAreLocal) {
  const auto interfaces = sampleInterfaces();
  using Path = LocalNetwork::Path;
  struct Case {
    std::string_view localAddress;
    std::optional<Path> path;
    bool local;
  } cases[] = {
      {"127.0.0.1", Path{{Kind::loopback}}, true},
      {"127.0.0.5", Path{{Kind::loopback}}, true},
      {"::1", Path{{Kind::loopback}}, true},
      {"192.168.1.20", Path{{Kind::wiredEthernet}}, true},
      {"::ffff:192.168.1.20", Path{{Kind::wiredEthernet}}, true},
      {"fe80::1", Path{{Kind::wiredEthernet, Kind::wifi}}, true},
      {"fe80::1%wlp2s0", Path{{Kind::wifi}}, true},
      {"fe80::1%3", Path{{Kind::wiredEthernet, Kind::wifi}}, true},
      {"fe80::2%docker0", Path{{Kind::other}}, false},
      {"172.17.0.1", Path{{Kind::other}}, false},
      {"fd00::10", Path{{Kind::other}}, false},
      {"10.9.9.9", Path{}, false},
      {"fe80::1%eth9", Path{}, false},
      {"mac.local", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto path = LocalNetwork::pathOf(c.localAddress, interfaces);
    EXPECT_EQ(path, c.path) << c.localAddress;
    // onLocalInterface is true when any kind in the path is loopback, wired or Wi-Fi. An empty
    // path is false.
    EXPECT_EQ(LocalNetwork::onLocalInterface(path), c.local) << c.localAddress;
  }
  // No path at all is never local.
  EXPECT_FALSE(LocalNetwork::onLocalInterface(std::nullopt));
  // One LAN kind is enough, even beside an other kind.
  EXPECT_TRUE(LocalNetwork::onLocalInterface(Path{{Kind::other, Kind::wifi}}));
}

// address gives text only for hostPort endpoints; service, unixSocket and url give nullopt. For
// hosts it lowercases the text and drops any %zone, even an empty one after a bare %. It also
// turns an IPv4-mapped IPv6 address into dotted IPv4 whatever the case of ffff, so 2001:DB8::1 and
// Studio-Mac.Local come back lowercased and otherwise intact.
TEST(LocalNetwork, AddressNormalisesHostTexts) {
  using Endpoint = LocalNetwork::Endpoint;
  struct Case {
    std::optional<Endpoint> endpoint;
    std::optional<std::string> text;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {Endpoint{Endpoint::Kind::service, "Studio", 0}, std::nullopt},
      {Endpoint{Endpoint::Kind::unixSocket, "/tmp/sock", 0}, std::nullopt},
      {Endpoint{Endpoint::Kind::url, "x://host", 0}, std::nullopt},
      {Endpoint{Endpoint::Kind::hostPort, "FE80::1%en0", 5000}, "fe80::1"},
      {Endpoint{Endpoint::Kind::hostPort, "fe80::1%", 5000}, "fe80::1"},
      {Endpoint{Endpoint::Kind::hostPort, "::ffff:10.0.0.7", 5000}, "10.0.0.7"},
      {Endpoint{Endpoint::Kind::hostPort, "::FFFF:10.0.0.7", 5000}, "10.0.0.7"},
      {Endpoint{Endpoint::Kind::hostPort, "192.168.1.5", 5000}, "192.168.1.5"},
      {Endpoint{Endpoint::Kind::hostPort, "Studio-Mac.Local", 5000}, "studio-mac.local"},
      {Endpoint{Endpoint::Kind::hostPort, "2001:DB8::1", 5000}, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    // The host is streamed, or "none" for the empty endpoint.
    EXPECT_EQ(LocalNetwork::address(c.endpoint), c.text)
        << (c.endpoint ? c.endpoint->host : "none");
  }
}

// A name is acceptable if it ends in .local under the name rules, or if it is a host isLocal
// accepts with the given own addresses. The suffix is case-insensitive. Letters and number
// characters from any script are allowed, and so are hyphens and dots. Spaces, underscores, a
// trailing dot, .localhost, combining marks, emoji, NULs and invalid UTF-8 are refused. The length
// limit counts characters, not bytes: 247 two-byte letters plus ".local" pass just as 247 ASCII
// letters do, and one more of either fails.
TEST(LocalNetwork, AcceptableHostNamesAreLocalNamesOrLocalAddresses) {
  const std::string label247(247, 'a');  // with ".local": 253 characters
  // Built in a loop so each of the 247 characters is the same two-byte sequence.
  const std::string accents247 = [] {
    std::string s;
    for (int i = 0; i < 247; ++i) s += "\xC3\xA9";  // U+00E9, one character of two bytes
    return s;
  }();
  struct Case {
    std::string name;
    bool acceptable;
  } cases[] = {
      {"Studio-Mac.local", true},
      {".local", true},
      {"STUDIO-MAC.LOCAL", true},
      {"mac2.sub.local", true},
      {"B\xC3\xBCro.local", true},               // Büro
      {"\xE6\x9D\xB1\xE4\xBA\xAC.local", true},  // 東京
      {"\xE2\x85\xAB.local", true},              // Roman numeral twelve: a number
      {"x\xC2\xB2.local", true},                 // superscript two: a number
      {label247 + ".local", true},
      {label247 + "a.local", false},
      {accents247 + ".local", true},
      {accents247 + "e.local", false},
      {"Studio Mac.local", false},
      {"mac_1.local", false},
      {"mac.local.", false},
      {"mac.localhost", false},
      {"e\xCC\x81.local", false},         // e + combining acute accent
      {"\xF0\x9F\x98\x80.local", false},  // an emoji
      {std::string("mac\0.local", 10), false},
      {"mac\xFF.local", false},  // not UTF-8
      {"example.com", false},
      {"192.168.1.20", true},
      {"fe80::1", true},
      {"FD12::1", true},
      {"8.8.8.8", false},
      {"fe80::1%en0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalNetwork::acceptableHostName(c.name, {}), c.acceptable) << c.name;
  }
  // A global address becomes acceptable only through the own-address list, by sharing its 64-bit
  // prefix.
  EXPECT_TRUE(
      LocalNetwork::acceptableHostName("2001:db8::9", {hex("20010db8000000000000000000000005")}));
  EXPECT_FALSE(LocalNetwork::acceptableHostName("2001:db8::9", {}));
}

// A numeric address as the interface list holds it.
Bytes ip(std::string_view text) {
  // The buffer starts at 16 bytes so inet_pton has room for either family, then is cut to 4 for
  // IPv4. Any colon selects IPv6, so IPv4-mapped text yields 16 bytes.
  Bytes b(16);
  const bool v6 = text.find(':') != std::string_view::npos;
  // Text that inet_pton rejects fails the current test, but the helper still returns a buffer.
  EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, std::string(text).c_str(), b.data()), 1) << text;
  b.resize(v6 ? 16 : 4);
  return b;
}

// One interface with "address/length" entries.
LocalNetwork::Interface link(std::string name, int hardwareType, bool pointToPoint,
                             std::vector<std::pair<std::string_view, int>> addresses) {
  // Only hardware type 772 becomes loopback here; every other interface gets kind other. The tests
  // below show admit and carriesLan still telling these links apart by hardwareType and
  // pointToPoint rather than by kind.
  LocalNetwork::Interface i{std::move(name),
                            hardwareType == 772 ? Kind::loopback : Kind::other, {}};
  i.hardwareType = hardwareType;
  i.pointToPoint = pointToPoint;
  // Addresses and lengths are pushed together so each length stays at the same index as its
  // address.
  for (const auto& [text, length] : addresses) {
    i.addresses.push_back(ip(text));
    i.prefixLengths.push_back(length);
  }
  return i;
}

// A host whose LAN sits on a bridge, with a VLAN, a veth, a tun, WireGuard and a
// point-to-point Ethernet link beside it.
std::vector<LocalNetwork::Interface> bridgedHost() {
  // Only lo, br0, eth0.7 and veth1 carry LAN traffic; the rest are point-to-point or non-Ethernet
  // types. br0 has wide prefixes (/16 for IPv4, /8 for fd00::1), so peers far from its own address
  // can still fall inside them.
  return {
      link("lo", 772, false, {{"127.0.0.1", 8}, {"::1", 128}}),
      link("br0", 1, false,
           {{"192.168.77.1", 16}, {"fd00::1", 8}, {"fe80::1", 64}, {"169.254.3.3", 16}}),
      link("eth0.7", 1, false, {{"10.1.2.3", 8}}),
      link("veth1", 1, false, {{"172.16.5.1", 12}}),
      link("tun0", 65534, true, {{"10.200.0.1", 24}}),
      link("wg0", 65534, true, {{"192.168.200.1", 24}}),
      link("ppp0", 512, true, {{"100.64.1.1", 32}}),
      link("gre1", 778, true, {{"192.168.201.1", 24}}),
      link("ethp2p", 1, true, {{"192.168.202.1", 24}}),
  };
}

TEST(LocalNetwork, AdmitsPeersOnTheLinkTheConnectionArrivedOn) {
  using A = LocalNetwork::Admission;
  struct Case {
    std::string_view local;
    std::string_view peer;
    A admission;
  } cases[] = {
      {"192.168.77.1", "192.168.200.9", A::admitted},   // 192.168/16 on the bridge
      {"192.168.77.1", "::ffff:192.168.1.4", A::admitted},
      {"::ffff:192.168.77.1", "192.168.1.4", A::admitted},
      {"10.1.2.3", "10.254.0.1", A::admitted},          // 10/8 on the VLAN
      {"172.16.5.1", "172.31.0.2", A::admitted},        // 172.16/12 on the veth
      {"192.168.77.1", "169.254.8.8", A::admitted},     // link-local
      {"fd00::1", "fdff::2", A::admitted},              // fd00::/8
      {"fe80::1%br0", "fe80::99%br0", A::admitted},
      {"fe80::1%5", "fe80::99", A::admitted},           // a numeric zone names no interface
      {"192.168.77.1", "fe80::99", A::admitted},
      {"127.0.0.1", "127.0.0.9", A::admitted},
      {"127.0.0.2", "127.0.0.9", A::admitted},          // 127/8 is loopback, listed or not
      {"::1", "::1", A::admitted},
      // On a LAN link, but not from it.
      {"192.168.77.1", "172.32.0.5", A::notLocalAddress},
      {"192.168.77.1", "100.64.77.2", A::notLocalAddress},
      {"192.168.77.1", "8.8.8.8", A::notLocalAddress},  // a public peer on an on-link route
      {"192.168.77.1", "10.1.2.9", A::notLocalAddress},  // another interface's prefix
      {"10.1.2.3", "192.168.1.4", A::notLocalAddress},
      {"fd00::1", "fe00::1", A::notLocalAddress},
      {"127.0.0.1", "192.168.1.4", A::notLocalAddress},
      {"192.168.77.1", "mac.local", A::notLocalAddress},
      {"192.168.77.1", "", A::notLocalAddress},
      // Tunnels and point-to-point links, whatever the peer.
      {"10.200.0.1", "10.200.0.2", A::notOnLocalInterface},
      {"192.168.200.1", "192.168.200.2", A::notOnLocalInterface},
      {"100.64.1.1", "100.64.1.1", A::notOnLocalInterface},
      {"192.168.201.1", "192.168.201.2", A::notOnLocalInterface},
      {"192.168.202.1", "192.168.202.2", A::notOnLocalInterface},
      {"127.0.0.2", "127.0.0.2", A::admitted},
      // A local end on no interface (the zone names a link that does not hold it).
      {"fe80::1%eth0.7", "fe80::99", A::notOnLocalInterface},
      {"203.0.113.9", "203.0.113.10", A::notOnLocalInterface},
      {"", "192.168.1.4", A::notOnLocalInterface},
  };
  const auto interfaces = bridgedHost();
  for (const auto& c : cases) {
    EXPECT_EQ(LocalNetwork::admit(c.local, c.peer, interfaces), c.admission)
        << c.local << " <- " << c.peer;
  }
}

TEST(LocalNetwork, AdmissionFollowsThePrefixBitByBit) {
  using A = LocalNetwork::Admission;
  const std::vector<LocalNetwork::Interface> host{
      link("eth0", 1, false, {{"100.64.77.1", 10}, {"2001:db8:0:7::1", 61}}),
      link("eth1", 1, false, {{"192.0.2.1", -1}}),
  };
  struct Case {
    std::string_view local;
    std::string_view peer;
    A admission;
  } cases[] = {
      {"100.64.77.1", "100.127.255.254", A::admitted},
      {"100.64.77.1", "100.128.0.1", A::notLocalAddress},
      {"100.64.77.1", "100.63.255.255", A::notLocalAddress},
      {"2001:db8:0:7::1", "2001:db8:0:0::9", A::admitted},
      {"2001:db8:0:7::1", "2001:db8:0:8::9", A::notLocalAddress},
      {"192.0.2.1", "192.0.2.2", A::notLocalAddress},  // a bad length counts as nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalNetwork::admit(c.local, c.peer, host), c.admission) << c.peer;
  }
  // Without prefix lengths an address is a prefix of its own.
  LocalNetwork::Interface bare{"eth2", Kind::wiredEthernet, {ip("192.168.1.1")}};
  bare.hardwareType = 1;
  // With no length, only the identical address matches.
  EXPECT_EQ(LocalNetwork::admit("192.168.1.1", "192.168.1.2", {bare}), A::notLocalAddress);
  EXPECT_EQ(LocalNetwork::admit("192.168.1.1", "192.168.1.1", {bare}), A::admitted);
}

// carriesLan accepts loopback by kind, or hardware type 1 without pointToPoint. The bridge, the
// VLAN and the veth therefore qualify even though link() gave them kind other. tun0 and wg0 (type
// 65534), ppp0, gre1 and the point-to-point ethp2p do not.
TEST(LocalNetwork, CarriesLanTakesEthernetTypeLinksAndLoopbackOnly) {
  for (const auto& i : bridgedHost()) {
    const bool lan = i.name == "lo" || i.name == "br0" || i.name == "eth0.7" || i.name == "veth1";
    EXPECT_EQ(LocalNetwork::carriesLan(i), lan) << i.name;
  }
  // Loopback known by its kind alone (the IFF_LOOPBACK flag), whatever the type says.
  EXPECT_TRUE(LocalNetwork::carriesLan({"lo", Kind::loopback, {}}));
  EXPECT_FALSE(LocalNetwork::carriesLan({"x", Kind::wiredEthernet, {}}));  // type unknown
}

TEST(LocalNetwork, LoopbackAddressesCountAsLoopbackOnlyWhereNoOtherLinkHoldsThem) {
  using A = LocalNetwork::Admission;
  EXPECT_EQ(LocalNetwork::admit("127.0.0.1", "127.0.0.1", {}), A::admitted);
  EXPECT_EQ(LocalNetwork::admit("::1", "::1", {link("eth0", 1, false, {{"10.0.0.1", 8}})}),
            A::admitted);
  const std::vector<LocalNetwork::Interface> tunnelled{
      link("tun9", 65534, true, {{"127.0.0.1", 8}})};
  EXPECT_EQ(LocalNetwork::admit("127.0.0.1", "127.0.0.1", tunnelled), A::notOnLocalInterface);
}

TEST(LocalNetwork, OnLinkIsAnyPrefixOfAnyInterfaceLinkLocalOrLoopback) {
  const auto interfaces = bridgedHost();
  struct Case {
    std::string_view peer;
    bool onLink;
  } cases[] = {
      {"192.168.1.4", true},   {"10.9.9.9", true},    {"10.200.0.2", true},  // tun0's prefix
      {"169.254.1.1", true},   {"fe80::5%x", true},   {"127.0.0.5", true},
      {"::1", true},           {"fd12::1", true},     {"172.32.0.5", false},
      {"100.64.77.2", false},  {"8.8.8.8", false},    {"2001:db8::1", false},
      {"mac.local", false},    {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalNetwork::onLink(c.peer, interfaces), c.onLink) << c.peer;
  }
  EXPECT_FALSE(LocalNetwork::onLink("192.168.1.4", {}));
  EXPECT_TRUE(LocalNetwork::onLink("fe80::1", {}));
}

}  // namespace
}  // namespace lumenbrook
