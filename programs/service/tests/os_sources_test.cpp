// vorn_svc as the service QEL_VORN, hearing the operating system's own
// events: logind's power, shutdown, lock and unlock signals on a bus of the
// test's own, and a loop device's volume and a RAM disk mounted and taken off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <utmp.h>

#include <cstring>
#include <fstream>

#include "fakes/fakes.h"
#include "fakes/logind_standin.h"
#include "fakes/program_dir.h"
#include "fakes/service_fixture.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

using namespace std::chrono_literals;
using namespace winsys;
using vorn::testing::read_file;

namespace {

// Set for the service's process (it inherits this one's environment).
struct Environment {
  // The name is kept as a pointer, so pass a string literal or something that outlives the object.
  // The destructor removes the variable and does not bring back an earlier value.
  Environment(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~Environment() { ::unsetenv(name_); }
  const char* name_;
};

class OsSources : public vorn::testing::ServiceFixture {
 protected:
  // Installs the service but leaves it stopped, so each test can write its configuration and
  // environment before calling start().
  void SetUp() override {
    ServiceFixture::SetUp();
    ServiceRecord record;
    record.name = L"QEL_VORN";
    record.type = SERVICE_WIN32_OWN_PROCESS;
    record.start_type = SERVICE_AUTO_START;
    install(record, "vorn_svc");
  }
  // A failed ASSERT returns only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to end the test as well.
  void start() {
    ASSERT_TRUE(StartService(service_, 0, nullptr)) << GetLastError();
    // A start on a loaded machine may take a while; the wait ends at the event.
    ASSERT_TRUE(vorn::testing::eventually([&] { return query().dwCurrentState == SERVICE_RUNNING; },
                                          std::chrono::seconds(90)));
    pid_ = static_cast<pid_t>(query().dwProcessId);
    // SERVICE_RUNNING alone is not enough here: the tests raise their events right after start(),
    // so it also waits for the product's own line in the log.
    ASSERT_TRUE(vorn::testing::eventually([&] {
      return log().find("The process is working.") != std::string::npos;
    })) << log();
  }
  std::string log() { return read_file(program_ / "log" / "vorn.log"); }
  // Reads the whole log afresh on each call, so lines from earlier steps count too. The search
  // resumes one character after a match, so overlapping matches count: "aa" is found twice in
  // "aaa".
  std::size_t count(const std::string& text) {
    const std::string l = log();
    std::size_t n = 0;
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  // Waits for at least this many matches and returns at the first moment they are there; a test
  // that needs an exact number checks count() afterwards.
  bool logged(const std::string& text, std::size_t times = 1) {
    return vorn::testing::eventually([&] { return count(text) >= times; });
  }
};

// The login record of a console session: its id is the login process, as
// logind names the session's leader.
void write_login(const std::filesystem::path& file, pid_t pid, const char* user) {
  // Zeroed first, so the fields not set below are zero and the short strings end in a NUL.
  utmp u{};
  u.ut_type = USER_PROCESS;
  u.ut_pid = pid;
  std::strncpy(u.ut_line, "tty2", sizeof u.ut_line);
  std::strncpy(u.ut_user, user, sizeof u.ut_user);
  // The temporary stream is closed at the end of this statement, so the file holds exactly this
  // one record before the service is started.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(&u), sizeof u);
}

TEST_F(OsSources, LogindsSignalsReachTheLogAndTheUnlockHook) {
  if (auto why = vorn::testing::LogindStandin::missing(); !why.empty()) GTEST_SKIP() << why;
  vorn::testing::LogindStandin logind;
  // 4242 is also the pid in the login record below, and it is the number expected as [Session ID]
  // in the log, not logind's session name "2".
  logind.add_session("2", 1000, "alice", 4242);
  write_login(state_ / "utmp", 4242, "alice");
  // Both variables must be set before start(), because a process gets its environment when it is
  // created.
  Environment bus("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  Environment logins("VORN_UTMP", (state_ / "utmp").string());
  program_.write_cfg("<exit_delay_s>0</exit_delay_s><session_hook>1</session_hook>");
  ASSERT_NO_FATAL_FAILURE(start());

  logind.emit("PrepareForSleep", true);
  ASSERT_TRUE(logged("Current OS is suspending(sleep or hibernate)...")) << log();
  logind.emit("PrepareForSleep", false);
  ASSERT_TRUE(logged("Current OS is resuming...")) << log();
  // The trailing space matters: "session locked" does not occur within "session unlocked", so the
  // lock and unlock lines are counted apart.
  const std::string session = " [User Name]=alice [Action Type]=session ";
  const std::string tail = " [Session Type]=physical console [Session ID]=4242";
  logind.session_call("2", "Lock");
  ASSERT_TRUE(logged(session + "locked" + tail)) << log();
  // The unlock is logged twice: as the session event and by the session hook.
  logind.session_call("2", "Unlock");
  ASSERT_TRUE(logged(session + "unlocked" + tail, 2)) << log();
  // Checked only after both unlock lines have arrived, which gives a wrong second lock line time
  // to show up.
  EXPECT_EQ(count(session + "locked" + tail), 1u) << "the lock has no hook";

  logind.emit("PrepareForShutdown", true);
  ASSERT_TRUE(logged("Current OS is shutting down...")) << log();
  // With WNOHANG, waitpid gives 0 while the process still runs and its pid once, when it has ended
  // and is reaped.
  ASSERT_TRUE(vorn::testing::eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 15s))
      << log();
  // The pid is reaped and the system may give the number to another process, so it must not be
  // signalled or waited for again.
  pid_ = -1;
  EXPECT_NE(log().find("the operating system is shutting down(6)"), std::string::npos) << log();
}

TEST_F(OsSources, ALoopDevicesVolumeArrivesAndGoesWithItsMountPoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a loop device and a mount)";
  for (const char* tool : {"/usr/sbin/losetup", "/usr/sbin/mkfs.ext4", "/usr/bin/mount", "/usr/bin/umount"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " not installed";
  program_.write_cfg("<exit_delay_s>0</exit_delay_s>");
  ASSERT_NO_FATAL_FAILURE(start());
  vorn::testing::TempDir dir;
  const auto image = dir / "volume.img";
  { std::ofstream(image).put('\0'); }
  // resize_file needs an existing file, hence the single byte written before. 8u << 20 is 8388608
  // bytes, or 8 MiB.
  std::filesystem::resize_file(image, 8u << 20);
  // -F makes mkfs accept a regular file in place of a block device.
  ASSERT_EQ(vorn::testing::run_program("/usr/sbin/mkfs.ext4", {"-q", "-F", image.string()}).exit_code, 0);
  auto attach = vorn::testing::run_program("/usr/sbin/losetup", {"-f", "--show", image.string()});
  ASSERT_EQ(attach.exit_code, 0) << attach.out;
  // losetup --show prints the device it chose followed by a newline, which must not become part of
  // the later arguments.
  const std::string device = attach.out.substr(0, attach.out.find('\n'));
  const std::string point = (dir / "mnt").string();
  std::filesystem::create_directories(point);
  // Taken off again whatever happens below (the test's own directory and device).
  struct Cleanup {
    std::string point, device;
    // Unmounts before detaching, since a mounted device is in use. Exit codes are ignored because
    // on a passing run both are already done. Declared after dir, the object is destroyed before
    // it.
    ~Cleanup() {
      vorn::testing::run_program("/usr/bin/umount", {"-l", point});
      vorn::testing::run_program("/usr/sbin/losetup", {"-d", device});
    }
  } cleanup{point, device};
  ASSERT_EQ(vorn::testing::run_program("/usr/bin/mount", {device, point}).exit_code, 0);
  ASSERT_TRUE(logged("[Device Event][Device Inserted]=Unknown Drive " + point + " Media.[Type]=")) << log();
  ASSERT_EQ(vorn::testing::run_program("/usr/bin/umount", {point}).exit_code, 0);
  // Something may still probe the device a moment after its unmount (busy).
  std::string detach;
  // Retries the detach until it succeeds and keeps the last output for the failure message.
  ASSERT_TRUE(vorn::testing::eventually([&] {
    auto r = vorn::testing::run_program("/usr/sbin/losetup", {"-d", device});
    detach = r.out;
    return r.exit_code == 0;
  })) << detach;
  // Looked for only after the detach, so the test does not tell whether the unmount or the detach
  // led to the line.
  ASSERT_TRUE(logged("[Device Event][Device Removed]=Unknown Drive " + point + " Media.[Type]=")) << log();
}

TEST_F(OsSources, ARamDiskArrivesAndGoesWithItsMountPoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount)";
  for (const char* tool : {"/usr/bin/mount", "/usr/bin/umount"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " not installed";
  program_.write_cfg("<exit_delay_s>0</exit_delay_s>");
  ASSERT_NO_FATAL_FAILURE(start());
  vorn::testing::TempDir dir;
  const std::string point = (dir / "ram").string();
  std::filesystem::create_directories(point);
  struct Cleanup {
    std::string point;
    ~Cleanup() { vorn::testing::run_program("/usr/bin/umount", {"-l", point}); }
  } cleanup{point};
  // A tmpfs has no device behind it, so "vorn-ram" is just a label; the log is expected to name
  // the mount point instead.
  ASSERT_EQ(vorn::testing::run_program("/usr/bin/mount", {"-t", "tmpfs", "-o", "size=1m", "vorn-ram", point})
                .exit_code,
            0);
  ASSERT_TRUE(logged("[Device Event][Device Inserted]=Unknown Drive " + point + " Media.[Type]=RAM disk"))
      << log();
  ASSERT_EQ(vorn::testing::run_program("/usr/bin/umount", {point}).exit_code, 0);
  // The type is left open here, while the arrival above must say "RAM disk".
  ASSERT_TRUE(logged("[Device Event][Device Removed]=Unknown Drive " + point + " Media.[Type]=")) << log();
}

}  // namespace
