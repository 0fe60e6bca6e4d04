// The path, number and file-fact operations, through the loaded plug-in.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "fakes/support_registry.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

// Runs against the loaded plug-in's utility object, which the tests share through the registry;
// only the "facts" directory is made anew for each test.
class UtilityOpsTest : public ::testing::Test {
 protected:
  CUtility& u = *support_registry().registry->get_utility();
  fs::path dir = support_registry().dir / "facts";
  // Clearing comes first because there is no TearDown: files of the previous test, or of an
  // earlier run, are still there and would upset checks such as the one for a missing file.
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  std::wstring w(const fs::path& p) { return vorn::from_utf8(p.string()); }
};

TEST_F(UtilityOpsTest, StandardUnsignedConversions) {
  // The range is that of 32 bits, although unsigned long is wider on 64-bit Linux. A minus sign
  // negates after the range check: "-1" wraps to 0xFFFFFFFF, while "-4294967296" is refused for
  // its magnitude. Parsing stops at the first foreign character, so "0x" and "0xg" in base 16 read
  // just the zero. Base 0 goes by the prefix: "017" is octal 15, and "ff" has no decimal digit to
  // start with.
  struct Case {
    std::string text;
    int base;
    std::uint64_t value;
    const char* error;
  } u32[] = {
      {"42", 10, 42, nullptr},
      {"  +7xyz", 10, 7, nullptr},
      {"-1", 10, 0xFFFFFFFF, nullptr},
      {"4294967295", 10, 0xFFFFFFFF, nullptr},
      {"4294967296", 10, 0, "stoul argument out of range"},
      {"-4294967296", 10, 0, "stoul argument out of range"},
      {"", 10, 0, "invalid stoul argument"},
      {" x1", 10, 0, "invalid stoul argument"},
      {"-", 10, 0, "invalid stoul argument"},
      {"0x1f", 16, 31, nullptr},
      {"0x", 16, 0, nullptr},
      {"0xg", 16, 0, nullptr},
      {"ff", 0, 0, "invalid stoul argument"},
      {"017", 0, 15, nullptr},
  };
  for (auto& c : u32) {
    // A row with an error text expects a throw, and its value column is not looked at.
    if (c.error) {
      EXPECT_EQ(thrown_text([&] { u.util_stoul(c.text, c.base); }), c.error) << c.text;
    } else {
      EXPECT_EQ(u.util_stoul(c.text, c.base), c.value) << c.text;
    }
  }
  EXPECT_EQ(u.util_stoull("18446744073709551615", 10), ~0ull);
  // One above the 32-bit maximum: the value util_stoul refuses in the table passes here.
  EXPECT_EQ(u.util_stoull("4294967296", 10), 4294967296ull);
  EXPECT_EQ(u.util_stoull("1A2B", 16), 0x1A2Bu);
  EXPECT_EQ(thrown_text([&] { u.util_stoull("18446744073709551616", 10); }), "stoull argument out of range");
  EXPECT_EQ(thrown_text([&] { u.util_stoull("web", 10); }), "invalid stoull argument");
}

TEST_F(UtilityOpsTest, PlainDecimalTexts) {
  // With flag 0 the whole text has to be a plain decimal; only white space around it is dropped.
  EXPECT_EQ(u.util_text_to_u32(" 12\r\n", 0), 12u);
  EXPECT_EQ(u.util_text_to_u64("18446744073709551615", 0), ~0ull);
  // Stricter than util_stoul, which takes signs and ignores what follows the number: "1x", "-1"
  // and "+1" fail here.
  for (const char* bad : {"", "1x", "-1", "+1", "0x10", "1 2"})
    EXPECT_THROW(u.util_text_to_u32(bad, 0), std::invalid_argument) << bad;
  // Well-formed but too large is told apart from malformed by the exception type.
  EXPECT_THROW(u.util_text_to_u32("4294967296", 0), std::out_of_range);
}

