// Mounts over, under, inside and beside the protected directories in a
// private mount namespace of the test: told to client 1, taken off when it
// refuses (before it is asked while client 1's settings refuse them), left
// standing when it lets them or gives no answer (also for a rule named
// through a symbolic link); a protected directory's own mount going is told
// once and cannot be undone.
#include "mount_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "driver/filter_driver.h"
#include "driver/port_codec.h"
#include "fakes/fakes.h"
#include "fakes/mount_namespace.h"
#include "fakes/program_dir.h"
#include "mountwatch/mount_watch.h"
#include "vorn/real_clock.h"

using namespace vorn::drv;
using vorn::testing::PrivateMountNamespace;
using vorn::testing::TempDir;

namespace {

std::string u8(const std::optional<std::u16string>& s) {
  return s ? std::string(s->begin(), s->end()) : "(none)";
}

// Client 1: answers drive-letter events with the verdict set, and keeps them.
class Client1 : public CClientPort {
 public:
  NTSTATUS send_message(const Bytes& message, Bytes* reply, std::size_t, std::chrono::milliseconds) override {
    auto m = decode_event(message.data(), message.size());
    std::unique_lock<std::mutex> lock(mutex_);
    if (m) seen_.push_back(*m);
    cv_.notify_all();
    if (!reply) return STATUS_SUCCESS;
    // A client that hangs: the answer waits for the gate.
    cv_.wait(lock, [&] { return open_; });
    EventReply r;
    r.verdict = verdict;
    *reply = encode_reply(r);
    return STATUS_SUCCESS;
  }
  void close() override {}
  // The n-th event (from 1), waited for.
  std::optional<EventMessage> await(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; })) return std::nullopt;
    return seen_[n - 1];
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }
  std::atomic<std::uint32_t> verdict{PORT_VERDICT_DENY};
  void gate(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = open;
    cv_.notify_all();
  }

 private:
  bool open_ = true;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<EventMessage> seen_;
};

class MountGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PrivateMountNamespace::missing(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<PrivateMountNamespace>();
    for (const char* d : {"site/www", "intruder", "elsewhere", "fs"})
      std::filesystem::create_directories(dir_ / d);
    std::ofstream(dir_ / "site/www/index.html") << "real\n";
    std::ofstream(dir_ / "intruder/index.html") << "defaced\n";
    DriverEnv env;
    env.clock = std::make_shared<CRealClock>();
    env.process_lookup = [](std::uint64_t) { return STATUS_SUCCESS; };
    driver_ = std::make_unique<CFilterDriver>(env);
    rule(1, www());
    guard_ = std::make_unique<vorn::shield::CMountGuard>(
        *driver_,
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(log_mutex_);
          log_ += line + "\n";
        },
        [this] { ++remarks_; }, vorn::shield::CMountGuard::Options{ns_->pid(), true});
    ASSERT_TRUE(guard_->start());
  }
  void TearDown() override {
    client_->gate(true);
    if (guard_) guard_->stop();
    guard_.reset();
    ns_.reset();
  }

  // pid: the client's process (one that does not run by default).
  void connect_client1(std::uint64_t pid = 0x7FFFFFF0) {
    ConnectContext c;
    c.client_type = 1;
    const Bytes ctx = encode_connect_context(c);
    std::uint32_t cookie = 0;
    ASSERT_EQ(driver_->port_connect(client_, ctx.data(), ctx.size(), pid, cookie), STATUS_SUCCESS);
  }
  NTSTATUS command(Bytes m) {
    Bytes reply(m.size());
    std::uint32_t len = 0;
    return driver_->port_message(m.data(), m.size(), reply.data(), reply.size(), len);
  }
  void rule(std::uint32_t list, const std::string& path) {
    ASSERT_EQ(command(make_add_path_rule(list, true, u"", std::u16string(path.begin(), path.end()))),
              STATUS_SUCCESS);
    ASSERT_EQ(command(make_command(PORT_CMD_COMMIT_PATH_RULES, list)), STATUS_SUCCESS);
  }
  // What client 1 tells the driver of its settings.
  void mounts_let(bool let) {
    Bytes m = make_command(PORT_CMD_SET_MOUNTS_LET, 1);
    m[16] = let ? 1 : 0;
    ASSERT_EQ(command(m), STATUS_SUCCESS);
  }
  // The namespace's table as it is now.
  std::vector<vorn::mounts::MountEntry> table() {
    return vorn::mounts::parse_mountinfo(vorn::mounts::read_mountinfo(ns_->pid()));
  }
  int mounts_at(const std::string& point) {
    int n = 0;
    for (const auto& m : table()) n += m.mount_point == point;
    return n;
  }
  bool mounted_at(const std::string& point) { return mounts_at(point) > 0; }
  std::size_t said(const std::string& line) {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
  }
  void mount_bind(const std::string& from, const std::string& to) {
    auto r = ns_->run({"/usr/bin/mount", "--bind", from, to});
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }
  std::string www() const { return (dir_ / "site/www").string(); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  TempDir dir_;
  std::unique_ptr<PrivateMountNamespace> ns_;
  std::unique_ptr<CFilterDriver> driver_;
  std::shared_ptr<Client1> client_ = std::make_shared<Client1>();
  std::unique_ptr<vorn::shield::CMountGuard> guard_;
  std::atomic<int> remarks_{0};
  std::mutex log_mutex_;
  std::string log_;
};

