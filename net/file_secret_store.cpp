/*
 * Keeps one file per account in `dir_`, and checks each account name with plainName before it is
 * joined to the directory, so names holding '/' or starting with '.' never reach the filesystem.
 * Reads use open/read directly with O_NOFOLLOW. Saves first make the directory private, then go
 * through replaceFile. Removals and renames sync the directory afterwards. Leftovers of
 * interrupted saves are found by their dot-prefixed temporary names and removed through
 * removeInterruptedSaves.
 */
#include "net/file_secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace lumenbrook {

namespace fs = std::filesystem;

namespace {

// Creates the missing parts of `dir` with mode 0700 and narrows `dir` itself to 0700: the
// state directory is the store's own.
bool ensurePrivateDirectory(const fs::path& dir) {
  if (!makeDirectories(dir)) return false;
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return false;
  // chmod runs only when the mode differs, so an already private directory is left untouched.
  return (st.st_mode & 0777) == 0700 || ::chmod(dir.c_str(), 0700) == 0;
}

bool present(const fs::path& path) {
  struct stat st{};
  // lstat, so a symlink counts as present. Any error other than ENOENT also counts as present,
  // which makes move() decline rather than risk writing over an entry it could not inspect.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

FileSecretStore::FileSecretStore(fs::path directory) : dir_(std::move(directory)) {}

bool FileSecretStore::plainName(std::string_view account) {
  if (account.empty() || account.front() == '.') return false;
  for (char c : account) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<Bytes> FileSecretStore::load(std::string_view account) {
  if (!plainName(account) || dir_.empty()) return std::nullopt;
  // O_NOFOLLOW makes a symlink planted under the account's name fail to open instead of being read
  // through.
  FileDescriptor fd(::open((dir_ / account).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  Bytes out;
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried; any other error drops the partial bytes and
    // reports no secret.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

bool FileSecretStore::exists(std::string_view account) {
  return plainName(account) && !dir_.empty() && present(dir_ / account);
}

bool FileSecretStore::save(std::string_view account, ByteView bytes) {
  if (!plainName(account) || !ensurePrivateDirectory(dir_)) return false;
  return replaceFile(dir_ / account, bytes, beforeReplace_).ok();
}

void FileSecretStore::clearInterruptedSaves() {
  // ".<item>.XXXXXX", as replaceFile names its temporaries.
  constexpr std::size_t suffix = 7;
  std::vector<std::string> items;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // For example ".alice.Ab12Cd" has size 13: entry[6] is '.', and the item is substr(1, 5),
    // "alice". Entries of 8 bytes or fewer have no room for a name and are skipped.
    if (entry.size() <= suffix + 1 || entry[0] != '.' || entry[entry.size() - suffix] != '.') {
      continue;
    }
    std::string item = entry.substr(1, entry.size() - suffix - 1);
    if (plainName(item)) items.push_back(std::move(item));
  }
  for (const std::string& item : items) removeInterruptedSaves(dir_ / item);
  if (!items.empty()) syncDirectory(dir_);
}

bool FileSecretStore::remove(std::string_view account) {
  if (!plainName(account) || dir_.empty()) return false;
  const fs::path item = dir_ / account;
  // An item that was already missing still counts as removed.
  const bool gone = ::unlink(item.c_str()) == 0 || errno == ENOENT;
  removeInterruptedSaves(item);
  syncDirectory(dir_);
  return gone;
}

std::optional<std::vector<std::string>> FileSecretStore::accounts() {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    // A directory that does not exist yet holds no accounts; this is not a failure.
    if (ec == std::errc::no_such_file_or_directory) return names;
    return std::nullopt;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it->path().filename().string();
    // Temporaries start with '.', so plainName keeps them out of the list.
    if (plainName(name)) names.push_back(std::move(name));
  }
  return names;
}

bool FileSecretStore::move(std::string_view from, std::string_view to) {
  if (!plainName(from) || !plainName(to) || dir_.empty()) return false;
  const fs::path target = dir_ / to;
  if (present(target)) return false;  // never written over
  if (::rename((dir_ / from).c_str(), target.c_str()) != 0) return false;
  syncDirectory(dir_);
  return true;
}

std::string FileSecretStore::description() const {
  return "owner-only files in " + dir_.string();
}

}  // namespace lumenbrook
