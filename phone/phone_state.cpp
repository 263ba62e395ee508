/*
 * Holds the phone's own identity and its paired computers, and moves them to and from a JSON file.
 * load reads the file and passes the text to decode. A missing file gives a fresh identity instead
 * of an error, and any bad field fails the whole decode with a message saying the file was left in
 * place. save writes the output of encoded() through replaceFile. checkWritable checks beforehand
 * that a file can be created beside the target. remember, rename and choose change or query only
 * the copy in memory.
 */
#include "phone/phone_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/crypto/crypto.h"
#include "core/security/hex.h"
#include "core/util/json.h"
#include "net/private_file.h"

namespace lumenbrook {

namespace fs = std::filesystem;

namespace {

// A key is 32 raw bytes. A fingerprint is 32 characters of text that must decode as hex.
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kFingerprintLength = 32;
// Far above any real state; a larger file is not ours.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Must be called right after the failing system call, before anything else can change errno.
std::string systemError() { return std::strerror(errno); }

// A wrong length throws JsonError, which decode turns into an error message.
Bytes readKey(const Json& j, std::string_view key) {
  Bytes bytes = json::readBytes(json::member(j, key));
  if (bytes.size() != kKeyLength) throw JsonError(std::string(key) + " is not 32 bytes");
  return bytes;
}

// Every field is required. An empty host or port 0 is refused, so a stored host can always be
// dialled by address.
PairedHost readHost(const Json& j) {
  json::requireObject(j);
  PairedHost h;
  h.name = json::readString(json::member(j, "name"));
  h.fingerprint = json::readString(json::member(j, "fingerprint"));
  if (h.fingerprint.size() != kFingerprintLength || !hexDecode(h.fingerprint)) {
    throw JsonError("fingerprint is not 32 hexadecimal characters");
  }
  h.identityKey = readKey(j, "identityKey");
  h.psk = readKey(j, "psk");
  h.address.host = json::readString(json::member(j, "host"));
  h.address.port = json::readInt<std::uint16_t>(json::member(j, "port"));
  if (h.address.host.empty() || h.address.port == 0) throw JsonError("address is incomplete");
  return h;
}

// Uses the same keys that readHost expects, so a saved host reads back unchanged.
Json writeHost(const PairedHost& h) {
  Json j = Json::object();
  j["name"] = h.name;
  j["fingerprint"] = h.fingerprint;
  j["identityKey"] = json::writeBytes(h.identityKey);
  j["psk"] = json::writeBytes(h.psk);
  j["host"] = h.address.host;
  j["port"] = h.address.port;
  return j;
}

}  // namespace

// Returns an empty path when there is no state directory, and load then asks for HOME or --state.
fs::path PhoneState::defaultPath() {
  const fs::path dir = stateDirectory();
  return dir.empty() ? dir : dir / "phone.json";
}

// Creates a random 16-byte UUID and a new Ed25519 key, with no paired computers. Nothing is
// written to disk here.
PhoneState PhoneState::fresh(std::string name) {
  return PhoneState(DeviceIdentity(Uuid::fromRandom(crypto::randomArray<16>()), std::move(name),
                                   crypto::Ed25519PrivateKey::generate()),
                    {});
}

Result<PhoneState, std::string> PhoneState::load(const fs::path& path) {
  const std::string where = "the phone's state " + path.string();
  if (path.empty()) return Failure{std::string("no place for the phone's state: set HOME or use --state")};
  // A crash during a save leaves a temporary holding the pairing key; loading is the start.
  removeInterruptedSaves(path);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOTDIR: a part of the path is a file, so there is no state there either.
    if (errno == ENOENT || errno == ENOTDIR) return fresh();
    return Failure{"can't read " + where + ": " + systemError()};
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure{"can't read " + where + ": " + systemError()};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The size is checked after each append, so reading stops within one buffer (8192 bytes) past
    // the 1 MiB limit.
    if (text.size() > kMaxFileSize) return Failure{"can't use " + where + ": it is too large"};
  }
  return decode(text, where);
}

// One bad host fails the whole decode rather than being skipped, so a later save cannot silently
// drop pairings.
Result<PhoneState, std::string> PhoneState::decode(std::string_view text, const std::string& where) {
  const std::string keep =
      "; it was left as it is (it may hold your pairings): repair it, or move it away to start "
      "afresh";
  auto j = parseJson(text);
  if (!j || !j->is_object()) return Failure{"can't use " + where + ": it is not JSON" + keep};
  try {
    const Json& id = json::requireObject(json::member(*j, "identity"));
    Bytes seed = readKey(id, "key");
    auto key = crypto::Ed25519PrivateKey::fromRaw(seed);
    if (!key) throw JsonError("key is not an Ed25519 key");
    DeviceIdentity identity(json::readUuid(json::member(id, "id")),
                            json::readString(json::member(id, "name")), std::move(*key));
    const Json& list = json::member(*j, "hosts");
    if (!list.is_array()) throw JsonError("hosts is not a list");
    std::vector<PairedHost> hosts;
    for (const Json& h : list) hosts.push_back(readHost(h));
    return PhoneState(std::move(identity), std::move(hosts));
  } catch (const JsonError& e) {
    return Failure{"can't use " + where + ": " + e.what() + keep};
  }
}

