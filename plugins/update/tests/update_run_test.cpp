// Update runs of the real plug-in against stand-in update servers on
// loopback (HTTPS with a CA made here, and plain HTTP): the list and every
// file are checked before anything takes a file's place.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/update_fixture.h"
#include "vorn/exit.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/update.h"

namespace fs = std::filesystem;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// Counts the requests to exit where a real implementation would end the process. The one instance
// serves the whole binary and is not reset, so a test compares requests with a value it took
// beforehand, and is_exiting stays true after the first request.
class RecordingExit : public CExit {
 public:
  void wait_exit() override {}
  void request_exit(std::uint32_t reason) override {
    // Stored before the counter rises, so a test that has seen the counter move reads the reason
    // that belongs to it.
    last_reason = reason;
    ++requests;
  }
  std::string exit_reason_text() override { return {}; }
  void delayed_exit() override {}
  bool is_exiting() override { return requests > 0; }
  std::atomic<int> requests{0};
  std::atomic<std::uint32_t> last_reason{0};
};

// A schedule with fixed answers apart from the interval. The text methods return references to
// members, so the object has to live as long as a caller uses them.
class IntervalCfg : public CRddCfg {
 public:
  explicit IntervalCfg(std::int32_t s) : interval_s(s) {}
  const std::string& rdd_cfg_sub_policy_name() override { return name; }
  const std::string& rdd_cfg_log_prefix() override { return prefix; }
  std::int32_t rdd_cfg_interval_s() override { return interval_s; }
  std::int32_t rdd_cfg_time_point_s() override { return -1; }
  std::string name = "update", prefix;
  std::int32_t interval_s;
};

// One product directory, servers and plug-ins for the whole binary: a
// plug-in publishes once per process.
struct Env {
  // The plug-ins stay loaded to the end; only the directories go.
  static Env& get() {
    // Never deleted, so the plug-ins are not unloaded at exit. The pointer is static so that the
    // local Cleanup class can use it.
    static Env* env = new Env;
    static struct Cleanup {
      ~Cleanup() {
        // The overload with an error code does not throw, which matters inside a destructor that
        // runs at program exit.
        std::error_code ec;
        fs::remove_all(env->root.path(), ec);
        fs::remove_all(env->pki.dir(), ec);
      }
    } cleanup;
    return *env;
  }

  // Members are initialized in the order they are declared, and the order counts: a CA comes
  // before its certificates, tls_cert before the server that takes its address, and root before
  // product.
  TestPki pki;
  TestCert tls_ca = pki.make_ca("update-tls-ca");
  TestCert tls_cert = pki.make_cert(tls_ca, "127.0.0.1");
  TestCert sign_ca = pki.make_ca("update-sign-ca");
  TestCert signer = pki.make_cert(sign_ca, "update-signer");
  // A second signing CA that the product is not configured with, so a list can carry a well-formed
  // signature and still fail the check.
  TestCert other_ca = pki.make_ca("other-ca");
  TestCert other_signer = pki.make_cert(other_ca, "other-signer");
  UpdateServer https{&tls_cert};
  UpdateServer http;
  TempDir root;
  fs::path product = root / "product";
  std::shared_ptr<CGlobalClsImp> registry = create_global_object();
  std::shared_ptr<FakeCfg> cfg = std::make_shared<FakeCfg>();
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<RecordingExit> exit = std::make_shared<RecordingExit>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CUpdate> update;

  std::wstring w(const fs::path& p) const { return vorn::from_fs_path(p); }
  std::string https_base() const { return "https://127.0.0.1:" + std::to_string(https.port()) + "/"; }

 private:
  // The registry gets its program directory, log, exit and configuration before the plug-ins load,
  // so each of them finds these in place from the beginning.
  Env() {
    fs::create_directories(product);
    // The plug-ins are linked into the product directory under their own names, so they load from
    // there while the tests stay free to fill and clear the rest.
    for (const char* m : {"utility", "crypto", "compress", "ssl", "timewheel", "update"})
      fs::create_symlink(fs::path(VORN_STAGE_DIR) / (std::string(m) + ".so"),
                         product / (std::string(m) + ".so"));
    registry->get_program_dir() = w(product);
    publish_all(registry);
    // Texts as the plug-in writes them.
    auto locale = std::make_shared<FakeLocale>();
    locale->prefix = "";
    registry->set_locale(locale);
    registry->set_log(log);
    registry->set_exit(exit);
    cfg->update_program_path = w(product / "update" / "patchrunner");
    cfg->main_exe_path = w(product / "vorn_svc");
    cfg->lock_path = w(product / "log" / "main.lck");
    cfg->dead_loop_file = w(product / "log" / "dead_loop.txt");
    cfg->update_temp_log = w(product / "log" / "update_tmp.log");
    cfg->update_server_base = https_base();
    cfg->update_tls_ca = w(tls_ca.cert);
    // Nothing is there yet; SetUp writes the signing CA to this path before each test, after it
    // has cleared the product.
    cfg->update_sign_ca = w(product / "cfg" / "update_ca.pem");
    registry->set_cfg(cfg);
    registry->load_plugin("utility");
    // The utility is loaded first and given the manual clock before the timewheel and update
    // plug-ins load, so their waits depend on the tests and not on real time.
    registry->get_utility()->util_set_clock(clock);
    for (const char* m : {"crypto", "compress", "ssl", "timewheel", "update"}) registry->load_plugin(m);
    update = registry->get_update();
  }
};

class UpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before Env::get() is called, so env stays null, which is what TearDown looks for.
    if (const std::string why = loopback_problem(); !why.empty()) GTEST_SKIP() << why;
    env = &Env::get();
    // A fresh product: the plug-ins' links and nothing else.
    for (auto& e : fs::directory_iterator(env->product))
      if (e.path().extension() != ".so") fs::remove_all(e.path());
    write_text(env->product / "cfg" / "update_ca.pem", read_file(env->sign_ca.cert));
    // Stands in for the upgrade program. It writes its arguments one to a line under a name with
    // its process id and then renames the file, so a test that sees launched.txt sees it complete.
    // The line added to launches.txt comes last and is what TearDown counts.
    write_text(
        env->product / "update" / "patchrunner",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/launched.$$\"\n"
        "mv \"$(dirname \"$0\")/launched.$$\" \"$(dirname \"$0\")/launched.txt\"\n"
        "echo done >> \"$(dirname \"$0\")/../launches.txt\"\n");
    fs::permissions(env->product / "update" / "patchrunner", fs::perms::owner_all);
    env->https.clear();
    env->http.clear();
    auto& cfg = *env->cfg;
    // The configuration object is shared by the whole binary, so the settings that tests change
    // are put back here.
    cfg.update_use_http = false;
    cfg.update_port = env->https.port();
    cfg.update_at_start = true;
    cfg.forced_mode = false;
    cfg.dead_loop_max = 3;
    cfg.update_connect_timeout_ms = 5000;
    cfg.update_receive_timeout_ms = 5000;
    cfg.av_cfg = nullptr;
    cfg.update_run_deadline_s = 600;
    {
      // An empty path switches off the age check in is_newest_update_list and the recording in
      // store_list_time, so a test that does not ask for them is independent of signing times.
      std::lock_guard<std::mutex> lock(cfg.update_mutex);
      cfg.update_list_time_file.clear();
    }
    // Together with the removal of launches.txt above, this starts both counts that TearDown
    // compares at zero.
    env->log->clear();
  }

  // Every upgrade program started has run before the next test clears the product.
  void TearDown() override {
    if (!env) return;
    // The upgrade program is a separate process and may still be running when update() has
    // returned. The log says how many were launched and launches.txt how many have finished, so
    // the two must come to agree.
    const auto launches = [&] { return count_lines(read_file(env->product / "launches.txt")); };
    EXPECT_TRUE(eventually([&] { return launches() == logged("Launch update program OK. [PID]="); }));
  }
  static std::size_t count_lines(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
  }

  // A signed release in a server directory; every "(%CURRENT%)" address
  // gets its package there.
  // signed_at: the signature's signing time (seconds since the epoch), or now.
  void publish(UpdateServer& server, const std::string& dir, const std::vector<ReleaseEntry>& entries,
               const TestCert* signer = nullptr, std::int64_t signed_at = 0) {
    // The same text is both packed and signed: the signature covers the unpacked XML, since the
    // check runs on the file after unpacking.
    const std::string list = update_list_xml(entries);
    server.put(dir + "update.xml.bin", gzip_bytes(list));
    server.put(dir + "update.xml.p7.bin",
               gzip_bytes(signed_at ? sign_detached_at(list, signer ? *signer : env->signer, signed_at)
                                    : sign_detached(env->pki, list, signer ? *signer : env->signer)));
    for (const auto& e : entries) {
      const std::string placeholder = "(%CURRENT%)";
      // rfind with position 0 tests for a prefix. Under "/first/second/" the address
      // "(%CURRENT%)bin/a.so.bin" is served as "/first/second/bin/a.so.bin"; an entry with a full
      // address gets no package, and its test has to supply one.
      if (e.download.rfind(placeholder, 0) == 0)
        server.put(dir + e.download.substr(placeholder.size()), gzip_bytes(e.content));
    }
  }
  static ReleaseEntry entry(const std::string& name, const std::string& sub_dir, const std::string& content) {
    return release_entry(name, sub_dir, content);
  }
  std::string file(const std::string& rel) { return read_file(env->product / rel); }
  bool exists(const std::string& rel) { return fs::exists(env->product / rel); }
  // Counts from the last clearing of the log, so within a test it covers that test's own runs.
  std::size_t logged(const std::string& fragment) { return env->log->find(fragment).size(); }
  std::vector<std::string> launched_args() {
    std::vector<std::string> args;
    std::istringstream in(file("update/launched.txt"));
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  // Files ending in ".download" are downloads not yet put in place; after a run, failed or not,
  // none may be left.
  bool no_partial_downloads() {
    for (auto& e : fs::recursive_directory_iterator(env->product))
      if (e.path().extension() == ".download") return false;
    return true;
  }

  // Stays null when the test is skipped for want of loopback.
  Env* env = nullptr;
};

