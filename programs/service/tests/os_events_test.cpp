// Texts and levels of the OS events, from synthetic notifications, login
// records, TCP tables and registry values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <utmp.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "product_kernel.h"
#include "vorn/registry.h"
#include "winsys/base.h"
#include "winsys/device_events.h"
#include "winsys/registry.h"
#include "winsys/sessions.h"
#include "winsys/tcp_table.h"

using namespace vorn::testing;
using namespace winsys;

namespace {

// Feeds synthetic notifications to a kernel whose product is already up, and compares the id, text
// and level of each recorded event. The facts behind the texts come from files and a registry
// value that SetUp writes: login records give user, host and address, the TCP tables give the
// remote ends, and the registry names the port to look for. These constants are session ids and
// double as the process ids in the login records, which is how a session finds its user; kUnknown
// has no record on purpose.
constexpr std::uint32_t kConsole = 100, kRemote4 = 200, kRemote6 = 300, kUnknown = 999;

// Appends one binary login record. A null address leaves the address field zero, as for a login at
// the machine itself.
void add_login(std::ofstream& out, std::uint32_t pid, const char* line, const char* user, const char* host,
               int family, const char* address) {
  // Zeroed first, so that fields not set below hold no leftover bytes.
  utmp u{};
  u.ut_type = USER_PROCESS;
  u.ut_pid = static_cast<pid_t>(pid);
  std::strncpy(u.ut_line, line, sizeof u.ut_line);
  std::strncpy(u.ut_user, user, sizeof u.ut_user);
  std::strncpy(u.ut_host, host, sizeof u.ut_host);
  // inet_pton writes network byte order. An IPv4 address fills just the first four of the sixteen
  // bytes, and the rest stay zero.
  if (address) inet_pton(family, address, u.ut_addr_v6);
  out.write(reinterpret_cast<const char*>(&u), sizeof u);
}

class OsEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_state_dir(dir_.path());
    set_utmp_path(dir_ / "utmp");
    set_proc_net_dir(dir_.path());
    set_debug_sink([this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex_);
      debug_ += t;
    });
    {
      // The inner scope closes the stream, which flushes the records before the kernel reads them.
      std::ofstream utmp(dir_ / "utmp", std::ios::binary);
      add_login(utmp, kConsole, "tty1", "alice", "", AF_INET, nullptr);
      add_login(utmp, kRemote4, "pts/0", "bob", "desk7", AF_INET, "10.1.2.3");
      add_login(utmp, kRemote6, "pts/1", "carol", "2001:db8::5", AF_INET6, "2001:db8::5");
    }
    // Port 3389 (0D3D): a listener, two connections from 10.1.2.3, one on another port; one IPv6 connection.
    std::ofstream(dir_ / "tcp") << "  sl  local_address rem_address   st\n"
                                   "   0: 00000000:0D3D 00000000:0000 0A\n"
                                   "   1: 0A00000A:0D3D 0302010A:C351 01\n"
                                   "   2: 0A00000A:0D3D 0302010A:C352 08\n"
                                   "   3: 0A00000A:0016 0302010A:C353 01\n";
    std::ofstream(dir_ / "tcp6") << "  sl  local_address rem_address   st\n"
                                    "   0: 00000000000000000000000001000000:0D3D "
                                    "B80D0120000000000000000005000000:C354 01\n";
    // Must agree with the tables above, where 3389 is 0D3D. The row with port 0016, which is 22,
    // is there to be left out.
    set_rdp_port(3389);

    registry_ = create_global_object();
    publish_all(registry_);
    utility_ = std::static_pointer_cast<FakeUtility>(registry_->get_utility());
    cfg_ = std::static_pointer_cast<FakeCfg>(registry_->get_cfg());
    cfg_->loadgauge_cfg = switches_;
    // No loader is needed, since these tests never run the main thread.
    kernel_ = std::make_shared<CProductKernel>(L"/vorn/vorn_svc", utility_->clock, nullptr);
    // With the registry in place events go straight to the fake product, so the tests can read
    // them without flushing a queue.
    std::atomic_store(kernel_->registry_holder(), CGlobalClsPtr(registry_));
  }
  // These settings are process-wide, so later tests would otherwise read from a deleted directory.
  void TearDown() override {
    set_debug_sink(nullptr);
    set_state_dir({});
    set_utmp_path(_PATH_UTMP);
    set_proc_net_dir("/proc/net");
  }

  // Returns void because ASSERT_EQ leaves the function with a plain return.
  void set_rdp_port(std::uint32_t port) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                             L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp",
                             KEY_ALL_ACCESS, &key, nullptr),
              0);
    // The size is 4 because a REG_DWORD is a 32-bit value.
    RegSetValueEx(key, L"PortNumber", REG_DWORD, reinterpret_cast<const std::uint8_t*>(&port), 4);
    RegCloseKey(key);
  }
  std::string debug() {
    std::lock_guard<std::mutex> lock(mutex_);
    return debug_;
  }
  // The events the product recorded since the last call.
  std::vector<LogLine> take_events() {
    // Empties the list while taking it, so each case sees its own events alone.
    std::lock_guard<std::mutex> lock(utility_->events_mutex);
    return std::exchange(utility_->events, {});
  }

  TempDir dir_;
  std::shared_ptr<CGlobalClsImp> registry_;
  std::shared_ptr<FakeUtility> utility_;
  std::shared_ptr<FakeCfg> cfg_;
  std::shared_ptr<FakeLoadgaugeCfg> switches_ = std::make_shared<FakeLoadgaugeCfg>();
  std::shared_ptr<CProductKernel> kernel_;

 private:
  std::mutex mutex_;
  std::string debug_;
};