// Stores the raw private key seed, which decode reads back with fromRaw. The try covers only
// dumpJson, whose JsonError is turned into a Failure.
Result<std::string, std::string> PhoneState::encoded() const {
  Json j = Json::object();
  j["identity"] = Json::object();
  j["identity"]["id"] = identity_.id().text();
  j["identity"]["name"] = identity_.name();
  j["identity"]["key"] = json::writeBytes(identity_.signingKey().raw().bytes());
  j["hosts"] = Json::array();
  for (const PairedHost& h : hosts_) j["hosts"].push_back(writeHost(h));
  try {
    return dumpJson(j) + "\n";
  } catch (const JsonError& e) {
    return Failure{std::string(e.what())};  // a name that is not UTF-8
  }
}

// The state is encoded before any directory is created, so text that cannot be encoded leaves the
// disk untouched. beforeReplace is passed on to replaceFile unchanged.
Result<Unit, std::string> PhoneState::save(const fs::path& path,
                                           const ReplaceHook& beforeReplace) const {
  const std::string failure = "couldn't save the phone's state " + path.string() + ": ";
  if (path.empty() || !path.has_filename()) return Failure{failure + "not a file name"};
  auto text = encoded();
  if (!text.ok()) return Failure{failure + text.error()};

  // A bare file name means the current directory.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!makeDirectories(dir)) return Failure{failure + systemError()};
  auto replaced = replaceFile(path, asBytes(text.value()), beforeReplace);
  if (!replaced.ok()) return Failure{failure + replaced.error()};
  return Unit{};
}

// Creates a hidden temporary file named like ".phone.json.XXXXXX" in the target's directory and
// removes it at once. This shows a file can be created there without touching the existing state.
Result<Unit, std::string> PhoneState::checkWritable(const fs::path& path) {
  const std::string failure = "can't save the phone's state " + path.string() + ": ";
  if (path.empty() || !path.has_filename()) return Failure{failure + "not a file name"};
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!makeDirectories(dir)) return Failure{failure + systemError()};
  std::string temporary = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return Failure{failure + systemError()};
  ::unlink(temporary.c_str());
  return Unit{};
}

// Keeps the same id and signing key, so paired computers still recognise the phone.
void PhoneState::rename(std::string name) {
  identity_ = DeviceIdentity(identity_.id(), std::move(name), identity_.signingKey());
}

// Hosts are identified by fingerprint. Pairing again with the same computer replaces its entry in
// place and keeps the list order, while any other host is appended.
void PhoneState::remember(PairedHost host) {
  auto same = std::find_if(hosts_.begin(), hosts_.end(), [&](const PairedHost& h) {
    return h.fingerprint == host.fingerprint;
  });
  if (same != hosts_.end()) {
    *same = std::move(host);
  } else {
    hosts_.push_back(std::move(host));
  }
}

// With no --host, this succeeds only when exactly one computer is paired. A given host matches
// either the address or the name.
Result<PairedHost, std::string> PhoneState::choose(const std::optional<std::string>& host) const {
  if (hosts_.empty()) {
    return Failure{std::string("no paired computer: pair first with lumenbrook-phone pair CODE")};
  }
  std::vector<const PairedHost*> matches;
  for (const PairedHost& h : hosts_) {
    if (!host || h.address.host == *host || h.name == *host) matches.push_back(&h);
  }
  if (matches.size() == 1) return *matches.front();
  auto list = [](const std::vector<const PairedHost*>& hosts) {
    std::string names;
    for (const PairedHost* h : hosts) {
      names += (names.empty() ? "" : ", ") + h->name + " (" + h->address.host + ")";
    }
    return names;
  };
  if (matches.empty()) {
    std::vector<const PairedHost*> all;
    for (const PairedHost& h : hosts_) all.push_back(&h);
    // Dereferencing host is sound here, because with no host every stored entry matches, and an
    // empty list was already refused above.
    return Failure{"no paired computer is called " + *host + "; paired: " + list(all)};
  }
  return Failure{"several paired computers; pick one with --host: " + list(matches)};
}

}  // namespace lumenbrook