// The upgrade program's five arguments, each whole.
std::vector<std::string> expected_hand_over(const fs::path& product) {
  return {"--r", "--u", "--p=\"" + product.string() + "\"", "--e=\"" + (product / "vorn_svc").string() + "\"",
          "--l=\"" + (product / "log" / "main.lck").string() + "\""};
}

// The three entries take the three possible ways: a changed file of the product, a changed file in
// the upgrade program's own directory, and a file whose content already matches the list.
TEST_F(UpdateRunTest, AsynchronousRunVerifiesEverythingThenHandsOverAndAsksTheProductToExit) {
  write_text(env->product / "a.so", "old a");
  write_text(env->product / "update" / "helper.so", "old helper");
  write_text(env->product / "same.txt", "current");
  publish(env->https, "/first/second/",
          {entry("a.so", "", "new a"), entry("helper.so", "update", "new helper"),
           entry("same.txt", "", "current")});

  // Earlier tests may have raised the shared counter, so only an increase from here on belongs to
  // this run.
  const int exits_before = env->exit->requests;
  env->update->update_async(true, false, false);
  // The run goes on in another thread. The clock may move only once that run is waiting on it,
  // since time advanced earlier would not count towards its 3 s.
  env->clock->await_waiters(1);
  EXPECT_EQ(logged("Connect to update server"), 0u) << "the run waits 3 s first";
  env->clock->advance(3s);
  ASSERT_TRUE(eventually([&] { return env->exit->requests > exits_before; }));
  EXPECT_EQ(env->exit->last_reason, vorn::exit_reason::UPDATE_HANDED_OVER);

  // The package waits beside the file it replaces; the upgrade program's own
  // directory is brought up to date directly, its old file kept.
  EXPECT_EQ(file("a.so"), "old a");
  EXPECT_EQ(file("a.so.bin"), gzip_bytes("new a"));
  EXPECT_EQ(file("update/helper.so"), "new helper");
  EXPECT_EQ(file("update/helper.so.old"), "old helper");
  EXPECT_FALSE(exists("same.txt.bin"));
  // The server sent the list packed; the installed file holds the plain XML, the same bytes that
  // were signed.
  EXPECT_EQ(file("update.xml"),
            update_list_xml({entry("a.so", "", "new a"), entry("helper.so", "update", "new helper"),
                             entry("same.txt", "", "current")}));
  EXPECT_TRUE(exists("update.xml.p7"));
  // Until the upgrade program comes to its end, a start carries the set out.
  EXPECT_TRUE(exists("update/upgrade.handover"));
  EXPECT_TRUE(no_partial_downloads());
  EXPECT_EQ(logged("Update list file PKCS#7 digital signature verify passed."), 1u);
  EXPECT_EQ(logged("[Already Latest] file=same.txt"), 1u);
  EXPECT_EQ(logged("Perform the upgrade operation. Current times=1"), 1u);
  // The hand-over is complete before the launched process has written its file, so this has to
  // wait.
  ASSERT_TRUE(eventually([&] { return exists("update/launched.txt"); }));
  EXPECT_EQ(launched_args(), expected_hand_over(env->product));
  EXPECT_EQ(env->https.requests().front(), "/first/second/update.xml.bin");
}

