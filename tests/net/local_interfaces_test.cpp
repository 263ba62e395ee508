#include "net/local_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace lumenbrook {
namespace {

const Bytes kIPv4Loopback{127, 0, 0, 1};
// Sixteen zero bytes with the last set to one, the IPv6 loopback ::1, in the same byte form as the
// ownIPv6 results.
const Bytes kIPv6Loopback = [] {
  Bytes b(16, 0);
  b[15] = 1;
  return b;
}();

TEST(LocalInterfaces, ReadsThisMachinesLoopbackOnceWithItsAddress) {
  const auto interfaces = localInterfaces();
  auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) {
    return i.kind == LocalNetwork::InterfaceKind::loopback;
  });
  ASSERT_NE(lo, interfaces.end()) << "no loopback interface found";
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), kIPv4Loopback),
            lo->addresses.end());

  // getifaddrs lists an interface once per address; the list holds each name once.
  std::set<std::string> names;
  for (const auto& i : interfaces) EXPECT_TRUE(names.insert(i.name).second) << i.name;

  // An empty result passes too, since a host may have no IPv6 LAN address.
  for (const auto& a : LocalNetwork::ownIPv6(interfaces)) {
    EXPECT_NE(a, kIPv6Loopback) << "loopback is not a LAN address";
  }
}

TEST(LocalInterfaces, GivesEachAddressItsPrefixAndTheLinkItsType) {
  const auto interfaces = localInterfaces();
  for (const auto& i : interfaces) {
    // prefixLengths runs parallel to addresses, which lets the lookup below index it by an
    // address's position.
    EXPECT_EQ(i.prefixLengths.size(), i.addresses.size()) << i.name;
  }
  auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) {
    return i.kind == LocalNetwork::InterfaceKind::loopback;
  });
  ASSERT_NE(lo, interfaces.end()) << "no loopback interface found";
  EXPECT_EQ(lo->hardwareType, 772);  // ARPHRD_LOOPBACK
  auto v4 = std::find(lo->addresses.begin(), lo->addresses.end(), kIPv4Loopback);
  ASSERT_NE(v4, lo->addresses.end());
  EXPECT_EQ(lo->prefixLengths[static_cast<std::size_t>(v4 - lo->addresses.begin())], 8);
  EXPECT_EQ(LocalNetwork::admit("127.0.0.1", "127.0.0.1", interfaces),
            LocalNetwork::Admission::admitted);
}

}  // namespace
}  // namespace lumenbrook