TEST_F(OsEventsTest, DeviceEventTextsAndLevels) {
  // usb and hid carry the same vendor and product ids, yet on arrival usb is expected at level 1
  // and hid at 4, so those ids cannot decide the level.
  const std::wstring usb = L"\\\\?\\USB#VID_046D&PID_C52B#1-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  const std::wstring disk = L"\\\\?\\SCSI#Disk&Ven_Linux&Prod_SDB#sdb#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  const std::wstring hid = L"\\\\?\\HID#VID_046D&PID_C52B#7";
  struct Case {
    std::uint32_t event_type;
    DEV_BROADCAST broadcast;
    std::string text;
    std::uint32_t level;
  } cases[] = {
      {DBT_DEVICEARRIVAL,
       {DBT_DEVTYP_DEVICEINTERFACE, usb, 0, 0, L""},
       "<cat5>T:[Device Inserted]=" + narrow(usb),
       1},
      {DBT_DEVICEREMOVECOMPLETE,
       {DBT_DEVTYP_DEVICEINTERFACE, usb, 0, 0, L""},
       "<cat5>T:[Device Removed]=" + narrow(usb),
       4},
      {DBT_DEVICEARRIVAL,
       {DBT_DEVTYP_DEVICEINTERFACE, disk, 0, 0, L""},
       "<cat5>T:[Device Inserted]=" + narrow(disk),
       1},
      {DBT_DEVICEARRIVAL,
       {DBT_DEVTYP_DEVICEINTERFACE, hid, 0, 0, L""},
       "<cat5>T:[Device Inserted]=" + narrow(hid),
       4},
      {DBT_DEVICEARRIVAL, {DBT_DEVTYP_PORT, L"ttyUSB0", 0, 0, L""}, "<cat5>T:[Device Inserted]=ttyUSB0", 4},
      {DBT_DEVICEARRIVAL, {DBT_DEVTYP_HANDLE, L"ignored", 0, 0, L""}, "<cat5>T:[Device Inserted]=", 4},
      {DBT_DEVICEARRIVAL,
       {DBT_DEVTYP_VOLUME, L"", 1u << 4, DBTF_MEDIA, L""},
       "<cat5>T:[Device Inserted]=T:Drive E:\\T: Media.[Type]=T:No volume mounted at the specified path.",
       4},
      {DBT_DEVICEREMOVECOMPLETE,
       {DBT_DEVTYP_VOLUME, L"", (1u << 4) | (1u << 5), DBTF_NET, L""},
       "<cat5>T:[Device Removed]=T:Network Drive E:\\F:\\T: Media.[Type]=T:No volume mounted at the "
       "specified path.",
       4},
      {DBT_DEVICEARRIVAL,
       {DBT_DEVTYP_VOLUME, L"", 1, 0, L""},
       "<cat5>T:[Device Inserted]=T:Unknown Drive A:\\T: Media.[Type]=T:No volume mounted at the specified "
       "path.",
       4},
      // A mounted volume (Linux) is named by its mount point.
      {DBT_DEVICEARRIVAL,
       {DBT_DEVTYP_VOLUME, L"", 0, 0, L"/no/such/mount"},
       "<cat5>T:[Device Inserted]=T:Unknown Drive /no/such/mountT: Media.[Type]=T:No volume mounted at the specified "
       "path.",
       4},
      // Any other event type gives the category text alone.
      {0x8003, {DBT_DEVTYP_DEVICEINTERFACE, usb, 0, 0, L""}, "<cat5>", 4},
  };
  for (const auto& c : cases) {
    kernel_->on_device_event(c.event_type, &c.broadcast);
    auto events = take_events();
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].id, 77u);
    EXPECT_EQ(events[0].text, c.text);
    EXPECT_EQ(events[0].level, c.level) << c.text;
  }
  switches_->device_events = false;
  // Repeats a case that gave an event above, so the silence can only come from the switch.
  kernel_->on_device_event(DBT_DEVICEARRIVAL, &cases[0].broadcast);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(OsEventsTest, SessionEventTextsAndLevels) {
  const std::string bob_source =
      "T: [Source Computer Local IP]=T: IPv4: 10.1.2.3"
      "T: [Source Computer IP]=T:(May Be)10.1.2.3_10.1.2.3_2001:db8::5"
      "T: [Source Computer Name]=desk7";
  struct Case {
    // A session with a local login gets no source parts at all. Type 7 is a lock; type 12 has no
    // action text, so that part stays empty but the event is still reported.
    std::uint32_t session, event_type;
    std::string text;
    std::uint32_t level;
  } cases[] = {
      {kConsole, WTS_SESSION_LOGON,
       "<cat8>T: [User Name]=aliceT: [Action Type]=session logonT: [Session Type]=T:physical console"
       "T: [Session ID]=100",
       1},
      {kConsole, 7,
       "<cat8>T: [User Name]=aliceT: [Action Type]=session lockedT: [Session Type]=T:physical console"
       "T: [Session ID]=100",
       4},
      {kConsole, 12,
       "<cat8>T: [User Name]=aliceT: [Action Type]=T: [Session Type]=T:physical consoleT: [Session ID]=100",
       4},
      {kRemote4, WTS_REMOTE_CONNECT,
       "<cat8>T: [User Name]=bob" + bob_source +
           "T: [Action Type]=remote connectT: [Session Type]=T:remote consoleT: [Session ID]=200",
       1},
      {kRemote4, WTS_SESSION_LOGOFF,
       "<cat8>T: [User Name]=bob" + bob_source +
           "T: [Action Type]=session logoffT: [Session Type]=T:remote consoleT: [Session ID]=200",
       4},
      {kRemote6, WTS_SESSION_LOGON,
       "<cat8>T: [User Name]=carolT: [Source Computer Local IP]=T: IPv6: 2001:db8::5"
       "T: [Source Computer IP]=T:(May Be)10.1.2.3_10.1.2.3_2001:db8::5"
       "T: [Source Computer Name]=2001:db8::5T: [Action Type]=session logonT: [Session Type]=T:remote console"
       "T: [Session ID]=300",
       1},
  };
  for (const auto& c : cases) {
    WTSSESSION_NOTIFICATION n;
    n.dwSessionId = c.session;
    kernel_->on_session_change(c.event_type, &n);
    auto events = take_events();
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].id, 75u);
    EXPECT_EQ(events[0].text, c.text);
    EXPECT_EQ(events[0].level, c.level) << c.text;
  }
  // Every lookup succeeded, so nothing was traced; the next test shows the opposite.
  EXPECT_EQ(debug(), "");
  switches_->session_events = false;
  WTSSESSION_NOTIFICATION n;
  n.dwSessionId = kConsole;
  kernel_->on_session_change(WTS_SESSION_LOGON, &n);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(OsEventsTest, MissingSessionFactsLeaveTheirPartsEmptyAndAreTraced) {
  // No remote-desktop port anywhere, and a session the login records do not know.
  RegDeleteKey(HKEY_LOCAL_MACHINE,
               L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp");
  WTSSESSION_NOTIFICATION n;
  // With no login record the session counts as remote, so the source parts appear, but empty.
  n.dwSessionId = kUnknown;
  kernel_->on_session_change(WTS_SESSION_LOGON, &n);
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0].text,
      "<cat8>T: [User Name]=T: [Source Computer Local IP]=T: [Source Computer IP]=T: [Source Computer Name]="
      "T: [Action Type]=session logonT: [Session Type]=T:remote consoleT: [Session ID]=999");
  // A logon without a user name is not important.
  EXPECT_EQ(events[0].level, 4u);
  // Each failed lookup leaves its own trace, so one missing fact does not keep the others from
  // being tried.
  for (const char* place : {"6546120", "6546121", "342433"})
    EXPECT_NE(debug().find(std::string("Error occoured at: ") + place + "\r\n"), std::string::npos) << place;
}