TEST_F(UpdateRunTest, ListSignedUnderAnotherCaIsRefusedAndTheInstalledListKept) {
  write_text(env->product / "update.xml", "installed list");
  write_text(env->product / "a.so", "old a");
  // The list is offered at each of the three levels, so falling back to a more general directory
  // finds nothing better. That accounts for the 3 refusals expected below.
  for (const char* dir : {"/first/second/", "/first/", "/"})
    publish(env->https, dir, {entry("a.so", "", "new a")}, &env->other_signer);

  // Here and in the other tests, true means that the process carries on without a hand-over, and
  // false that the upgrade program has taken over.
  EXPECT_TRUE(env->update->update(true, false, false));
  EXPECT_EQ(file("update.xml"), "installed list");
  EXPECT_FALSE(exists("update.xml.p7"));
  EXPECT_FALSE(exists("a.so.bin"));
  EXPECT_TRUE(no_partial_downloads());
  EXPECT_EQ(logged("Digital signature verification can not pass!"), 3u);
  EXPECT_FALSE(exists("update/launched.txt"));
  EXPECT_EQ(file("log/dead_loop.txt"), "");
}

// A replayed list, validly signed but older than the one applied, changes nothing.
TEST_F(UpdateRunTest, AListSignedBeforeTheOneAppliedIsRefused) {
  {
    // Switches the age check on for this test; SetUp clears the path again before the next one.
    std::lock_guard<std::mutex> lock(env->cfg->update_mutex);
    env->cfg->update_list_time_file = env->w(env->product / "state" / "update_list_time");
  }
  write_text(env->product / "a.so", "old a");
  // A fixed signing time, so the comparisons do not depend on when the test runs.
  const std::int64_t applied = 1900000000;
  publish(env->https, "/first/second/", {entry("a.so", "", "new a")}, nullptr, applied);
  // No record exists at this point, so the list is accepted whatever its time, and its time
  // becomes the record.
  EXPECT_FALSE(env->update->update(true, false, false));
  EXPECT_EQ(file("state/update_list_time"), std::to_string(applied) + "\n");
  const std::string applied_list = file("update.xml");

  // The same list again is no replay; an older one at every level is.
  fs::remove(env->product / "a.so.bin");
  // applied - 3600 is 1899996400, less than the recorded 1900000000, so each level is refused in
  // turn and the message appears 3 times.
  for (const char* dir : {"/first/second/", "/first/", "/"})
    publish(env->https, dir, {entry("a.so", "", "older a")}, nullptr, applied - 3600);
  EXPECT_TRUE(env->update->update(true, false, false));
  EXPECT_EQ(logged("[Refused] The update list is older than the one applied last"), 3u);
  EXPECT_EQ(file("update.xml"), applied_list);
  EXPECT_FALSE(exists("a.so.bin"));
  EXPECT_EQ(file("state/update_list_time"), std::to_string(applied) + "\n");

  // 60 s later than the record is enough: the list is accepted and 1900000060 takes the place of
  // the old time.
  publish(env->https, "/first/second/", {entry("a.so", "", "newer a")}, nullptr, applied + 60);
  EXPECT_FALSE(env->update->update(true, false, false));
  EXPECT_EQ(file("a.so.bin"), gzip_bytes("newer a"));
  EXPECT_EQ(file("state/update_list_time"), std::to_string(applied + 60) + "\n");
}

// A list nested far deeper than any real one: unsigned it is never parsed,
// signed it is refused by its depth; neither brings the process down.
TEST_F(UpdateRunTest, ADeeplyNestedListIsRefusedUnparsed) {
  // The tags are balanced and come to about 420000 bytes, well under the limit for a list, so only
  // the depth can be the reason for a refusal.
  std::string deep = "<?xml version=\"1.0\"?><product><update_list>";
  for (int i = 0; i < 60000; ++i) deep += "<a>";
  for (int i = 0; i < 60000; ++i) deep += "</a>";
  deep += "</update_list></product>";
  write_text(env->product / "update.xml", "installed list");
  env->https.put("/first/second/update.xml.bin", gzip_bytes(deep));
  env->https.put("/first/second/update.xml.p7.bin", gzip_bytes("not a signature"));
  env->https.put("/first/update.xml.bin", gzip_bytes(deep));
  env->https.put("/first/update.xml.p7.bin", gzip_bytes(sign_detached(env->pki, deep, env->signer)));

  EXPECT_TRUE(env->update->update(true, false, false));
  // One message of each kind shows which check stopped which level: the signature at the second,
  // the depth at the first. Had the second level been parsed as well, the depth message would
  // appear twice.
  EXPECT_EQ(logged("Digital signature verification can not pass!"), 1u);
  EXPECT_EQ(logged("[STDE,ivulf] info=the XML text nests deeper than 64 elements"), 1u);
  EXPECT_EQ(file("update.xml"), "installed list");
}

