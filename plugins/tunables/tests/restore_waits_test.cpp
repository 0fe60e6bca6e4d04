// The engine's side of restores: illegal objects removed or moved into the
// evidence directory with a row in the policy's evidence database, the
// restoring table with its time-out by size, and the restore waits.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "fakes/restore_fixture.h"
#include "fakes/small_file_system.h"
#include "vorn/bytebarge.h"
#include "vorn/log_ids.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Transfers that a test starts by naming their object path.
struct TransferTable : vorn::testing::FakeBytebarge {
  std::shared_ptr<CBytebargeTransferPolicy> find_transfer(const std::wstring& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    return running.count(path) ? std::shared_ptr<CBytebargeTransferPolicy>(
                                     std::shared_ptr<void>(), reinterpret_cast<CBytebargeTransferPolicy*>(1))
                               : nullptr;
  }
  std::mutex mutex;
  std::set<std::wstring> running;
};

class RestoreWaitsTest : public RestoreFixture<> {
 protected:
  static void SetUpTestSuite() {
    RestoreFixture::SetUpTestSuite();
    static bool loaded = [] {
      support_registry().registry->load_plugin("sql");
      return true;
    }();
    (void)loaded;
  }
  void SetUp() override {
    RestoreFixture::SetUp();
    drive_clock();
    swap_in(&CGlobalCls::get_bytebarge, &CGlobalCls::set_bytebarge, transfers);
    engine = policy("web1", root);
    engine->settings().actions_on_illegal_obj = 1;
    engine->evidence().set_dir(evidence.wstring());
  }
  void TearDown() override {
    if (engine) {
      *engine->is_policy_need_exit() = 1;
      engine->stop_restore_services();
    }
    RestoreFixture::TearDown();
  }

  // A policy of the site that moves illegal objects into the store, with
  // its evidence database open.
  std::shared_ptr<CMonitorPLCImpl> evidence_engine(const fs::path& site, const fs::path& store) {
    auto e = policy("web1", site);
    e->settings().actions_on_illegal_obj = 1;
    e->evidence().set_dir(store.wstring());
    e->init_evidence_db();
    return e;
  }

  // Files x0.php ... deep below site, in the directory answered: long paths
  // make long rows, of which the pending file's 1 MiB holds a few hundred.
  static fs::path long_named_files(const fs::path& site, int files) {
    fs::path deep = site;
    for (char c : std::string("abc")) deep /= std::string(250, c);
    fs::create_directories(deep);
    for (int n = 0; n < files; ++n)
      std::ofstream(deep / ("x" + std::to_string(n) + ".php")) << "<?php evil();";
    return deep;
  }

  std::shared_ptr<TransferTable> transfers = std::make_shared<TransferTable>();
  std::shared_ptr<CMonitorPLCImpl> engine;
  fs::path evidence = tmp / "evidence";
};

TEST(RestoringTimeout, GrowsWithTheSizeBeyondOneHundredMiB) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {{0, 20000},         {1024, 20000},
                                                           {104857600, 20000}, {104857601, 30000},
                                                           {209715200, 35000}, {314572800, 40000}};
  for (auto [size, ms] : cases) EXPECT_EQ(CMonitorPLCImpl::restoring_timeout_ms(size), ms) << size;
}

TEST_F(RestoreWaitsTest, IllegalFileMovesToEvidenceWithItsRowInAPrivateDatabase) {
  engine->init_evidence_db();
  ASSERT_TRUE(engine->has_evidence_db());
  EXPECT_EQ(engine->evidence().dir(), (evidence / "web1").wstring());
  const fs::path db = evidence / "web1.db";
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& d : {evidence, evidence / "web1"})
    EXPECT_EQ(fs::status(d).permissions(), fs::perms::owner_all) << d << ": evidence is for root alone";
  EXPECT_EQ(evidence_schema(db), kEvidenceSchema);

  write("sub/x.php", "X");
  fs::create_directories(root / "bad dir");
  std::uint8_t moved = 0;
  ASSERT_TRUE(engine->restore_illegal_obj(full("sub/x.php"), false, &moved));
  EXPECT_EQ(moved, 1);
  EXPECT_FALSE(fs::exists(root / "sub/x.php"));
  std::ifstream in(evidence / "web1" / "sub" / "x.php");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "X");
  moved = 0;
  ASSERT_TRUE(engine->restore_illegal_obj(full("bad dir"), true, &moved));
  EXPECT_EQ(moved, 1);
  EXPECT_TRUE(fs::is_directory(evidence / "web1" / "bad dir"));

  const std::string src = (root / "sub/x.php").string();
  const std::string dst = (evidence / "web1" / "sub" / "x.php").string();
  EXPECT_EQ(command_output(
                "sqlite3 -separator '|' " + db.string() +
                " 'SELECT obj_type,src_path,dst_path,pid>0,tid>0,time>0,length(time_str) FROM evidence_log "
                "ORDER BY rowid'"),
            "0|" + src + "|" + dst + "|1|1|1|19\n1|" + (root / "bad dir").string() + "|" +
                (evidence / "web1" / "bad dir").string() + "|1|1|1|19\n");
  auto moved_lines = reg.log->find(
      "[Restore]Illegal file obj moved to evidence dir. Obj type=0,src_path=" + src + ",dst_path=" + dst);
  ASSERT_EQ(moved_lines.size(), 1u);
  EXPECT_EQ(moved_lines[0].id, vorn::log_id::POLICY_RESTORE);
  EXPECT_EQ(moved_lines[0].level, vorn::log_level::WARNING);

  // A second illegal object of the same name keeps the first one's evidence.
  write("sub/x.php", "Y");
  ASSERT_TRUE(engine->restore_illegal_obj(full("sub/x.php"), false, &moved));
  EXPECT_TRUE(fs::exists(evidence / "web1" / "sub" / "x.php.1"));
}

