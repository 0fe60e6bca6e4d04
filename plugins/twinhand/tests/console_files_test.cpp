// The console's process, browsing, file-object and transfer commands and the
// net connection test, over real TLS links from a logged-in console.
#include <future>
#include <fstream>

#include "console_hosts.h"
#include "vorn/exit.h"
#include "vorn/update.h"

using namespace vorn::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sends console commands to a host in the same process and checks the answers, the disk, the log
// and what the fakes recorded. RecordingExit and RecordingUpdate stand in the registry for ending
// and updating the product, so a restart or uninstall is noted and the test process lives on.
// Programs the host starts are played by copies of the argument recorder, whose output recorded()
// reads back. The host calls from its own threads, so the fakes guard their lists with a mutex and
// hand out copies. Requests that sleep on the test's clock go through ask_stepping, which counts
// the seconds they need.
class RecordingExit : public CExit {
 public:
  void wait_exit() override {}
  void request_exit(std::uint32_t reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    reasons_.push_back(reason);
  }
  std::string exit_reason_text() override { return {}; }
  void delayed_exit() override {}
  bool is_exiting() override { return false; }
  std::vector<std::uint32_t> reasons() {
    std::lock_guard<std::mutex> lock(mutex);
    return reasons_;
  }
  std::mutex mutex;
  std::vector<std::uint32_t> reasons_;
};

// Only update_async has an effect, and that is to note its three flags in the order forced,
// download_only, avdb. It returns at once, so a command that starts an update has nothing to wait
// for, and tests compare the noted flags as one list.
class RecordingUpdate : public CUpdate {
 public:
  void start() override {}
  bool update(bool, bool, bool) override { return true; }
  const std::string& get_cached_string() override { return empty; }
  bool download(const std::string&, const std::wstring&, bool) override { return false; }
  bool verify_signature(const std::wstring&, const std::wstring&) override { return false; }
  // get_cached_string returns a reference, so the string has to live as long as the object; a
  // temporary would dangle.
  std::string empty;
  void update_async(bool forced, bool download_only, bool avdb) override {
    std::lock_guard<std::mutex> lock(mutex);
    runs_.push_back({forced, download_only, avdb});
  }
  std::vector<std::vector<bool>> runs() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs_;
  }
  std::mutex mutex;
  std::vector<std::vector<bool>> runs_;
};