// A server that sends a byte now and then holds the run no longer than its deadline.
TEST_F(UpdateRunTest, ASlowDripServerEndsTheRunAtItsDeadlineAndFreesTheRunLock) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the system chooses a free one. getsockname writes it back into addr, from
  // which both the configuration and the closing connection take it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  // Each connection: a header promising a megabyte, the start of a gzip
  // stream whose stored block the bytes then fill, one every 50 ms.
  std::thread drip([&] {
    // Used by this thread alone, which joins the senders once it stops accepting, so no lock is
    // needed.
    std::vector<std::thread> senders;
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // After stop is set, the next connection is only the wake-up call and is closed without
      // being served.
      if (fd < 0 || stop) {
        if (fd >= 0) ::close(fd);
        break;
      }
      ++connections;
      // Each sender takes its own copy of fd and closes it. stop is held by reference and outlives
      // the senders, because Stop joins the drip thread and that thread joins them.
      senders.emplace_back([&stop, fd] {
        char request[4096];
        (void)::recv(fd, request, sizeof request, 0);
        // The lengths 10 and 5 are given because both pieces contain zero bytes, at which a string
        // built from the bare literal would end.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" +
                                 std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) +
                                 std::string("\x00\xff\xff\x00\x00", 5);
        // With MSG_NOSIGNAL a connection the client has closed makes send fail, which ends the
        // loop; without it SIGPIPE would end the whole test binary.
        bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        while (ok && !stop) {
          // A byte every 50 ms stays far inside the receive timeout of 5000 ms, so only the
          // deadline of the whole run can end the download.
          std::this_thread::sleep_for(50ms);
          ok = ::send(fd, "x", 1, MSG_NOSIGNAL) == 1;
        }
        ::close(fd);
      });
    }
    for (auto& t : senders) t.join();
  });
  // Ends the server on each way out of the test, a failed ASSERT included. It is declared after
  // drip and so destroyed before it, which matters because destroying a thread that was not joined
  // terminates the process. The flag must be set before the connection that wakes accept, and the
  // listener is closed only after the join.
  struct Stop {
    std::atomic<bool>& stop;
    int listener;
    sockaddr_in addr;
    std::thread& drip;
    ~Stop() {
      stop = true;
      // Wakes the accept.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      ::close(fd);
      drip.join();
      ::close(listener);
    }
  } stop_drip{stop, listener, addr, drip};

  // Plain HTTP lets the hand-written server above do without TLS.
  env->cfg->update_use_http = true;
  env->cfg->update_port = ntohs(addr.sin_port);
  env->cfg->update_run_deadline_s = 1;
  std::atomic<int> result{-1};
  std::thread run([&] { result = env->update->update(true, false, false) ? 1 : 0; });
  // The limit of 30 s leaves a slow machine ample room beyond the 1 s deadline while still
  // catching a run that hangs.
  const bool ended = eventually([&] { return result != -1; }, 30s);
  if (!ended) stop = true;  // lets the run end so that it can be joined
  run.join();
  ASSERT_TRUE(ended) << "the run outlived its deadline";
  EXPECT_EQ(result, 1);
  EXPECT_GE(logged("[Update,TimeoutException]"), 1u);
  EXPECT_EQ(logged("There is another thread doing update work"), 0u);
  EXPECT_TRUE(no_partial_downloads());
}

// Each entry fails in its own way: helper.so is served with other content than listed, a.so is
// listed with the digest of another package, and big.so unpacks to more than its listed size.
TEST_F(UpdateRunTest, FilesFailingTheirDigestOrSizeLeaveTheLiveFilesAlone) {
  write_text(env->product / "update" / "helper.so", "live helper");
  write_text(env->product / "update" / "big.so", "live big");
  write_text(env->product / "a.so", "old a");
  auto helper = entry("helper.so", "update", "listed helper");
  auto package = entry("a.so", "", "new a");
  package.download_hash = sha256_hex("another package");
  auto big = entry("big.so", "update", std::string(5000, 'b'));
  // The list promises 100 bytes while the package unpacks to 5000, so unpacking is cut off by the
  // limit and the digest does not come into it.
  big.extra_keys = "<all_os_size>100</all_os_size>";
  publish(env->https, "/first/second/", {helper, package, big});
  // The server hands out something else than the list promises.
  env->https.put("/first/second/bin/helper.so.bin", gzip_bytes("tampered helper"));

  EXPECT_TRUE(env->update->update(true, false, false));
  EXPECT_EQ(file("update/helper.so"), "live helper");
  EXPECT_EQ(file("update/big.so"), "live big");
  // No ".old" file means that the live file was not even moved aside: the digest is checked before
  // the replacement begins.
  EXPECT_FALSE(exists("update/helper.so.old"));
  EXPECT_FALSE(exists("a.so.bin"));
  EXPECT_TRUE(no_partial_downloads());
  EXPECT_EQ(logged("[Downloaded File Corrupted] File's hash NOT match the " +
                   (env->product / "update.xml").string() +
                   "'s record, file=" + (env->product / "update" / "helper.so").string() +
                   ",Download address=(%CURRENT%)bin/helper.so.bin"),
            1u);
  // Two and not three, because big.so is stopped by its size and reported with the text counted
  // next.
  EXPECT_EQ(logged("[Downloaded File Corrupted]"), 2u);
  EXPECT_EQ(logged("unpacks beyond its limit"), 1u);
  // One failed file would be enough to hold back the hand-over, so the upgrade program does not
  // start with part of a release.
  EXPECT_EQ(logged("[Attention] At least one file update failed! Updation is aborted!"), 1u);
  EXPECT_FALSE(exists("update/launched.txt"));
}

