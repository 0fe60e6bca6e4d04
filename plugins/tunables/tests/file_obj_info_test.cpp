/*
 * Checks the byte form of one file's metadata record, the rules its fields obey and the action
 * that comparing two records asks for. The fixture builds raw records by hand, so the decoder is
 * tested on bytes that to_buffer did not make, and the encoder is held to literal byte tables. A
 * malformed record must throw std::runtime_error, and several tests then read the fields to see
 * that the failed decode changed nothing. Paths from a record must also be UTF-8 and stay under
 * the root.
 */
#include <gtest/gtest.h>

#include "fakes/support_registry.h"
#include "file_obj_info_impl.h"
#include "test_util.h"
#include "vorn/text.h"

using namespace vorn::testing;

namespace {

// A new record encodes its create and modify times as this value, and the comparison table uses it
// for an unknown create time.
constexpr std::uint64_t kAllOnes = ~0ull;

class FileObjInfoTest : public ::testing::Test {
 protected:
  CFileObjInfoPtr make(const std::wstring& root = L"/srv/site") {
    return vorn::tunables::make_file_obj_info(reg.registry, root);
  }
  CUtility& utility() { return *reg.registry->get_utility(); }

  // A record of the current version: header, then hash, security, path and link.
  std::vector<std::uint8_t> record(const std::string& path, const std::string& link = "",
                                   std::uint32_t version = FOI_VERSION, std::uint32_t header = 60,
                                   std::uint32_t is_windows = 0) {
    // Integers go in highest byte first, so a header size of 60 is 0, 0, 0, 60 with its low byte
    // at index 7. Tests patch single header bytes by such offsets: changing a field's order or
    // width here moves them.
    std::vector<std::uint8_t> b;
    put(b, version, 4);
    put(b, header, 4);
    put(b, FOI_FLAG_FILE, 4);
    put(b, is_windows, 4);
    // Size, create time and modify time get different values, so a decoder that mixed them up
    // would fail DecodesEveryField.
    put(b, 5, 8);
    put(b, 6, 8);
    put(b, 7, 8);
    put(b, 0x81A4, 4);
    put(b, 4, 4);
    // The lengths 2 and 9 belong to the fixed "ab" and "mode=0644" appended below and must change
    // with them.
    put(b, 2, 2);
    put(b, 9, 2);
    put(b, path.size(), 4);
    put(b, link.size(), 4);
    // A header longer than 60 is filled with 0xEE, so a decoder that looked for the hash at a
    // fixed 60 would read filler instead of "ab". At 60 this adds nothing.
    b.resize(header, 0xEE);
    put(b, "ab");
    put(b, "mode=0644");
    put(b, path);
    put(b, link);
    return b;
  }