TEST_F(UtilityOpsTest, PathTexts) {
  EXPECT_EQ(u.util_join_path(L"/r", L"a/b"), L"/r/a/b");
  // Slashes on either side of the seam merge into one, and an empty second part adds no trailing
  // slash.
  EXPECT_EQ(u.util_join_path(L"/r/", L"/a"), L"/r/a");
  EXPECT_EQ(u.util_join_path(L"/r", L""), L"/r");
  // Each input goes through both functions, which have to agree. In "/a/./b/../c/" the "." goes,
  // ".." takes b with it and the last slash is cut, leaving "/a/c"; the root keeps its slash.
  // "..b" and "c." are ordinary names, not dot segments.
  struct Norm {
    std::wstring in, out;
  } norms[] = {{L"/a/./b/../c/", L"/a/c"}, {L"/", L"/"},   {L"a//b", L"a/b"},     {L"", L""},
               {L"./a", L"a"},           {L"a/b/", L"a/b"}, {L"/a/..b/c.", L"/a/..b/c."}};
  for (auto& n : norms) {
    std::wstring p = n.in;
    u.util_normalize_path(p);
    EXPECT_EQ(p, n.out);
    u.util_table_path_form(p, n.in);
    EXPECT_EQ(p, n.out);
  }
  std::string local;
  // The flag decides whether backslashes become slashes; without it they stay, as a backslash is a
  // legal character in a Linux file name.
  u.util_local_path_form(local, "a\\b\\c.txt", true);
  EXPECT_EQ(local, "a/b/c.txt");
  u.util_local_path_form(local, "a\\b", false);
  EXPECT_EQ(local, "a\\b");

  // One variable is set and the other surely absent, so both outcomes of the expansion are fixed
  // whatever environment the test runs in.
  setenv("VORN_UT_BASE", "/srv", 1);
  unsetenv("VORN_UT_NONE");
  std::string text = "  %VORN_UT_BASE%/www/%VORN_UT_NONE%/%%x \n";
  u.util_prepare_dir_text(text);
  // A known name is replaced, an unknown one stays with its percent signs, "%%" is left alone and
  // outer white space is trimmed.
  EXPECT_EQ(text, "/srv/www/%VORN_UT_NONE%/%%x");
}

TEST_F(UtilityOpsTest, ListsAndNames) {
  std::vector<std::string> out;
  // Semicolon, comma and newline all separate items; items are trimmed and empty ones dropped. The
  // bar is no separator here and stays inside the item.
  u.util_split_list(" 1a|web ;\n2b|shop,, ", out, 0);
  EXPECT_EQ(out, (std::vector<std::string>{"1a|web", "2b|shop"}));
  // The flag drops empty pieces, also those at both ends. out still holds the previous result, so
  // the check also shows that the call replaces the content instead of adding to it.
  u.util_split(out, "|a||b|", "|", true);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  u.util_split(out, "a||b", "|", false);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(u.util_iequals("Web", "wEB"));
  // Case folding covers letters beyond ASCII. The literals are split because a hex escape takes in
  // every hex digit that follows, and "b" is one.
  EXPECT_TRUE(
      u.util_iequals("\xC3\x84"
                     "b",
                     "\xC3\xA4"
                     "B"));  // Äb, äB
  EXPECT_FALSE(u.util_iequals("web", "webs"));
}