TEST_F(UpdateRunTest, StalledServerFailsTheRunWithinItsTimeOutAndReleasesTheRunLock) {
  env->cfg->update_receive_timeout_ms = 300;
  env->https.stall("/first/second/update.xml.bin");
  // The directory "/first/" needs no stall: a time-out at the second level is an exception, and
  // fetch_update_list then goes directly to the base.
  env->https.stall("/update.xml.bin");
  write_text(env->product / "a.so", "old a");

  std::atomic<int> result{-1};
  std::thread run([&] { result = env->update->update(true, false, false) ? 1 : 0; });
  // A request at the server proves that the run is under way and holds the lock, so the second
  // call is certain to find it taken.
  ASSERT_TRUE(eventually([&] { return !env->https.requests().empty(); }));
  // A second trigger meanwhile is dropped at once.
  EXPECT_TRUE(env->update->update(true, false, false));
  EXPECT_EQ(logged("There is another thread doing update work, we should abort..."), 1u);
  ASSERT_TRUE(eventually([&] { return result != -1; }, 10s));
  run.join();
  EXPECT_EQ(result, 1);
  // Two requests time out, but only one is reported here: the first is caught inside
  // fetch_update_list, and the second, at the base, reaches the run.
  EXPECT_EQ(logged("[Update,TimeoutException]"), 1u);
  EXPECT_EQ(env->https.requests(),
            (std::vector<std::string>{"/first/second/update.xml.bin", "/update.xml.bin"}));

  env->https.release_stalls();
  env->cfg->update_receive_timeout_ms = 5000;
  publish(env->https, "/", {entry("a.so", "", "new a")});
  // This run can only get through if the failed one gave the lock back.
  EXPECT_FALSE(env->update->update(true, false, false));
  EXPECT_EQ(file("a.so.bin"), gzip_bytes("new a"));
}

TEST_F(UpdateRunTest, RedirectAndMissingListFailTheirLevelsAndPackagesComeFromTheListsDirectory) {
  const std::string base = env->https_base();
  // The redirect is not followed: a 302 counts as a failed download, and "/elsewhere/" does not
  // appear among the requests below.
  env->https.redirect("/first/second/update.xml.bin", base + "elsewhere/update.xml.bin");
  publish(env->https, "/", {entry("a.so", "", "new a")});
  write_text(env->product / "a.so", "old a");

  EXPECT_FALSE(env->update->update(true, false, false));
  EXPECT_EQ(logged("Download failed, http code=302,download addr=" + base + "first/second/update.xml.bin"),
            1u);
  EXPECT_EQ(logged("Download failed, http code=404,download addr=" + base + "first/update.xml.bin"), 1u);
  // The order is part of the check. A signature is asked for only after its list has arrived, and
  // the package comes from the base directory because that is where the accepted list was found.
  EXPECT_EQ(env->https.requests(),
            (std::vector<std::string>{"/first/second/update.xml.bin", "/first/update.xml.bin",
                                      "/update.xml.bin", "/update.xml.p7.bin", "/bin/a.so.bin"}));
  EXPECT_EQ(file("a.so.bin"), gzip_bytes("new a"));
}