  SupportRegistry& reg = support_registry();
};

// Pins the defaults: no flags, size zero, times and attributes all ones, algorithm 4. Later tests
// rely on them when they take flags of 0 as the sign that nothing was decoded.
TEST_F(FileObjInfoTest, NewRecordEncodesToItsSixtyByteHeader) {
  CBufPtr out;
  make()->to_buffer(out);
  const std::vector<std::uint8_t> expected = {
      0x01, 0x34, 0x14, 0xCE, 0,    0,    0,    60,   0, 0, 0, 0,
      0,    0,    0,    0,                                          // version, header, flags, platform
      0,    0,    0,    0,    0,    0,    0,    0,                  // size
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,               // create time
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,               // modify time
      0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    4,                  // attributes, algorithm
      0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0};  // lengths
  EXPECT_EQ(bytes_of(out), expected);
}

TEST_F(FileObjInfoTest, LinkRecordEncodesByteForByte) {
  auto r = make();
  r->set_is_dir(false);
  // Has to come before set_symlink_target: on a link set_size has no effect, and the size would be
  // encoded as zero.
  r->set_size(0x0102030405060708);
  r->set_create_time(0x1112131415161718);
  r->set_modify_time(0x2122232425262728);
  r->set_attributes(0x81A4);
  r->set_file_hash("ab");
  r->set_security_data("mode=0644");
  r->set_relative_path(L"d/f.txt");
  r->set_symlink_target(L"../t");
  CBufPtr out;
  r->to_buffer(out);
  std::vector<std::uint8_t> expected = {
      0x01, 0x34, 0x14, 0xCE, 0,    0,    0,    0x3C, 0,    0,    0,    2,    0,    0,    0,
      0,    1,    2,    3,    4,    5,    6,    7,    8,    0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
      0x17, 0x18, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0,    0,    0x81, 0xA4, 0,
      0,    0,    4,    0,    2,    0,    9,    0,    0,    0,    7,    0,    0,    0,    4};
  put(expected, "abmode=0644d/f.txt../t");
  EXPECT_EQ(bytes_of(out), expected);
}

TEST_F(FileObjInfoTest, DecodesEveryField) {
  auto r = make();
  r->init_from_buffer(buf_of(utility(), record("d/f.txt", "../t")));
  EXPECT_EQ(r->get_flags(), FOI_FLAG_FILE);
  EXPECT_FALSE(r->is_windows_record());
  EXPECT_EQ(r->get_size(), 5u);
  EXPECT_EQ(r->get_create_time(), 6u);
  EXPECT_EQ(r->get_modify_time(), 7u);
  EXPECT_EQ(r->get_attributes(), 0x81A4u);
  EXPECT_EQ(r->get_file_hash(), "ab");
  EXPECT_EQ(r->get_security_data(), "mode=0644");
  EXPECT_EQ(r->get_relative_path(), L"d/f.txt");
  // The root comes from make, not from the record, which carries just the relative path.
  EXPECT_EQ(r->get_full_path(), L"/srv/site/d/f.txt");
  EXPECT_TRUE(r->is_symlink());
  EXPECT_EQ(r->get_symlink_target(), L"../t");
}

TEST_F(FileObjInfoTest, RoundTripKeepsEveryFieldAndNonAsciiNames) {
  auto a = make();
  a->set_is_dir(false);
  a->set_size(42);
  a->set_modify_time(99);
  a->set_hash_algorithm(2);
  a->set_file_hash("0123abcd");
  a->set_security_data("mode=0600;uid=1;gid=2");
  a->set_relative_path(vorn::from_utf8("dir/\xC3\xBCn\xC3\xAF.txt"));
  a->set_symlink_target(vorn::from_utf8("ziel/\xC3\x9F"));
  CBufPtr out;
  a->to_buffer(out);
  auto b = make();
  b->init_from_buffer(out);
  CBufPtr again;
  b->to_buffer(again);
  // Comparing the bytes also covers fields not read back here, such as the size and the security
  // text.
  EXPECT_EQ(bytes_of(again), bytes_of(out));
  EXPECT_EQ(b->get_relative_path(), a->get_relative_path());
  EXPECT_EQ(b->get_symlink_target(), a->get_symlink_target());
  EXPECT_EQ(a->compare_with(b), FONCR_NO_PROBLEM);
}

TEST_F(FileObjInfoTest, EveryTruncatedLengthIsRefusedAndChangesNothing) {
  const auto full = record("d/f.txt", "../t");
  // The record has 60 + 2 + 9 + 7 + 4 = 82 bytes. Cuts below 60 fall in the header; from 60 to 81
  // the stored lengths promise more than is left.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = make();
    r->set_relative_path(L"kept");
    std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(r->init_from_buffer(buf_of(utility(), cut)), std::runtime_error) << n << " bytes";
    EXPECT_EQ(r->get_flags(), 0u) << n;
    // A decoder that assigned fields while reading would already have replaced this path when the
    // link bytes, the last four, turn out short.
    EXPECT_EQ(r->get_relative_path(), L"kept") << n;
  }
}