TEST_F(MountGuardTest, ABindOverTheDirectoryIsToldAndTakenOffWhenRefused) {
  ASSERT_NO_FATAL_FAILURE(connect_client1());
  // Alone, so that its event names its process (two mounts read together name none).
  mount_bind(path("intruder"), www());
  auto e = client_->await(1);
  ASSERT_TRUE(e) << log();
  EXPECT_EQ(e->header.event_code, DRV_EVT_MOUNT_POINT_DELETE);
  EXPECT_EQ(u8(e->name1), www());
  EXPECT_EQ(u8(e->name2), path("intruder")) << "name 2: where the mount's content comes from";
  EXPECT_GT(e->header.process_id, 0u) << "the mounting process";
  ASSERT_TRUE(vorn::testing::eventually([&] { return !mounted_at(www()); })) << log();
  EXPECT_EQ(vorn::testing::read_file(dir_ / "intruder/index.html"), "defaced\n")
      << "the bound directory is left as it was";
  // Said (and the directories marked again) once the unmount has returned.
  EXPECT_TRUE(vorn::testing::eventually([&] { return remarks_.load() >= 1; })) << log();
  EXPECT_NE(log().find("The mount at " + www() + " was taken off."), std::string::npos) << log();

  // Neither the take-off's own detach nor a mount beside the site is told:
  // the next event is the next mount over the site. Client 1's settings
  // refuse mounts (the driver's default): this one is taken off before it is
  // asked, and client 1 letting it after is said.
  client_->verdict = PORT_VERDICT_PASS;
  mount_bind(path("intruder"), path("elsewhere"));
  mount_bind(path("fs"), path("site"));
  auto next = client_->await(2);
  ASSERT_TRUE(next) << log();
  EXPECT_EQ(u8(next->name1), path("site")) << "a mount over a parent covers the directory";
  EXPECT_TRUE(mounted_at(path("elsewhere"))) << "a mount beside the site is left alone";
  ASSERT_TRUE(vorn::testing::eventually([&] {
    return log().find("The mount at " + path("site") + " was taken off before client 1 let it.") !=
           std::string::npos;
  })) << log();
  EXPECT_FALSE(mounted_at(path("site")));
}