// A tampered page is kept in place (its good copy is renamed over it later):
// the evidence holds what was judged, with the file's mode, owner and times,
// and its row; the line is the move's, said once it is there. Where the
// evidence directory shares the site's file system it is the file itself,
// linked (no copy for the put-back to wait for); elsewhere a copy. The same
// tamper reported again, by another task or after a restart, keeps nothing
// twice; a new write after the put-back does. What cannot be kept so is
// left to the move.
TEST_F(RestoreWaitsTest, ATamperedPageStaysInPlaceAndWhatWasJudgedGoesToEvidence) {
  std::optional<SmallFileSystem> other_disk;
  for (const bool same_disk : {true, false}) {
    SCOPED_TRACE(same_disk ? "evidence on the site's file system" : "evidence on another file system");
    fs::path store = evidence;
    if (!same_disk) {
      if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own for the evidence needs root to mount";
      other_disk.emplace(tmp / "other", "4m");
      if (!other_disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << other_disk->error();
      store = tmp / "other" / "evidence";
    }
    auto keeper = evidence_engine(root, store);
    fs::remove_all(root / "sub");
    write("sub/index.html", "defaced");
    const fs::path page = root / "sub" / "index.html";
    ASSERT_EQ(::chmod(page.c_str(), 0751), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(page.c_str(), 4242, 4343), 0);
    }
    const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), times, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(page.c_str(), &before), 0);
    std::uint8_t moved = 0;
    ASSERT_TRUE(
        keeper->keep_tampered_obj(full("sub/index.html"), &moved, CObjWriter{4242, "/usr/bin/tee", "mallory"}));
    EXPECT_EQ(moved, 1);
    struct stat after {};
    ASSERT_EQ(::stat(page.c_str(), &after), 0) << "the page left its place";
    EXPECT_EQ(after.st_ino, before.st_ino);
    const fs::path kept = store / "web1" / "sub" / "index.html";
    struct stat copy {};
    ASSERT_EQ(::stat(kept.c_str(), &copy), 0);
    EXPECT_EQ(copy.st_dev == before.st_dev && copy.st_ino == before.st_ino, same_disk);

    // The put-back renames the good copy over the page; then a new write into it.
    write("sub/good.tmp", "good");
    fs::rename(root / "sub" / "good.tmp", page);
    ASSERT_EQ(::stat(kept.c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, 0751u);
    EXPECT_EQ(copy.st_uid, before.st_uid);
    EXPECT_EQ(copy.st_gid, before.st_gid);
    EXPECT_EQ(copy.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(copy.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(copy.st_atim.tv_nsec, before.st_atim.tv_nsec);
    EXPECT_EQ(content(kept), "defaced");
    const std::string moved_line =
        "[Restore]Illegal file obj moved to evidence dir. Obj type=0,src_path=" + page.string() +
        ",dst_path=" + kept.string();
    auto said = reg.log->find(moved_line);
    ASSERT_EQ(said.size(), 1u) << log_text();
    EXPECT_EQ(said[0].level, vorn::log_level::WARNING);
    EXPECT_EQ(said[0].id, vorn::log_id::POLICY_RESTORE);
    const std::string db = (store / "web1.db").string();
    const std::string rows_sql =
        "sqlite3 -separator '|' " + db + " 'SELECT src_path,dst_path,writer_pid,writer_user FROM evidence_log'";
    const std::string one_row = page.string() + "|" + kept.string() + "|4242|mallory\n";
    EXPECT_EQ(command_output(rows_sql), one_row);
    reg.log->clear();

    // A new tamper, reported three times: by two tasks, then by a restarted service.
    std::ofstream(page, std::ios::trunc) << "defaced again";
    EXPECT_EQ(content(kept), "defaced");
    EXPECT_TRUE(keeper->keep_tampered_obj(full("sub/index.html"), &moved, CObjWriter{}));
    moved = 0;
    EXPECT_TRUE(keeper->keep_tampered_obj(full("sub/index.html"), &moved, CObjWriter{}));
    auto restarted = evidence_engine(root, store);
    EXPECT_TRUE(restarted->keep_tampered_obj(full("sub/index.html"), &moved, CObjWriter{}));
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(content(kept.string() + ".1"), "defaced again");
    EXPECT_FALSE(fs::exists(kept.string() + ".2"));
    EXPECT_EQ(command_output("sqlite3 " + db + " 'SELECT COUNT(*) FROM evidence_log'"), "2\n");
    EXPECT_EQ(reg.log->find("[Restore]Illegal file obj moved to evidence dir.").size(), 1u) << log_text();
    restarted.reset();
    reg.log->clear();
    if (!same_disk) continue;

    // Not a regular file, or no evidence kept at all: not kept so.
    fs::create_directories(root / "d");
    EXPECT_FALSE(keeper->keep_tampered_obj(full("d"), &moved, CObjWriter{}));
    fs::create_symlink(page, root / "link.html");
    EXPECT_FALSE(keeper->keep_tampered_obj(full("link.html"), &moved, CObjWriter{}));
    keeper->settings().actions_on_illegal_obj = 0;
    EXPECT_FALSE(keeper->keep_tampered_obj(full("sub/index.html"), &moved, CObjWriter{}));
    keeper->settings().actions_on_illegal_obj = 1;
  }
}

// An operator's sqlite3 shell on the database, its output going to out, once
// it has run the statements and printed what they end with; null (the test
// failed) when it did not.
FILE* operator_shell(const fs::path& db, const fs::path& out, const std::string& statements,
                     const std::string& printed) {
  FILE* shell = ::popen(("sqlite3 '" + db.string() + "' > '" + out.string() + "' 2>&1").c_str(), "w");
  if (!shell) {
    ADD_FAILURE() << "sqlite3 cannot be started";
    return nullptr;
  }
  std::fputs(statements.c_str(), shell);
  std::fflush(shell);
  if (!eventually([&] { return read_file(out).find(printed) != std::string::npos; })) {
    ADD_FAILURE() << "the shell did not print " << printed << ": " << read_file(out);
    ::pclose(shell);
    return nullptr;
  }
  return shell;
}

// An operator reading the evidence database (a transaction left open in the
// sqlite3 shell) neither stops the product's rows nor is stopped by them.
TEST_F(RestoreWaitsTest, AReaderOfTheEvidenceDatabaseDoesNotHoldItsRowsBack) {
  engine->init_evidence_db();
  const fs::path db = evidence / "web1.db";
  const fs::path out = tmp / "reader.out";
  FILE* reader =
      operator_shell(db, out, "BEGIN;\nSELECT 'count=' || COUNT(*) FROM evidence_log;\n", "count=0");
  ASSERT_TRUE(reader);

  write("x.php", "X");
  std::uint8_t moved = 0;
  EXPECT_TRUE(engine->restore_illegal_obj(full("x.php"), false, &moved));
  EXPECT_EQ(moved, 1);
  EXPECT_TRUE(lines("[MPI,MTED").empty()) << log_text();
  // The reader sees the row once its own transaction is over, and its reads
  // meanwhile met no lock.
  std::fputs(
      "SELECT 'again=' || COUNT(*) FROM evidence_log;\nCOMMIT;\nSELECT 'after=' || COUNT(*) FROM "
      "evidence_log;\n",
      reader);
  ::pclose(reader);
  const std::string text = read_file(out);
  EXPECT_NE(text.find("after=1"), std::string::npos) << text;
  EXPECT_EQ(text.find("locked"), std::string::npos) << text;
}

// A row the database refuses is reported: the object is in the evidence
// directory all the same, and the failure says why it has no row.
TEST_F(RestoreWaitsTest, AFailedInsertIsReported) {
  engine->init_evidence_db();
  command_output("sqlite3 '" + (evidence / "web1.db").string() + "' 'DROP TABLE evidence_log'");
  write("x.php", "X");
  std::uint8_t moved = 0;
  EXPECT_TRUE(engine->restore_illegal_obj(full("x.php"), false, &moved));
  EXPECT_EQ(moved, 1);
  EXPECT_TRUE(fs::exists(evidence / "web1" / "x.php"));
  auto failed = reg.log->find("[MPI,MTED,");
  ASSERT_EQ(failed.size(), 1u) << log_text();
  EXPECT_EQ(failed[0].level, vorn::log_level::CRITICAL);
  EXPECT_NE(failed[0].text.find("no such table"), std::string::npos) << failed[0].text;
}

using vorn::testing::SmallFileSystem;

// The disk under the evidence fills up: each illegal file is still moved
// into evidence, its row is kept until the database takes it, also across a
// restart while the disk is full, and the rows reach the table in order.
TEST_F(RestoreWaitsTest, RowsAFullDiskRefusedAreWrittenOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own to fill needs root to mount";
  SmallFileSystem small(tmp / "small", "4m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  // The site beside its evidence: a move into evidence is a rename, which needs no room.
  const fs::path site = tmp / "small" / "site", store = tmp / "small" / "evidence";
  fs::create_directories(site);
  for (int n = 1; n <= 3; ++n) std::ofstream(site / ("x" + std::to_string(n) + ".php")) << "<?php evil();";
  auto make_engine = [&] { return evidence_engine(site, store); };
  auto first = make_engine();
  const fs::path db = store / "web1.db";
  small.fill(tmp / "small" / "filler");

  std::uint8_t moved = 0;
  ASSERT_TRUE(first->restore_illegal_obj((site / "x1.php").wstring(), false, &moved));
  EXPECT_EQ(moved, 1);
  EXPECT_TRUE(fs::exists(store / "web1" / "x1.php"));
  ASSERT_TRUE(first->restore_illegal_obj((site / "x2.php").wstring(), false, &moved));
  EXPECT_TRUE(fs::exists(store / "web1" / "x2.php"));
  const auto refused = reg.log->find("[MPI,MTED,");
  ASSERT_GE(refused.size(), 2u) << log_text();
  EXPECT_EQ(refused[0].level, vorn::log_level::CRITICAL);
  EXPECT_NE(refused[0].text.find("The row is kept and written once the database takes it (rows kept now: 1)"),
            std::string::npos)
      << refused[0].text;
  EXPECT_EQ(reg.log->find("The row is kept").size(), 1u) << "the lapse is told once";
  first->write_kept_evidence_rows();  // the policy's timer, while the disk is still full
  EXPECT_EQ(first->evidence().queue().kept(), 2u);

  // The service ends while the disk is full; room comes back; it starts again.
  first.reset();
  fs::remove(tmp / "small" / "filler");
  auto again = make_engine();
  EXPECT_EQ(again->evidence().queue().kept(), 0u) << log_text();
  ASSERT_TRUE(again->restore_illegal_obj((site / "x3.php").wstring(), false, &moved));
  EXPECT_EQ(evidence_rows(db),
            "0|" + (site / "x1.php").string() + "|" + (store / "web1" / "x1.php").string() + "\n0|" +
                (site / "x2.php").string() + "|" + (store / "web1" / "x2.php").string() + "\n0|" +
                (site / "x3.php").string() + "|" + (store / "web1" / "x3.php").string() + "\n");
  EXPECT_EQ(reg.log->find("[Evidence] 2 row(s) the database had refused are written now.").size(), 1u)
      << log_text();
  again.reset();
}

// Illegal files keep coming while the evidence disk stays full: their rows
// outgrow the pending file's room and are held in memory (said once). Room
// comes back while the database still refuses (an operator's transaction
// holds its write lock): the next row is kept too, and the rows held in
// memory follow the others into the file. The service is then killed; the
// next start has every row as it was made, none twice, none made again from
// the evidence directory.
TEST_F(RestoreWaitsTest, RowsBeyondThePendingFilesRoomOutliveAKillOnAFullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own to fill needs root to mount";
  SmallFileSystem small(tmp / "small", "32m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  fs::path site = tmp / "small" / "site";
  const fs::path store = tmp / "small" / "evidence";
  constexpr int kFiles = 1200;
  const fs::path deep = long_named_files(site, kFiles + 1);  // one more once room is back
  auto make_engine = [&] { return evidence_engine(site, store); };
  engine.reset();
  auto first = make_engine();
  const fs::path db = store / "web1.db";
  small.fill(tmp / "small" / "filler");
  std::uint8_t moved = 0;
  auto move = [&](int n) {
    return first->restore_illegal_obj((deep / ("x" + std::to_string(n) + ".php")).wstring(), false, &moved);
  };
  for (int n = 0; n < kFiles; ++n) ASSERT_TRUE(move(n));
  EXPECT_EQ(first->evidence().queue().kept(), std::size_t(kFiles));
  EXPECT_EQ(reg.log->find("[Evidence] Rows the database refuses are kept in memory only").size(), 1u)
      << log_text();

  // Room again, the database still refused: the next row is kept, and the
  // rows held in memory go to the file behind the others.
  FILE* locker = operator_shell(db, tmp / "locker.out", "BEGIN IMMEDIATE;\nSELECT 'locked';\n", "locked");
  ASSERT_TRUE(locker);
  fs::remove(tmp / "small" / "filler");
  ASSERT_TRUE(move(kFiles));
  EXPECT_EQ(first->evidence().queue().kept(), std::size_t(kFiles + 1));
  EXPECT_EQ(reg.log
                ->find("[Evidence] Every kept row is in the file beside the database again (rows kept: " +
                       std::to_string(kFiles + 1) + ")")
                .size(),
            1u)
      << log_text();
  // Ended as by a kill: nothing writes the rows on the way out.
  first.reset();
  std::fputs("ROLLBACK;\n", locker);
  ::pclose(locker);

  auto again = make_engine();
  EXPECT_EQ(
      command_output(
          "sqlite3 '" + db.string() +
          "' 'SELECT COUNT(*), COUNT(DISTINCT dst_path), COUNT(pid > 0 OR NULL) FROM evidence_log'"),
      std::to_string(kFiles + 1) + "|" + std::to_string(kFiles + 1) + "|" + std::to_string(kFiles + 1) + "\n")
      << "rows lost to the kill or made again without their details";
  EXPECT_TRUE(reg.log->find("file(s) in the evidence directory had no row").empty()) << log_text();
  again.reset();
}

// A service killed between a move into evidence and its row (or holding
// rows in memory alone) leaves files without a row: the next start gives
// each its row, in the order of the moves, and none to the content of a
// directory moved whole, to a file with a row, or to a file moved before
// the newest row (whose row the table's clean-up may have taken).
TEST_F(RestoreWaitsTest, AStartGivesARowToEachEvidenceFileAKillLeftWithout) {
  auto make_engine = [&] { return evidence_engine(root, evidence); };
  engine.reset();
  auto first = make_engine();
  write("a.php", "A");
  write("up/inside.php", "I");
  std::uint8_t moved = 0;
  ASSERT_TRUE(first->restore_illegal_obj(full("a.php"), false, &moved));
  ASSERT_TRUE(first->restore_illegal_obj(full("up"), true, &moved));
  // Killed right after these moves, before their rows.
  const fs::path kept = evidence / "web1";
  fs::create_directories(kept / "sub");
  write("sub/b.php", "B");
  fs::rename(root / "sub/b.php", kept / "sub/b.php");
  // The start orders them by change time, whose clock is coarse: the second
  // move waits until that clock has moved on from the first.
  struct stat first_moved {};
  ASSERT_EQ(::stat((kept / "sub/b.php").c_str(), &first_moved), 0);
  ASSERT_TRUE(eventually([&] {
    write("probe", "P");
    struct stat probe {};
    return ::stat((root / "probe").c_str(), &probe) == 0 &&
           std::tie(probe.st_ctim.tv_sec, probe.st_ctim.tv_nsec) >
               std::tie(first_moved.st_ctim.tv_sec, first_moved.st_ctim.tv_nsec);
  })) << "the change-time clock never moved on";
  fs::remove(root / "probe");
  write("c.php", "C");
  fs::rename(root / "c.php", kept / "c.php");
  first.reset();

  auto again = make_engine();
  const fs::path db = evidence / "web1.db";
  EXPECT_EQ(evidence_rows(db), "0|" + (root / "a.php").string() + "|" + (kept / "a.php").string() + "\n1|" +
                                   (root / "up").string() + "|" + (kept / "up").string() + "\n0|" +
                                   (root / "sub/b.php").string() + "|" + (kept / "sub/b.php").string() +
                                   "\n0|" + (root / "c.php").string() + "|" + (kept / "c.php").string() +
                                   "\n")
      << log_text();
  EXPECT_EQ(reg.log->find("[Evidence] 2 file(s) in the evidence directory had no row").size(), 1u)
      << log_text();
  again.reset();
  // Started again: nothing more to add.
  again = make_engine();
  EXPECT_EQ(command_output("sqlite3 '" + db.string() + "' 'SELECT COUNT(*) FROM evidence_log'"), "4\n");
  again.reset();

  // A file moved before the newest row is left alone.
  write("d.php", "D");
  fs::rename(root / "d.php", kept / "d.php");
  command_output(
      "sqlite3 '" + db.string() + "' \"INSERT INTO evidence_log (time,dst_path) VALUES (" +
      std::to_string((std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch() /
                     std::chrono::microseconds(1)) +
      ",'/elsewhere')\"");
  again = make_engine();
  EXPECT_EQ(command_output("sqlite3 '" + db.string() + "' 'SELECT COUNT(*) FROM evidence_log'"), "5\n");
  again.reset();
}

// A database made before rows named their writer opens and gains the writer's
// columns; its rows stay readable and new rows name the writer, also after
// the policy opened it a second time.
TEST_F(RestoreWaitsTest, AnOlderEvidenceDatabaseGainsTheWritersColumns) {
  const fs::path db = evidence / "web1.db";
  fs::create_directories(evidence);
  command_output("sqlite3 '" + db.string() +
                 "' 'CREATE TABLE evidence_log (time BIGINT,time_str VARCHAR(64),obj_type INT,pid BIGINT,tid "
                 "BIGINT,src_path VARCHAR(65536),dst_path VARCHAR(65536)); INSERT INTO evidence_log VALUES "
                 "(1,\"2020-01-01 00:00:00\",0,7,8,\"/old/src\",\"/old/dst\")'");
  ASSERT_EQ(evidence_rows(db), "0|/old/src|/old/dst\n");
  // Opened again as a policy's second start in the same process opens it:
  // the rows written after it must reach the file.
  for (int start = 0; start < 2; ++start) {
    engine->init_evidence_db();
    ASSERT_TRUE(engine->has_evidence_db());
  }
  EXPECT_TRUE(lines("[MPI,MTED").empty()) << log_text();
  EXPECT_EQ(
      command_output("sqlite3 '" + db.string() + "' 'SELECT name FROM pragma_table_info(\"evidence_log\")'"),
      "time\ntime_str\nobj_type\npid\ntid\nsrc_path\ndst_path\nwriter_pid\nwriter_program\nwriter_user\n");

  write("x.php", "X");
  std::uint8_t moved = 0;
  ASSERT_TRUE(
      engine->restore_illegal_obj(full("x.php"), false, &moved, CObjWriter{4242, "/usr/bin/cp", "mallory"}));
  EXPECT_TRUE(lines("[MPI,MTED").empty()) << log_text();
  EXPECT_EQ(
      command_output("sqlite3 -separator '|' -nullvalue NULL '" + db.string() +
                     "' 'SELECT src_path,pid>0,writer_pid,writer_program,writer_user FROM evidence_log ORDER "
                     "BY rowid'"),
      "/old/src|1|NULL|NULL|NULL\n" + (root / "x.php").string() + "|1|4242|/usr/bin/cp|mallory\n")
      << log_text();
}

// A full evidence disk must not leave the attacker's file in the site: it is renamed
// into a root-only directory beside the site (no space needed), or removed when even
// that fails. Many objects meeting it say each kind of critical line once; when
// evidence takes objects again, one line counts those that went elsewhere and
// the lines left out.
TEST_F(RestoreWaitsTest, AFailedEvidenceMoveStillTakesTheObjectOutOfTheSite) {
  engine->init_evidence_db();
  // A file where the policy's evidence directory should be: no directory can be made below it.
  fs::remove_all(evidence / "web1");
  std::ofstream(evidence / "web1") << "in the way";
  const fs::path box = root.parent_path() / ".vorn-quarantine-web1";
  std::string rows;
  for (const char* name : {"sub/x.php", "sub/y.php", "z.php"}) {
    write(name, "X");
    std::uint8_t moved = 0;
    ASSERT_TRUE(engine->restore_illegal_obj(full(name), false, &moved)) << name;
    EXPECT_EQ(moved, 1);
    EXPECT_FALSE(fs::exists(root / name));
    rows += (box / name).string() + "\n";
  }
  EXPECT_EQ(fs::status(box).permissions(), fs::perms::owner_all);
  EXPECT_EQ(content(box / "sub" / "x.php"), "X");
  EXPECT_EQ(lines("[Restore][Try Move To Evidence Dir]").size(), 1u) << log_text();
  auto kept =
      reg.log->find("[Restore]Evidence dir unusable: illegal file obj moved to quarantine dir. Obj type=");
  ASSERT_EQ(kept.size(), 1u) << log_text();
  EXPECT_EQ(kept[0].text,
            "[Restore]Evidence dir unusable: illegal file obj moved to quarantine dir. Obj type=0,src_path=" +
                (root / "sub/x.php").string() + ",dst_path=" + (box / "sub" / "x.php").string());
  EXPECT_EQ(kept[0].level, vorn::log_level::CRITICAL);
  EXPECT_EQ(
      command_output("sqlite3 " + (evidence / "web1.db").string() + " 'SELECT dst_path FROM evidence_log'"),
      rows);

  // Nowhere to keep it either: the site still loses it.
  fs::remove_all(box);
  std::ofstream(box) << "in the way too";
  for (const char* name : {"y.php", "w.php"}) {
    write(name, "Y");
    std::uint8_t moved = 0;
    ASSERT_TRUE(engine->restore_illegal_obj(full(name), false, &moved));
    EXPECT_EQ(moved, 0);
    EXPECT_FALSE(fs::exists(root / name));
  }
  EXPECT_EQ(
      lines("[Restore]Evidence dir and quarantine dir unusable: illegal file obj removed. Obj type=0,path=" +
            (root / "y.php").string())
          .size(),
      1u);
  EXPECT_EQ(lines("[Restore]Evidence dir and quarantine dir unusable").size(), 1u);
  fs::remove(box);

  // Evidence takes objects again: 5 objects went elsewhere; left out were 4
  // move lines, 2 quarantine lines and 1 removal line.
  fs::remove(evidence / "web1");
  write("v.php", "V");
  std::uint8_t moved = 0;
  ASSERT_TRUE(engine->restore_illegal_obj(full("v.php"), false, &moved));
  EXPECT_EQ(moved, 1);
  auto back = reg.log->find("[Restore]The evidence dir takes illegal objs again: ");
  ASSERT_EQ(back.size(), 1u) << log_text();
  EXPECT_EQ(back[0].text,
            "[Restore]The evidence dir takes illegal objs again: 5 obj(s) went to the quarantine dir or were "
            "removed meanwhile [lines left out since the last one]=7");
  EXPECT_EQ(back[0].level, vorn::log_level::NOTICE);
}

// A small object that still fits into a full evidence disk does not end the
// spell: it ends only once the disk has room again.
TEST_F(RestoreWaitsTest, AnEvidenceSpellEndsOnlyOnceItsDiskHasRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own to fill needs root to mount";
  SmallFileSystem small(tmp / "small", "4m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  const fs::path store = tmp / "small" / "evidence";
  engine.reset();
  auto e = evidence_engine(root, store);
  const fs::path filler = tmp / "small" / "filler";
  small.fill(filler);
  // A few pages left: too few for a page of the site, enough for a byte.
  fs::resize_file(filler, fs::file_size(filler) - 16 * 1024);
  std::uint8_t moved = 0;
  write("big.php", std::string(200 * 1024, 'B'));
  ASSERT_TRUE(e->restore_illegal_obj(full("big.php"), false, &moved));
  ASSERT_FALSE(reg.log->find("[Restore]Evidence dir unusable").empty()) << log_text();
  write("tiny.php", "t");
  ASSERT_TRUE(e->restore_illegal_obj(full("tiny.php"), false, &moved));
  ASSERT_EQ(moved, 1) << "the byte did not fit: " << log_text();
  EXPECT_TRUE(reg.log->find("[Restore]The evidence dir takes illegal objs again").empty()) << log_text();

  fs::remove(filler);
  write("after.php", std::string(200 * 1024, 'A'));
  ASSERT_TRUE(e->restore_illegal_obj(full("after.php"), false, &moved));
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(reg.log->find("[Restore]The evidence dir takes illegal objs again: 1 obj(s)").size(), 1u) << log_text();
  e.reset();
}

// The evidence disk is full and the site lies on another file system: the
// illegal objects go to the quarantine beside the site, their rows outgrow
// the pending file's room and are held in memory; the service is killed.
// Once there is room, the next start has a row for every quarantined file,
// none twice.
TEST_F(RestoreWaitsTest, QuarantinedFilesKeepTheirRowsThroughAKillOnAFullEvidenceDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own to fill needs root to mount";
  SmallFileSystem small(tmp / "small", "32m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();
  const fs::path store = tmp / "small" / "evidence";
  constexpr int kFiles = 1200;
  const fs::path deep = long_named_files(root, kFiles);
  engine.reset();
  auto first = evidence_engine(root, store);
  small.fill(tmp / "small" / "filler");
  std::uint8_t moved = 0;
  for (int n = 0; n < kFiles; ++n)
    ASSERT_TRUE(
        first->restore_illegal_obj((deep / ("x" + std::to_string(n) + ".php")).wstring(), false, &moved));
  const fs::path box = root.parent_path() / ".vorn-quarantine-web1";
  std::size_t quarantined = 0;
  for (const auto& e : fs::recursive_directory_iterator(box)) quarantined += e.is_regular_file();
  ASSERT_EQ(quarantined, std::size_t(kFiles)) << log_text();
  EXPECT_EQ(first->evidence().queue().kept(), std::size_t(kFiles));
  EXPECT_EQ(reg.log->find("[Evidence] Rows the database refuses are kept in memory only").size(), 1u);
  EXPECT_EQ(reg.log->find("[Restore]Evidence dir unusable").size(), 1u);
  // Ended as by a kill: what was in memory alone is gone with the process.
  first.reset();

  fs::remove(tmp / "small" / "filler");
  auto again = evidence_engine(root, store);
  EXPECT_EQ(command_output("sqlite3 '" + (store / "web1.db").string() +
                           "' \"SELECT COUNT(*), COUNT(DISTINCT dst_path), COUNT(DISTINCT src_path) FROM "
                           "evidence_log WHERE dst_path LIKE '" +
                           box.string() + "/%'\""),
            std::to_string(kFiles) + "|" + std::to_string(kFiles) + "|" + std::to_string(kFiles) + "\n")
      << log_text();
  EXPECT_EQ(reg.log->find("file(s) in the quarantine directory had no row").size(), 1u) << log_text();
  again.reset();
}

TEST_F(RestoreWaitsTest, WithoutEvidenceTheObjectIsRemovedOrLeftAsTheSettingSays) {
  write("x.php", "X");
  fs::create_directories(root / "d/e");
  std::uint8_t moved = 0;
  engine->settings().actions_on_illegal_obj = 2;
  EXPECT_TRUE(engine->restore_illegal_obj(full("x.php"), false, &moved));
  EXPECT_TRUE(fs::exists(root / "x.php"));
  engine->settings().actions_on_illegal_obj = 1;
  EXPECT_TRUE(engine->restore_illegal_obj(full("x.php"), false, &moved));
  EXPECT_TRUE(engine->restore_illegal_obj(full("d"), true, &moved));
  EXPECT_EQ(moved, 0);
  EXPECT_FALSE(fs::exists(root / "x.php"));
  EXPECT_FALSE(fs::exists(root / "d"));
  EXPECT_EQ(lines("[Restore]Illegal file obj removed. Obj type=0,path=" + (root / "x.php").string()).size(),
            1u);
  EXPECT_TRUE(engine->restore_illegal_obj(full("x.php"), false, &moved));
  EXPECT_EQ(lines("[Restore]Illegal file obj NOT exists now. Obj type=0,path=").size(), 1u);

  auto b = policy("b1", root);
  b->settings().ab_flag = 2;
  EXPECT_THROW(b->restore_illegal_obj(full("x.php"), false, &moved), std::runtime_error);
}

TEST_F(RestoreWaitsTest, DatabaseFileNameAndInactiveEvidence) {
  const std::pair<std::string, std::string> names[] = {
      {"web1", "web1.db"}, {"a.b", "a.db"}, {".hidden", ".hidden.db"}};
  for (auto& [name, file] : names) {
    auto p = policy(name, root);
    p->evidence().set_dir(evidence.wstring());
    p->init_evidence_db();
    EXPECT_TRUE(fs::exists(evidence / file)) << name;
    EXPECT_EQ(p->evidence().dir(), (evidence / name).wstring());
    // A second start forms the same directory.
    p->init_evidence_db();
    EXPECT_EQ(p->evidence().dir(), (evidence / name).wstring());
  }
  auto off = policy("off", root);
  off->evidence().set_dir(evidence.wstring());
  off->settings().evidence_active = false;
  off->init_evidence_db();
  EXPECT_FALSE(off->has_evidence_db());
  EXPECT_FALSE(fs::exists(evidence / "off.db"));
  auto unnamed = policy("", root);
  unnamed->evidence().set_dir(evidence.wstring());
  EXPECT_THROW(unnamed->init_evidence_db(), std::runtime_error);
}

TEST_F(RestoreWaitsTest, WaitersEndByResultCancelOrRelease) {
  const std::wstring a = full("a.txt");
  std::uint8_t already = 9, abort = 7;
  EXPECT_FALSE(engine->set_restore_result(a, true, 0));
  EXPECT_FALSE(engine->wait_file_restore(a, &abort));
  EXPECT_EQ(abort, 7);

  engine->is_obj_restoring(a, &already);
  EXPECT_EQ(already, 0);
  engine->is_obj_restoring(full("./a.txt"), &already);
  EXPECT_EQ(already, 1) << "two spellings of one path are one object";

  // A result given before the wait is kept for it.
  EXPECT_TRUE(engine->set_restore_result(a, true, 0));
  abort = 0;
  EXPECT_TRUE(engine->wait_file_restore(a, &abort));
  engine->cancel_restore_wait(a);
  engine->is_obj_restoring(a, &already);
  EXPECT_EQ(already, 0);

  // Host B's error answer aborts; a cancel ends the wait without a result.
  std::thread waiter([&] { EXPECT_FALSE(engine->wait_file_restore(a, &abort)); });
  ASSERT_TRUE(eventually([&] { return clock->waiters() == 1; }));
  EXPECT_TRUE(engine->set_restore_result(a, false, 1));
  waiter.join();
  EXPECT_EQ(abort, 1);
  engine->cancel_restore_wait(a);
  engine->is_obj_restoring(a, &already);
  abort = 5;
  waiter = std::thread([&] { EXPECT_FALSE(engine->wait_file_restore(a, &abort)); });
  ASSERT_TRUE(eventually([&] { return clock->waiters() == 1; }));
  engine->cancel_restore_wait(a);
  waiter.join();
  EXPECT_EQ(abort, 0) << "a cancel ends the wait without aborting the task";

  // Stop releases every waiter with abort set.
  engine->is_obj_restoring(a, &already);
  waiter = std::thread([&] { EXPECT_FALSE(engine->wait_file_restore(a, &abort)); });
  ASSERT_TRUE(eventually([&] { return clock->waiters() == 1; }));
  engine->release_all_restore_waiters(1);
  waiter.join();
  EXPECT_EQ(abort, 1);
  engine->is_obj_restoring(a, &already);
  EXPECT_EQ(already, 0);
}

// A wait handed off goes on in its callback, which comes back to the book
// (the restoring table, the waiter), as a restore task's answer does: the
// book must be free by then, whichever way the wait ends.
TEST_F(RestoreWaitsTest, AHandedOffWaitsCallbackMayUseTheBook) {
  std::atomic<int> ended{0};
  auto hand_off = [&](const std::wstring& path) {
    std::uint8_t already = 0;
    engine->is_obj_restoring(path, &already);
    engine->add_restoring_obj(path, 1024);
    return engine->when_file_restored(path, [&, path](bool ok, std::uint8_t) {
      EXPECT_FALSE(ok);
      engine->remove_restoring_obj(path);
      engine->cancel_restore_wait(path);
      ++ended;
    });
  };
  struct Way {
    const char* name;
    const char* file;
    std::function<void()> end;
  };
  const Way ways[] = {
      {"the request's time running out", "late.txt",
       [&] {
         clock->advance(milliseconds(20001));
         engine->clean_timed_out_restores();
       }},
      {"the policy's stop", "stopped.txt", [&] { engine->release_all_restore_waiters(1); }},
  };
  for (const Way& way : ways) {
    const std::wstring path = full(way.file);
    ASSERT_TRUE(hand_off(path)) << way.name;
    const int before = ended.load();
    // On a thread of its own: a book still locked would hold it for good.
    std::thread ender(way.end);
    const bool done = eventually([&] { return ended.load() == before + 1; });
    if (!done) {
      ender.detach();
      FAIL() << way.name << ": the callback never got through the book";
    }
    ender.join();
    std::uint8_t already = 9;
    engine->is_obj_restoring(path, &already);
    EXPECT_EQ(already, 0) << way.name << ": the callback's cancel left a waiter";
  }
}

TEST_F(RestoreWaitsTest, LongWaitReportsEachMinuteAndGivesUp) {
  engine->settings().wait_file_restore_time_out = 120000;
  const std::wstring a = full("a.txt");
  std::uint8_t already = 0, abort = 3;
  engine->is_obj_restoring(a, &already);
  std::atomic<bool> answered{false};
  bool ok = true;
  std::thread waiter([&] {
    ok = engine->wait_file_restore(a, &abort);
    answered = true;
  });
  for (int minute = 0; minute < 2; ++minute) {
    ASSERT_TRUE(eventually([&] { return clock->waits_started() == minute + 1 || answered; }));
    ASSERT_TRUE(eventually([&] { return clock->waiters() == 1; }));
    clock->advance(milliseconds(60000));
  }
  ASSERT_TRUE(eventually([&] { return answered.load(); }));
  waiter.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(abort, 3);
  EXPECT_EQ(lines("Wait one file to be restore.Left wait time=60(seconds).[obj]=" + (root / "a.txt").string())
                .size(),
            1u);
  EXPECT_EQ(lines("[mpi,wfr] timeout! [obj]=" + (root / "a.txt").string()).size(), 1u);
}

TEST_F(RestoreWaitsTest, TimeOutTaskEndsRequestsWhoseTransferNeverStarted) {
  const std::wstring big = full("big.iso"), small = full("small.txt"), started = full("started.txt");
  std::uint8_t already = 0;
  for (auto& [p, size] : {std::pair{big, 314572800ull}, {small, 1024ull}, {started, 10ull}}) {
    engine->is_obj_restoring(p, &already);
    engine->add_restoring_obj(p, size);
  }
  engine->note_restore_wanted_hash(small, "55aa");
  {
    std::lock_guard<std::mutex> lock(transfers->mutex);
    transfers->running.insert(started);
  }
  std::uint8_t abort_big = 9, abort_small = 9;
  std::atomic<int> answered{0};
  bool ok_big = true, ok_small = true;
  std::thread w1([&] {
    ok_big = engine->wait_file_restore(big, &abort_big);
    ++answered;
  });
  std::thread w2([&] {
    ok_small = engine->wait_file_restore(small, &abort_small);
    ++answered;
  });
  ASSERT_TRUE(eventually([&] { return clock->waiters() == 2; }));
  engine->start_restore_timeout_task();
  // One run of the task every 5 s of the driven clock.
  int runs = 0;
  auto tick = [&] {
    // The task logs its end before it sets its timer again: the next 5 s
    // count only once the timer is back on the clock.
    clock->await_settled();
    clock->advance(milliseconds(5000));
    ++runs;
    ASSERT_TRUE(eventually([&] {
      return lines("[finished] clean time out pre-transfer task.").size() >= std::size_t(runs);
    })) << "run "
        << runs;
  };
  for (int i = 0; i < 4; ++i) tick();  // 20000 ms: still within the small request's time
  EXPECT_EQ(answered.load(), 0);
  tick();
  ASSERT_TRUE(eventually([&] { return answered.load() == 1; }));
  EXPECT_FALSE(ok_small);
  EXPECT_EQ(abort_small, 0);
  EXPECT_EQ(
      lines("One request restore file time out! [time out]=20000(ms) [path]=" + (root / "small.txt").string())
          .size(),
      1u);
  // The started transfer's entry left the table once its time was up, without a line.
  EXPECT_TRUE(lines("[path]=" + (root / "started.txt").string()).empty());
  for (int i = 0; i < 3; ++i) tick();  // 40000 ms
  EXPECT_EQ(answered.load(), 1);
  tick();
  ASSERT_TRUE(eventually([&] { return answered.load() == 2; }));
  w1.join();
  w2.join();
  EXPECT_FALSE(ok_big);
  EXPECT_EQ(abort_big, 0);
  // A host B that keeps its link and answers nothing times every request
  // out: the lapse says the first, and counts the others when host B answers.
  EXPECT_TRUE(lines("One request restore file time out! [time out]=40000(ms)").empty());
  engine->cancel_restore_wait(small);
  engine->cancel_restore_wait(big);
  std::string hash;
  ASSERT_TRUE(engine->get_restore_wanted_hash(small, hash)) << "a late answer would be refused";
  EXPECT_EQ(hash, "55aa");
  EXPECT_FALSE(engine->get_restore_wanted_hash(big, hash)) << "a request without a hash is taken late";
  // The late answer has no waiter to end; it ends the lapse.
  EXPECT_FALSE(engine->set_restore_result(small, true, 0));
  EXPECT_EQ(lines("[Restore]Host B answers again. 2 request(s) timed out meanwhile").size(), 1u);
  EXPECT_FALSE(engine->set_restore_result(big, true, 0));
  EXPECT_EQ(lines("[Restore]Host B answers again.").size(), 1u);
  // Past its time the late answer is refused as any unasked file.
  clock->advance(CRestoreBook::kLateFor + milliseconds(1));
  EXPECT_FALSE(engine->get_restore_wanted_hash(small, hash));
}

TEST_F(RestoreWaitsTest, StartOpensTheLinkAndEvidenceAndTheLinkCallbackReleasesWaits) {
  auto net = std::make_shared<FakeNet>();
  swap_in(&CGlobalCls::get_net, &CGlobalCls::set_net, net);
  engine->settings().dir_update_method = 2;
  engine->settings().b_addr = "192.0.2.9";
  engine->settings().b_port = 44301;
  engine->start_restore_services();
  ASSERT_EQ(net->opened(), std::vector<std::string>{"192.0.2.9:44301"});
  EXPECT_EQ(net->link(0)->starts.load(), 1);
  EXPECT_TRUE(engine->has_evidence_db());

  const std::wstring a = full("a.txt");
  std::uint8_t already = 0, abort = 9;
  engine->is_obj_restoring(a, &already);
  bool ok = true;
  std::thread waiter([&] { ok = engine->wait_file_restore(a, &abort); });
  ASSERT_TRUE(eventually([&] { return clock->waiters() >= 1; }));
  EXPECT_TRUE(net->link(0)->fire_callback());
  waiter.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(abort, 0);

  // After stop the link's callback is gone.
  engine->stop_restore_services();
  EXPECT_FALSE(net->link(0)->fire_callback());

  // RW-Switch policies get neither link nor evidence on Windows; elsewhere
  // they put back the renames and deletions they could not refuse.
  auto rw = policy("rw", root);
  rw->settings().dir_update_method = 1;
  rw->evidence().set_dir(evidence.wstring());
  rw->start_restore_services();
  EXPECT_TRUE(rw->has_evidence_db());
  EXPECT_EQ(net->opened().size(), 2u);
  rw->stop_restore_services();
}

// While host B gives no page back (its link down, or its requests timing
// out, or still owing answers), every retry of a page an earlier attempt took
// out finds it gone: that is said once, and counted when host B answers
// again. Otherwise each is said.
TEST_F(RestoreWaitsTest, ObjectsFoundGoneWhileHostBIsAwayAreToldOnceAndCounted) {
  auto net = std::make_shared<FakeNet>();
  swap_in(&CGlobalCls::get_net, &CGlobalCls::set_net, net);
  engine->settings().b_addr = "192.0.2.9";
  engine->settings().b_port = 44301;
  engine->start_restore_services();
  auto link = net->link(0);
  const std::string absent = "[Restore]Illegal file obj NOT exists now. Obj type=0,path=";
  const std::string left_out = " [lines \"[Restore]Illegal file obj NOT exists now\" left out]=";
  auto find_gone = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::uint8_t moved = 0;
      ASSERT_TRUE(engine->restore_illegal_obj(full("gone" + std::to_string(i) + ".html"), false, &moved));
    }
  };
  find_gone(10);  // the link is down
  EXPECT_EQ(lines(absent).size(), 1u);
  link->ready = true;
  ASSERT_TRUE(link->fire_callback());
  EXPECT_EQ(lines("[Restore]Host B answers again." + left_out + "9").size(), 1u) << log_text();
  find_gone(3);  // host B answers
  EXPECT_EQ(lines(absent).size(), 4u);

  // Host B owes an answer not yet timed out: pages found gone meanwhile are said once.
  const std::wstring owed = full("owed.html");
  std::uint8_t owed_already = 0;
  engine->is_obj_restoring(owed, &owed_already);
  engine->add_restoring_obj(owed, 10);
  find_gone(3);
  EXPECT_EQ(lines(absent).size(), 5u);
  EXPECT_TRUE(engine->set_restore_result(owed, true, 0));
  engine->remove_restoring_obj(owed);
  EXPECT_EQ(lines("[Restore]Host B answers again." + left_out + "2").size(), 1u) << log_text();

  // Its link up, host B lets a request time out.
  const std::wstring asked = full("asked.html");
  std::uint8_t already = 0;
  engine->is_obj_restoring(asked, &already);
  engine->add_restoring_obj(asked, 10);
  clock->advance(milliseconds(20001));
  engine->clean_timed_out_restores();
  find_gone(5);
  EXPECT_EQ(lines(absent).size(), 6u);
  EXPECT_TRUE(engine->set_restore_result(asked, false, 1));
  EXPECT_EQ(lines("[Restore]Host B answers again. 1 request(s) timed out meanwhile, their late answers are "
                  "taken" +
                  left_out + "4")
                .size(),
            1u)
      << log_text();
  engine->stop_restore_services();
}

}  // namespace