TEST_F(UpdateRunTest, PlainHttpOnlyWhereConfiguredAndAnOverrideEndsWithItsSetting) {
  write_text(env->product / "a.so", "old a");
  publish(env->http, "/", {entry("a.so", "", "over http")});
  env->cfg->update_use_http = true;
  env->cfg->update_port = env->http.port();
  EXPECT_FALSE(env->update->update(true, false, false));
  EXPECT_EQ(file("a.so.bin"), gzip_bytes("over http"));

  // The next run speaks HTTPS again once the setting is off.
  fs::remove(env->product / "a.so.bin");
  // Scheme and port change together, since each of the two servers listens on its own port.
  env->cfg->update_use_http = false;
  env->cfg->update_port = env->https.port();
  publish(env->https, "/first/second/", {entry("a.so", "", "over https")});
  EXPECT_FALSE(env->update->update(true, false, false));
  EXPECT_EQ(file("a.so.bin"), gzip_bytes("over https"));

  // A listed plain HTTP address is refused while the setting is off.
  fs::remove(env->product / "a.so.bin");
  auto plain = entry("a.so", "", "plain");
  // A full address without the placeholder is passed on unchanged, and publish supplies no package
  // for it. The package is put on the HTTP server by hand, so only the protocol rule can keep it
  // from being downloaded.
  plain.download = "http://127.0.0.1:" + std::to_string(env->http.port()) + "/bin/a.so.bin";
  env->http.put("/bin/a.so.bin", gzip_bytes("plain"));
  publish(env->https, "/first/second/", {plain});
  EXPECT_TRUE(env->update->update(true, false, false));
  EXPECT_EQ(
      logged("[Unsupported Protocol] Plain HTTP is not allowed by the configuration, URL=" + plain.download),
      1u);
  EXPECT_FALSE(exists("a.so.bin"));
}

TEST_F(UpdateRunTest, DeadLoopGuardAllowsTheConfiguredNumberOfHandOversInARow) {
  // With a limit of 1 the first hand-over counts 1 and goes ahead. The second would make it 2, is
  // stopped, and empties the counter, so the third counts 1 again and goes ahead.
  env->cfg->dead_loop_max = 1;
  write_text(env->product / "a.so", "old a");
  publish(env->https, "/first/second/", {entry("a.so", "", "new a")});

  EXPECT_FALSE(env->update->update(true, false, false));
  EXPECT_EQ(file("log/dead_loop.txt"), "1");
  EXPECT_TRUE(env->update->update(true, false, false));
  EXPECT_EQ(logged("Upgrade dead loop detected! Current times=2"), 1u);
  EXPECT_EQ(file("log/dead_loop.txt"), "");
  EXPECT_FALSE(env->update->update(true, false, false));

  // A download-only run counts, then empties the counter.
  env->cfg->dead_loop_max = 3;
  // The third hand-over left the counter at 1, so this run counts 2, which is within the new limit
  // of 3.
  EXPECT_TRUE(env->update->update(true, true, false));
  EXPECT_EQ(logged("Perform the upgrade operation. Current times=2"), 1u);
  EXPECT_EQ(logged("Download bin-files which need to be upgraded only,no need launch update program."), 1u);
  EXPECT_EQ(file("log/dead_loop.txt"), "");
}

