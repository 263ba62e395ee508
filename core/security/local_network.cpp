/*
 * Decides whether peers and host names belong to the local network, judged against interface lists
 * the caller supplies. Address text is parsed with inet_pton into 4- or 16-byte network-order
 * Bytes. An optional "%zone" is split off first, and IPv4-mapped IPv6 is reduced to IPv4, before
 * the bytes are matched against each Interface's addresses and prefix lengths. classify sorts raw
 * interface facts into kinds, and ownIPv6 gathers the IPv6 addresses whose /64 networks isLocal
 * and acceptableHostName count as local. admit, onLink and pathOf relate a connection's local and
 * peer addresses to the interfaces, and no function keeps state between calls.
 */
#include "core/security/local_network.h"

#include <arpa/inet.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace lumenbrook {
namespace {

// Compared with the hardwareType of interfaces and their facts; carriesLan treats the Ethernet
// type as a LAN link unless it is point-to-point.
constexpr int kArphrdEther = 1;
constexpr int kArphrdLoopback = 772;
// Counted in grapheme clusters of the whole lowered name, ".local" included, not in bytes.
constexpr std::size_t kMaxHostNameLength = 253;
constexpr std::string_view kLocalSuffix = ".local";

// inet_pton reads a C string: a text with an embedded NUL would be judged by its prefix.
std::optional<Bytes> parseIPv4(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(&a);
  return Bytes(p, p + 4);
}

std::optional<Bytes> parseIPv6(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  in6_addr a{};
  // A "%zone" suffix makes inet_pton fail here, so callers that allow one split it off first.
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(&a);
  return Bytes(p, p + 16);
}

bool isLocalIPv4(const std::uint8_t* b) {
  // 10/8, 127/8, 169.254/16, 172.16/12 and 192.168/16; the mask keeps the high nibble, so 172.31
  // (0x1F) matches and 172.32 (0x20) does not.
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xF0) == 0x10) || (b[0] == 192 && b[1] == 168);
}

// Expects 16 bytes: ::ffff:a.b.c.d is ten zero bytes, then 0xFF 0xFF, then the IPv4 bytes at 12 to
// 15.
bool isV4Mapped(const Bytes& b) {
  return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
         b[10] == 0xFF && b[11] == 0xFF;
}

bool isV6Loopback(const Bytes& b) {
  return std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; }) &&
         b[15] == 1;
}

// Four bytes are tested against 169.254/16, anything else against fe80::/10, where the 0xC0 mask
// lets fe80 through febf pass.
bool isLinkLocal(const Bytes& b) {
  if (b.size() == 4) return b[0] == 169 && b[1] == 254;
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

bool isLoopbackAddress(const Bytes& b) {
  return b.size() == 4 ? b[0] == 127 : isV6Loopback(b);
}

// A numeric address text split from its zone, IPv4-mapped addresses as IPv4.
struct Numeric {
  // Four bytes for IPv4 and mapped addresses, sixteen for other IPv6; zone points into the parsed
  // text and must not outlive it.
  Bytes bytes;
  std::string_view zone;
};

std::optional<Numeric> parseNumeric(std::string_view text) {
  std::string_view zone;
  // Only the first '%' splits, and a zone is kept for IPv4 text too.
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
  }
  if (auto v4 = parseIPv4(text)) return Numeric{std::move(*v4), zone};
  auto v6 = parseIPv6(text);
  if (!v6) return std::nullopt;
  if (isV4Mapped(*v6)) return Numeric{Bytes(v6->begin() + 12, v6->end()), zone};
  return Numeric{std::move(*v6), zone};
}

// A numeric zone is an interface index, which the list does not carry: it excludes nothing.
bool zoneExcludes(std::string_view zone, const LocalNetwork::Interface& i) {
  // Example: zone "eth0" skips an interface named "wlan0", while zone "3" or no zone skips none.
  return !zone.empty() && i.name != zone &&
         zone.find_first_not_of("0123456789") != std::string_view::npos;
}

bool inPrefix(const Bytes& own, std::optional<int> prefixLength, const Bytes& peer) {
  // Addresses of different families never match.
  if (own.size() != peer.size()) return false;
  const int bits = static_cast<int>(own.size()) * 8;
  // A length the family cannot have is no prefix: the address alone.
  int length = prefixLength.value_or(bits);
  if (length < 0 || length > bits) length = bits;
  // Example: length 20 compares bytes 0 and 1 whole, then byte 2 under 0xFF << 4 cast to 0xF0, its
  // high four bits; length 0 matches every address of the same family.
  const int whole = length / 8;
  if (!std::equal(own.begin(), own.begin() + whole, peer.begin())) return false;
  if (length % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - length % 8));
  return (own[static_cast<std::size_t>(whole)] & mask) ==
         (peer[static_cast<std::size_t>(whole)] & mask);
}

