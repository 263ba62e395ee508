/*
 * Builds this machine's interface list from getifaddrs, which gives several entries per interface
 * name: one per address and one AF_PACKET link entry. localInterfaces merges them by name in
 * first-seen order. The first entry for a name reads that interface's facts under /sys/class/net
 * and classifies them through LocalNetwork::classify. Later entries add addresses, and an
 * AF_PACKET entry replaces the hardware type read from sysfs. addresses and prefixLengths grow
 * together, so they stay index-aligned.
 */
#include "net/local_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace lumenbrook {
namespace {

namespace fs = std::filesystem;
using Interface = LocalNetwork::Interface;

// The error_code overload turns a missing path or a permission error into false instead of
// throwing.
bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// -1 when the file is absent or does not start with a number.
int readHardwareType(const fs::path& dir) {
  std::ifstream in(dir / "type");
  int type = -1;
  if (!(in >> type)) return -1;
  return type;
}

// Empty when no line starts with the key; for a line "DEVTYPE=wlan" the result is "wlan".
std::string readDevType(const fs::path& dir) {
  std::ifstream in(dir / "uevent");
  std::string line;
  constexpr std::string_view key = "DEVTYPE=";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return {};
}

// For a refused name, only loopbackFlag is set; the other facts keep their defaults.
LocalNetwork::InterfaceFacts readFacts(const std::string& name, unsigned flags) {
  LocalNetwork::InterfaceFacts f;
  f.loopbackFlag = (flags & IFF_LOOPBACK) != 0;
  // Kernel interface names never hold "/", but the name still becomes a path: refuse to look
  // anywhere but one entry of /sys/class/net.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return f;
  }
  fs::path dir = fs::path("/sys/class/net") / name;
  f.hardwareType = readHardwareType(dir);
  f.hasDevice = pathExists(dir / "device");
  f.wireless = pathExists(dir / "wireless") || pathExists(dir / "phy80211");
  f.devType = readDevType(dir);
  f.bridge = pathExists(dir / "bridge");
  f.tunTap = pathExists(dir / "tun_flags");
  return f;
}

// The number of leading one bits of a netmask; absent without a netmask of the family.
std::optional<int> prefixLength(const sockaddr* mask, int family) {
  if (mask == nullptr || mask->sa_family != family) return std::nullopt;
  const std::uint8_t* p = nullptr;
  std::size_t size = 0;
  if (family == AF_INET) {
    p = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else {
    p = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int length = 0;
  for (std::size_t i = 0; i < size && p[i] != 0; ++i) length += std::countl_one(p[i]);
  return length;
}

// The list is freed on every return path, including early continues and exceptions.
struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

}  // namespace

std::vector<Interface> localInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  std::vector<Interface> out;
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string name(a->ifa_name);
    // A linear search by name, so the output keeps the order in which the system first lists each
    // name.
    auto it =
        std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; });
    if (it == out.end()) {
      const LocalNetwork::InterfaceFacts facts = readFacts(name, a->ifa_flags);
      Interface added{name, LocalNetwork::classify(facts), {}};
      added.hardwareType = facts.hardwareType;
      // The point-to-point flag and the classification come only from the first entry seen for the
      // name.
      added.pointToPoint = (a->ifa_flags & IFF_POINTOPOINT) != 0;
      out.push_back(std::move(added));
      it = out.end() - 1;
    }
    // Entries without an address still create the interface above, so an interface with no
    // addresses is listed too.
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      // The link's own word, right in any network namespace; /sys/class/net shows the
      // namespace it was mounted in. Links without a hardware address (tun, WireGuard) have
      // no such entry.
      it->hardwareType = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)->sll_hatype;
      continue;
    }
    if (family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      it->addresses.emplace_back(p, p + 4);
    } else if (family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      it->addresses.emplace_back(p, p + 16);
    } else {
      continue;
    }
    // Without a usable netmask, the prefix is the full address length: 32 for IPv4, 128 for IPv6.
    it->prefixLengths.push_back(prefixLength(a->ifa_netmask, family)
                                    .value_or(8 * static_cast<int>(it->addresses.back().size())));
  }
  return out;
}

}  // namespace lumenbrook