TEST_F(UtilityOpsTest, IndexKeepsSeveralValuesPerKey) {
  std::shared_ptr<CKeyedIndex> index;
  u.util_make_keyed_index(index);
  ASSERT_TRUE(index);
  // With true the value joins those already under the key, and index_find returns them in the
  // order they were added.
  index->index_add(L"/a", 1, true);
  index->index_add(L"/a", 2, true);
  index->index_add(L"/b", 3, true);
  auto a = index->index_find(L"/a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(boost::any_cast<int>(a[0]), 1);
  EXPECT_EQ(boost::any_cast<int>(a[1]), 2);
  // With false the new value takes the place of both earlier ones: two entries become one.
  index->index_add(L"/a", 4, false);
  EXPECT_EQ(index->index_find(L"/a").size(), 1u);
  EXPECT_TRUE(index->index_find(L"/c").empty());
}

TEST_F(UtilityOpsTest, FactsOfTheObjectItself) {
  const fs::path file = dir / "f\xC3\xBC.txt", link = dir / "l";
  std::ofstream(file) << "x";
  fs::create_symlink(file, link);
  ::chmod(file.c_str(), 0640);
  // Both times are set to 1700000000.5 s, so the fraction has to survive the conversion as well.
  struct timespec times[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  // The word carries the file type along with the permission bits, as st_mode does.
  EXPECT_EQ(u.util_get_attributes(w(file)), static_cast<std::uint32_t>(S_IFREG | 0640));
  // The link points at a regular file, so a link type here shows that it was not followed.
  EXPECT_TRUE(S_ISLNK(u.util_get_attributes(w(link))));
  // In 100 ns units 1700000000.5 s is 17000000005000000; the first number is the offset for Unix
  // time zero.
  EXPECT_EQ(u.util_get_modify_time(w(file)), 116444736000000000ull + 17000000005000000ull);
  const auto birth = u.util_get_create_time(w(file));
  // Not every file system records a creation time; all ones stands for "unknown" and has to be
  // accepted too.
  EXPECT_TRUE(birth == ~0ull || birth > 116444736000000000ull);
  // A missing path gives the same all-ones value and no exception, so callers cannot tell
  // "missing" from "unknown" by the creation time alone.
  for (auto missing : {u.util_get_create_time(w(dir / "none")), u.util_get_modify_time(w(dir / "none"))})
    EXPECT_EQ(missing, ~0ull);
  EXPECT_EQ(u.util_get_attributes(w(dir / "none")), 0xFFFFFFFFu);

  EXPECT_EQ(u.util_get_security_data(w(file), false), "mode=0640");
  // The flag adds owner and group after the mode; the test created the file, so they are its own
  // ids.
  EXPECT_EQ(u.util_get_security_data(w(file), true),
            "mode=0640;uid=" + std::to_string(::getuid()) + ";gid=" + std::to_string(::getgid()));
  EXPECT_EQ(u.util_get_security_data(w(dir / "none"), true), "");
  EXPECT_TRUE(u.util_is_symlink(w(link)));
  EXPECT_FALSE(u.util_is_symlink(w(file)));

  // The attribute word of the engine's records.
  const fs::path ro = dir / "ro";
  std::ofstream(ro) << "r";
  ::chmod(ro.c_str(), 0444);
  // One expected word for each kind of path. The read-only file differs from the plain one only in
  // its mode, the link is judged itself and not by its target, and a missing path gives all ones.
  struct {
    fs::path path;
    std::uint32_t word;
  } words[] = {{file, 0x80}, {ro, 0x1}, {dir, 0x10}, {link, 0x400}, {dir / "none", 0xFFFFFFFFu}};
  for (auto& c : words) EXPECT_EQ(u.util_object_attributes(w(c.path)), c.word) << c.path;
  EXPECT_EQ(u.util_read_symlink(w(link)), w(file));
  // A path that is no link is an error here, not an empty result.
  EXPECT_THROW(u.util_read_symlink(w(file)), std::exception);
  EXPECT_TRUE(u.util_is_file_readable(w(file)));
  EXPECT_FALSE(u.util_is_file_readable(w(dir / "none")));
  // Compared with the canonical form because the test directory may itself be reached through a
  // link.
  EXPECT_EQ(u.util_final_target(w(link)), w(fs::canonical(file)));
  EXPECT_TRUE(u.util_is_directory(w(dir)));
  EXPECT_FALSE(u.util_is_directory(w(file)));
}

TEST_F(UtilityOpsTest, SecurityComparison) {
  // Owner and group count only if both texts name them, so the third row is equal on the mode
  // alone. Once both have them, a difference in either uid or gid is enough. A text of another
  // form does not match a mode.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"mode=0644", "mode=0644", true},
      {"mode=0644", "mode=0640", false},
      {"mode=0644;uid=1;gid=2", "mode=0644", true},
      {"mode=0644;uid=1;gid=2", "mode=0644;uid=1;gid=3", false},
      {"mode=0644;uid=1;gid=2", "mode=0644;uid=0;gid=2", false},
      {"O:BAG:SY", "mode=0644", false},
      {"", "", true},
  };
  for (auto& c : cases) EXPECT_EQ(u.util_same_security(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST_F(UtilityOpsTest, FilesAndLines) {
  const fs::path file = dir / "sub" / "deeper" / "lines.txt";
  // Neither "sub" nor "deeper" exists yet; the call has to create the whole chain, or the stream
  // below could not open the file.
  u.util_prepare_role_file(w(file), 0);
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  std::ofstream(file) << "one\r\n\ntwo";
  std::vector<std::string> lines;
  u.util_read_lines(w(file), lines);
  // The carriage return goes with the line end, the empty line is kept, and the last line counts
  // although no newline closes it.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two"}));
  EXPECT_THROW(u.util_read_lines(w(dir / "none"), lines), std::runtime_error);
  EXPECT_TRUE(u.util_copy_path(w(file), w(dir / "copy"), true, 0));
  // Without the overwrite flag an existing target is reported by false, not by an exception.
  EXPECT_FALSE(u.util_copy_path(w(file), w(dir / "copy"), false, 0));
  EXPECT_EQ(read_file(dir / "copy"), "one\r\n\ntwo");
}

}  // namespace

// ---- services of the self-update and the upgrade program
namespace {

TEST_F(UtilityOpsTest, BackupsModesAndRelativePaths) {
  const fs::path file = dir / "prog";
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  u.util_backup_file(w(file), L".old");
  // Truncates and rewrites the file after the backup: a backup that merely shared its data, such
  // as a hard link, would now read "new".
  std::ofstream(file, std::ios::trunc) << "new";
  EXPECT_EQ(read_file(fs::path(file.string() + ".old")), "old");
  // Nothing to back up is no error, and no empty backup appears.
  u.util_backup_file(w(dir / "absent"), L".old");
  EXPECT_FALSE(fs::exists(dir / "absent.old"));

  // 4589: rwxr-xr-x added, nothing taken away.
  u.util_set_file_mode(w(file), false, 4589);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);

  std::wstring rel;
  u.util_relative_path(rel, w(dir), w(dir / "a" / "b"));
  EXPECT_EQ(rel, L"a/b");
  u.util_relative_path(rel, w(dir), w(dir));
  EXPECT_EQ(rel, L"");
  EXPECT_TRUE(u.util_same_place(L"a/./b", L"a/b", 0));
  EXPECT_FALSE(u.util_same_place(L"a", L"b", 0));
  fs::create_symlink(file, dir / "link");
  // Flag 0 compares normalized paths, so a link and its target differ; flag 1 follows the link
  // first. Paths such as "a/./b" need not exist for the former.
  EXPECT_FALSE(u.util_same_place(w(dir / "link"), w(file), 0));
  EXPECT_TRUE(u.util_same_place(w(dir / "link"), w(file), 1));
  // The extension comes without its dot, and is empty if the name has none.
  EXPECT_EQ(u.util_file_extension(L"/x/vornshield.ko"), "ko");
  EXPECT_EQ(u.util_file_extension(L"/x/vornshield"), "");
}

TEST_F(UtilityOpsTest, CommandsRunByArgumentVector) {
  // An empty vector runs no program but asks whether a command processor exists; non-zero means
  // yes.
  EXPECT_NE(u.util_run_command({}, 1), 0) << "a command processor is there";
  // The argument reaches the program as one word, shell characters and all.
  const fs::path out = dir / "out";
  // The script writes its first argument to the file named by the second. Had a shell parsed the
  // vector again, the semicolon and "$(c)" would have been acted on. The 3 shows that the plain
  // exit code comes back, not a raw wait status.
  EXPECT_EQ(u.util_run_command({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"; exit 3", "sh", "a; b $(c)",
                                out.string()},
                               1),
            3);
  EXPECT_EQ(read_file(out), "a; b $(c)");
  // A program that cannot be started gives -1, which differs from the exit codes 0 to 255.
  EXPECT_EQ(u.util_run_command({(dir / "missing").string()}, 1), -1);
  std::string family, version;
  u.util_os_family(family);
  u.util_os_version(version);
  EXPECT_EQ(family, "linux");
  // An empty version passes too, since a system need not state one.
  EXPECT_EQ(version.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._"), std::string::npos) << version;
}

}  // namespace
TEST_F(UtilityOpsTest, FixedFieldsAndAppendedFiles) {
  struct Case {
    std::string text;
    // The expected fields are built with explicit lengths, as a string made from the bare literal
    // would end at its first zero.
    std::string field;  // the 8-byte field afterwards
  } cases[] = {
      {"abc", std::string("abc\0\0\0\0\0", 8)},
      {"", std::string(8, '\0')},
      {"1234567", std::string("1234567\0", 8)},
      {"123456789", std::string("1234567\0", 8)},  // cut: the field keeps its zero
  };
  for (auto& c : cases) {
    std::uint8_t field[8];
    // The filler makes bytes that were not written visible: "abc" must leave five zeros behind it,
    // not 0xAA.
    std::memset(field, 0xAA, sizeof field);
    u.util_put_fixed_text(field, sizeof field, c.text);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), sizeof field), c.field) << c.text;
    EXPECT_EQ(u.util_get_fixed_text(field, sizeof field), c.field.substr(0, c.field.find('\0'))) << c.text;
  }

  const fs::path file = dir / "appended";
  // The length is passed separately, so the terminating zero of the literal does not reach the
  // file.
  u.util_append_file(w(file), "one,", 4);
  u.util_append_file(w(file), "two", 3);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one,two");
  // Appending creates a missing file but not a missing directory.
  EXPECT_THROW(u.util_append_file(w(dir / "no-such-dir" / "f"), "x", 1), std::runtime_error);
}