bool inPrefixOf(const LocalNetwork::Interface& i, const Bytes& peer) {
  // prefixLengths pairs with addresses by index; an address with no length there matches only the
  // identical peer.
  for (std::size_t k = 0; k < i.addresses.size(); ++k) {
    std::optional<int> length;
    if (k < i.prefixLengths.size()) length = i.prefixLengths[k];
    if (inPrefix(i.addresses[k], length, peer)) return true;
  }
  return false;
}

bool isLoopbackInterface(const LocalNetwork::Interface& i) {
  // Either signal suffices, so a loopback device whose kind is not loopback is still recognised by
  // hardware type.
  return i.kind == LocalNetwork::InterfaceKind::loopback || i.hardwareType == kArphrdLoopback;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; other bytes, UTF-8 sequences included, pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT advances i and sets c negative for an ill-formed or truncated sequence, which
    // rejects the whole text.
    U8_NEXT(p, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Characters as a reader sees them: extended grapheme clusters.
std::optional<std::size_t> countCharacters(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // nullopt when ICU cannot build the iterator; the caller then does not accept the name as a
  // .local name.
  if (U_FAILURE(status) || !it) return std::nullopt;
  it->setText(text);
  std::size_t count = 0;
  // next() returns each boundary after the start, so the count equals the number of clusters and
  // an empty text gives 0.
  for (std::int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
  return count;
}

// Each code point a letter or number (general categories L and N), "-" or "."; a combining
// mark is neither, so decomposed accents are refused rather than guessed at.
bool isLabelText(const icu::UnicodeString& text) {
  for (std::int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    // Steps one or two UTF-16 units; an unpaired surrogate is one unit of category Cs and so is
    // refused.
    i += U16_LENGTH(c);
    if (c == '-' || c == '.') continue;
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) return false;
  }
  return true;
}

}  // namespace

LocalNetwork::InterfaceKind LocalNetwork::classify(const InterfaceFacts& f) {
  // The checks run in order: loopback wins over everything, and a missing device, bridge or tap
  // wins over wireless. An Ethernet-type link whose devType is neither empty nor "wlan" ends as
  // other.
  if (f.loopbackFlag || f.hardwareType == kArphrdLoopback) return InterfaceKind::loopback;
  // Virtual links have no bus device behind them; a bridge or tap can still be given one, so
  // those are excluded by name of their kind too.
  if (!f.hasDevice || f.bridge || f.tunTap) return InterfaceKind::other;
  if (f.wireless || f.devType == "wlan") return InterfaceKind::wifi;
  if (f.hardwareType == kArphrdEther && f.devType.empty()) return InterfaceKind::wiredEthernet;
  return InterfaceKind::other;
}

std::vector<Bytes> LocalNetwork::ownIPv6(const std::vector<Interface>& interfaces) {
  std::vector<Bytes> out;
  for (const auto& i : interfaces) {
    // Only Wi-Fi and wired interfaces contribute; order follows the list and duplicates are kept.
    if (i.kind != InterfaceKind::wifi && i.kind != InterfaceKind::wiredEthernet) continue;
    for (const auto& a : i.addresses) {
      if (a.size() == 16) out.push_back(a);
    }
  }
  return out;
}

bool LocalNetwork::isLocal(std::string_view host, const std::vector<Bytes>& ownV6) {
  // host must be a bare numeric address: a name or a "%zone" fails both parsers and gives false.
  if (auto v4 = parseIPv4(host)) return isLocalIPv4(v4->data());
  auto v6 = parseIPv6(host);
  if (!v6) return false;
  const Bytes& b = *v6;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  // fc00::/7 covers both fc and fd first bytes.
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (isV4Mapped(b)) return isLocalIPv4(b.data() + 12);
  if (isV6Loopback(b)) return true;
  // Any other IPv6 address is local when its first 8 bytes, the /64 network, equal an own
  // address's, as 2001:db8:1:2::9 does with 2001:db8:1:2::1.
  return std::any_of(ownV6.begin(), ownV6.end(), [&](const Bytes& own) {
    return own.size() >= 8 && std::equal(own.begin(), own.begin() + 8, b.begin());
  });
}

bool LocalNetwork::carriesLan(const Interface& i) {
  // Hardware type and the point-to-point flag decide; kind is not consulted.
  return isLoopbackInterface(i) || (i.hardwareType == kArphrdEther && !i.pointToPoint);
}

bool LocalNetwork::onLink(std::string_view peer, const std::vector<Interface>& interfaces) {
  auto p = parseNumeric(peer);
  if (!p) return false;
  // Loopback and link-local peers are on link whatever the list holds; others must fall inside a
  // prefix of some interface, with no zone or kind filter.
  if (isLoopbackAddress(p->bytes) || isLinkLocal(p->bytes)) return true;
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [&](const Interface& i) { return inPrefixOf(i, p->bytes); });
}

