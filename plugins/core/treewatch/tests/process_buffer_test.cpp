// Change records built by hand, handed to process_buffer as one read each.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/program_dir.h"
#include "treewatch_fixture.h"
#include "vorn/text.h"

using namespace treewatch_test;
using namespace vorn::platform;

namespace {

using Read = std::vector<std::pair<std::uint32_t, std::string>>;

// Lays the records out one after another and cuts the buffer to the bytes written, since
// process_buffer takes the size it is given as the end of the read. Records that do not fit throw,
// so a test never runs on fewer changes than it lists.
std::vector<std::uint8_t> build(const Read& records) {
  std::vector<std::uint8_t> buf(4096);
  ChangeRecordWriter w(buf.data(), buf.size());
  for (auto& [action, name] : records)
    if (!w.append(action, name)) throw std::runtime_error("test read too large");
  buf.resize(w.used());
  return buf;
}

// The reads of a case go to the same watcher, one process_buffer call each, so an old name left by
// one read can still meet its new name in the next.
struct Case {
  const char* name;
  std::vector<std::wstring> excluded;
  std::vector<Read> reads;
  std::vector<std::string> texts;
  std::string log;  // a fragment of the one level-2 line expected, or empty for none
};

// handle_entry sets only the sfop code, so the fop in these texts is what the record works out
// from it. Each text ends in the watched directory, so a test appends just the relative name:
// kAdded + "a" ends in /w/a.
const std::string kAdded = " [fop]=1(CREATE) [sfop]=12288 [source]=Dir-Monitor [obj_path]=/w/";
const std::string kRemoved = " [fop]=8(REMOVE) [sfop]=12289 [source]=Dir-Monitor [obj_path]=/w/";
const std::string kModified = " [fop]=4(WRITE CONTENT) [sfop]=12290 [source]=Dir-Monitor [obj_path]=/w/";
const std::string kRenamed = " [fop]=7(RENAME) [sfop]=12291 [source]=Dir-Monitor [obj_path]=/w/";

}  // namespace

