/*
 * Saves HDBs to disk, compares their bytes with hand-built ones, and loads saved, damaged or
 * crafted files to see what the reader accepts. Most tests fill a tree from real files below root,
 * save it, then load it through the fixture and compare nodes or look for a log line. Damaged
 * content is either left with its old signature, to exercise verification, or signed again, to
 * reach the checks behind it. The log is shared, so a test that expects the same kind of message
 * repeatedly must clear it between loads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "fakes/program_dir.h"
#include "fakes/test_pki.h"
#include "hdb_bytes.h"
#include "hdb_fixture.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

// SHA-256 of "abc".
const std::string kAbcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Offsets of the records of a node area, found by their lengths.
std::vector<std::size_t> record_starts(const std::string& file) {
  // Walks from the end of the 48-byte header, adding 41 plus the digest, path, security and link
  // lengths of each record. It trusts those lengths and checks no tag, so it suits only
  // well-formed files; a tail shorter than 41 bytes ends the walk.
  std::vector<std::size_t> starts;
  for (std::size_t at = 48; at + 41 <= file.size();) {
    starts.push_back(at);
    auto len = [&](std::size_t off, int n) { return be_value(file.data() + at + off, n); };
    at += 41 + len(22, 1) + len(23, 2) + len(25, 2) + len(27, 2);
  }
  return starts;
}

std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class HdbFileTest : public SignedHdbTest {
 protected:
  // d/f ("abc"), an empty directory e and a link l.
  std::shared_ptr<CHashDBImpl> small_tree() {
    // With the root this makes five nodes, a count that other tests rely on. The objects must be
    // on disk before insert(), which reads their records from there.
    write("d/f", "abc");
    fs::create_directories(root / "e");
    fs::create_symlink("/target", root / "l");
    auto hdb = make_hdb();
    for (const char* rel : {"d", "d/f", "e", "l"}) insert(*hdb, rel);
    return hdb;
  }
  // Matches anything logged since the last clear, so an older message can satisfy it too.
  bool logged(const std::string& fragment) { return !reg.log->find(fragment).empty(); }
  // A node area of crafted records, loaded without signature check.
  std::shared_ptr<CHashDBImpl> load_crafted(const std::string& bytes) {
    // The signature is a dummy byte, not an empty buffer, because an empty one is refused even
    // when verification is off.
    return load(bytes_buf(bytes), bytes_buf("x"), false);
  }
};

TEST_F(HdbFileTest, RootOnlyFileByteForByte) {
  auto hdb = make_hdb();
  hdb->save_hdb();
  const std::string sec = utility()->util_get_security_data(vorn::from_fs_path(root), false);
  const std::wstring r = vorn::from_fs_path(root);
  // The mark is drawn by the save, so it is taken from the HDB after save_hdb(); the other fields
  // are read from the directory itself.
  std::string expected = header_bytes(1, hdb->get_rdm());
  expected += "\x29\x01" + be(utility()->util_get_attributes(r), 4) +
              be(utility()->util_get_create_time(r), 8) + be(utility()->util_get_modify_time(r), 8) +
              std::string(1, '\0') + be(0, 2) + be(sec.size(), 2) + be(0, 2) + be(0, 8) + "\xFA\xFB\xFC\xFD" +
              sec;
  EXPECT_EQ(file_text(hdb_file()), expected);
  EXPECT_NE(hdb->get_rdm(), ~0ull);
  EXPECT_TRUE(fs::exists(sig_file()));
  // A finished save leaves neither of its temporary files behind.
  EXPECT_FALSE(fs::exists(tmp / "hdb/web1.hdb.tmp") || fs::exists(tmp / "hdb/web1.hdb.tmp.p7s"));
}

TEST_F(HdbFileTest, RecordsCarryHashPathSecurityAndLink) {
  auto hdb = small_tree();
  hdb->save_hdb();
  const std::string bytes = file_text(hdb_file());
  // Offset 32 of the header holds the record count.
  EXPECT_EQ(bytes.substr(32, 8), be(5, 8));       // root, d, d/f, e, l
  EXPECT_EQ(bytes.substr(48 + 23, 2), be(0, 2));  // the root comes first

  auto full = [&](const std::string& rel) { return vorn::from_fs_path(root / rel); };
  RecordBytes f;
  f.path = "d/f";
  f.hash = hex_bytes(kAbcHex);
  f.size = 3;
  f.attributes = utility()->util_get_attributes(full("d/f"));
  f.create_time = utility()->util_get_create_time(full("d/f"));
  f.modify_time = utility()->util_get_modify_time(full("d/f"));
  f.security = utility()->util_get_security_data(full("d/f"), false);
  // Searched for as a whole instead of at a fixed offset, so the test doesn't depend on the order
  // of the records after the root.
  EXPECT_NE(bytes.find(f.bytes()), std::string::npos);

  RecordBytes l;
  l.path = "l";
  // The link's own target text is stored, with no digest and size 0, although /target need not
  // exist.
  l.link = "/target";
  l.attributes = utility()->util_get_attributes(full("l"));
  l.create_time = utility()->util_get_create_time(full("l"));
  l.modify_time = utility()->util_get_modify_time(full("l"));
  l.security = utility()->util_get_security_data(full("l"), false);
  EXPECT_NE(bytes.find(l.bytes()), std::string::npos);
}

// A path holding ')' 21 bytes before its record ends, followed by a record whose
// modify time is 0x01DBFAFBFCFD0000 (a date `touch` can set), puts the tag and
// marker of a record start inside a record. The load must cut its slices
// only at true record starts.
TEST_F(HdbFileTest, PatternOfARecordStartInsideRecordsLoadsWithTheDefaultPool) {
  // With a single thread the load would not exercise the cutting into slices that this test is
  // about.
  ASSERT_GT(reg.registry->get_cfg()->cfg_get_default_pool_cfg()->pool_cfg_max_threads(), 1u);
  // Its big-endian bytes are 01 DB FA FB FC FD 00 00, so the marker sits at bytes 2 to 5 of the
  // field.
  constexpr std::uint64_t kTime = 0x01DBFAFBFCFD0000;  // 100 ns units since 1601
  constexpr std::uint64_t kUnixOffset = 116444736000000000;
  // Whole seconds come from dividing by 10,000,000 units; the remainder times 100 gives
  // nanoseconds.
  const timespec when{static_cast<time_t>((kTime - kUnixOffset) / 10000000),
                      static_cast<long>((kTime - kUnixOffset) % 10000000 * 100)};
  const timespec times[2] = {when, when};
  write("d/probe", "x");
  // The length of the security part depends on the machine, so a throwaway file measures it. The
  // subtraction 20 - security below is unsigned and would wrap if the part were longer than 20
  // bytes.
  const std::size_t security = utility()->util_get_security_data(full("d/probe"), false).size();
  fs::remove(root / "d/probe");
  ASSERT_LT(security, 20u) << "the ')' must fall inside the path";

  auto hdb = make_hdb();
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) {
    // ')' then 20 - security bytes of path, then the security part: 21 bytes to the end.
    const std::string rel = "d/" + std::to_string(100 + i) + ")" + std::string(20 - security, 'a' + i % 26);
    // The modify time is set after the content is written and before insert(), which takes the
    // time from disk. The marker then matches: 21 bytes after the ')' the next record begins, and
    // its offset 16, two bytes into the modify time at 14, is 37 bytes from the ')'.
    write(rel, "content " + std::to_string(i));
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    // Fails early where the file system can't keep the time exact to 100 ns, as the pattern would
    // then be missing.
    ASSERT_EQ(utility()->util_get_modify_time(full(rel)), kTime);
    insert(*hdb, rel);
    names.push_back(rel);
  }
  hdb->save_hdb();

  // The file holds the pattern away from every true record start.
  const std::string bytes = file_text(hdb_file());
  const std::vector<std::size_t> starts = record_starts(bytes);
  ASSERT_EQ(starts.size(), 66u);  // root, d and the files
  // Counts places with the tag and, 37 bytes on, the marker that are not among the starts found by
  // length.
  std::size_t false_starts = 0;
  for (std::size_t at = 48; at + 41 <= bytes.size(); ++at)
    if (bytes[at] == '\x29' && bytes.compare(at + 37, 4, "\xFA\xFB\xFC\xFD") == 0 &&
        !std::binary_search(starts.begin(), starts.end(), at))
      ++false_starts;
  // At most 63 of the 64 files can be followed by another file's record; the bound leaves a little
  // slack.
  ASSERT_GE(false_starts, 60u);

  auto loaded = load_saved();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(logged("HDB loaded.Restore nodes=66"));
  for (const std::string& rel : names) {
    SCOPED_TRACE(rel);
    auto a = hdb->find_node(vorn::from_utf8(rel)), b = loaded->find_node(vorn::from_utf8(rel));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(hdb->same_node(a, b));
  }
}

// A site whose names (its own included) mix Chinese, accented and Cyrillic
// characters: each object is recorded, hashed, saved, loaded and checked
// under its own name.
TEST_F(HdbFileTest, NamesOutsideAsciiKeepTheirObjectsThroughSaveAndLoad) {
  // Must be replaced before make_hdb(), since the policy, write() and record_of() all take their
  // directory from root.
  root = tmp / "\xE7\xAB\x99\xE7\x82\xB9-st\xC3\xA4ge";
  fs::create_directories(root);
  const std::vector<std::string> files = {
      "\xE4\xB8\xAD\xE6\x96\x87/\xE6\x96\x87\xE4\xBB\xB6.txt",         // Chinese
      "accentu\xC3\xA9/\xC3\xA9t\xC3\xA9.html",                        // accented
      "\xD0\x9A\xD0\xB8\xD1\x80/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.js",  // Cyrillic
      "mix-\xE7\xAB\x99\xC3\xA4\xD0\x9A/a.css",
  };
  auto hdb = make_hdb();
  std::vector<std::string> objects;
  for (const std::string& rel : files) {
    write(rel, "content of " + rel);
    // The parent is listed ahead of its file, so directories go through the same checks and are
    // inserted first.
    objects.push_back(fs::path(rel).parent_path().string());
    objects.push_back(rel);
  }
  for (const std::string& rel : objects) {
    SCOPED_TRACE(rel);
    insert(*hdb, rel);
    // The object's record travels between hosts under the same name.
    CBufPtr bytes;
    record_of(rel)->to_buffer(bytes);
    // The receiving object is given only the monitored directory, so the relative path has to come
    // out of the buffer and the full path is rebuilt from both.
    auto back = vorn::tunables::make_file_obj_info(reg.registry, vorn::from_fs_path(root));
    back->init_from_buffer(bytes);
    EXPECT_EQ(back->get_relative_path(), vorn::from_utf8(rel));
    EXPECT_EQ(back->get_full_path(), full(rel));
  }
  hdb->save_hdb();
  auto loaded = load_saved();
  ASSERT_TRUE(loaded);
  for (const std::string& rel : objects) {
    SCOPED_TRACE(rel);
    auto a = hdb->find_node(vorn::from_utf8(rel)), b = loaded->find_node(vorn::from_utf8(rel));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(hdb->same_node(a, b));
    EXPECT_EQ(loaded->check_file_obj_correct(record_of(rel)), FONCR_NO_PROBLEM);
  }
  for (const std::string& rel : files) {
    std::wstring found;
    // The contents differ by file name, so each hash belongs to one file and the search has a
    // single right answer.
    loaded->find_file_by_hash(found, loaded->find_node(vorn::from_utf8(rel))->file_hash.text(), true);
    EXPECT_EQ(found, full(rel));
  }
}

// Enough records that the walk's threads hand their batches over while the
// walk goes on: each record is written once, the root's first, and a
// directory's record before those of its files.
TEST_F(HdbFileTest, ALargeTreeSavesEveryRecordOnceRootFirst) {
  // The nodes exist only in memory, with no files on disk. Their directories are never created
  // explicitly, yet they are counted below as nodes of their own.
  auto saved = make_hdb();
  constexpr int kDirs = 60, kFiles = 120;
  for (int d = 0; d < kDirs; ++d)
    for (int f = 0; f < kFiles; ++f)
      saved->get_or_create_node(vorn::from_utf8("dir" + std::to_string(d) + "/file" + std::to_string(f)),
                                [](CHashNode& n) {
                                  n.is_dir = false;
                                  n.file_hash.assign(std::string(kAbcHex));
                                  n.size = 3;
                                });
  saved->save_hdb();
  const std::string bytes = file_text(hdb_file());
  // The root, 60 directories and 7200 files make 7261 records.
  const std::size_t count = 1 + kDirs + kDirs * kFiles;
  EXPECT_EQ(bytes.substr(32, 8), be(count, 8));
  const auto starts = record_starts(bytes);
  ASSERT_EQ(starts.size(), count);
  // Each file record takes at least 41 + 32 + 10 = 83 bytes, so 7200 of them come to 597,600 or
  // more, above the 524,288 required here.
  ASSERT_GT(bytes.size(), 8u * 64 * 1024);
  EXPECT_EQ(bytes.substr(starts[0] + 23, 2), be(0, 2));  // the root
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t at = starts[i];
    // The path follows the digest, whose length is 32 for files and 0 for directories.
    const std::size_t path_at = at + 41 + be_value(bytes.data() + at + 22, 1);
    const std::string path = bytes.substr(path_at, be_value(bytes.data() + at + 23, 2));
    EXPECT_TRUE(position.emplace(path, i).second) << "twice: " << path;
  }
  ASSERT_EQ(position.size(), count);
  for (int d = 0; d < kDirs; ++d)
    EXPECT_LT(position["dir" + std::to_string(d)], position["dir" + std::to_string(d) + "/file0"]);
  auto loaded = load_saved();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(saved->same_node(saved->find_node(L"dir59/file119"), loaded->find_node(L"dir59/file119")));
}

TEST_F(HdbFileTest, SaveAndLoadRoundTrip) {
  auto saved = small_tree();
  write("d/g", "abc");
  insert(*saved, "d/g");
  saved->save_hdb();
  const std::uint64_t first = saved->get_rdm();
  EXPECT_TRUE(saved->is_rdm_same_as_file());
  EXPECT_TRUE(logged("HDB saved.Total nodes=6"));

  auto loaded = load_saved();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->is_loaded());
  EXPECT_EQ(loaded->get_rdm(), first);
  // A loaded tree reports all ones here until something else sets the counter.
  EXPECT_EQ(loaded->get_change_counter(), ~0ull);
  for (const wchar_t* rel : {L"", L"d", L"d/f", L"d/g", L"e", L"l"}) {
    SCOPED_TRACE(vorn::to_utf8(rel));
    auto a = saved->find_node(rel), b = loaded->find_node(rel);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(saved->same_node(a, b));
  }
  // The load fills the index: equal contents are found under one hash.
  EXPECT_EQ(loaded->index().lookup(kAbcHex)->size(), 2u);
  std::wstring found;
  loaded->find_file_by_hash(found, kAbcHex, true);  // either copy, as the load happened to file them
  EXPECT_TRUE(found == vorn::from_fs_path(root / "d/f") || found == vorn::from_fs_path(root / "d/g"));
  EXPECT_TRUE(logged("HDB loaded.Restore nodes=6"));
  EXPECT_TRUE(logged("HDB file PKCS#7 digital signature verify passed."));
  // An HDB can be read into once; a second read throws instead of merging or replacing the tree.
  EXPECT_THROW(loaded->read_hdb_file(nullptr, false, "again", file_buf(hdb_file()), file_buf(sig_file())),
               std::runtime_error);

  // A new save draws a new mark; a marker of the old one no longer holds.
  CHashDBPtr registered;
  vault->create_hash_db(registered, policy("web1", root));
  auto hdb = std::dynamic_pointer_cast<CHashDBImpl>(registered);
  vault->save_dff_file("web1");
  EXPECT_TRUE(vault->read_dff_file("web1"));
  hdb->save_hdb();
  EXPECT_NE(hdb->get_rdm(), first);
  EXPECT_NE(hdb->get_rdm(), ~0ull);
  EXPECT_TRUE(hdb->is_rdm_same_as_file());
  // The HDB saved first still holds its old mark in memory, while the file under the same name now
  // carries the new one.
  EXPECT_FALSE(saved->is_rdm_same_as_file());
  EXPECT_FALSE(vault->read_dff_file("web1"));
}

TEST_F(HdbFileTest, OpensslAcceptsTheSignature) {
  small_tree()->save_hdb();
  // The signature is detached, so the content is passed separately; -binary keeps openssl from
  // translating line ends, and -purpose any lifts its check of the certificate's purpose.
  auto result = run_program(openssl_program(), {"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                                sig_file().string(), "-content", hdb_file().string(),
                                                "-CAfile", ca.cert, "-purpose", "any", "-out", "/dev/null"});
  EXPECT_EQ(result.exit_code, 0) << result.out;
}

TEST_F(HdbFileTest, EveryFlippedByteIsRefused) {
  small_tree()->save_hdb();
  const std::string good = file_text(hdb_file()), sig = file_text(sig_file());
  // The untouched pair has to load first, or the refusals below would prove nothing about the
  // flipped bit.
  ASSERT_TRUE(load(bytes_buf(good), bytes_buf(sig)));
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(load(bytes_buf(bad), bytes_buf(sig))) << "offset " << i;
  }
  // A signature cut short, and one that speaks of other bytes.
  EXPECT_FALSE(load(bytes_buf(good), bytes_buf(sig.substr(0, sig.size() - 1))));
  // Signs longer bytes on disk, which yields a valid signature that doesn't belong to the content
  // passed to load().
  write_signed(good + "x");
  EXPECT_FALSE(load(bytes_buf(good), file_buf(sig_file())));
  EXPECT_FALSE(load(bytes_buf(good), bytes_buf("")));
  EXPECT_TRUE(logged("HDB PKCS#7 digital signature file size NOT correct,current=0"));
  EXPECT_TRUE(logged("HDB file PKCS#7 digital signature verify failure! HDB file damaged!"));
  // One byte less than a header.
  EXPECT_FALSE(load(bytes_buf(good.substr(0, 47)), bytes_buf(sig)));
  EXPECT_TRUE(logged("HDB file size NOT correct,current=47T:,expected=48"));
}

// Files signed as they are, whose content the reader refuses.
TEST_F(HdbFileTest, SignedButRefusedContent) {
  small_tree()->save_hdb();
  const std::string good = file_text(hdb_file());
  const auto starts = record_starts(good);
  ASSERT_EQ(starts.size(), 5u);
  // The tag and marker are damaged in the second record, because stray bytes before the first one
  // are tolerated.
  const std::size_t second = starts[1];
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
    const char* logged;
  };
  const Case cases[] = {
      {"magic", [](std::string& b) { b[0] ^= 1; }, "HDB file corrupted-0."},
      {"older", [](std::string& b) { b.replace(8, 4, be(129, 4)); }, "HDB file version is T:older"},
      {"newer", [](std::string& b) { b.replace(8, 4, be(131, 4)); }, "HDB file version is T:newer"},
      {"header size", [](std::string& b) { b.replace(20, 4, be(49, 4)); }, "HDB file corrupted-1."},
      {"algorithm", [](std::string& b) { b.replace(24, 4, be(5, 4)); }, "HDB file corrupted-2."},
      {"algorithm info", [](std::string& b) { b[31] ^= 1; }, "HDB file corrupted-3."},
      {"no mark", [](std::string& b) { b.replace(40, 8, std::string(8, '\xFF')); }, "HDB file corrupted-6."},
      {"tag", [&](std::string& b) { b[second] = 0x28; }, "HDB file corrupted-7."},
      {"marker", [&](std::string& b) { b[second + 40] = 0; }, "HDB file corrupted-8."},
      {"record cut short", [](std::string& b) { b.resize(b.size() - 3); }, "HDB file corrupted-9."},
      {"last record missing", [&](std::string& b) { b.resize(starts.back()); }, "records missing or damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a message left by an earlier case could satisfy the check.
    reg.log->clear();
    std::string bytes = good;
    c.edit(bytes);
    // Signing the edited bytes lets them pass verification, so the refusal comes from the content
    // check named in the case.
    write_signed(bytes);
    EXPECT_FALSE(load_saved());
    EXPECT_TRUE(logged(c.logged));
  }
  std::string short_header = good;
  // A header size below 48 is accepted, whereas 49 was refused above.
  short_header.replace(20, 4, be(40, 4));
  write_signed(short_header);
  EXPECT_TRUE(load_saved());
}

TEST_F(HdbFileTest, NodeAreaOf4GiBIsRefused) {
  // A buffer that claims more bytes than it holds: only the header may be read.
  struct Huge : CBuf {
    std::string bytes = header_bytes(1);
    std::uint8_t* cbuf_data() override { return reinterpret_cast<std::uint8_t*>(bytes.data()); }
    const std::uint8_t* cbuf_data() const override {
      return reinterpret_cast<const std::uint8_t*>(bytes.data());
    }
    // The node area is exactly 4 GiB, the smallest size refused. Reading past the 48 bytes really
    // held would run out of the buffer, so verification is off and the size must be checked before
    // any record is touched.
    std::size_t cbuf_size() const override { return 48 + (std::size_t(1) << 32); }
  };
  EXPECT_FALSE(load(std::make_shared<Huge>(), bytes_buf("x"), false));
  EXPECT_TRUE(logged("node area of 4 GiB or more"));
}

TEST_F(HdbFileTest, CraftedFilesLoadAsFarAsTheyMay) {
  // An empty file on disk, needed for the record of the same name with size 0 and no digest
  // further down.
  write("present", "");
  const std::string abc = hex_bytes(kAbcHex);
  {
    SCOPED_TRACE("no records");
    auto hdb = load_crafted(header_bytes(0));
    ASSERT_TRUE(hdb);
    // Not even a root node counts here, as the file brings no record for one.
    EXPECT_TRUE(hdb->is_empty());
    EXPECT_TRUE(logged("HDB loaded.Restore nodes=0"));
    EXPECT_FALSE(load(bytes_buf(header_bytes(0)), bytes_buf(""), false));
    EXPECT_TRUE(logged("Bad sig data!"));
  }
  // Must come before the loads below, whose results depend on which of two records for one path is
  // applied last.
  one_reader();  // records in file order
  {
    SCOPED_TRACE("children before parents, repeated paths, garbage before the first record");
    // The record of a/b/f comes first, so a and a/b have to be made before their own records are
    // read. The four bytes of junk are not part of the count of 6.
    std::string area = "junk" + file_record("a/b/f", abc) + dir_record("a") + file_record("x", abc) +
                       dir_record("x") + dir_record("a/b") + file_record("a/b", abc);
    auto hdb = load_crafted(header_bytes(6) + area);
    ASSERT_TRUE(hdb);
    auto a = hdb->find_node(L"a");
    EXPECT_TRUE(a->is_dir);
    EXPECT_EQ(a->modify_time, 2u);  // its own record arrived after its child's
    ASSERT_TRUE(hdb->find_node(L"a/b/f"));
    EXPECT_EQ(hdb->find_node(L"a/b/f")->size, 3u);
    EXPECT_TRUE(hdb->find_node(L"x")->is_dir);  // the later record replaces a file
    auto b = hdb->find_node(L"a/b");
    EXPECT_FALSE(b->is_dir);  // a directory is kept and its fields overwritten
  }
  {
    SCOPED_TRACE("illegal names and files that are not there yet");
    std::string area = dir_record("") + file_record("..", abc) + file_record("a/../b", abc) +
                       file_record("gone", "", 0) + file_record("present", "", 0) + file_record("ok", abc);
    // Clears the messages of the two blocks above.
    reg.log->clear();
    auto hdb = load_crafted(header_bytes(6) + area);
    ASSERT_TRUE(hdb);
    EXPECT_TRUE(logged("[HDBI,trln,son,bad obj name exception] info="));
    EXPECT_TRUE(logged("File is NOT ready,we ignore it currently.File=" + (root / "gone").string()));
    // A short count alone doesn't fail the load: these records are all present but not all usable,
    // unlike the signed file whose last record was missing.
    EXPECT_TRUE(logged("HDB loaded.But restore nodes=4T:,nodes need to restore=6"));
    EXPECT_FALSE(hdb->find_node(L"gone"));
    EXPECT_TRUE(hdb->find_node(L"present") && hdb->find_node(L"ok"));
    EXPECT_FALSE(hdb->find_node(L"b"));
  }
  {
    SCOPED_TRACE("garbage between two records");
    // The same four bytes that were skipped ahead of the first record make the load fail here.
    EXPECT_FALSE(load_crafted(header_bytes(2) + dir_record("") + "junk" + file_record("f", abc)));
  }
}

TEST_F(HdbFileTest, AFileOfAnotherPlatformKeepsOnlyWhatCompares) {
  RecordBytes f;
  f.path = "d\\f";  // a Windows writer's separator
  f.hash = hex_bytes(kAbcHex);
  f.size = 3;
  f.security = "sd";
  f.link = "t";
  // The third argument marks the file as written on Windows, and the reader turns the backslash
  // into the separator used for lookups.
  auto hdb = load_crafted(header_bytes(1, 7, 1) + f.bytes());
  ASSERT_TRUE(hdb);
  EXPECT_TRUE(logged("[Attention] Attributes and security attributes are both ignored"));
  auto node = hdb->find_node(L"d/f");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->size, 3u);
  EXPECT_EQ(node->modify_time, 2u);
  EXPECT_EQ(node->file_hash.text(), kAbcHex);
  // Fields that can't be compared across platforms are set to all ones, not to the values in the
  // record, which were 0100644 and 1.
  EXPECT_EQ(node->attributes, 0xFFFFFFFFu);
  EXPECT_EQ(node->create_time, ~0ull);
  EXPECT_TRUE(node->security_data.empty() && node->rare.symlink_target().empty());
}

TEST_F(HdbFileTest, APolicyThatStopsGetsNoTree) {
  small_tree()->save_hdb();
  // A nonzero flag tells the reader that the policy is stopping; the pair itself is valid, so the
  // flag alone causes the refusal.
  std::uint8_t exit = 1;
  EXPECT_FALSE(load(file_buf(hdb_file()), file_buf(sig_file()), true, &exit));
  EXPECT_TRUE(logged("Restore leave nodes aborted because of: Policy need exit."));
}

}  // namespace
