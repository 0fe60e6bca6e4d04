// Loading and reloading the scanner databases, on the real utility and
// crypto plug-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "av_db.h"
#include "avd_files.h"
#include "fakes/fakes.h"
#include "helper_harness.h"
#include "scan_engine.h"
#include "vorn/crypto.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
using namespace vorn::testing;
using vorn::shellsift::CAvDbSet;

namespace {

struct DbFixture {
  TempDir dir;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::unique_ptr<CAvDbSet> set;

  // By default the crypto the set asks for is the registry's.
  explicit DbFixture(CAvDbSet::CryptoSource crypto = {}) {
    auto r = helper_registry();
    if (!crypto) crypto = [r] { return r->get_crypto(); };
    set = std::make_unique<CAvDbSet>(r->get_utility(), std::move(crypto), [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(l);
    });
    fs::create_directories(qavd());
  }
  fs::path qavd() const { return dir / "qavd"; }
  void pass(double threshold = 0.7) { set->reload_pass(vorn::from_fs_path(qavd()), threshold); }
  std::vector<std::string> take_lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(lines, {});
  }
  const vorn::shellsift::CAVDBItem& item(const std::string& name) {
    return *set->dbs().at((qavd() / name).string());
  }
};

TEST(AvDb, ReloadsOnChangeKeepsAFailedTableAndDropsAVanishedFile) {
  if (!sqlite3_problem().empty()) GTEST_SKIP() << sqlite3_problem();
  DbFixture f;
  ASSERT_EQ(run_sqlite3(f.qavd() / "a.avd", std::string(avd_schema()) +
                                                "INSERT INTO kw VALUES('k1',0,0,3);"
                                                "INSERT INTO [group] VALUES(7,10);" + signature_row(1, "x", 7)),
            "");
  for (const char* other : {"b.AVD", "c.avd.bak"}) fs::copy_file(f.qavd() / "a.avd", f.qavd() / other);

  f.pass();
  auto lines = f.take_lines();
  ASSERT_EQ(lines.size(), 1u) << "only the file whose extension is exactly avd loads";
  EXPECT_EQ(lines[0], "Signature reloaded. [ori]=1 [regex]=0 [group]=1 [signature]=1 [ds]=" +
                          (f.qavd() / "a.avd").string());
  EXPECT_TRUE(f.set->files_listed());
  EXPECT_DOUBLE_EQ(f.item("a.avd").groups.at(7).second, 10 * 0.7);

  // New times, same bytes: nothing is read again.
  fs::last_write_time(f.qavd() / "a.avd", fs::last_write_time(f.qavd() / "a.avd") + std::chrono::hours(1));
  f.pass();
  EXPECT_TRUE(f.take_lines().empty());

  // A new file without a group table: keywords and signatures reload, the old groups stay.
  fs::remove(f.qavd() / "a.avd");
  ASSERT_EQ(run_sqlite3(f.qavd() / "a.avd",
                        "CREATE TABLE kw(kw TEXT, kw_is_regex INTEGER, kw_case_sensitive INTEGER, kw_av_type INTEGER);"
                        "CREATE TABLE [signature](sid INTEGER, sig_data BLOB, all_gid BLOB);"
                        "INSERT INTO kw VALUES('k2',0,0,3);INSERT INTO kw VALUES('k3',0,0,3);"),
            "");
  f.pass();
  lines = f.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ori]=2 [regex]=0 [group]=0 [signature]=0"), std::string::npos) << lines[0];
  EXPECT_EQ(f.item("a.avd").groups.size(), 1u) << "the failed table keeps what it held";
  EXPECT_EQ(f.item("a.avd").plain_keywords.count("k1"), 0u);

  fs::remove(f.qavd() / "a.avd");
  f.pass();
  EXPECT_EQ(f.take_lines(), std::vector<std::string>{"Shrink one old db: " + (f.qavd() / "a.avd").string()});
  EXPECT_TRUE(f.set->dbs().empty());
}