LocalNetwork::Admission LocalNetwork::admit(std::string_view local, std::string_view peer,
                                            const std::vector<Interface>& interfaces) {
  auto l = parseNumeric(local);
  if (!l) return Admission::notOnLocalInterface;
  // A peer that does not parse is never admitted, yet the result still tells whether the local
  // side was on a LAN interface.
  auto p = parseNumeric(peer);
  const bool localLoopback = isLoopbackAddress(l->bytes);
  bool held = false;
  bool onLan = false;
  for (const auto& i : interfaces) {
    if (zoneExcludes(l->zone, i)) continue;
    // An interface holds the local address by listing it, or, for a loopback local address, by
    // being a loopback interface.
    const bool holds =
        std::find(i.addresses.begin(), i.addresses.end(), l->bytes) != i.addresses.end() ||
        (localLoopback && isLoopbackInterface(i));
    held = held || holds;
    if (!holds || !carriesLan(i)) continue;
    onLan = true;
    if (!p) continue;
    if (isLinkLocal(p->bytes) || inPrefixOf(i, p->bytes)) return Admission::admitted;
    if (isLoopbackInterface(i) && isLoopbackAddress(p->bytes)) return Admission::admitted;
  }
  // A list without its loopback interface still has loopback.
  if (!held && localLoopback) {
    onLan = true;
    if (p && isLoopbackAddress(p->bytes)) return Admission::admitted;
  }
  // notOnLocalInterface means no holding interface carries a LAN, as with a point-to-point tunnel.
  return onLan ? Admission::notLocalAddress : Admission::notOnLocalInterface;
}

bool LocalNetwork::Path::usesInterfaceType(InterfaceKind kind) const {
  return std::find(interfaces.begin(), interfaces.end(), kind) != interfaces.end();
}

bool LocalNetwork::onLocalInterface(const std::optional<Path>& path) {
  if (!path) return false;
  return path->usesInterfaceType(InterfaceKind::wifi) ||
         path->usesInterfaceType(InterfaceKind::wiredEthernet) ||
         path->usesInterfaceType(InterfaceKind::loopback);
}

std::optional<LocalNetwork::Path> LocalNetwork::pathOf(std::string_view localAddress,
                                                       const std::vector<Interface>& interfaces) {
  std::string_view text = localAddress;
  std::string_view zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
  }
  auto bytes = parseIPv4(text);
  if (!bytes) {
    bytes = parseIPv6(text);
    if (!bytes) return std::nullopt;
    if (isV4Mapped(*bytes)) bytes = Bytes(bytes->begin() + 12, bytes->end());
  }
  // A Path is returned even when no interface holds the address; it is then empty unless loopback,
  // and onLocalInterface gives false.
  Path path;
  bool loopback =
      (bytes->size() == 4 && (*bytes)[0] == 127) || (bytes->size() == 16 && isV6Loopback(*bytes));
  if (loopback) path.interfaces.push_back(InterfaceKind::loopback);
  for (const auto& i : interfaces) {
    // A numeric zone is an interface index, which the list does not carry: match by address.
    bool zoneNamesOther = !zone.empty() && i.name != zone &&
                          zone.find_first_not_of("0123456789") != std::string_view::npos;
    if (zoneNamesOther) continue;
    // Each kind appears once, so a loopback address on a loopback interface is listed once; other
    // kinds follow in list order.
    if (std::find(i.addresses.begin(), i.addresses.end(), *bytes) != i.addresses.end() &&
        !path.usesInterfaceType(i.kind)) {
      path.interfaces.push_back(i.kind);
    }
  }
  return path;
}

std::optional<std::string> LocalNetwork::address(const std::optional<Endpoint>& endpoint) {
  // Only hostPort endpoints have an address; any other kind gives nullopt.
  if (!endpoint || endpoint->kind != Endpoint::Kind::hostPort) return std::nullopt;
  std::string_view host = endpoint->host;
  if (auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  // Lower-cased first, so that "::FFFF:" is dropped too and both spellings of one peer give
  // one text.
  std::string lower = asciiLower(host);
  constexpr std::string_view mapped = "::ffff:";
  if (lower.starts_with(mapped)) lower.erase(0, mapped.size());
  return lower;
}

bool LocalNetwork::acceptableHostName(std::string_view name, const std::vector<Bytes>& ownV6) {
  if (!isUtf8(name)) return false;
  auto text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  // Full Unicode lower-casing can change length: "İ" becomes "i" plus combining U+0307, which
  // isLabelText then refuses.
  text.toLower(icu::Locale::getRoot());
  std::string lower;
  text.toUTF8String(lower);

  if (lower.ends_with(kLocalSuffix)) {
    auto length = countCharacters(text);
    // The suffix is ASCII, so its 6 bytes are also 6 UTF-16 units and the cut leaves exactly the
    // part before it.
    icu::UnicodeString label(text, 0,
                             text.length() - static_cast<std::int32_t>(kLocalSuffix.size()));
    if (length && *length <= kMaxHostNameLength && isLabelText(label)) return true;
  }
  // Names failing the .local checks can still pass as numeric local addresses, judged in lowered
  // form.
  return isLocal(lower, ownV6);
}

}  // namespace lumenbrook