TEST_F(FileObjInfoTest, RefusesMissingBufferAndLyingHeaderSize) {
  try {
    make()->init_from_buffer(nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[foii,ibb] bad buf!");
  }
  auto small = record("p");
  small[7] = 59;  // header size below 60
  EXPECT_THROW(make()->init_from_buffer(buf_of(utility(), small)), std::runtime_error);
  auto huge = record("p");
  // With 0x10 here the header size reads 0x103C = 4156, while the whole record has 60 + 2 + 9 + 1
  // = 72 bytes.
  huge[6] = 0x10;  // header size beyond the record
  EXPECT_THROW(make()->init_from_buffer(buf_of(utility(), huge)), std::runtime_error);
}

TEST_F(FileObjInfoTest, VersionsAndHeaderSizeDecideWhatIsRead) {
  // Older than the minimum: nothing changes, nothing thrown.
  auto r = make();
  r->init_from_buffer(buf_of(utility(), record("p", "", FOI_MIN_VERSION - 1)));
  EXPECT_EQ(r->get_flags(), 0u);
  EXPECT_EQ(r->get_size(), 0u);

  // Between the two versions a link length is ignored, even with no link bytes present.
  auto mid = record("p", "", FOI_MIN_VERSION);
  // Byte 59 is the low byte of the link length, which now claims 4 bytes that are not there. With
  // FOI_VERSION such a record is refused as truncated.
  mid[59] = 4;
  r->init_from_buffer(buf_of(utility(), mid));
  EXPECT_EQ(r->get_relative_path(), L"p");
  EXPECT_FALSE(r->is_symlink());

  // A larger header moves the variable part.
  auto wide = make();
  wide->init_from_buffer(buf_of(utility(), record("sub/x", "", FOI_VERSION, 64)));
  EXPECT_EQ(wide->get_file_hash(), "ab");
  EXPECT_EQ(wide->get_relative_path(), L"sub/x");

  // An empty path names the root itself.
  auto root = make();
  root->init_from_buffer(buf_of(utility(), record("")));
  EXPECT_EQ(root->get_relative_path(), L"");
  EXPECT_EQ(root->get_full_path(), L"/srv/site");
}

// Path parts are judged whole: "a/.." is refused though it leads just to the root, while "..a" and
// "b.." are ordinary names. The platform flag decides what a backslash is: a separator in a
// Windows record, otherwise a character of the name.
TEST_F(FileObjInfoTest, PathsFromARecordStayUnderTheRoot) {
  struct Case {
    std::string path;
    std::uint32_t is_windows;
    const wchar_t* accepted;  // nullptr: refused
  } cases[] = {
      {"/etc/passwd", 0, nullptr},
      {"../x", 0, nullptr},
      {"a/../../x", 0, nullptr},
      {"a/..", 0, nullptr},
      {std::string("a\0b", 3), 0, nullptr},
      {"C:\\x", 1, nullptr},
      {"\\x", 1, nullptr},
      {"a\\..\\b", 1, nullptr},
      {"a/b", 0, L"a/b"},
      {"..a/b..", 0, L"..a/b.."},
      {"a\\b", 1, L"a/b"},
      {"a\\b", 0, L"a\\b"},
  };
  for (auto& c : cases) {
    auto r = make();
    auto bytes = buf_of(utility(), record(c.path, "", FOI_VERSION, 60, c.is_windows));
    if (!c.accepted) {
      EXPECT_THROW(r->init_from_buffer(bytes), std::runtime_error) << c.path;
      // set_record_path is given no platform, so the rows that need the Windows flag are left out.
      if (!c.is_windows) {
        EXPECT_THROW(r->set_record_path(c.path), std::runtime_error) << c.path;
      }
      EXPECT_EQ(r->get_flags(), 0u) << c.path;
      continue;
    }
    r->init_from_buffer(bytes);
    EXPECT_EQ(r->get_relative_path(), c.accepted) << c.path;
  }
}

// Invalid UTF-8 is refused on the bytes as stored: no conversion gets a
// chance to turn "\xC3A:x" into a name that passes the drive check.
TEST_F(FileObjInfoTest, PathsAndLinksThatAreNotUtf8AreRefused) {
  // Some literals are split because a hex escape takes in all hex digits that follow: "\xC3A"
  // would be a single escape.
  const std::string bad[] = {
      "\xC3"
      "A:x",     // lead byte before ASCII
      "a/\x80",  // stray continuation
      "\xC0\xAF"
      "etc",               // overlong "/"
      "\xE0\x80\xAE.",     // overlong "."
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "ok\xE7\xAB",        // cut short at the end
      "caf\xE9",           // Latin-1
  };
  for (const std::string& path : bad) {
    SCOPED_TRACE(::testing::PrintToString(path));
    for (std::uint32_t windows : {0u, 1u}) {
      auto r = make();
      try {
        r->init_from_buffer(buf_of(utility(), record(path, "", FOI_VERSION, 60, windows)));
        ADD_FAILURE() << "path accepted";
      } catch (const std::runtime_error& e) {
        // The exact text shows that the UTF-8 check refused the path; a truncated record or a path
        // leaving the root throws the same type.
        EXPECT_EQ(std::string(e.what()), "[foii,ibb] bad buf! path is not UTF-8");
      }
      EXPECT_EQ(r->get_flags(), 0u);
      EXPECT_TRUE(r->get_relative_path().empty());
    }
    EXPECT_THROW(make()->set_record_path(path), std::runtime_error);
    EXPECT_THROW(make()->init_from_buffer(buf_of(utility(), record("l", path))), std::runtime_error);
    // A record of a real file with such a name cannot be written either.
    auto named = make();
    named->set_flags(FOI_FLAG_FILE);
    // The setter takes the converted name without complaint; the refusal comes when the record is
    // encoded.
    named->set_relative_path(vorn::from_utf8(path));
    CBufPtr out;
    EXPECT_THROW(named->to_buffer(out), std::runtime_error);
  }
  // Valid names outside ASCII decode and encode back byte for byte.
  const std::vector<std::uint8_t> good =
      record("\xE7\xAB\x99/st\xC3\xA4ge/\xD0\x9A\xD0\xB8\xD1\x80", "\xC3\xA9");
  auto r = make();
  r->init_from_buffer(buf_of(utility(), good));
  CBufPtr out;
  r->to_buffer(out);
  // The stored size of 5 is among these bytes, so a decoded link must keep it.
  EXPECT_EQ(std::vector<std::uint8_t>(out->cbuf_data(), out->cbuf_data() + out->cbuf_size()), good);
}

TEST_F(FileObjInfoTest, LinkTargetsAreKeptAsGivenExceptWithNul) {
  auto r = make();
  r->init_from_buffer(buf_of(utility(), record("l", "/var/data")));
  EXPECT_EQ(r->get_symlink_target(), L"/var/data");
  // The length is given because a string built from the literal alone would stop at the NUL and
  // hold just "x".
  EXPECT_THROW(make()->init_from_buffer(buf_of(utility(), record("l", std::string("x\0y", 3)))),
               std::runtime_error);
}

TEST_F(FileObjInfoTest, FlagsHashAndSizeRules) {
  auto r = make();
  try {
    r->is_dir();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[foii,gid] object flags has NOT been set before!");
  }
  r->set_flags(FOI_FLAG_NOT_EXIST | FOI_FLAG_DIR);
  // Exchanges the file and directory flags and leaves NOT_EXIST set, while mark_not_exist below
  // replaces the whole set.
  r->set_is_dir(false);
  EXPECT_EQ(r->get_flags(), FOI_FLAG_NOT_EXIST | FOI_FLAG_FILE);
  r->mark_not_exist();
  EXPECT_EQ(r->get_flags(), FOI_FLAG_NOT_EXIST);

  r->set_is_dir(true);
  EXPECT_EQ(r->get_file_hash(), "");
  // Storing a hash on a directory is accepted; reading it back is what throws.
  r->set_file_hash("ab12");
  try {
    r->get_file_hash();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[foii,gfh] Directory MUST NOT has hash data!");
  }

  // A link's size is not set by hand, but a record's stored size stays.
  auto link = make();
  link->set_symlink_target(L"t");
  link->set_size(7);
  EXPECT_EQ(link->get_size(), 0u);
  link->init_from_buffer(buf_of(utility(), record("l", "t")));
  EXPECT_EQ(link->get_size(), 5u);
  // An empty target is ignored: it does not turn a link back into a plain file.
  link->set_symlink_target(L"");
  EXPECT_EQ(link->get_symlink_target(), L"t");
}

// Setting one form derives the other by removing or adding the root and its slash. An empty
// relative path gives the root with no trailing slash.
TEST_F(FileObjInfoTest, PathSettersKeepBothFormsInStep) {
  auto r = make(L"/srv/site");
  r->set_full_path(L"/srv/site/a/b.html");
  EXPECT_EQ(r->get_relative_path(), L"a/b.html");
  EXPECT_EQ(r->get_relative_path_utf8(), "a/b.html");
  r->set_relative_path(L"c.html");
  EXPECT_EQ(r->get_full_path(), L"/srv/site/c.html");
  EXPECT_EQ(r->get_full_path_utf8(), "/srv/site/c.html");
  r->set_relative_path(L"");
  EXPECT_EQ(r->get_full_path(), L"/srv/site");
}

// The record compared is the wanted state and the argument the present one; the result is the
// action that brings the second into line. An absent record against a file therefore gives
// FONCR_SYNC_REMOVE_FILE.
TEST_F(FileObjInfoTest, CompareNamesTheSyncAction) {
  struct ObjFacts {
    std::uint32_t flags = FOI_FLAG_FILE;
    std::string hash = "h";
    std::uint64_t size = 1, create = 2, modify = 3;
    std::uint32_t attributes = 4;
    bool windows = false;
    std::wstring link;
    std::string security = "mode=0644";
  };
  auto build = [&](const ObjFacts& s) {
    auto r = make();
    std::vector<std::uint8_t> b = record("x", "", FOI_VERSION, 60, s.windows);
    // The platform flag gets in through the decoded record; the setters below then replace the
    // other facts. Path and hash algorithm stay the same on both sides.
    r->init_from_buffer(buf_of(utility(), b));
    r->set_flags(s.flags);
    // A directory must be left without a hash, or get_file_hash throws.
    r->set_file_hash(s.flags == FOI_FLAG_FILE ? s.hash : "");
    r->set_size(s.size);
    r->set_create_time(s.create);
    r->set_modify_time(s.modify);
    r->set_attributes(s.attributes);
    r->set_security_data(s.security);
    // Comes after set_size, which would do nothing on a link and leave the record's size of 5. An
    // empty link changes nothing, so the object stays a non-link.
    r->set_symlink_target(s.link);
    return r;
  };
  ObjFacts file, dir, absent;
  dir.flags = FOI_FLAG_DIR;
  absent.flags = FOI_FLAG_NOT_EXIST;
  // Takes the facts by value, so a row's change does not reach the file and dir that other rows
  // use.
  auto with = [](ObjFacts s, auto change) {
    change(s);
    return s;
  };
  // An empty hash on one side is no difference. A create time of 9 against 2 counts between
  // records of one platform but not across two, and an unknown create time still counts as
  // different.
  struct Case {
    const char* name;
    ObjFacts ref, other;
    std::uint32_t expected;
  } cases[] = {
      {"both absent", absent, absent, FONCR_NO_PROBLEM},
      {"remove file", absent, file, FONCR_SYNC_REMOVE_FILE},
      {"remove dir", absent, dir, FONCR_SYNC_REMOVE_DIR},
      {"create file", file, absent, FONCR_SYNC_CREATE_FILE},
      {"create dir", dir, absent, FONCR_SYNC_CREATE_DIR},
      {"dir over file", dir, file, FONCR_SYNC_CREATE_DIR},
      {"file over dir", file, dir, FONCR_SYNC_CREATE_FILE},
      {"hash", file, with(file, [](ObjFacts& s) { s.hash = "g"; }), FONCR_SYNC_UPDATE_FILE},
      {"one hash unknown", file, with(file, [](ObjFacts& s) { s.hash = ""; }), FONCR_NO_PROBLEM},
      {"size", file, with(file, [](ObjFacts& s) { s.size = 9; }), FONCR_SYNC_UPDATE_FILE},
      {"modify time", dir, with(dir, [](ObjFacts& s) { s.modify = 9; }), FONCR_SYNC_FILE_MODIFY_TIME},
      {"other platform", dir, with(dir, [](ObjFacts& s) { s.windows = true, s.create = 9; }),
       FONCR_NO_PROBLEM},
      {"link or not", file, with(file, [](ObjFacts& s) { s.link = L"t"; }), FONCR_SYNC_UPDATE_FILE},
      {"link target", with(file, [](ObjFacts& s) { s.link = L"t"; }),
       with(file, [](ObjFacts& s) { s.link = L"u"; }), FONCR_SYNC_UPDATE_FILE},
      {"create time", dir, with(dir, [](ObjFacts& s) { s.create = 9; }), FONCR_SYNC_FILE_CREATE_TIME},
      {"unknown create time", dir, with(dir, [](ObjFacts& s) { s.create = kAllOnes; }),
       FONCR_SYNC_FILE_CREATE_TIME},
      {"attributes", file, with(file, [](ObjFacts& s) { s.attributes = 5; }), FONCR_SYNC_FILE_ATTRIBUTE},
      {"security", file, with(file, [](ObjFacts& s) { s.security = "mode=0600"; }), FONCR_SYNC_FILE_SECURITY},
      {"same", file, file, FONCR_NO_PROBLEM},
  };
  for (auto& c : cases) EXPECT_EQ(build(c.ref)->compare_with(build(c.other)), c.expected) << c.name;
}

// A new record's algorithm 4 is named SHA256 in the message, and 2 is MD5. Neither record has a
// hash, yet the comparison throws.
TEST_F(FileObjInfoTest, FilesOfDifferentAlgorithmsDoNotCompare) {
  auto a = make(), b = make();
  for (auto& r : {a, b}) r->set_is_dir(false);
  b->set_hash_algorithm(2);
  try {
    a->compare_with(b);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[foii,isf] Hash algorithm NOT the same! [left]=SHA256 [right]=MD5");
  }
  // The algorithms still differ, but between two directories that does not matter.
  for (auto& r : {a, b}) r->set_is_dir(true);
  EXPECT_EQ(a->compare_with(b), FONCR_NO_PROBLEM);
}

}  // namespace