// Random values come from a buffer: a forked child must not hand out the
// ones its parent hands out next (transfer ids, login challenges).
TEST_F(UtilityOpsTest, AForkedChildDrawsOtherRandomValuesThanItsParent) {
  std::set<std::uint64_t> parent;
  // Has to come before the fork: only then does the child inherit a filled buffer, the state in
  // which both could hand out the same values.
  parent.insert(u.util_random_u64());  // the parent's buffer is filled
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  constexpr int kEach = 16;
  if (child == 0) {
    std::uint64_t drawn[kEach];
    for (auto& v : drawn) v = u.util_random_u64();
    // _exit leaves without running the parent's exit handlers or flushing its copied output
    // buffers. The 128 bytes fit into one pipe write, and the exit code tells whether all were
    // written.
    _exit(::write(fds[1], drawn, sizeof drawn) == static_cast<ssize_t>(sizeof drawn) ? 0 : 1);
  }
  ::close(fds[1]);
  // Drawn after the fork, from the same starting point as the child's values; these are the ones
  // an inherited buffer would repeat.
  for (int i = 0; i < kEach; ++i) parent.insert(u.util_random_u64());
  std::uint64_t drawn[kEach];
  std::size_t got = 0;
  // A pipe may deliver fewer bytes than asked for, hence the loop. poll limits the wait for a
  // stuck child, and since the parent has closed its write end, a child that dies early shows as a
  // read of 0 instead of blocking.
  while (got < sizeof drawn) {
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the child sent no values within 30 s";
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(drawn) + got, sizeof drawn - got);
    ASSERT_GT(n, 0) << "the child ended before sending its values";
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // it has sent all: it is ending
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (std::uint64_t v : drawn) EXPECT_EQ(parent.count(v), 0u) << "the child repeated its parent's value " << v;
  // One draw before the fork and 16 after it: 17 distinct values show that the parent did not
  // repeat itself either.
  EXPECT_EQ(parent.size(), static_cast<std::size_t>(kEach + 1));
}
