// Programs started in a session of the login records: the command line
// split by the Windows rules, the session's user and id.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <fstream>

#include "fakes/arg_records.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "winsys/base.h"
#include "winsys/session_process.h"
#include "winsys/sessions.h"

using namespace winsys;
using vorn::testing::recorded_runs;
using vorn::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Writes a login file from scratch, with one user-process entry per pair. The pid field carries
// the session id: an entry with 300 is listed as session 300. The entry is zeroed first, so fields
// not set here are empty.
void write_logins(const fs::path& file, const std::vector<std::pair<pid_t, std::string>>& logins) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto& [id, user] : logins) {
    utmp u{};
    u.ut_type = USER_PROCESS;
    u.ut_pid = id;
    std::strncpy(u.ut_line, "pts/3", sizeof u.ut_line);
    std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
    out.write(reinterpret_cast<const char*>(&u), sizeof u);
  }
}

// An unknown uid gives an empty name. The result is copied, as getpwuid hands out storage that a
// later call may overwrite.
std::string user_name(uid_t uid) {
  struct passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : "";
}

// Gives each test its own login file and its own copy of the recording program, whose runs are
// kept beside it in "player.runs". TearDown puts the system's login file back for other tests in
// the program.
class SessionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_utmp_path(dir_ / "utmp");
    ::chmod(dir_.path().c_str(), 0755);  // another user's program must reach its files
    fs::copy_file(ARG_RECORDER, player_);
  }
  void TearDown() override { set_utmp_path(_PATH_UTMP); }

  TempDir dir_;
  // Must stay below dir_, since members are initialised in the order they are declared.
  fs::path player_ = dir_ / "player";
};

TEST(CommandLineToArgv, WindowsSplittingRules) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {R"("C:\dir name\alert.exe" --play="C:\sound dir\17.wav")",
       V{R"(C:\dir name\alert.exe)", R"(--play=C:\sound dir\17.wav)"}},
      {R"(p "abc" d e)", V{"p", "abc", "d", "e"}},
      {R"(p a\\\b d"e f"g h)", V{"p", R"(a\\\b)", "de fg", "h"}},
      {R"(p a\\\"b c d)", V{"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", V{"p", R"(a\\b c)", "d", "e"}},
      {R"(p "a""b" "")", V{"p", R"(a"b)", ""}},
      {"p\t  x  ", V{"p", "x"}},
      {R"("a\" b)", V{R"(a\)", "b"}},
      {"", V{}},
  };
  for (const auto& [line, args] : cases) EXPECT_EQ(CommandLineToArgv(line), args) << line;
}

TEST_F(SessionProcessTest, StartsInTheSessionAsItsUser) {
  // Session 300 belongs to the user running the test, so no change of user is needed. Session 301
  // has a login but a user without an account.
  write_logins(dir_ / "utmp", {{300, user_name(::geteuid())}, {301, "no-such-user-here"}});
  EXPECT_EQ(WTSEnumerateSessionIds(), (std::vector<std::uint32_t>{300, 301}));
  // The blank in the directory name shows whether the quoted argument arrives in one piece.
  const std::string sound = (dir_ / "sound dir" / "17.wav").string();
  std::uint32_t pid = 0;
  ASSERT_TRUE(CreateProcessInSession(300, "", "\"" + player_.string() + "\" --play=\"" + sound + "\"", pid));
  EXPECT_NE(pid, 0u);
  // The call returns without waiting for the program, so its record is polled for.
  ASSERT_TRUE(vorn::testing::eventually([&] { return recorded_runs(player_).size() == 1; }));
  EXPECT_EQ(recorded_runs(player_)[0].session, "300");
  EXPECT_EQ(recorded_runs(player_)[0].args, std::vector<std::string>{"--play=" + sound});

  // A session without a login (999) and one whose user is unknown (301) give the same error. The
  // other two fail in a good session, on the program and on the line.
  const struct {
    std::uint32_t session;
    std::string line;
    std::uint32_t error;
  } failures[] = {
      {999, player_.string(), ERROR_NO_TOKEN},
      {301, player_.string(), ERROR_NO_TOKEN},
      {300, (dir_ / "missing").string() + " x", ERROR_FILE_NOT_FOUND},
      {300, "", ERROR_INVALID_PARAMETER},
  };
  for (const auto& f : failures) {
    SetLastError(0);
    EXPECT_FALSE(CreateProcessInSession(f.session, "", f.line, pid)) << f.line;
    EXPECT_EQ(GetLastError(), f.error) << f.line;
  }
}

TEST_F(SessionProcessTest, AnotherUsersSessionRunsAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting as another user needs root";
  struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody here";
  // Taken out now, as the entry lies in storage that later look-ups may overwrite.
  const uid_t uid = nobody->pw_uid;
  write_logins(dir_ / "utmp", {{400, "nobody"}});
  // Made in advance and opened to everyone: the fixture's directory can be written by its owner
  // only, so the other user could not create this one. The chmod is separate because the umask
  // would cut the mode.
  fs::create_directory(player_.string() + ".runs");
  ::chmod((player_.string() + ".runs").c_str(), 0777);
  std::uint32_t pid = 0;
  ASSERT_TRUE(CreateProcessInSession(400, player_.string(), "\"" + player_.string() + "\" --x", pid));
  ASSERT_TRUE(vorn::testing::eventually([&] { return recorded_runs(player_).size() == 1; }));
  EXPECT_EQ(recorded_runs(player_)[0].args, std::vector<std::string>{"--x"});
  // A new file belongs to the user its writer ran as, so the owner of each record proves the
  // switch.
  for (const auto& entry : fs::directory_iterator(player_.string() + ".runs")) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid) << "the record was not written by the session's user";
  }
}

}  // namespace