// A one-shot scan: a database's change is its file's identity, and the
// crypto module is asked for only by a database that holds signatures.
TEST(AvDb, AOneShotScanTellsChangeByIdentityAndNeedsCryptoOnlyForSignatures) {
  if (!sqlite3_problem().empty()) GTEST_SKIP() << sqlite3_problem();
  int asked = 0;
  DbFixture f([&asked]() -> std::shared_ptr<CCrypto> {
    ++asked;
    return helper_registry()->get_crypto();
  });
  f.set->tell_change_by_identity();
  ASSERT_EQ(run_sqlite3(f.qavd() / "kw.avd", std::string(avd_schema()) + "INSERT INTO kw VALUES('k1',0,0,3);"), "");
  f.pass();
  EXPECT_EQ(f.take_lines().size(), 1u);
  f.pass();
  EXPECT_TRUE(f.take_lines().empty()) << "an unchanged file is not read again";
  fs::last_write_time(f.qavd() / "kw.avd", fs::last_write_time(f.qavd() / "kw.avd") + std::chrono::hours(1));
  f.pass();
  EXPECT_EQ(f.take_lines().size(), 1u) << "new times are a change";
  EXPECT_EQ(asked, 0) << "no digest was needed";

  ASSERT_EQ(run_sqlite3(f.qavd() / "sig.avd", std::string(avd_schema()) + "INSERT INTO [group] VALUES(7,1);" +
                                                  signature_row(1, "eval($_POST[1]);", 7)),
            "");
  f.pass();
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(f.item("sig.avd").signatures.size(), 1u);
  ASSERT_NE(f.item("sig.avd").line_digests, nullptr);
  EXPECT_EQ(f.item("sig.avd").signatures.begin()->first, sha256_hex("eval($_POST[1]);"));
  EXPECT_EQ(f.item("sig.avd").line_digests->crypto_hash_text("eval($_POST[1]);", 4), sha256_hex("eval($_POST[1]);"));
}

TEST(AvDb, RowsAsTheTablesHoldThem) {
  if (!sqlite3_problem().empty()) GTEST_SKIP() << sqlite3_problem();
  DbFixture f;
  ASSERT_EQ(run_sqlite3(f.qavd() / "rows.avd",
                        std::string(avd_schema()) +
                            "INSERT INTO kw VALUES('dup',0,1,3);INSERT INTO kw VALUES('dup',0,0,5);"
                            "INSERT INTO kw VALUES('dup',1,0,6);INSERT INTO kw VALUES('.*p.*',2,0,2);"
                            "INSERT INTO [group] VALUES(1,3);INSERT INTO [group] VALUES(2,0);"
                            "INSERT INTO [signature] VALUES(1,X'00ff',X'000000010000000200');"
                            "INSERT INTO [signature] VALUES(2,X'01',X'');"),
            "");
  f.pass(0.5);
  const auto& item = f.item("rows.avd");
  ASSERT_EQ(item.plain_keywords.size(), 2u);
  EXPECT_TRUE(item.plain_keywords.at("dup")->case_sensitive) << "the first row of a keyword wins";
  EXPECT_EQ(item.plain_keywords.at("dup")->av_type, 3u);
  EXPECT_EQ(item.regex_keywords.count("dup"), 1u) << "the same text may stand once as a pattern";
  EXPECT_EQ(item.plain_keywords.count(".*p.*"), 1u) << "kw_is_regex 2 is a plain keyword";
  EXPECT_EQ(item.signatures.at("00ff").second, (std::set<std::uint32_t>{1, 2})) << "9 bytes are two group ids";
  EXPECT_TRUE(item.signatures.at("01").second.empty());
  EXPECT_DOUBLE_EQ(item.groups.at(1).second, 1.5);
  EXPECT_DOUBLE_EQ(item.groups.at(2).second, 0.0);

  // A pattern that does not compile ends the keyword table at its row.
  fs::remove(f.qavd() / "rows.avd");
  ASSERT_EQ(run_sqlite3(f.qavd() / "rows.avd", std::string(avd_schema()) +
                                                   "INSERT INTO kw VALUES('a',0,0,3);INSERT INTO kw VALUES('(',1,0,3);"
                                                   "INSERT INTO kw VALUES('b',0,0,3);"),
            "");
  f.take_lines();
  f.pass();
  const auto lines = f.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ori]=0 [regex]=0"), std::string::npos) << lines[0];
  EXPECT_EQ(f.item("rows.avd").plain_keywords.size(), 1u) << "the rows before the bad one stay";
}