TEST_F(TreewatchTest, ProcessBuffer) {
  // Old names wait on a stack: with a and b pushed, b2 pops b and a2 pops a. A new name with
  // nothing on the stack, or an action such as 9, throws inside handle_entry; process_buffer logs
  // that and goes on, which is why the record for c still arrives. Excluded halves of a rename are
  // stacked too: a.tmp to a becomes a create of a, while every other mix stays a rename.
  const Case cases[] = {
      {"added, removed, modified",
       {},
       {{{1, "a"}, {2, "b"}, {3, "c/d"}}},
       {kAdded + "a", kRemoved + "b", kModified + "c/d"},
       ""},
      {"rename pair", {}, {{{4, "a"}, {5, "b"}}}, {kRenamed + "a [obj_path_new]=/w/b"}, ""},
      {"rename split over two reads",
       {},
       {{{1, "x"}, {4, "a"}}, {{5, "b"}}},
       {kAdded + "x", kRenamed + "a [obj_path_new]=/w/b"},
       ""},
      {"nested renames pair the latest old name first",
       {},
       {{{4, "a"}, {4, "b"}, {5, "b2"}, {5, "a2"}}},
       {kRenamed + "b [obj_path_new]=/w/b2", kRenamed + "a [obj_path_new]=/w/a2"},
       ""},
      {"lost old name",
       {},
       {{{5, "b"}, {1, "c"}}},
       {kAdded + "c"},
       "[dmi,waoe,item,STDE] info=Lost Old Name! [obj path]=/w/b [monitor dir]=/w/"},
      {"unknown action",
       {},
       {{{9, "a"}, {1, "c"}}},
       {kAdded + "c"},
       "[dmi,waoe,item,STDE] info=Bad logic. action=9 [obj path]=/w/a"},
      {"excluded changes are dropped silently",
       {L".tmp"},
       {{{1, "a.tmp"}, {2, "b.tmp"}, {3, "c.tmp"}}},
       {},
       ""},
      {"rename from an excluded name enters the watched set",
       {L".tmp"},
       {{{4, "a.tmp"}, {5, "a"}}},
       {kAdded + "a"},
       ""},
      {"rename to an excluded name stays a rename",
       {L".tmp"},
       {{{4, "a"}, {5, "a.tmp"}}},
       {kRenamed + "a [obj_path_new]=/w/a.tmp"},
       ""},
      {"rename between excluded names stays a rename",
       {L".tmp"},
       {{{4, "a.tmp"}, {5, "b.tmp"}}},
       {kRenamed + "a.tmp [obj_path_new]=/w/b.tmp"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg->excluded_suffixes = c.excluded;
    // A new watcher for each case, so an old name left waiting cannot pair with a new name of the
    // next one.
    auto w = make_watcher();
    w->set_monitor_dir(L"/w/");
    w->set_exclusion_check(true);
    // The utility keeps its lines over all the cases, so only those after this count belong to the
    // present one.
    const std::size_t logged = utility->lines().size();
    for (auto& read : c.reads) {
      auto buf = build(read);
      // Runs the callback on this thread, so the collector is complete on return and nothing has
      // to be waited for.
      w->process_buffer(buf.data(), buf.size());
    }
    EXPECT_EQ(collector.texts(), c.texts);
    // texts() only copies; this empties the collector for the next case.
    collector.take();
    auto lines = utility->lines();
    std::vector<vorn::testing::LogLine> fresh(lines.begin() + logged, lines.end());
    if (c.log.empty()) {
      EXPECT_TRUE(fresh.empty());
    } else {
      // Must stop the test on failure, as fresh[0] is read next.
      ASSERT_EQ(fresh.size(), 1u);
      EXPECT_EQ(fresh[0].level, 2u);
      EXPECT_EQ(fresh[0].id, 20u);
      // Only a fragment is compared, because log_line adds the watched directory at the end.
      EXPECT_NE(fresh[0].text.find(c.log), std::string::npos) << fresh[0].text;
    }
  }
}

TEST_F(TreewatchTest, RecordsAreRing3DirMonitorRecords) {
  auto w = make_watcher();
  w->set_monitor_dir(L"/w/");
  CARPPtr got;
  // Takes the place of the collector's callback, so that the record itself can be kept and asked,
  // not just its text.
  w->set_event_callback(std::make_shared<CTreewatchCallback>([&](CARPPtr& r) { got = r; }));
  auto buf = build({{1, "a"}});
  w->process_buffer(buf.data(), buf.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_pos(), ARP_POS_RING3);
  EXPECT_EQ(got->get_source(), ARP_SRC_DIR_MONITOR);
  EXPECT_EQ(got->get_obj_path_w(), L"/w/a");
}

// The exclusion flag starts as false, and handle_entry asks the configuration only when it is set,
// so the suffix list alone drops nothing.
TEST_F(TreewatchTest, ExclusionCheckIsOffUnlessAsked) {
  cfg->excluded_suffixes = {L".tmp"};
  auto w = make_watcher();
  w->set_monitor_dir(L"/w/");
  auto buf = build({{1, "a.tmp"}});
  w->process_buffer(buf.data(), buf.size());
  EXPECT_EQ(collector.texts(), std::vector<std::string>{kAdded + "a.tmp"});
}

// No separator is put in: /w/site and a/b.txt give /w/sitea/b.txt. Callers have to set the
// directory with its trailing slash.
TEST_F(TreewatchTest, NameIsGluedToTheDirectoryAsSet) {
  auto w = make_watcher();
  w->set_monitor_dir(L"/w/site");
  auto buf = build({{3, "a/b.txt"}});
  w->process_buffer(buf.data(), buf.size());
  EXPECT_EQ(collector.take(), (std::vector<Seen>{{ARP_FOP_WRITE_CONTENT, "/w/sitea/b.txt", ""}}));
}

TEST_F(TreewatchTest, ARecordBeyondTheBytesEndsTheRead) {
  auto w = make_watcher();
  w->set_monitor_dir(L"/w/");
  auto buf = build({{1, "a"}, {1, "b"}});
  // One byte short, the second record no longer fits. The reader throws on it and then reports the
  // end, so there is one log line and the first record is still delivered.
  buf.resize(buf.size() - 1);
  w->process_buffer(buf.data(), buf.size());
  EXPECT_EQ(collector.texts(), std::vector<std::string>{kAdded + "a"});
  EXPECT_EQ(utility->count("[dmi,waoe,big,STDE] info="), 1u);
}

namespace {

// Counts how often a record has to ask about its own path, which happens when the listing made
// beforehand gave no answer for it.
class CountingUtility : public vorn::testing::WaitableUtility {
 public:
  bool util_is_directory(const std::wstring& path) override {
    ++asked;
    return WaitableUtility::util_is_directory(path);
  }
  std::atomic<int> asked{0};
};

}  // namespace

// A read with many changes in one directory: whether each path is a directory
// comes from one listing, yet every record says what stat says of its path;
// only the links are asked about one by one.
TEST_F(TreewatchTest, DirectoryFlagsOfARunAgreeWithStat) {
  auto counting = std::make_shared<CountingUtility>();
  // Has to come before the watcher is built, because the constructor copies the utility pointer
  // out of the registry.
  registry->set_utility(counting);
  vorn::testing::TempDir tmp;
  for (int i = 0; i < 10; ++i) std::ofstream(tmp / ("f" + std::to_string(i))) << "x";
  std::filesystem::create_directory(tmp / "d");
  std::filesystem::create_directory_symlink(tmp / "d", tmp / "to-dir");
  std::filesystem::create_symlink(tmp / "f0", tmp / "to-file");
  Read read;
  for (int i = 0; i < 10; ++i) read.push_back({1, "f" + std::to_string(i)});
  // The files take places 0 to 9, so these are 10 to 15: d twice, to-dir at 12, to-file at 13,
  // gone at 14 and f1 again at 15.
  read.insert(read.end(), {{1, "d"}, {3, "d"}, {1, "to-dir"}, {1, "to-file"}, {2, "gone"}, {3, "f1"}});
  auto w = std::make_shared<CTreewatchImpl>(registry);
  w->set_monitor_dir(vorn::from_fs_path(tmp.path()) + L"/");
  std::vector<std::pair<std::string, int>> flags;
  w->set_event_callback(std::make_shared<CTreewatchCallback>(
      [&](CARPPtr& r) { flags.emplace_back(r->get_obj_path(), r->get_is_dir()); }));
  auto buf = build(read);
  w->process_buffer(buf.data(), buf.size());
  ASSERT_EQ(flags.size(), read.size());
  for (auto& [path, is_dir] : flags) {
    SCOPED_TRACE(path);
    // is_directory follows links and says false for a missing path, so to-dir must be 1, to-file
    // and gone 0.
    EXPECT_EQ(is_dir, std::filesystem::is_directory(path) ? 1 : 0);
  }
  EXPECT_EQ(flags[12], (std::pair<std::string, int>{(tmp / "to-dir").string(), 1}));
  // Two questions for 16 records: to-dir and to-file.
  EXPECT_EQ(counting->asked, 2);
}

// Answers are not kept past a slow callback: a path made a directory while
// the first record was being handled is seen as one by a later record.
TEST_F(TreewatchTest, DirectoryFlagsAreWorkedOutAfreshAfterASlowCallback) {
  vorn::testing::TempDir tmp;
  Read read;
  // All 600 records fit into one planned run. The age of the answers is checked every 256 records,
  // so the old ones serve records 0 to 255 and a new plan starts at 256, well before f500 is
  // reached.
  for (int i = 0; i < 600; ++i) {
    std::ofstream(tmp / ("f" + std::to_string(i)));
    read.push_back({3, "f" + std::to_string(i)});
  }
  auto w = std::make_shared<CTreewatchImpl>(registry);
  w->set_monitor_dir(vorn::from_fs_path(tmp.path()) + L"/");
  std::vector<int> flags;
  w->set_event_callback(std::make_shared<CTreewatchCallback>([&](CARPPtr& r) {
    // True for the first record only. By then the whole run has been planned, with f500 still a
    // plain file.
    if (flags.empty()) {
      std::filesystem::remove(tmp / "f500");
      std::filesystem::create_directory(tmp / "f500");
      std::this_thread::sleep_for(std::chrono::milliseconds(60));  // longer than an answer is kept
    }
    flags.push_back(r->get_is_dir());
  }));
  // The names alone take 4580 bytes at two bytes a character, more than the 4096 that build
  // offers.
  std::vector<std::uint8_t> buf(32 * 1024);
  ChangeRecordWriter writer(buf.data(), buf.size());
  for (auto& [action, name] : read) ASSERT_TRUE(writer.append(action, name));
  w->process_buffer(buf.data(), writer.used());
  ASSERT_EQ(flags.size(), 600u);
  // The other 599 paths are still files, so a second 1 would mean an answer given to the wrong
  // record.
  EXPECT_EQ(std::count(flags.begin(), flags.end(), 1), 1);
  EXPECT_EQ(flags[500], 1);
}
