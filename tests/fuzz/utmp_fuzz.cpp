// Login records (utmp) as the system writes them: every session the file
// names can be asked about, and its user name comes back within the record's
// field.
#include <utmp.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "fakes/program_dir.h"
#include "fuzz_check.h"
#include "winsys/base.h"
#include "winsys/sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vorn::testing::TempDir dir;
  static const bool pointed = (winsys::set_utmp_path(dir / "utmp"), true);
  (void)pointed;
  std::ofstream(dir / "utmp", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  (void)winsys::WTSGetActiveConsoleSessionId();
  for (std::size_t at = 0; at + sizeof(utmp) <= size; at += sizeof(utmp)) {
    utmp u;
    std::memcpy(&u, data + at, sizeof u);
    if (u.ut_type != USER_PROCESS || u.ut_pid <= 0) continue;
    const auto id = static_cast<std::uint32_t>(u.ut_pid);
    std::wstring user, client;
    FUZZ_CHECK(winsys::WTSQuerySessionInformation(nullptr, id, winsys::WTSUserName, user));
    FUZZ_CHECK(winsys::WTSQuerySessionInformation(nullptr, id, winsys::WTSClientName, client));
    FUZZ_CHECK(user.size() <= sizeof u.ut_user);
    winsys::WTS_CLIENT_ADDRESS address;
    FUZZ_CHECK(winsys::WTSQueryClientAddress(nullptr, id, address));
  }
  return 0;
}