// One block of command 81 as host_objects_format.md lays it out.
CBufPtr block(bool dir, bool creates, std::uint64_t total, std::uint64_t offset, const std::string& path,
              const std::string& data) {
  std::string out;
  auto num = [&](std::uint64_t v, int n) {
    // Writes the n low bytes of v with the highest first: num(2048, 8) appends six zero bytes,
    // then 08 and 00.
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  num(0x5646424B, 4);
  // Bit 0 marks a directory and bit 1 a block that creates its object, so a creating file block
  // carries 2 and a creating directory block 3.
  num((dir ? 1 : 0) | (creates ? 2 : 0), 1);
  num(total, 8);
  num(offset, 8);
  num(path.size(), 4);
  out += path;
  num(0, 4);
  // The length of this block's own data, written without regard to total or offset. That lets a
  // test build a block that reaches past the end of its object.
  num(data.size(), 4);
  out += data;
  return bytes_of(out);
}

// The count is the big-endian number in bytes 4 to 7. An absent or shorter answer gives all ones
// in 64 bits, which no four-byte count can reach, so "not ~0" means that a list came, even one
// without items.
std::uint64_t list_count(const CBufPtr& list) {
  return list && list->cbuf_size() >= 8 ? vorn::read_be(list->cbuf_data() + 4, 4) : ~0ull;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The arguments the recorder wrote, once it has written them.
std::vector<std::string> recorded(const fs::path& program) {
  const fs::path file = program.string() + ".argv";
  // The recorder renames its finished file into place, so once the name exists the content is
  // complete. The file is not removed afterwards: a second call for the same program could read
  // the arguments of its first start.
  EXPECT_TRUE(eventually([&] { return fs::exists(file); })) << program << " was never started";
  std::vector<std::string> args;
  std::string all = read_all(file), one;
  for (char c : all) {
    // The NUL ends an argument and does not merely separate two, so empty arguments are kept and
    // the last one needs no handling after the loop.
    if (c == '\0') {
      args.push_back(one);
      one.clear();
    } else {
      one += c;
    }
  }
  return args;
}

class ConsoleFilesTest : public ConsoleHostTest {
 protected:
  void SetUp() override {
    ConsoleHostTest::SetUp();
    if (IsSkipped()) return;
    old_update = reg.registry->get_update();
    reg.registry->set_exit(exit);
    reg.registry->set_update(update);
  }
  void TearDown() override {
    // Null when SetUp returned early; the registry was not touched then and must not be given a
    // null update.
    if (old_update) reg.registry->set_update(old_update);
    ConsoleHostTest::TearDown();
  }
  // A copy of the argument recorder under the name of a program of the host.
  fs::path recorder(const std::string& name) {
    const fs::path p = dir.path() / "bin" / name;
    fs::create_directories(p.parent_path());
    // The recorder names its output after argv[0], so each copy writes beside itself, for instance
    // bin/fixwright.argv, and two programs do not mix up their arguments.
    fs::copy_file(ARGV_RECORDER, p, fs::copy_options::overwrite_existing);
    return p;
  }
  // Runs a request whose worker waits on the clock: the answer and how many
  // 1-s steps the clock took until it came. Each step waits for the worker
  // to sleep, and for before_step (real time) when given.
  std::pair<CBufPtr, int> ask_stepping(const CNetLinkPtr& link, std::uint32_t cmd, const CBufPtr& body,
                                       int most_steps, const std::function<bool()>& before_step = nullptr) {
    // Waits already started by earlier requests are taken as the zero point, so only those begun
    // from here on count.
    const int base = clock->waits_started();
    // The request blocks until its answer comes, while this thread has to move the clock, so it
    // runs on a thread of its own.
    auto answer = std::async(std::launch::async, [&] { return ask(link, cmd, body); });
    auto answered = [&] { return answer.wait_for(0ms) == std::future_status::ready; };
    int steps = 0;
    // Permits one step more than most_steps, so a worker that takes too long shows up as a wrong
    // count.
    while (!answered() && steps <= most_steps) {
      // After n steps this waits for wait number n + 1 to begin. Moving the clock sooner would
      // spend a second while the worker is not yet asleep, and the count would come out too high.
      if (!eventually([&] { return clock->waits_started() - base > steps || answered(); })) break;
      // The wait above also ends when the answer arrives; a step taken then would be one the
      // worker never needed.
      if (answered()) break;
      if (before_step) EXPECT_TRUE(eventually(before_step));
      clock->advance(1s);
      ++steps;
    }
    // Waits for the request to return, so no thread is left using the link after this function.
    return {answer.get(), steps};
  }

  std::shared_ptr<RecordingExit> exit = std::make_shared<RecordingExit>();
  std::shared_ptr<RecordingUpdate> update = std::make_shared<RecordingUpdate>();
  std::shared_ptr<CUpdate> old_update;
};

TEST_F(ConsoleFilesTest, ProductInfoAnswersAreTheTextAndOneNul) {
  auto link = logged_in_console();
  auto& util = *reg.registry->get_utility();
  // The length is given because the constructor from a plain literal would stop at the NUL that is
  // being tested for.
  EXPECT_EQ(text_of(ask(link, UADC_GET_PATH_SEPARATOR)), std::string("/\0", 2));
  EXPECT_EQ(text_of(ask(link, UADC_GET_HDB_DIR)), util.util_wide_to_utf8(tunables()->dir) + std::string(1, '\0'));
  std::string cards;
  for (auto& n : util.util_list_nic_names(1)) cards += (cards.empty() ? "" : "@@@") + n;
  EXPECT_EQ(text_of(ask(link, UADC_GET_NIC_NAMES)), cards + std::string(1, '\0'));
  EXPECT_EQ(cards.find("lo@@@"), std::string::npos);
  // Logged by the request's worker after its answer has gone.
  EXPECT_TRUE(eventually([&] { return lines("Send path separator finished.[Result]=/") == 1u; }))
      << lines("Send path separator finished.[Result]=/");
}

TEST_F(ConsoleFilesTest, BrowseCapsListsAndContentAndStaysUnderItsBase) {
  auto link = logged_in_console();
  const fs::path big = dir.path() / "big";
  fs::create_directories(big);
  // More entries than the 4096 a list may hold, so the list is cut short and the log names the cut
  // count.
  for (int i = 0; i < 5000; ++i) std::ofstream(big / ("f" + std::to_string(i)));
  EXPECT_EQ(list_count(ask(link, UADC_GET_FILE_LIST, bytes_of(big.string()))), 4096u);
  EXPECT_EQ(lines("[file list item(s)]=4096[path]=" + big.string()), 1u);

  const std::string mib(1 << 20, 'x');
  std::ofstream(dir.path() / "one.bin", std::ios::binary) << mib;
  // Of the 1048576 bytes only the first half, 524288, is allowed through: a large file is cut, not
  // refused.
  EXPECT_EQ(ask(link, UADC_GET_FILE_CONTENT, bytes_of((dir.path() / "one.bin").string()))->cbuf_size(), 524288u);

  // Under the log directory: its own list, a sub-directory, nothing outside.
  const fs::path log_dir = vorn::to_fs_path(reg.registry->get_cfg()->cfg_get_log_dir());
  fs::create_directories(log_dir / "sub");
  std::ofstream(log_dir / "sub" / "a.log") << "a";
  // The path is taken relative to the log directory, where "sub" holds just a.log.
  EXPECT_EQ(list_count(ask(link, UADC_LIST_LOG_DIR, bytes_of("sub"))), 1u);
  EXPECT_NE(list_count(ask(link, UADC_LIST_LOG_DIR, bytes_of(""))), ~0ull);
  fs::create_directory_symlink("/etc", log_dir / "out");
  struct Case {
    std::uint32_t cmd;
    std::string path;
  } refused[] = {{UADC_LIST_LOG_DIR, "../../etc"},
                 {UADC_LIST_LOG_DIR, "/etc"},
                 {UADC_LIST_LOG_DIR, "out"},  // a link that leads out of the base
                 {UADC_GET_FILE_LIST, "relative/dir"},
                 {UADC_GET_FILE_CONTENT, big.string() + "/../one.bin"},
                 {UADC_GET_FILE_CONTENT, (dir.path() / "bad\nname").string()}};
  // A refusal is an empty answer and exactly one more log line. The index &c - refused starts at
  // 0, so after the third case the count must be 3; a case that was let through or logged twice
  // would show at once. The path big/../one.bin names a file that exists and was served above, so
  // it is its form that is refused.
  for (const auto& c : refused) {
    EXPECT_EQ(ask(link, c.cmd, bytes_of(c.path))->cbuf_size(), 0u) << c.path;
    EXPECT_EQ(lines("[ab,aoad-2,STDE] info=Illegal path! [path]="), static_cast<std::size_t>(&c - refused + 1))
        << c.path;
  }
  fs::remove(log_dir / "out");
  // The log gives the path as the console sent it, not as resolved.
  EXPECT_EQ(lines("[ab,aoad-2,STDE] info=Illegal path! [path]=../../etc"), 1u);
  // A missing path is no failure; a file is no list.
  EXPECT_EQ(ask(link, UADC_GET_FILE_LIST, bytes_of((dir.path() / "none").string()))->cbuf_size(), 0u);
  EXPECT_EQ(lines("Obj path NOT exist! [path]="), 1u);
  EXPECT_EQ(ask(link, UADC_GET_FILE_LIST, bytes_of((dir.path() / "one.bin").string()))->cbuf_size(), 0u);
}

TEST_F(ConsoleFilesTest, BrowseOffMarkerKeepsBrowsingInsideTheConfigurationDirectory) {
  auto link = logged_in_console();
  const fs::path config = vorn::to_fs_path(reg.registry->get_cfg()->cfg_get_config_dir());
  // A marker left behind would have browsing off from the start.
  fs::remove(vorn::to_fs_path(reg.registry->get_cfg()->cfg_get_browse_off_file()));
  fs::create_directories(dir.path() / "site");
  // Shows that the directory can be listed now, so that its later refusal can be put down to the
  // marker.
  EXPECT_NE(list_count(ask(link, UADC_GET_FILE_LIST, bytes_of((dir.path() / "site").string()))), ~0ull);

  tell(link, UADC_DISABLE_CLOUD_BROWSE);
  // Sent twice to show that a marker already there does no harm; hence the two log lines awaited
  // below.
  tell(link, UADC_DISABLE_CLOUD_BROWSE);
  // The line comes before the marker is written: wait for both.
  const fs::path marker = vorn::to_fs_path(reg.registry->get_cfg()->cfg_get_browse_off_file());
  ASSERT_TRUE(eventually([&] { return lines("Disable browse file system from cloud now...") == 2 && fs::exists(marker); }));
  // The file's existence is the whole message; it holds no bytes.
  EXPECT_EQ(fs::file_size(marker), 0u);

  // By its text the path config/escape/site lies inside the configuration directory, but the link
  // leads to the test's directory outside it. The refusal shows that links are resolved before the
  // comparison.
  fs::create_directory_symlink(dir.path(), config / "escape");
  const std::string refused[] = {(dir.path() / "site").string(), (config / "escape" / "site").string()};
  for (const auto& path : refused) EXPECT_EQ(ask(link, UADC_GET_FILE_LIST, bytes_of(path))->cbuf_size(), 0u) << path;
  EXPECT_EQ(ask(link, UADC_LIST_LOG_DIR, bytes_of("sub"))->cbuf_size(), 0u);
  // Two refused file lists and one refused log sub-directory make three.
  EXPECT_EQ(lines("[ab,aoad-2,STDE] info=Browse file system from cloud is disabled by user!"), 3u);
  // The configuration directory itself, and a list with no path, are served.
  EXPECT_NE(list_count(ask(link, UADC_GET_FILE_LIST, bytes_of(config.string()))), ~0ull);
  EXPECT_NE(list_count(ask(link, UADC_LIST_LOG_DIR, bytes_of(""))), ~0ull);
  // Removes the link itself, not the directory it points to. The marker goes too, or browsing
  // would stay off for whatever uses this configuration directory next.
  fs::remove(config / "escape");
  fs::remove(vorn::to_fs_path(reg.registry->get_cfg()->cfg_get_browse_off_file()));
}

TEST_F(ConsoleFilesTest, LogTailIsTheLastBytesOfTheLog) {
  auto link = logged_in_console();
  const fs::path log = vorn::to_fs_path(reg.registry->get_cfg()->cfg_get_log_file());
  fs::create_directories(log.parent_path());
  std::string content(600000, 'a');
  // A distinct ending shows that the tail comes from the end of the file: of 600000 bytes the
  // first 88000 are left out, and 512000 remain.
  content.replace(content.size() - 3, 3, "end");
  std::ofstream(log, std::ios::binary | std::ios::trunc) << content;
  const std::string tail = text_of(ask(link, UADC_GET_LOG_TAIL));
  EXPECT_EQ(tail.size(), 512000u);
  EXPECT_EQ(tail.substr(tail.size() - 3), "end");
  fs::remove(log);
}

TEST_F(ConsoleFilesTest, RemovalAndRenameReachTheActionsOnlyWhenTheyHappened) {
  auto link = logged_in_console();
  const fs::path a = dir.path() / "a.txt", b = dir.path() / "b.txt", full = dir.path() / "full";
  std::ofstream(a) << "a";
  fs::create_directories(full);
  std::ofstream(full / "x") << "x";
  auto records = [&] { return deedhand->judged().size(); };

  tell(link, UADC_REMOVE_FILE_OBJ_2, bytes_of(a.string()));
  // The command gives no answer to wait for, so the record is awaited instead.
  ASSERT_TRUE(eventually([&] { return records() == 1; })) << "no record of the removal";
  EXPECT_FALSE(fs::exists(a));
  auto removed = std::dynamic_pointer_cast<FakeArp>(deedhand->judged()[0]);
  EXPECT_EQ(removed->source, ARP_SRC_SIMULATE_CS_OP);
  EXPECT_EQ(removed->pos, 3u);
  EXPECT_EQ(removed->sfop, 0x2004u);
  EXPECT_EQ(removed->path, vorn::from_fs_path(a));
  EXPECT_EQ(removed->is_dir, 1);

  // A removal whose call fails (a directory that is not empty) is logged and makes no record.
  tell(link, UADC_REMOVE_FILE_OBJ_2, bytes_of(full.string()));
  // The directory still holds x and the removal does not empty it first, so the call fails.
  ASSERT_TRUE(logged("[npaoadi,aorrfo,STDE] info=Remove file object failed! [target path]=" + full.string()));
  // Command 32 removes without a record.
  std::ofstream(a) << "a";
  tell(link, UADC_REMOVE_FILE_OBJ, bytes_of(a.string()));
  ASSERT_TRUE(eventually([&] { return !fs::exists(a); }));
  // Made again because command 32 has just removed it; the rename further down needs a source.
  std::ofstream(a) << "a";
  tell(link, UADC_REMOVE_FILE_OBJ_2, bytes_of("relative.txt"));
  ASSERT_TRUE(logged("Illegal path! (not absolute) [target path]=relative.txt"));

  auto util = reg.registry->get_utility();
  tell(link, UADC_RENAME_FILE_OBJ, util->util_make_pair_buf(a.string(), b.string()));
  // Two in all, the removal and this rename. The failed removal, command 32 and the relative path
  // therefore added nothing in between.
  ASSERT_TRUE(eventually([&] { return records() == 2; })) << "no record of the rename";
  EXPECT_TRUE(fs::exists(b));
  auto renamed = std::dynamic_pointer_cast<FakeArp>(deedhand->judged()[1]);
  EXPECT_EQ(renamed->sfop, 0x2005u);
  EXPECT_EQ(renamed->path_new, vorn::from_fs_path(b));
  // A rename onto an existing object fails and makes no record.
  std::ofstream(a) << "a";
  // b is still there from the first rename, so the target is taken.
  tell(link, UADC_RENAME_FILE_OBJ, util->util_make_pair_buf(a.string(), b.string()));
  ASSERT_TRUE(logged("Rename file object failed!"));
  EXPECT_EQ(records(), 2u);
}

TEST_F(ConsoleFilesTest, ProgramsGetTheirArgumentsAsOneElementEach) {
  auto link = logged_in_console();
  const fs::path fixwright = recorder("fixwright");
  const fs::path patchrunner = recorder("patchrunner");
  settings("B", true,
           "<fixwright_file>" + fixwright.string() + "</fixwright_file><update><program>" + patchrunner.string() +
               "</program></update>");
  // The name holds a quote, a space and something that looks like an option. If the host built one
  // command line and had it split again, the recorder would see an extra argument.
  const fs::path odd = dir.path() / "a\" --other.txt";
  std::ofstream(odd) << "odd";
  tell(link, UADC_COMPRESS_FILE, bytes_of(odd.string()));
  // The quotes around the path are part of the argument, and the quote inside the name is passed
  // on as it is.
  EXPECT_EQ(recorded(fixwright), (std::vector<std::string>{"--compress=\"" + odd.string() + "\""}));
  tell(link, UADC_COMPRESS_FILE, bytes_of(dir.path().string()));
  ASSERT_TRUE(logged("[npaoadi,cof,STDE] info=Can NOT compress a directory object! [target file obj path]="));

  tell(link, UADC_RESTART_PROCESS);
  auto cfg = reg.registry->get_cfg();
  auto& util = *reg.registry->get_utility();
  EXPECT_EQ(recorded(patchrunner),
            (std::vector<std::string>{"--restart", "--e=\"" + util.util_wide_to_utf8(cfg->cfg_get_main_exe_path()) + "\"",
                                      "--l=\"" + util.util_wide_to_utf8(cfg->cfg_get_instance_lock_path()) + "\""}));
  // A restart is an exit request with reason 4, made in addition to starting the program with the
  // paths of the executable and the instance lock.
  ASSERT_TRUE(eventually([&] { return exit->reasons() == std::vector<std::uint32_t>{4}; }));

  // Without the upgrade program the product keeps running.
  fs::remove(patchrunner);
  tell(link, UADC_RESTART_PROCESS);
  ASSERT_TRUE(logged("Restart program NOT exist! [path]=" + patchrunner.string()));
  // Still the one request from before: with no program there to start the product again, it is not
  // asked to end.
  EXPECT_EQ(exit->reasons().size(), 1u);

  std::size_t runs = 0;
  for (auto cmd : {UADC_DOWNLOAD_UPDATE_ONLY, UADC_DOWNLOAD_AVDB_ONLY, UADC_UPDATE_PRODUCT}) {
    tell(link, cmd);
    // Each run is awaited before the next command goes out, so the list compared below is in the
    // order of the commands.
    ASSERT_TRUE(eventually([&] { return update->runs().size() == runs + 1; })) << cmd;
    ++runs;
  }
  tell(link, UADC_UNINSTALL);
  ASSERT_TRUE(logged("You can now uninstall product manually."));
  // All three are forced. The first sets download_only, the second avdb, and the full product
  // update neither.
  EXPECT_EQ(update->runs(), (std::vector<std::vector<bool>>{{true, true, false}, {true, false, true}, {true, false, false}}));
  // The uninstall adds reason 3 after the restart's 4.
  EXPECT_EQ(exit->reasons(), (std::vector<std::uint32_t>{4, 3}));
  EXPECT_EQ(kernbridge->cleared_stops, 1);
}

TEST_F(ConsoleFilesTest, UploadedBlocksAreBoundedAndShowProgress) {
  auto link = logged_in_console();
  // The directory "up" does not exist yet, so the creating block has to make it along with the
  // file.
  const std::string target = (dir.path() / "up" / "page.html").string();
  const std::string data(2048, 'p');
  EXPECT_EQ(be_of(ask(link, UADC_FILE_BLOCK, block(false, true, 2048, 0, target, data.substr(0, 512)))), 1u);
  auto progress = reg.registry->get_cfg()->cfg_get_transfer_progress(0);
  // 512 of 2048 bytes have arrived, which is 25 percent.
  EXPECT_EQ(progress->progress_percent(), 25u);
  // Carries the other 1536 bytes from offset 512, which ends exactly at 2048 and completes the
  // object.
  EXPECT_EQ(be_of(ask(link, UADC_FILE_BLOCK, block(false, false, 2048, 512, target, data.substr(512)))), 1u);
  EXPECT_EQ(progress->progress_percent(), 100u);
  EXPECT_EQ(progress->progress_name(), target);
  EXPECT_EQ(read_all(target), data);
  // On a B host each block is also a record: created, then written.
  ASSERT_EQ(deedhand->judged().size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<FakeArp>(deedhand->judged()[0])->sfop, 0x2001u);
  EXPECT_EQ(std::dynamic_pointer_cast<FakeArp>(deedhand->judged()[1])->sfop, 0x2003u);

  struct Case {
    CBufPtr body;
    const char* why;
  } refused[] = {{block(false, false, 2048, 2049, target, ""), "block lies outside its object"},
                 {block(false, false, 2048, 2000, target, std::string(100, 'x')), "block lies outside its object"},
                 {block(false, false, ~0ull, 0, target, "x"), "object too large"},
                 {block(false, true, 10, 0, "relative/x", "x"), "block path is not absolute"},
                 {block(false, true, 10, 0, dir.path().string() + "/../x", "x"), "block path holds"},
                 {bytes_of("short"), "bad file block data"}};
  // The second case starts inside the object but ends at 2000 + 100 = 2100, past 2048. The first
  // has no data at all, yet its offset of 2049 is already outside. Each refusal must answer 0, add
  // one line under the common tag and name its own reason.
  for (const auto& c : refused) {
    EXPECT_EQ(be_of(ask(link, UADC_FILE_BLOCK, c.body)), 0u) << c.why;
    EXPECT_EQ(lines(std::string("[npaoadi,aoccufo,STDE] info=[cfg,")), static_cast<std::size_t>(&c - refused + 1))
        << c.why;
    EXPECT_EQ(lines(c.why) > 0, true) << c.why;
  }
  // Three of the refused blocks named this file; none of them changed a byte of it or left a
  // record.
  EXPECT_EQ(read_all(target), data);
  EXPECT_EQ(deedhand->judged().size(), 2u);
  EXPECT_NE(progress->progress_error().find("[npaoadi,aoccufo"), std::string::npos);
}

TEST_F(ConsoleFilesTest, OneSendOfFileObjectsAtATime) {
  auto link = logged_in_console();
  const fs::path local = dir.path() / "send";
  fs::create_directories(local / "d");
  std::ofstream(local / "d" / "f.txt") << "file";
  std::mutex gate;
  // While the test holds the gate, the console cannot answer its first block, so the send stays
  // under way for as long as the checks need.
  std::unique_lock<std::mutex> hold(gate);
  std::atomic<int> blocks{0};
  console->answer(UADC_FILE_BLOCK, u32_buf(1));
  console->on_command = [&](std::uint32_t cmd, const CBufPtr&) {
    if (cmd != UADC_FILE_BLOCK) return;
    // Counted before the gate is tried, so the test can see that a block has come in while its
    // answer is still held back.
    ++blocks;
    std::lock_guard<std::mutex> wait(gate);
  };
  auto body = [](const std::string& from, const std::string& to) { return bytes_of(from + std::string(1, '\0') + to); };
  // With no send started so far, the query already answers that it is done.
  EXPECT_EQ(be_of(ask(link, UADC_QUERY_DOWNLOAD_DONE)), 1u);
  EXPECT_EQ(be_of(ask(link, UADC_SEND_FILE_OBJS, body(local.string(), "/console/in"))), 1u);
  ASSERT_TRUE(eventually([&] { return blocks > 0; }));
  EXPECT_EQ(be_of(ask(link, UADC_QUERY_DOWNLOAD_DONE)), 0u);
  // Also answered 1, although it is then abandoned: the answer only says that the request was
  // taken, and the outcome is in the log.
  EXPECT_EQ(be_of(ask(link, UADC_SEND_FILE_OBJS, body(local.string(), "/console/other"))), 1u);
  ASSERT_TRUE(logged("[npaoadi,aocdsfo,STDE] info=There is another thread doing sending file object(s) work, we "
                     "should abort. [local]=" +
                     local.string() + " [remote]=/console/other"));
  hold.unlock();
  ASSERT_TRUE(eventually([&] { return be_of(ask(link, UADC_QUERY_DOWNLOAD_DONE)) == 1; }));
  // The tree arrived as blocks: the directories first, then the file's one block.
  std::vector<std::string> targets;
  // The host's own receiver decodes the blocks, so the test needs no parser of its own for the
  // layout.
  auto receiver = reg.registry->get_cfg()->cfg_make_block_receiver();
  for (auto& r : console->got())
    if (r.cmd == UADC_FILE_BLOCK) {
      receiver->block_load(bytes_of(r.body));
      targets.push_back(reg.registry->get_utility()->util_wide_to_utf8(receiver->block_obj_path()));
    }
  // A directory is a block of its own and comes before what it holds. Nothing under /console/other
  // appears, so the abandoned send put no block on the link.
  EXPECT_EQ(targets, (std::vector<std::string>{"/console/in", "/console/in/d", "/console/in/d/f.txt"}));
  // A send whose peer refuses is logged with both paths.
  console->answer(UADC_FILE_BLOCK, u32_buf(0));
  EXPECT_EQ(be_of(ask(link, UADC_SEND_FILE_OBJS, body(local.string(), "/console/no"))), 1u);
  // The block refused is the one for the top directory, so the send ends before anything below it
  // is sent.
  ASSERT_TRUE(logged("the peer refused a block of /console/no [local]=" + local.string() + " [remote]=/console/no"));
}

TEST_F(ConsoleFilesTest, NetConnectionTestPollsFifteenTimesOnTheClock) {
  auto link = logged_in_console();
  // The host's own command server is a listener that completes a link.
  const std::string here = "127.0.0.1:" + std::to_string(server->net_server_port());
  // Taken before the request, so that the check before each step sees the new link and not those
  // already open.
  const std::uint32_t links_up = own_core->client_hosts;
  // The link is made in real time while the poll sleeps on the test's clock. Waiting for it before
  // the step makes sure that the first poll finds it, hence exactly one step.
  auto [up, up_steps] = ask_stepping(link, UADC_TEST_NET_CONNECTION, bytes_of(here), 15,
                                     [&] { return own_core->client_hosts > links_up; });
  EXPECT_EQ(be_of(up), 1u);
  EXPECT_EQ(up_steps, 1);

  // A port nobody listens on: answered 0 after the 15th poll, not before.
  Poco::Net::ServerSocket closed(Poco::Net::SocketAddress("127.0.0.1", 0));
  // Port 0 had the system pick a free port. Closing the socket again leaves a known number with no
  // listener behind it.
  const std::uint16_t port = closed.address().port();
  closed.close();
  // The limit of 20 lies above the expected 15, so a worker that polled too often would be seen as
  // a higher count.
  auto [down, down_steps] = ask_stepping(link, UADC_TEST_NET_CONNECTION, bytes_of("127.0.0.1:" + std::to_string(port)), 20);
  EXPECT_EQ(be_of(down), 0u);
  EXPECT_EQ(down_steps, 15);

  // No ':' is no test; the port is the low 16 bits; the host part ends at the last ':'.
  EXPECT_EQ(be_of(ask(link, UADC_TEST_NET_CONNECTION, bytes_of("nohost"))), 0u);
  // The line is written after the answer is sent.
  EXPECT_TRUE(eventually([&] { return lines("Test net connection finished.[test net conn]=nohost") == 1u; }));
  // Split at the last ':', this gives the host fe80::1 and port 8080; a split at the first would
  // leave no usable address.
  auto [v6, v6_steps] = ask_stepping(link, UADC_TEST_NET_CONNECTION, bytes_of("fe80::1:8080"), 20);
  EXPECT_EQ(be_of(v6), 0u);
  EXPECT_EQ(v6_steps, 15);
  EXPECT_TRUE(logged("Test net connection: fe80::1:8080"));
  const auto opened = host_links->addresses();
  EXPECT_EQ(opened.back(), (std::pair<std::string, std::uint16_t>{"fe80::1", 8080}));
}

}  // namespace
