/*
 * Checks FileSecretStore, which keeps each item as a file named after it in one directory. Its
 * save can be stopped by a hook that returns false just before the replace, which leaves the
 * leftovers of an interrupted save that the tests then expect listing, removal and
 * clearInterruptedSaves to deal with. Only plain names are accepted as items.
 */
#include "net/file_secret_store.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumenbrook {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

class FileSecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "lumenbrook-files-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in templ's own buffer, so dir receives the unique directory it
    // created; it returns null on failure.
    ASSERT_TRUE(::mkdtemp(templ.data()));
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

TEST_F(FileSecretStoreTest, PlainNamesOnly) {
  // Letters, digits, dots, dashes and underscores pass as long as the name does not start with a
  // dot.
  for (const char* good : {"trust", "trust.unusable", "trust.unusable-2", "listenPort", "a_b"}) {
    EXPECT_TRUE(FileSecretStore::plainName(good)) << good;
  }
  for (const char* bad :
       {"", ".", "..", ".trust.abcdef", "a/b", "../x", "trust ", "tr\xc3\xbcst"}) {
    EXPECT_FALSE(FileSecretStore::plainName(bad)) << bad;
  }
}

TEST_F(FileSecretStoreTest, ListsItemsButNotTheTemporariesOfInterruptedSaves) {
  FileSecretStore store(dir / "missing");
  // A directory that does not exist lists as an empty vector rather than as a failure.
  EXPECT_EQ(store.accounts(), std::vector<std::string>{});  // nothing saved yet

  FileSecretStore files(dir);
  ASSERT_TRUE(files.save("trust", toBytes("a")));
  ASSERT_TRUE(files.save("trust.unusable", toBytes("b")));
  files.setBeforeReplaceHook([](const fs::path&) { return false; });
  // The hook refuses the replace, so the save fails and the item never comes to exist.
  EXPECT_FALSE(files.save("identity", toBytes("interrupted")));
  auto names = files.accounts();
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, UnorderedElementsAre("trust", "trust.unusable"));
  EXPECT_FALSE(files.exists("identity"));
}

TEST_F(FileSecretStoreTest, RemoveTakesTheLeftoversOfInterruptedSavesAndAMissingItemIsGone) {
  FileSecretStore files(dir);
  ASSERT_TRUE(files.save("trust", toBytes("old")));
  files.setBeforeReplaceHook([](const fs::path&) { return false; });
  EXPECT_FALSE(files.save("trust", toBytes("new")));
  // The two entries are the old "trust", whose content survived, and the leftover of the
  // interrupted save.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  EXPECT_TRUE(files.remove("trust"));
  EXPECT_TRUE(fs::is_empty(dir));
  // Removing an item that is already gone still succeeds, but a name with a separator is refused.
  EXPECT_TRUE(files.remove("trust"));
  EXPECT_FALSE(files.remove("../trust"));
}

TEST_F(FileSecretStoreTest, ClearingAtStartTakesEveryItemsLeftoversAndNothingElse) {
  FileSecretStore files(dir);
  ASSERT_TRUE(files.save("trust", toBytes("kept")));
  files.setBeforeReplaceHook([](const fs::path&) { return false; });
  EXPECT_FALSE(files.save("trust", toBytes("interrupted")));
  EXPECT_FALSE(files.save("identity", toBytes("interrupted")));
  // Not temporaries of ours: a dot file, a name that is not an item, a suffix of 5.
  for (const char* other : {".config", ".x y.abcdef", ".trust.abcde"}) std::ofstream(dir / other) << "x";
  const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  // One item, the two leftovers of the interrupted saves, and the three other files.
  ASSERT_EQ(before, 1 + 2 + 3);

  files.clearInterruptedSaves();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
  EXPECT_THAT(left, UnorderedElementsAre("trust", ".config", ".x y.abcdef", ".trust.abcde"));
  EXPECT_EQ(files.load("trust"), toBytes("kept"));
  FileSecretStore(dir / "missing").clearInterruptedSaves();  // no directory: nothing to do
}

TEST_F(FileSecretStoreTest, MoveRenamesAndNeverWritesOverAnItem) {
  FileSecretStore files(dir);
  ASSERT_TRUE(files.save("trust", toBytes("bad")));
  ASSERT_TRUE(files.save("trust.unusable", toBytes("older")));
  // A move onto an existing item fails and leaves the target's content untouched, and moving an
  // item that is missing also fails.
  EXPECT_FALSE(files.move("trust", "trust.unusable"));
  EXPECT_EQ(files.load("trust.unusable"), toBytes("older"));
  EXPECT_TRUE(files.move("trust", "trust.unusable-2"));
  EXPECT_FALSE(files.exists("trust"));
  EXPECT_EQ(files.load("trust.unusable-2"), toBytes("bad"));
  EXPECT_FALSE(files.move("missing", "missing.unusable"));
}

}  // namespace
}  // namespace lumenbrook