TEST(AvDb, ExpressionsCompiledBesideTheLoaderGiveTheTableOfOneThread) {
  if (!sqlite3_problem().empty()) GTEST_SKIP() << sqlite3_problem();
  struct Case {
    const char* rows;
    std::size_t plain, regex;
  };
  const Case cases[] = {
      {"INSERT INTO kw VALUES('k1',0,0,3);INSERT INTO kw VALUES('ev(a|b)l',1,0,3);"
       "INSERT INTO kw VALUES('x\\d+y',1,1,3);INSERT INTO kw VALUES('k2',0,0,3);INSERT INTO kw VALUES('zz.*q',1,0,3);",
       2, 3},
      // The table ends at the bad row, wherever its expression compiled.
      {"INSERT INTO kw VALUES('k1',0,0,3);INSERT INTO kw VALUES('ev(a|b)l',1,0,3);INSERT INTO kw VALUES('a(',1,0,3);"
       "INSERT INTO kw VALUES('k2',0,0,3);INSERT INTO kw VALUES('zz.*q',1,0,3);",
       1, 1},
  };
  for (const auto& c : cases) {
    std::size_t texts[2] = {};
    for (unsigned helpers : {0u, 3u}) {
      DbFixture f;
      std::mutex m;
      std::vector<std::thread> threads;
      int ran = 0;
      f.set->set_load_helpers(
          [&](std::function<void()> task) {
            std::lock_guard<std::mutex> lock(m);
            ++ran;
            threads.emplace_back(std::move(task));
            return true;
          },
          helpers);
      ASSERT_EQ(run_sqlite3(f.qavd() / "t.avd", std::string(avd_schema()) + c.rows), "");
      f.pass();
      // A helper may start others: join until none is left.
      for (std::size_t i = 0;; ++i) {
        std::thread t;
        {
          std::lock_guard<std::mutex> lock(m);
          if (i >= threads.size()) break;
          t = std::move(threads[i]);
        }
        t.join();
      }
      EXPECT_EQ(ran, static_cast<int>(helpers)) << c.rows;
      const auto& item = f.item("t.avd");
      EXPECT_EQ(item.plain_keywords.size(), c.plain) << c.rows << " helpers " << helpers;
      ASSERT_EQ(item.regex_keywords.size(), c.regex) << c.rows << " helpers " << helpers;
      for (const auto& [p, info] : item.regex_keywords) EXPECT_TRUE(info->regex) << p;
      ASSERT_TRUE(item.filter);
      texts[helpers ? 1 : 0] = item.filter->finder().size();
    }
    EXPECT_EQ(texts[0], texts[1]) << "the same filter either way: " << c.rows;
  }
}

TEST(AvDb, AFileThatIsNoDatabaseIsOneLineAndTheNextFileStillLoads) {
  if (!sqlite3_problem().empty()) GTEST_SKIP() << sqlite3_problem();
  DbFixture f;
  std::ofstream(f.qavd() / "a_bad.avd") << "this is not a database";
  ASSERT_EQ(run_sqlite3(f.qavd() / "b_good.avd", std::string(avd_schema()) + "INSERT INTO kw VALUES('k',0,0,3);"), "");
  f.pass();
  const auto lines = f.take_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[savk,trkd,", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("[ori]=1"), std::string::npos);
  EXPECT_EQ(f.set->dbs().size(), 2u) << "the entry of the bad file exists, empty";
}

}  // namespace
