// Service record files: a record that loads stores and loads again the same.
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "fakes/program_dir.h"
#include "fuzz_check.h"
#include "winsys/base.h"
#include "winsys/service_records.h"

namespace {

bool same(const winsys::ServiceRecord& a, const winsys::ServiceRecord& b) {
  return a.type == b.type && a.start_type == b.start_type && a.executable == b.executable &&
         a.arguments == b.arguments && a.unit == b.unit && a.state == b.state && a.pid == b.pid &&
         a.pid_start == b.pid_start && a.start_requested == b.start_requested &&
         a.controls_accepted == b.controls_accepted && a.checkpoint == b.checkpoint &&
         a.wait_hint == b.wait_hint && a.exit_code == b.exit_code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace records = winsys::records;
  static vorn::testing::TempDir dir;
  static const bool pointed = (winsys::set_state_dir(dir.path()), true);
  (void)pointed;
  std::filesystem::create_directories(records::dir());
  std::ofstream(records::file_of(L"fuzz"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  winsys::ServiceRecord first;
  if (!records::load(L"fuzz", first)) return 0;
  // The name inside may be any text; the copy is stored under a name of ours.
  first.name = L"again";
  FUZZ_CHECK(records::store(first));
  winsys::ServiceRecord second;
  FUZZ_CHECK(records::load(L"again", second));
  FUZZ_CHECK(second.name == L"again");
  FUZZ_CHECK(same(first, second));
  return 0;
}
