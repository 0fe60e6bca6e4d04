/*
 * Compares objects on disk with a tree built from them earlier. build lays out a small directory
 * and inserts it into a tree, a test changes the disk, and record_of gives a record of the present
 * state to check_file_obj_correct, which returns a reason code. That call also changes state that
 * later calls depend on: the wrong mark, the time of verification and the suspicion after a
 * tamper. The last tests query single objects and read the generation mark from the header of the
 * saved file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <functional>

#include "fakes/manual_clock.h"
#include "hdb_fixture.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

class ObjectCheckTest : public HdbTest {
 protected:
  // f, d/g, an empty directory e, a link l to f and a directory link dl to d.
  std::shared_ptr<CHashDBImpl> build() {
    // The table of cases calls this once for each case, so what the last change left behind must
    // go first.
    fs::remove_all(root);
    write("f", "one");
    write("d/g", "two");
    fs::create_directories(root / "e");
    fs::create_symlink(root / "f", root / "l");
    fs::create_directory_symlink(root / "d", root / "dl");
    auto hdb = make_hdb();
    for (const char* rel : {"f", "d", "d/g", "e", "l"}) insert(*hdb, rel);
    insert(*hdb, "dl", true);
    return hdb;
  }

  void set_mtime(const std::string& rel, long sec) {
    // lutimes sets the time of a link itself, not of its target; the first entry is the access
    // time, the second the modification time.
    struct timeval tv[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::lutimes((root / rel).c_str(), tv), 0);
  }
  void relink(const std::string& rel, const std::string& target) {
    fs::remove_all(root / rel);
    fs::create_symlink(root / target, root / rel);
  }
};

TEST_F(ObjectCheckTest, EachDifferenceHasItsReasonCode) {
  using Edit = std::function<void(CFileObjInfo&)>;
  struct Case {
    const char* what;
    const char* rel;
    // Runs after the tree is built and before the record is made, so it shows up as a difference
    // between the two.
    std::function<void()> change;
    std::uint32_t reason;
    bool flagged;
    // Alters the record once it is made, for differences that are not produced on disk, such as
    // another creation time.
    Edit edit = nullptr;
    bool link_is_dir = false;
  };
  const Case cases[] = {
      {"unchanged file", "f", [] {}, FONCR_NO_PROBLEM, false},
      {"unchanged directory", "d", [] {}, FONCR_NO_PROBLEM, false},
      {"unchanged link", "l", [] {}, FONCR_NO_PROBLEM, false},
      {"new file", "n", [&] { write("n", "x"); }, FONCR_ILLEGAL_ADD_FILE, false},
      {"new directory", "nd", [&] { fs::create_directory(root / "nd"); }, FONCR_ILLEGAL_ADD_DIR, false},
      {"absent and unknown", "zz", [] {}, FONCR_NO_PROBLEM, false},
      {"file lost", "d/g", [&] { fs::remove(root / "d/g"); }, FONCR_FILE_LOST, true},
      {"directory lost", "e", [&] { fs::remove(root / "e"); }, FONCR_DIR_LOST, true},
      {"content changed", "f", [&] { write("f", "ONE"); }, FONCR_ILLEGAL_TAMPERED, true},
      {"mode changed", "f", [&] { fs::permissions(root / "f", fs::perms::owner_read); },
       FONCR_TAMPER_ATTRIBUTE, false},
      {"file modified time", "f", [&] { set_mtime("f", 1000); }, FONCR_TAMPER_MODIFY_TIME, false},
      {"directory modified time", "e", [&] { set_mtime("e", 1000); }, FONCR_NO_PROBLEM, false},
      {"creation time", "f", [] {}, FONCR_TAMPER_CREATE_TIME, false,
       [](CFileObjInfo& r) { r.set_create_time(12345); }},
      {"creation time unknown", "f", [] {}, FONCR_NO_PROBLEM, false,
       [](CFileObjInfo& r) { r.set_create_time(~0ull); }},
      {"security", "f", [] {}, FONCR_TAMPER_SECURITY, false,
       [](CFileObjInfo& r) {
         // With these attributes the answer is the security reason and not FONCR_TAMPER_ATTRIBUTE,
         // so they are not taken for a changed mode.
         r.set_attributes(0xFFFFFFFFu);
         r.set_security_data("mode=0600");
       }},
      {"hash in other letter case", "f", [] {}, FONCR_NO_PROBLEM, false,
       [](CFileObjInfo& r) {
         // The hash is hex text: ab and AB mean the same byte and must compare equal.
         std::string h = r.get_file_hash();
         for (auto& c : h) c = static_cast<char>(std::toupper(c));
         r.set_file_hash(h);
       }},
      {"file became a link", "f", [&] { relink("f", "d/g"); }, FONCR_ILLEGAL_EXIST_FILE_SYMLINK, true},
      {"directory became a link", "e", [&] { relink("e", "d"); }, FONCR_ILLEGAL_EXIST_DIR_SYMLINK, true,
       nullptr, true},
      {"link became a file", "l", [&] { fs::remove(root / "l"), write("l", "one"); },
       FONCR_ILLEGAL_NOT_EXIST_FILE_SYMLINK, true},
      {"directory link became a directory", "dl",
       [&] { fs::remove(root / "dl"), fs::create_directory(root / "dl"); },
       FONCR_ILLEGAL_NOT_EXIST_DIR_SYMLINK, true},
      {"link retargeted", "l", [&] { relink("l", "d/g"); }, FONCR_TAMPER_FILE_SYMLINK, true},
      {"directory link retargeted", "dl", [&] { relink("dl", "e"); }, FONCR_TAMPER_DIR_SYMLINK, true, nullptr,
       true},
      {"file became a directory", "f", [&] { fs::remove(root / "f"), fs::create_directory(root / "f"); },
       FONCR_ILLEGAL_ADD_DIR, false},
      {"directory became a file", "e", [&] { fs::remove(root / "e"), write("e", "x"); },
       FONCR_ILLEGAL_ADD_FILE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto hdb = build();
    std::string hash_before;
    // Read from the tree while the disk is still unchanged; flagged cases below expect the check
    // to hand this hash back in the record.
    hdb->get_obj_hash(hash_before, full(c.rel));
    c.change();
    auto record = record_of(c.rel, c.link_is_dir);
    if (c.edit) c.edit(*record);
    EXPECT_EQ(hdb->check_file_obj_correct(record), c.reason);
    EXPECT_EQ(hdb->found_wrong_mark(false, full(c.rel), false), c.flagged);
    // A flagged file tells the caller its good content.
    EXPECT_EQ(record->get_correct_hash(), c.flagged ? hash_before : "");
  }
}

TEST_F(ObjectCheckTest, RestoringAndPreviousContentAreNoProblem) {
  auto hdb = build();
  ASSERT_FALSE(hdb->restoring_mark(true, full("f"), true));
  // The same change without the restoring mark gives FONCR_TAMPER_ATTRIBUTE in the table above.
  fs::permissions(root / "f", fs::perms::owner_read);
  EXPECT_EQ(hdb->check_file_obj_correct(record_of("f")), FONCR_NO_PROBLEM);

  // The content an older tree had is accepted, but does not count as verified.
  auto g = hdb->find_node(L"d/g");
  write("d/g", "older");
  // The hash is taken from the file as it is now, so the previous hash matches the disk while the
  // tree's own hash is still that of the first content.
  g->rare.set_previous_hash(CNodeHash(std::string(record_of("d/g")->get_file_hash())));
  EXPECT_EQ(hdb->check_file_obj_correct(record_of("d/g")), FONCR_NO_PROBLEM);
  EXPECT_EQ(g->verified_time.load(), CHashNode::kNeverVerified);
  EXPECT_FALSE(hdb->is_recently_verified(full("d/g")));

  // Clearing the restoring mark forgets the wrong mark and the older content.
  g->found_wrong = true;
  // Returns the mark f got above. The clearing is done by the next call, for d/g, whose mark was
  // not even set: the false it returns is the old value.
  EXPECT_TRUE(hdb->restoring_mark(false, full("f"), false));
  ASSERT_FALSE(hdb->restoring_mark(true, full("d/g"), false));
  EXPECT_FALSE(g->found_wrong);
  EXPECT_FALSE(g->rare.previous_hash());
  // The same bytes passed a moment ago; with the previous hash gone they are a tamper.
  EXPECT_EQ(hdb->check_file_obj_correct(record_of("d/g")), FONCR_ILLEGAL_TAMPERED);
}

TEST_F(ObjectCheckTest, RecentVerificationIsSuspendedAfterATamper) {
  auto clock = std::make_shared<ManualClock>();
  utility()->util_set_clock(clock);
  auto hdb = build();  // 10 s of trust, 60 s of suspicion after a tamper
  EXPECT_FALSE(hdb->is_recently_verified(full("f")));
  ASSERT_EQ(hdb->check_file_obj_correct(record_of("f")), FONCR_NO_PROBLEM);
  ASSERT_EQ(hdb->check_file_obj_correct(record_of("d/g")), FONCR_NO_PROBLEM);
  // The 10 s of trust last through 10999 ms and end at 11000: an age of 10 whole seconds still
  // counts, 11 does not.
  clock->advance(std::chrono::milliseconds(10999));
  // Taken before the next query, which must mark the node as seen at this time even though the
  // file is not checked again.
  const auto before_pass = clock->steady_now();
  EXPECT_TRUE(hdb->is_recently_verified(full("f")));
  // A file passed over is still one the walk has seen.
  EXPECT_FALSE(hdb->touched_before(*hdb->find_node(L"f"), before_pass));
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(hdb->is_recently_verified(full("f")));
  EXPECT_FALSE(hdb->is_recently_verified(full("d")));  // directories never are

  ASSERT_EQ(hdb->check_file_obj_correct(record_of("f")), FONCR_NO_PROBLEM);
  // Tampering with d/g takes the trust from f too, although f was verified just before: suspicion
  // reaches beyond the changed file.
  write("d/g", "tampered");
  ASSERT_EQ(hdb->check_file_obj_correct(record_of("d/g")), FONCR_ILLEGAL_TAMPERED);
  EXPECT_FALSE(hdb->is_recently_verified(full("f")));
  clock->advance(std::chrono::milliseconds(60999));
  // f is verified afresh because its own 10 s are long over. What still refuses it is the
  // suspicion, which ends 61000 ms after the tamper.
  ASSERT_EQ(hdb->check_file_obj_correct(record_of("f")), FONCR_NO_PROBLEM);
  EXPECT_FALSE(hdb->is_recently_verified(full("f")));
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(hdb->is_recently_verified(full("f")));
}

TEST_F(ObjectCheckTest, RecordWithoutFlagsFailsTheCheck) {
  auto hdb = build();
  auto record = vorn::tunables::make_file_obj_info(reg.registry, vorn::from_fs_path(root));
  record->set_relative_path(L"f");
  EXPECT_THROW(hdb->check_file_obj_correct(record), std::runtime_error);
}

TEST_F(ObjectCheckTest, QueriesOfOneObject) {
  auto hdb = build();
  EXPECT_EQ(hdb->get_obj_size(full("d/g")), 3u);
  EXPECT_TRUE(hdb->has_obj_of_kind(full("d"), true));
  EXPECT_FALSE(hdb->has_obj_of_kind(full("d"), false));
  // An unknown path is answered with false here and by get_obj_info, while get_obj_size and
  // get_obj_symlink_target throw for it.
  EXPECT_TRUE(hdb->is_dir_obj(full("d")) && !hdb->is_dir_obj(full("f")) && !hdb->is_dir_obj(full("none")));
  std::uint32_t attributes = 0;
  std::uint64_t created = 0, modified = 0;
  std::string security;
  ASSERT_TRUE(hdb->get_obj_info(full("f"), attributes, created, modified, security));
  EXPECT_EQ(attributes, utility()->util_get_attributes(full("f")));
  EXPECT_EQ(modified, utility()->util_get_modify_time(full("f")));
  EXPECT_EQ(security, utility()->util_get_security_data(full("f"), false));
  EXPECT_FALSE(hdb->get_obj_info(full("none"), attributes, created, modified, security));

  bool dir = false;
  std::wstring target;
  EXPECT_EQ(hdb->get_obj_symlink_target(target, full("dl"), dir), full("d"));
  EXPECT_TRUE(dir);
  EXPECT_TRUE(hdb->get_obj_symlink_target(target, full("f"), dir).empty());
  try {
    hdb->get_obj_size(full("x/none"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "T:[hdbi,gfos]Object NOT found! [obj]=" + (root / "x/none").string() +
                                         "T: [relative path]=x/noneT: [root path]=" + root.string());
  }
  EXPECT_THROW(hdb->get_obj_symlink_target(target, full("none"), dir), std::runtime_error);

  EXPECT_FALSE(hdb->is_under_symlink(full("dl")));  // directly under the root
  // dl/g was not inserted; the answer comes from dl, the linked directory above it.
  EXPECT_TRUE(hdb->is_under_symlink(full("dl/g")));
  EXPECT_FALSE(hdb->is_under_symlink(full("d/g")));
}

TEST_F(ObjectCheckTest, GenerationMarkOfTheFileOnDisk) {
  auto hdb = make_hdb();
  EXPECT_EQ(hdb->get_rdm(), ~0ull);
  // A missing file and a tree not yet saved both give all ones, so the two count as the same.
  EXPECT_EQ(hdb->get_rdm_from_hdb_file(), ~0ull);  // no file
  EXPECT_TRUE(hdb->is_rdm_same_as_file());
  fs::create_directories(tmp / "hdb");
  std::string header(48, '\0');
  // The mark takes the last 8 of the 48 bytes, highest byte first: 1 at offset 40 up to 8 at
  // offset 47 read as 0x0102030405060708.
  for (int i = 0; i < 8; ++i) header[40 + i] = static_cast<char>(i + 1);
  // One byte short of the header, the file gives the same mark as no file at all, but is logged.
  // The unnamed stream closes at the end of the statement, so the bytes are written out before the
  // read.
  std::ofstream(tmp / "hdb/web1.hdb", std::ios::binary) << header.substr(0, 47);
  EXPECT_EQ(hdb->get_rdm_from_hdb_file(), ~0ull);
  EXPECT_EQ(
      reg.log->find("[HDBI,ghdrvfdf]HDB file corrupted-1.File=" + (tmp / "hdb/web1.hdb").string()).size(),
      1u);
  std::ofstream(tmp / "hdb/web1.hdb", std::ios::binary) << header;
  EXPECT_EQ(hdb->get_rdm_from_hdb_file(), 0x0102030405060708ull);
  EXPECT_FALSE(hdb->is_rdm_same_as_file());
}

}  // namespace
