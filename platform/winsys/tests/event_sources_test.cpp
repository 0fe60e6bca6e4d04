// The Linux sources behind the notifications: uevents, login records, the
// TCP table and drive types.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <utmp.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "fakes/program_dir.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/device_events.h"
#include "winsys/sessions.h"
#include "winsys/tcp_table.h"
#include "winsys/volumes.h"

using namespace winsys;
using vorn::testing::TempDir;

namespace {

std::string uevent(std::initializer_list<std::string> pairs) {
  std::string msg = "add@/devices/x";
  for (const auto& p : pairs) msg += std::string(1, '\0') + p;
  return msg;
}

TEST(Uevents, DevicesOfInterestBecomeDeviceEvents) {
  struct Case {
    std::string message;
    bool taken;
    std::uint32_t event_type, device_type;
    std::string name;
  } cases[] = {
      {uevent({"ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "DEVPATH=/devices/pci0/usb1/1-2",
               "PRODUCT=46d/c52b/1201"}),
       true, DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE,
       "\\\\?\\USB#VID_046D&PID_C52B#1-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"},
      {uevent({"ACTION=remove", "SUBSYSTEM=block", "DEVTYPE=disk", "DEVPATH=/devices/pci0/ata1/block/sdb",
               "DEVNAME=sdb"}),
       true, DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_DEVICEINTERFACE,
       "\\\\?\\SCSI#Disk&Ven_Linux&Prod_SDB#sdb#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
      {uevent({"ACTION=add", "SUBSYSTEM=block", "DEVTYPE=disk",
               "DEVPATH=/devices/pci0/usb2/2-1/host3/block/sdc", "DEVNAME=sdc"}),
       true, DBT_DEVICEARRIVAL, DBT_DEVTYP_DEVICEINTERFACE,
       "\\\\?\\USBSTOR#Disk&Ven_Linux&Prod_SDC#sdc#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
      {uevent({"ACTION=add", "SUBSYSTEM=tty", "DEVNAME=ttyUSB0", "DEVPATH=/devices/x/ttyUSB0"}), true,
       DBT_DEVICEARRIVAL, DBT_DEVTYP_PORT, "ttyUSB0"},
      {uevent({"ACTION=add", "SUBSYSTEM=block", "DEVTYPE=disk", "DEVNAME=loop3",
               "DEVPATH=/devices/virtual/loop3"}),
       false, 0, 0, ""},
      {uevent({"ACTION=change", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "DEVPATH=/devices/pci0/usb1/1-2"}),
       false, 0, 0, ""},
      {uevent({"ACTION=add", "SUBSYSTEM=usb", "DEVTYPE=usb_interface", "DEVPATH=/devices/pci0/usb1/1-2:1.0"}),
       false, 0, 0, ""},
      {"libudev\0garbage", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    std::uint32_t type = 0;
    DEV_BROADCAST b;
    ASSERT_EQ(uevent_to_device_event(c.message, type, b), c.taken) << c.name;
    if (!c.taken) continue;
    EXPECT_EQ(type, c.event_type);
    EXPECT_EQ(b.dbch_devicetype, c.device_type);
    EXPECT_EQ(narrow(b.name), c.name);
  }
}

TEST(Volumes, MountsOfDevicesNetworkFileSystemsAndRamDisksAreVolumes) {
  auto change = [](bool attached, const char* root, const char* point, const char* type, const char* source) {
    vorn::mounts::MountChange c;
    c.attached = attached;
    c.mount.root = root;
    c.mount.mount_point = point;
    c.mount.fs_type = type;
    c.mount.source = source;
    return c;
  };
  struct Case {
    vorn::mounts::MountChange change;
    bool volume;
    std::uint32_t event_type;
    std::uint16_t flags;
  } cases[] = {
      {change(true, "/", "/mnt/stick", "vfat", "/dev/sdb1"), true, DBT_DEVICEARRIVAL, 0},
      {change(false, "/", "/srv/img", "ext4", "/dev/loop3"), true, DBT_DEVICEREMOVECOMPLETE, 0},
      {change(true, "/", "/mnt/share", "nfs4", "server:/export"), true, DBT_DEVICEARRIVAL, DBTF_NET},
      {change(true, "/tmp/x", "/srv/www", "ext4", "/dev/vda"), false, 0, 0},          // a bind of a directory
      {change(true, "/", "/mnt/ram", "tmpfs", "tmpfs"), true, DBT_DEVICEARRIVAL, 0},  // a RAM disk
      {change(false, "/", "/srv/scratch", "ramfs", "none"), true, DBT_DEVICEREMOVECOMPLETE, 0},
      {change(true, "/", "/run/user/0", "tmpfs", "tmpfs"), false, 0, 0},  // the system's own
      {change(true, "/", "/dev/shm", "tmpfs", "tmpfs"), false, 0, 0},
      {change(true, "/", "/proc", "proc", "proc"), false, 0, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t type = 0;
    DEV_BROADCAST b;
    ASSERT_EQ(mount_to_volume_event(c.change, type, b), c.volume) << c.change.mount.mount_point;
    if (!c.volume) continue;
    EXPECT_EQ(type, c.event_type);
    EXPECT_EQ(b.dbch_devicetype, DBT_DEVTYP_VOLUME);
    EXPECT_EQ(b.dbcv_flags, c.flags);
    EXPECT_EQ(narrow(b.mount_point), c.change.mount.mount_point);
  }
}

TEST(TcpTable, ConnectionsFromProcFilesInTheSystemsRowLayout) {
  TempDir dir;
  set_proc_net_dir(dir.path());
  std::ofstream(dir / "tcp") << "  sl  local_address rem_address   st\n"
                                "   0: 00000000:0D3D 00000000:0000 0A\n"
                                "   1: 0A00000A:0D3D 0302010A:C351 01\n"
                                "   2: garbage\n";
  std::ofstream(dir / "tcp6") << "  sl  local_address rem_address   st\n"
                                 "   0: 00000000000000000000000001000000:0016 "
                                 "B80D0120000000000000000005000000:C354 06\n";
  std::uint32_t size = 0;
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, false, TCP_AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0),
            ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint8_t> buf(size);
  ASSERT_EQ(GetExtendedTcpTable(buf.data(), &size, false, TCP_AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0),
            NO_ERROR);
  auto* t = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buf.data());
  ASSERT_EQ(t->dwNumEntries, 1u) << "listeners are not connections";
  EXPECT_EQ(t->table[0].dwLocalPort, htons(3389));
  EXPECT_EQ(t->table[0].dwRemotePort, htons(50001));
  EXPECT_EQ(t->table[0].dwRemoteAddr, inet_addr("10.1.2.3"));
  EXPECT_EQ(t->table[0].dwState, 5u);

  size = 0;
  GetExtendedTcpTable(nullptr, &size, false, TCP_AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  buf.assign(size, 0);
  ASSERT_EQ(GetExtendedTcpTable(buf.data(), &size, false, TCP_AF_INET, TCP_TABLE_OWNER_PID_ALL, 0), NO_ERROR);
  EXPECT_EQ(reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buf.data())->dwNumEntries, 2u);

  size = 0;
  GetExtendedTcpTable(nullptr, &size, false, TCP_AF_INET6, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  buf.assign(size, 0);
  ASSERT_EQ(GetExtendedTcpTable(buf.data(), &size, false, TCP_AF_INET6, TCP_TABLE_OWNER_PID_CONNECTIONS, 0),
            NO_ERROR);
  auto* t6 = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(buf.data());
  ASSERT_EQ(t6->dwNumEntries, 1u);
  std::uint8_t expected[16];
  inet_pton(AF_INET6, "2001:db8::5", expected);
  EXPECT_EQ(std::memcmp(t6->table[0].ucRemoteAddr, expected, 16), 0);
  EXPECT_EQ(t6->table[0].dwLocalPort, htons(22));
  EXPECT_EQ(t6->table[0].dwState, 11u);

  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, false, 10, TCP_TABLE_OWNER_PID_ALL, 0),
            ERROR_INVALID_PARAMETER);
  set_proc_net_dir("/proc/net");
}

// Replaces the records at once, so the watch never reads a half-written file.
void write_logins(const std::filesystem::path& file, bool with_remote) {
  auto tmp = file.parent_path() / "utmp.new";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  auto add = [&](pid_t pid, const char* line, const char* user, const char* host, const char* v4) {
    utmp u{};
    u.ut_type = USER_PROCESS;
    u.ut_pid = pid;
    std::strncpy(u.ut_line, line, sizeof u.ut_line);
    std::strncpy(u.ut_user, user, sizeof u.ut_user);
    std::strncpy(u.ut_host, host, sizeof u.ut_host);
    if (v4) inet_pton(AF_INET, v4, u.ut_addr_v6);
    out.write(reinterpret_cast<const char*>(&u), sizeof u);
  };
  add(100, "tty1", "alice", "", nullptr);
  if (with_remote) add(200, "pts/0", "bob", "desk7", "10.1.2.3");
  out.close();
  std::filesystem::rename(tmp, file);
}

TEST(Sessions, LoginRecordsAnswerQueriesAndTheirChangesBecomeEvents) {
  TempDir dir;
  set_utmp_path(dir / "utmp");
  write_logins(dir / "utmp", false);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 100u);

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> events;
  ASSERT_TRUE(start_session_watch([&](std::uint32_t type, std::uint32_t id) {
    std::lock_guard<std::mutex> lock(m);
    events.emplace_back(type, id);
    cv.notify_all();
  }));
  auto await = [&](std::size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= n; });
  };
  write_logins(dir / "utmp", true);
  ASSERT_TRUE(await(2));
  std::wstring text;
  ASSERT_TRUE(WTSQuerySessionInformation(nullptr, 200, WTSUserName, text));
  EXPECT_EQ(text, L"bob");
  ASSERT_TRUE(WTSQuerySessionInformation(nullptr, 200, WTSClientName, text));
  EXPECT_EQ(text, L"desk7");
  WTS_CLIENT_ADDRESS address;
  ASSERT_TRUE(WTSQueryClientAddress(nullptr, 200, address));
  EXPECT_EQ(address.AddressFamily, WTS_AF_INET);
  EXPECT_EQ(std::memcmp(address.Address + 2, "\x0a\x01\x02\x03", 4), 0);

  write_logins(dir / "utmp", false);
  ASSERT_TRUE(await(4));
  stop_session_watch();
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(events, (std::vector<P>{{WTS_REMOTE_CONNECT, 200},
                                    {WTS_SESSION_LOGON, 200},
                                    {WTS_SESSION_LOGOFF, 200},
                                    {WTS_REMOTE_DISCONNECT, 200}}));
  // An ended session can still be described for its logoff.
  ASSERT_TRUE(WTSQuerySessionInformation(nullptr, 200, WTSUserName, text));
  EXPECT_EQ(text, L"bob");
  EXPECT_FALSE(WTSQuerySessionInformation(nullptr, 300, WTSUserName, text));
  set_utmp_path(_PATH_UTMP);
}

TEST(Volumes, DriveTypeOfThePathsFileSystem) {
  TempDir dir;
  EXPECT_EQ(GetDriveType(L"E:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveType(vorn::from_fs_path(dir / "missing")), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveType(L"/dev/shm"), DRIVE_RAMDISK);
  std::uint32_t root = GetDriveType(L"/");
  EXPECT_TRUE(root == DRIVE_FIXED || root == DRIVE_REMOVABLE || root == DRIVE_RAMDISK) << root;
}

}  // namespace
