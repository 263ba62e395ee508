// The phone's state file: what it keeps, its mode, atomic replacement, and files it refuses
// to use (and leaves alone).

#include "phone/phone_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/util/base64.h"

namespace lumenbrook {
namespace {

namespace fs = std::filesystem;

// Builds a paired host with a 32-character string of `fill` plus fixed 32-byte keys. Hosts built
// here differ only in name, address and that string.
PairedHost host(std::string name, char fill, std::string address = "127.0.0.1",
                std::uint16_t port = 51000) {
  return PairedHost{std::move(name), std::string(32, fill), Bytes(32, 1), Bytes(32, 2),
                    Endpoint{std::move(address), port}};
}

// Reads the file's exact bytes, so a test can prove a load left the file untouched.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own directory from mkdtemp, removed again in TearDown. The state file sits in
// a "nested" subdirectory that does not exist yet, so saving must create its parent.
class PhoneStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/lumenbrook-phone-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    file = dir / "nested" / "phone.json";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  fs::path file;
};

// The second host's address is a scoped IPv6 one, so the round trip covers the '%' zone suffix.
TEST_F(PhoneStateTest, SavesAndLoadsIdentityAndPairingsInAPrivateFile) {
  PhoneState state = PhoneState::fresh("Pocket");
  state.remember(host("Studio", 'a'));
  state.remember(host("Attic", 'b', "fe80::1%lo", 52000));
  ASSERT_TRUE(state.save(file).ok());

  auto loaded = PhoneState::load(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value(), state);
  EXPECT_EQ(loaded->identity().name(), "Pocket");
  ASSERT_EQ(loaded->hosts().size(), 2u);
  EXPECT_EQ(loaded->hosts()[1].address, (Endpoint{"fe80::1%lo", 52000}));

  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared: the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The second "Studio" keeps the filled string 'a' but changes name, address, port and psk. Since
// it replaces entry 0 while Attic stays, the entries must be matched by that string.
TEST_F(PhoneStateTest, PairingTheSameComputerAgainReplacesItsEntry) {
  PhoneState state = PhoneState::fresh();
  state.remember(host("Studio", 'a'));
  state.remember(host("Attic", 'b'));
  PairedHost again = host("Studio renamed", 'a', "127.0.0.2", 53000);
  again.psk = Bytes(32, 9);
  state.remember(again);
  ASSERT_EQ(state.hosts().size(), 2u);
  EXPECT_EQ(state.hosts()[0], again);
  EXPECT_EQ(state.hosts()[1].name, "Attic");
}

// Two loads of a missing file each make a new identity, with different ids, and neither writes the
// file.
TEST_F(PhoneStateTest, AMissingFileGivesAFreshIdentityAndNoFile) {
  auto first = PhoneState::load(file);
  auto second = PhoneState::load(file);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first->hosts().empty());
  EXPECT_EQ(first->identity().name(), PhoneState::kDefaultName);
  EXPECT_NE(first->identity().id(), second->identity().id());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PhoneStateTest, AnInterruptedSaveLeavesThePreviousStateAndTheNextStartCleansUp) {
  PhoneState before = PhoneState::fresh();
  before.remember(host("Studio", 'a'));
  ASSERT_TRUE(before.save(file).ok());

  PhoneState after = before;
  after.remember(host("Attic", 'b'));
  fs::path leftover;
  // The hook gets the temporary file's path before it would take the real file's place. Returning
  // false stops the save there and leaves that file behind.
  auto interrupted = after.save(file, [&](const fs::path& temporary) {
    leftover = temporary;
    return false;
  });
  EXPECT_FALSE(interrupted.ok());
  ASSERT_TRUE(fs::exists(leftover));
  // The next start (a load) takes the leftover: it holds the pairing keys.
  EXPECT_EQ(PhoneState::load(file).value(), before);
  EXPECT_FALSE(fs::exists(leftover));

  // Once the load has cleared the leftover, a full save of the larger state works and loads back.
  ASSERT_TRUE(after.save(file).ok());
  EXPECT_EQ(PhoneState::load(file).value(), after);
}

// Every damaged variant must fail to load, name the file's path in the error, and leave the file
// byte for byte as it was.
TEST_F(PhoneStateTest, AFileItCannotUseIsAnErrorAndStaysAsItIs) {
  PhoneState good = PhoneState::fresh();
  good.remember(host("Studio", 'a'));
  ASSERT_TRUE(good.save(file).ok());
  const std::string valid = readAll(file);
  // The substitution changes only the first match in the valid file. The check makes sure each
  // case really alters the text it claims to.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Thirty-one bytes, one short of the 32-byte psk the saved file holds.
  const std::string shortKey = base64Encode(Bytes(31, 2));
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"identity\":"},
      {"empty", ""},
      {"no identity", "{\"hosts\":[]}"},
      {"no hosts", replaced("{\"hosts\":", "{\"hostz\":")},
      {"bad id", replaced("\"id\":\"", "\"id\":\"x")},
      {"short psk", replaced("\"psk\":\"" + base64Encode(Bytes(32, 2)), "\"psk\":\"" + shortKey)},
      {"short fingerprint", replaced(std::string(32, 'a'), std::string(31, 'a'))},
      {"port 0", replaced("\"port\":51000", "\"port\":0")},
      {"port too large", replaced("\"port\":51000", "\"port\":65536")},
  };
  for (const auto& c : cases) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text; }
    auto loaded = PhoneState::load(file);
    ASSERT_FALSE(loaded.ok()) << c.what;
    EXPECT_NE(loaded.error().find(file.string()), std::string::npos) << loaded.error();
    EXPECT_EQ(readAll(file), c.text) << c.what;
  }
  // Something that is not a file at all.
  fs::remove(file);
  // A directory where the file should be makes the read itself fail, before any parsing.
  fs::create_directory(file);
  auto loaded = PhoneState::load(file);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().find("can't read"), std::string::npos) << loaded.error();
}