TEST_F(UpdateRunTest, GatesComeAfterTheTemporaryLogIsReplayed) {
  // One line ends in "\r\n" and the other in "\n"; both must reach the log without their line
  // ends.
  write_text(env->product / "log" / "update_tmp.log", "line one\r\nline two\n");
  env->cfg->update_at_start = false;
  EXPECT_TRUE(env->update->update(false, false, false));
  const auto lines = env->log->find("line ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "line one");
  EXPECT_EQ(lines[1].text, "line two");
  EXPECT_FALSE(exists("log/update_tmp.log"));
  EXPECT_EQ(logged("Do not execute update when start."), 1u);

  env->cfg->forced_mode = true;
  EXPECT_TRUE(env->update->update(true, false, false));
  EXPECT_EQ(logged("[Abort Update]Current program is forced running specified mode"), 1u);
  // Neither call contacted the server, so both gates are decided before the network is used.
  EXPECT_TRUE(env->https.requests().empty());
}

// Covers both ways to avoid a download: a package already in place with the listed digest, and a
// file whose content has just been fetched for another entry.
TEST_F(UpdateRunTest, EntriesAreSelectedFetchedOnceAndReusedBySameDigest) {
  write_text(env->product / "a.so", "old a");
  write_text(env->product / "pre.so", "old pre");
  // A package already in place with the listed digest is not fetched again.
  write_text(env->product / "pre.so.bin", gzip_bytes("new pre"));
  // The directory would lead out of the product, so this entry must be refused without stopping
  // the others.
  auto escape = entry("passwd", "../../etc", "x");
  // a.so and z.so have the same content and so the same digest: the package of the first serves
  // the second. The "qavd" and "qel_sound" entries are passed over in an ordinary run.
  publish(
      env->https, "/first/second/",
      {entry("a.so", "", "same bytes"), entry("z.so", "update", "same bytes"), entry("pre.so", "", "new pre"),
       entry("db1", "qavd", "signatures"), entry("ding.wav", "qel_sound", "sound"), escape});

  EXPECT_FALSE(env->update->update(true, false, false));
  EXPECT_EQ(file("a.so.bin"), gzip_bytes("same bytes"));
  EXPECT_EQ(file("update/z.so"), "same bytes");
  EXPECT_EQ(logged("Download file successfully(Copy From Local).[Local Save Path]=" +
                   (env->product / "update" / "z.so").string() +
                   " [Same Hash File(After Decompress)]=" + (env->product / "a.so.bin").string()),
            1u);
  EXPECT_EQ(
      logged("Download Skipped(Already Exist).[Local Save Path]=" + (env->product / "pre.so.bin").string()),
      1u);
  EXPECT_EQ(logged("[Refused Entry]"), 1u);
  EXPECT_FALSE(exists("qavd"));
  EXPECT_FALSE(exists("qel_sound"));
  const auto requests = env->https.requests();
  // One request for a.so and none for z.so or pre.so confirms that the messages above describe
  // what really happened on the network.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/first/second/bin/a.so.bin"), 1);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/first/second/bin/z.so.bin"), 0);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/first/second/bin/pre.so.bin"), 0);

  // A scanner-database run takes the "qavd" entries alone, in place.
  EXPECT_TRUE(env->update->update(true, false, true));
  EXPECT_EQ(file("qavd/db1"), "signatures");
  EXPECT_EQ(logged("Download AV-DB-files which need to be upgraded only,no need launch update program."), 1u);
}

TEST_F(UpdateRunTest, ScheduledRunsComeFromTheTimewheel) {
  // A list without entries is valid, so the run goes through to its end with nothing to download
  // or launch.
  publish(env->https, "/first/second/", {});
  auto schedules = std::make_shared<CRddCfgList>();
  schedules->push_back(std::make_shared<IntervalCfg>(60));
  env->cfg->update_schedules = schedules;
  env->update->start();
  env->update->start();  // replaces the first registration
  // The first worker has ended and the second waits.
  ASSERT_TRUE(eventually([&] { return logged("Exit.") == 1 && logged("[info]=Create.") == 2; })) << [&] {
    // Evaluated only if the wait fails, and then shows the whole log, from which one can tell
    // which worker is missing.
    std::string all;
    for (const auto& l : env->log->lines()) all += l.text + "\n";
    return all;
  }();
  // The new worker has to be waiting before the clock moves, or the 60 s would not count towards
  // its interval.
  env->clock->await_waiters(1);
  ASSERT_TRUE(advance_through(*env->clock, 60s, [&] { return logged("Update finished.Use time="); }));
  // Exactly one finished run: had the first registration survived, it would come due in the same
  // interval and start a run of its own.
  ASSERT_TRUE(eventually([&] { return logged("Update finished.Use time=") == 1; }));
  EXPECT_EQ(logged("[All New] No file need to update."), 1u);
  EXPECT_EQ(logged("There is another thread doing update work"), 0u);
  env->cfg->update_schedules = nullptr;
  // A start without schedules leaves no registration behind that could come due when a later test
  // moves the shared clock.
  env->update->start();
}

TEST_F(UpdateRunTest, TheOperationsOfTheInterfaceInTheirPlainForms) {
  EXPECT_EQ(env->update->get_cached_string(), "");
  // A scheme other than http(s) is no download.
  EXPECT_FALSE(env->update->download("ftp://127.0.0.1/x", env->w(env->product / "x"), false));
  EXPECT_EQ(logged("[Unsupported Protocol] URL=ftp://127.0.0.1/x"), 1u);
  // Over an existing file: the old content stays as ".old"; the query is not sent.
  write_text(env->product / "plain.txt", "before");
  // Served unpacked, because download is called here with its last argument false and stores the
  // bytes as they come.
  env->https.put("/plain.txt", "after");
  EXPECT_TRUE(
      env->update->download(env->https_base() + "plain.txt?x=1", env->w(env->product / "plain.txt"), false));
  EXPECT_EQ(file("plain.txt"), "after");
  EXPECT_EQ(file("plain.txt.old"), "before");
  EXPECT_EQ(env->https.requests().back(), "/plain.txt");
  // A server whose certificate does not chain to the configured CA is refused.
  TestPki other_pki;
  const TestCert stranger = other_pki.make_cert(other_pki.make_ca("stranger-ca"), "127.0.0.1");
  UpdateServer impostor(&stranger);
  impostor.put("/plain.txt", "forged");
  // Unlike the unsupported scheme above, which only gives false, a failed certificate check is
  // reported as an exception.
  EXPECT_NE(thrown_text([&] {
              env->update->download("https://127.0.0.1:" + std::to_string(impostor.port()) + "/plain.txt",
                                    env->w(env->product / "plain.txt"), false);
            }),
            "");
  // The connection is refused before any content is accepted, so the file from the earlier
  // download is still in place.
  EXPECT_EQ(file("plain.txt"), "after");
}

}  // namespace
