// An alarm host's handler, loaded from its module as the plug-in host loads
// it, on a real TLS link to a console: the console's command 46 makes one
// worker start the alert program in each session of the session stand-in.
#include <Poco/SharedLibrary.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "alarmhand.h"
#include "fakes/arg_records.h"
#include "fakes/support_registry.h"
#include "fakes/loopback_hosts.h"
#include "sessions.h"
#include "vorn/byte_order.h"
#include "vorn/cfg.h"
#include "vorn/log_ids.h"
#include "winsys/sessions.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

// Sessions and starts through the session stand-in.
class StandinWinchore : public FakeWinchore {
 public:
  std::shared_ptr<std::vector<std::uint32_t>> winchore_list_sessions() override {
    return vorn::winchore::list_sessions();
  }
  bool winchore_run_in_session(const std::wstring& application, const std::string& command_line,
                               std::uint32_t session) override {
    return vorn::winchore::run_in_session(application, command_line, session);
  }
};

// The console: it keeps the link of the first command that reaches it.
class Console : public CNetProactorActionOnAskData {
 public:
  // Later commands do not replace the link, so the test keeps answering on the same one. The mutex
  // lets the test body poll link() while a command is being handled.
  void on_ask_data(bool, std::uint32_t, std::uint32_t, const CBufPtr&, const CNetLinkPtr& link) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!link_) link_ = link;
  }
  CNetLinkPtr link() {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
  }

 private:
  std::mutex mutex_;
  CNetLinkPtr link_;
};

std::string current_user() {
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

// Writes raw utmp records one after another, replacing what the file held. The given ids go into
// ut_pid and come back as the session numbers the player is started in; the lines are numbered
// pts/0, pts/1 and so on.
void write_logins(const fs::path& file, const std::vector<pid_t>& ids) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  int n = 0;
  for (pid_t id : ids) {
    // Zeroed first, so that the fields not set below hold no stray bytes when the whole struct is
    // written out.
    utmp u{};
    u.ut_type = USER_PROCESS;
    u.ut_pid = id;
    std::strncpy(u.ut_line, ("pts/" + std::to_string(n++)).c_str(), sizeof u.ut_line);
    std::strncpy(u.ut_user, current_user().c_str(), sizeof u.ut_user);
    out.write(reinterpret_cast<const char*>(&u), sizeof u);
  }
}

// Builds a well-formed body whose length field matches its text: "index.html tampered" has 19
// bytes, so the body is 12 + 19 = 31 bytes long.
CBufPtr alert_body(std::uint32_t event_id, std::uint32_t methods, const std::string& text) {
  std::string bytes(12, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
  vorn::write_be(p, event_id, 4);
  vorn::write_be(p + 4, methods, 4);
  vorn::write_be(p + 8, text.size(), 4);
  return std::make_shared<vorn::CVectorBuf>(bytes + text);
}

TEST(AlarmLink, ConsoleAlertPlaysInEverySessionAndABadBodyIsRefused) {
  if (auto problem = loopback_problem(); !problem.empty()) GTEST_SKIP() << problem;
  auto& reg = support_registry();
  // The log belongs to the shared support registry; lines left from earlier use would upset the
  // exact counts at the end.
  reg.log->clear();
  // The console's certificate is "host-b" of the link's CA.
  reg.dir.write_cfg("<peers><l_hosts>host-b</l_hosts></peers>");
  reg.registry->get_cfg()->cfg_refresh();
  // Has to be set before init below, because the handler takes its winchore from the registry
  // once, in its constructor.
  reg.registry->set_winchore(std::make_shared<StandinWinchore>());
  TempDir logins;
  write_logins(logins / "utmp", {4100, 4200});
  // Points the session listing at the two logins written above instead of the machine's own. The
  // setting is global to the process and is put back at the end.
  winsys::set_utmp_path(logins / "utmp");
  const fs::path player = reg.dir / "alert";
  // The recorder is copied under the name the handler builds for the player, so each start leaves
  // its arguments and session behind.
  fs::copy_file(ARG_RECORDER, player, fs::copy_options::overwrite_existing);
  fs::create_directories(reg.dir / "sound");
  // With this file present the handler picks 17.wav; without it the expected argument would be
  // default.wav.
  std::ofstream(reg.dir / "sound" / "17.wav") << "RIFF";

  // Loaded as the plug-in host loads an ask-data handler.
  Poco::SharedLibrary module((reg.dir / "alarmhand.so").string());
  auto init = reinterpret_cast<aoad_init_fn>(module.getSymbol("init"));
  std::shared_ptr<CNetProactorActionOnAskData> alarm;
  init(&reg.registry, &alarm);
  ASSERT_TRUE(alarm);

  auto console = std::make_shared<Console>();
  LoopbackHosts hosts(reg.registry, reg.registry->get_utility()->util_clock(), alarm,
                      std::make_shared<FakeBytebarge>(), console, std::make_shared<FakeBytebarge>());
  hosts.link->net_link_start();
  ASSERT_TRUE(eventually([&] { return hosts.link->net_link_is_ready(); })) << "the link never came up";
  // The alarm host opened the link; its first word lets the console answer on it.
  hosts.link->net_link_send(35, nullptr, false);
  ASSERT_TRUE(eventually([&] { return console->link() != nullptr; })) << "the console never heard the alarm host";

  // Six bytes cannot hold the 12-byte head, so the command is refused before a worker is started.
  console->link()->net_link_send(UADC_ALERT, std::make_shared<vorn::CVectorBuf>(std::string(6, '\x11')), false);
  ASSERT_TRUE(eventually([&] { return !reg.log->find("T:Bad alert notification! [size]=6").empty(); }));
  auto refused = reg.log->find("T:Bad alert notification! [size]=6");
  EXPECT_EQ(refused[0].level, vorn::log_level::CRITICAL);
  EXPECT_EQ(refused[0].id, vorn::log_id::ALARMHAND);

  console->link()->net_link_send(UADC_ALERT, alert_body(17, 1, "index.html tampered"), false);
  // The worker is detached and the player runs as a program of its own, so the test has to poll
  // for the two records.
  ASSERT_TRUE(eventually([&] { return recorded_runs(player).size() == 2; })) << "the player did not run twice";
  std::set<std::string> sessions;
  for (const auto& run : recorded_runs(player)) {
    sessions.insert(run.session);
    EXPECT_EQ(run.args, std::vector<std::string>{"--play=" + (reg.dir / "sound" / "17.wav").string()});
  }
  // A set, since the two runs may be recorded in either order. With exactly two runs, two
  // different sessions mean one start in each.
  EXPECT_EQ(sessions, (std::set<std::string>{"4100", "4200"}));
  // One line, not two: the refused body never got as far as the worker's start.
  EXPECT_EQ(reg.log->find("T:Got one alert notification.").size(), 1u);
  EXPECT_EQ(reg.log->find("T:Alert Notification: [alert_method]=Sound,T: [event_id]=17").size(), 1u);

  hosts.stop();
  winsys::set_utmp_path(_PATH_UTMP);
}

}  // namespace
