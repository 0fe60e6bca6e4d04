// A registry key's values file: reading it never fails on its bytes, and a
// value set beside whatever it holds reads back exactly.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/program_dir.h"
#include "fuzz_check.h"
#include "winsys/base.h"
#include "winsys/registry.h"

namespace {

// Asks twice, as the Windows call is used: a null buffer yields only the size, then a buffer of
// that size takes the bytes. A value that cannot be read gives "?", and type keeps whatever it
// held.
std::string query(winsys::HKEY key, const std::wstring& name, std::uint32_t& type) {
  std::uint32_t size = 0;
  if (winsys::RegQueryValueEx(key, name, &type, nullptr, &size) != 0) return "?";
  std::string data(size, '\0');
  FUZZ_CHECK(winsys::RegQueryValueEx(key, name, &type, reinterpret_cast<std::uint8_t*>(data.data()), &size) ==
             0);
  FUZZ_CHECK(size == data.size());
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vorn::testing::TempDir dir;
  static const bool pointed = (winsys::set_state_dir(dir.path()), true);
  (void)pointed;
  const auto key_dir = dir / "registry" / "HKLM";
  std::filesystem::create_directories(key_dir);
  // Truncating drops the previous input's file and the value set after it. The temporary stream
  // closes at the end of the statement, so the bytes are written before the first query.
  std::ofstream(key_dir / "values", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  std::uint32_t type = 0;
  for (const wchar_t* name : {L"", L"Path", L"st\u00E4ge"}) (void)query(HKEY_LOCAL_MACHINE, name, type);
  const std::string value = "\x01\t\n\xFF";
  FUZZ_CHECK(winsys::RegSetValueEx(HKEY_LOCAL_MACHINE, L"fuzz-\u7AD9", winsys::REG_BINARY,
                                   reinterpret_cast<const std::uint8_t*>(value.data()),
                                   static_cast<std::uint32_t>(value.size())) == 0);
  // Written as "fuzz-" and asked for as "FUZZ-", so the lookup must ignore case.
  FUZZ_CHECK(query(HKEY_LOCAL_MACHINE, L"FUZZ-\u7AD9", type) == value);
  FUZZ_CHECK(type == winsys::REG_BINARY);
  return 0;
}