// Client 1's settings let mounts (it answers as host A does then): each
// foreign bind over the site is asked about before anything is done to it
// and stands until it is undone by hand; refused again by the settings, the
// next is taken off before client 1 is asked.
TEST_F(MountGuardTest, MountsTheSettingsLetAreAskedFirstAndStandUntilUndoneByHand) {
  connect_client1();
  mounts_let(true);
  client_->verdict = PORT_VERDICT_PASS;
  client_->gate(false);
  mount_bind(path("intruder"), www());
  ASSERT_TRUE(client_->await(1)) << log();
  EXPECT_TRUE(mounted_at(www())) << "taken off while client 1 was asked\n" << log();
  client_->gate(true);
  constexpr int kBinds = 20;
  for (int i = 1; i < kBinds; ++i) mount_bind(path("intruder"), www());
  // Each bind is asked about once, named with the process that made it; a
  // table read by an answer's sweep before the watch told of a bind asks nothing.
  // (A question is counted once its answer is acted on.)
  ASSERT_TRUE(vorn::testing::eventually([&] {
    return guard_->told() >= kBinds && said("The mount at " + www() + " stands: client 1 let it.") >= kBinds;
  })) << log();
  EXPECT_EQ(mounts_at(www()), kBinds) << log();
  EXPECT_EQ(said("A mount was attached where protected directories lie"), static_cast<std::size_t>(kBinds))
      << log();
  EXPECT_EQ(said("[process]=unknown"), 0u) << log();
  EXPECT_EQ(guard_->told(), static_cast<std::uint64_t>(kBinds)) << log();
  for (int i = 0; i < kBinds; ++i) ASSERT_EQ(ns_->run({"/usr/bin/umount", www()}).exit_code, 0);
  // Undone by hand, each mount's end is told to client 1 too.
  ASSERT_TRUE(vorn::testing::eventually([&] { return guard_->told() >= 2 * kBinds; })) << log();
  EXPECT_EQ(said("A mount was detached where protected directories lie"), static_cast<std::size_t>(kBinds))
      << log();
  EXPECT_EQ(guard_->told(), static_cast<std::uint64_t>(2 * kBinds)) << log();
  EXPECT_EQ(said("taken off"), 0u) << log();

  mounts_let(false);
  client_->gate(false);
  mount_bind(path("intruder"), www());
  ASSERT_TRUE(client_->await(2 * kBinds + 1)) << log();
  EXPECT_TRUE(vorn::testing::eventually([&] { return !mounted_at(www()); }))
      << "left standing until client 1 answers\n"
      << log();
  client_->gate(true);
}

TEST_F(MountGuardTest, AProtectedDirectorysOwnMountGoingIsToldOnceAndCannotBeUndone) {
  // A mount standing before the guard began stands with consent.
  guard_->stop();
  mount_bind(path("fs"), www());
  ASSERT_TRUE(guard_->start());
  ASSERT_NO_FATAL_FAILURE(connect_client1());
  ASSERT_EQ(ns_->run({"/usr/bin/umount", www()}).exit_code, 0);
  auto e = client_->await(1);
  ASSERT_TRUE(e) << log();
  EXPECT_EQ(u8(e->name1), www());
  ASSERT_TRUE(vorn::testing::eventually([&] {
    return log().find("cannot be put back") != std::string::npos;
  })) << log();
}

// A mount the product makes (here the test's process is client 1's, and the
// mounting process its child, alive until the mount has been judged) is its
// own: asked of nobody, it stands.
TEST_F(MountGuardTest, TheProductsOwnMountStandsUnasked) {
  ASSERT_NO_FATAL_FAILURE(connect_client1(static_cast<std::uint64_t>(::getpid())));
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const std::string ns = "/proc/" + std::to_string(ns_->pid()) + "/ns/mnt";
  const std::string from = path("intruder"), to = www();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);
    const int fd = ::open(ns.c_str(), O_RDONLY);
    if (fd < 0 || ::setns(fd, CLONE_NEWNS) != 0 ||
        ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(1);
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  const bool stood = vorn::testing::eventually([&] {
    return log().find("The mount at " + www() + " stands: the product's own.") != std::string::npos;
  });
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not mount";
  EXPECT_TRUE(stood) << log();
  EXPECT_EQ(client_->count(), 0u);
  EXPECT_TRUE(mounted_at(www()));
}