// The check creates the parent directory and writes a trial file, then removes that file again.
TEST_F(PhoneStateTest, TellsBeforehandWhetherASaveCanSucceed) {
  ASSERT_TRUE(PhoneState::checkWritable(file).ok());
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  EXPECT_TRUE(fs::is_empty(file.parent_path()));  // the trial file is gone again

  // The parent path is a regular file, so no directory can be made there. Both the check and a
  // real save fail, and the error names the path.
  const fs::path blocked = dir / "plain-file" / "phone.json";
  { std::ofstream(dir / "plain-file") << "x"; }
  auto refused = PhoneState::checkWritable(blocked);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find(blocked.string()), std::string::npos) << refused.error();
  EXPECT_FALSE(PhoneState::fresh().save(blocked).ok());
}

// Without a name, choose needs exactly one pairing. A name can match either a host's name or its
// address. An unknown name lists every host as "name (address)".
TEST_F(PhoneStateTest, ChoosesTheOnlyOrTheNamedComputer) {
  PhoneState none = PhoneState::fresh();
  EXPECT_NE(none.choose(std::nullopt).error().find("pair first"), std::string::npos);

  PhoneState one = PhoneState::fresh();
  one.remember(host("Studio", 'a'));
  EXPECT_EQ(one.choose(std::nullopt).value().name, "Studio");

  PhoneState two = one;
  two.remember(host("Attic", 'b', "127.0.0.2"));
  EXPECT_NE(two.choose(std::nullopt).error().find("several"), std::string::npos);
  EXPECT_EQ(two.choose("Attic").value().name, "Attic");
  EXPECT_EQ(two.choose("127.0.0.1").value().name, "Studio");
  auto unknown = two.choose("Cellar");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("Studio (127.0.0.1), Attic (127.0.0.2)"), std::string::npos)
      << unknown.error();
}

TEST(PhoneStateDefaultPath, FollowsTheStateDirectoryConvention) {
  // Both variables are saved with their set or unset state, so the end of the test can restore the
  // environment exactly.
  const char* savedState = std::getenv("XDG_STATE_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::string state = savedState ? savedState : "";
  const std::string home = savedHome ? savedHome : "";

  ::setenv("XDG_STATE_HOME", "/srv/state", 1);
  ::setenv("HOME", "/home/pat", 1);
  // An absolute XDG_STATE_HOME is used as the base. A relative or missing one falls back to
  // HOME/.local/state.
  EXPECT_EQ(PhoneState::defaultPath(), fs::path("/srv/state/lumenbrook/phone.json"));
  ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(PhoneState::defaultPath(), fs::path("/home/pat/.local/state/lumenbrook/phone.json"));
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(PhoneState::defaultPath(), fs::path("/home/pat/.local/state/lumenbrook/phone.json"));

  savedState ? ::setenv("XDG_STATE_HOME", state.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
  savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace lumenbrook