TEST_F(OsEventsTest, SessionHookTellsAboutUsersWhoArrive) {
  auto winchore = std::make_shared<FakeWinchore>();
  registry_->set_winchore(winchore);
  // The switch alone is not enough to observe the hook: the fake winchore set above receives the
  // session ids.
  std::static_pointer_cast<FakeXlever>(registry_->get_xlever())->session_hook = true;
  // On Windows types 1 and 3 are connects at the console and from remote, 5 is a logon, 8 an
  // unlock and 9 a change of remote control. Types 2, 6 and 7 are disconnect, logoff and lock,
  // where nobody arrives.
  for (std::uint32_t type : {1u, 2u, 3u, 5u, 6u, 7u, 8u, 9u}) {
    WTSSESSION_NOTIFICATION n;
    n.dwSessionId = kConsole;
    kernel_->on_session_change(type, &n);
    auto events = take_events();
    bool arrives = type == 1 || type == 3 || type == 5 || type == 8 || type == 9;
    // An arrival gives the ordinary session event first and the additional one, id 92, after it;
    // other types give the first alone.
    ASSERT_EQ(events.size(), arrives ? 2u : 1u) << type;
    if (arrives) {
      EXPECT_EQ(events[1].id, 92u);
      EXPECT_EQ(events[1].level, 1u);
      EXPECT_EQ(events[1].text, events[0].text);
    }
  }
  // Five copies of the console id, one for each arriving type, so the hook was not called for the
  // other three.
  EXPECT_EQ(winchore->sessions, std::vector<std::uint32_t>(5, kConsole));
}

TEST_F(OsEventsTest, PowerEventsSuspendAndAutomaticResumeOnly) {
  struct Case {
    // An empty text means that no event may be recorded. Windows sends PBT_APMRESUMESUSPEND after
    // the automatic resume when a user is present, so reporting both would announce one wake-up
    // twice.
    std::uint32_t type;
    std::string text;
  } cases[] = {
      {PBT_APMSUSPEND, "T:Current OS is suspending(sleep or hibernate)..."},
      {PBT_APMRESUMEAUTOMATIC, "T:Current OS is resuming..."},
      {PBT_APMRESUMESUSPEND, ""},
      {10, ""},
  };
  for (const auto& c : cases) {
    kernel_->on_power_event(c.type);
    auto events = take_events();
    if (c.text.empty()) {
      EXPECT_TRUE(events.empty()) << c.type;
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 76u);
    EXPECT_EQ(events[0].level, 4u);
    EXPECT_EQ(events[0].text, c.text);
  }
}

}  // namespace