TEST_F(MountGuardTest, WithoutAnAnswerAMountInsideTheSiteStands) {
  std::filesystem::create_directories(dir_ / "site/www/sub");
  // The rule names the site through a symbolic link; the mount table by its real path.
  std::filesystem::create_directory_symlink(dir_ / "site", dir_ / "alias");
  rule(1, path("alias") + "/www");
  mount_bind(path("intruder"), www() + "/sub");
  ASSERT_TRUE(vorn::testing::eventually([&] { return guard_->told() == 1; })) << log();
  EXPECT_TRUE(mounted_at(www() + "/sub"));
  EXPECT_NE(log().find("stands: no answer from client 1."), std::string::npos) << log();
}

// A client 1 that does not answer holds no mount behind another: each is
// asked at once, and (client 1 there, refusing by default) taken off before
// any answer.
TEST_F(MountGuardTest, AHungClientHoldsNoMountBehindAnother) {
  ASSERT_NO_FATAL_FAILURE(connect_client1());
  client_->gate(false);
  for (const char* sub : {"a", "b", "c"}) {
    std::filesystem::create_directories(dir_ / "site/www" / sub);
    mount_bind(path("intruder"), www() + "/" + sub);
  }
  EXPECT_TRUE(client_->await(3)) << "a mount's question waits for another's answer\n" << log();
  for (const char* sub : {"a", "b", "c"})
    EXPECT_TRUE(vorn::testing::eventually([&] { return !mounted_at(www() + "/" + sub); }))
        << "left standing until client 1 answers\n"
        << log();
  EXPECT_EQ(guard_->told(), 0u);
  client_->gate(true);
  EXPECT_TRUE(vorn::testing::eventually([&] { return guard_->told() == 3; })) << log();
}

// Binds over the site made again and again, each run by a process that
// mounts every moment for a while: once it stops, nothing foreign stands
// over, under or inside the site. A mount made again with the number of one
// just taken off looks like it in the mount table; it is still a new mount.
// Mounts made faster than they are taken off stack up, each over the one
// before. How long the last ones stood after each run is printed.
TEST_F(MountGuardTest, BindsInALoopLeaveNothingForeignStanding) {
  ASSERT_NO_FATAL_FAILURE(connect_client1());
  std::filesystem::create_directories(dir_ / "site/www/sub");
  std::set<std::string> before;
  for (const auto& m : table()) before.insert(std::to_string(m.id) + " " + m.mount_point);
  const std::string ns = "/proc/" + std::to_string(ns_->pid()) + "/ns/mnt";
  const std::string from = path("intruder"), site = www(), sub = www() + "/sub";
  constexpr int kRuns = 4;
  constexpr auto kLoop = std::chrono::milliseconds(2000);
  auto foreign = [&] {
    std::string out;
    for (const auto& m : table())
      if (vorn::mounts::path_at_or_under(m.mount_point, site) &&
          !before.count(std::to_string(m.id) + " " + m.mount_point))
        out += "  " + std::to_string(m.id) + " " + m.mount_point + "\n";
    return out;
  };
  for (int run = 0; run < kRuns; ++run) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(ns.c_str(), O_RDONLY);
      if (fd < 0 || ::setns(fd, CLONE_NEWNS) != 0) ::_exit(1);
      const auto end = std::chrono::steady_clock::now() + kLoop;
      // About as often as a shell loop of mount --bind.
      for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
        (void)::mount(from.c_str(), i % 4 == 3 ? sub.c_str() : site.c_str(), nullptr, MS_BIND, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the mounting process could not enter";
    ASSERT_TRUE(vorn::testing::eventually([&] { return foreign().empty(); }, std::chrono::seconds(30)))
        << "run " << run << ": foreign mounts still stand:\n"
        << foreign() << log().substr(log().size() > 4000 ? log().size() - 4000 : 0);
    std::printf("run %d: nothing foreign stood %lld ms after the loop ended\n", run,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - ended)
                                           .count()));
  }
}

}  // namespace
