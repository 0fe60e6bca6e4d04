#include "engine/unchanged_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const CFileFacts kFacts{0x0803, 1234567, 4096, 1'700'000'000'123'456'789, 1'700'000'001'000'000'001};

// A digest comes back exactly, and only for a file with every one of the
// facts it was remembered with; a changed fact drops the entry.
TEST(UnchangedFilesTest, AnswersOnlyForTheSameFactsAndDropsAChangedOne) {
  struct Case {
    const char* what;
    CFileFacts facts;
  };
  const std::vector<Case> changed = {
      {"device", {0x0804, kFacts.inode, kFacts.size, kFacts.modify_ns, kFacts.change_ns}},
      {"device's upper half", {kFacts.device | 1ull << 32, kFacts.inode, kFacts.size, kFacts.modify_ns,
                               kFacts.change_ns}},
      {"times swapped", {kFacts.device, kFacts.inode, kFacts.size, kFacts.change_ns, kFacts.modify_ns}},
      {"inode and size traded", {kFacts.device, kFacts.size, kFacts.inode, kFacts.modify_ns, kFacts.change_ns}},
      {"inode", {kFacts.device, kFacts.inode + 1, kFacts.size, kFacts.modify_ns, kFacts.change_ns}},
      {"size", {kFacts.device, kFacts.inode, kFacts.size - 1, kFacts.modify_ns, kFacts.change_ns}},
      {"modified", {kFacts.device, kFacts.inode, kFacts.size, kFacts.modify_ns + 1, kFacts.change_ns}},
      {"status changed", {kFacts.device, kFacts.inode, kFacts.size, kFacts.modify_ns, kFacts.change_ns + 1}},
  };
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  for (const auto& c : changed) {
    SCOPED_TRACE(c.what);
    CUnchangedFiles files;
    files.remember("/site/a.php", kFacts, {sha256, 3});
    files.remember("/site/b.php", kFacts, {sha256.substr(0, 32), 1});
    EXPECT_FALSE(files.find("/site/a.php", c.facts));
    EXPECT_FALSE(files.find("/site/a.php", kFacts)) << "a changed file's entry was kept";
    const auto other = files.find("/site/b.php", kFacts);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->hash, sha256.substr(0, 32));
    EXPECT_EQ(other->algorithm, 1u);
    files.forget("/site/b.php");
    EXPECT_FALSE(files.find("/site/b.php", kFacts));
    // The changed facts are remembered as well as any others.
    files.remember("/site/a.php", c.facts, {sha256, 3});
    const auto again = files.find("/site/a.php", c.facts);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hash, sha256);
    EXPECT_FALSE(files.find("/site/a.php", kFacts));
  }
}

// A digest that is not hex of at most 32 bytes leaves nothing (the file is
// read again) and drops what was there.
TEST(UnchangedFilesTest, WhatAnEntryCannotHoldIsNotRemembered) {
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    const char* what;
    CFileFacts facts;
    CFileDigest digest;
  };
  const std::vector<Case> cases = {
      {"upper-case hex", kFacts, {"BA7816BF", 3}},
      {"odd length", kFacts, {"ba7", 3}},
      {"longer than 32 bytes", kFacts, {sha256 + "00", 3}},
      {"empty", kFacts, {"", 3}},
      {"algorithm beyond a byte", kFacts, {sha256, 256}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CUnchangedFiles files(0);
    files.remember("/site/a.php", c.facts, {sha256, 3});
    files.remember("/site/a.php", c.facts, c.digest);
    EXPECT_FALSE(files.find("/site/a.php", c.facts));
  }
}

}  // namespace
