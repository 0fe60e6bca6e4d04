// The scanner's databases (".avd", avd_format.md) as an operator drops them
// into qavd/: any bytes give a database loaded (perhaps with some tables
// refused) or refused, and a loaded one scans a short web shell and an
// ordinary page. A second load of the same bytes changes nothing.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "av_db.h"
#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "scan_engine.h"
#include "vorn/text.h"

namespace {

const char* const kSamples[] = {
    "<?php\n@eval($_POST['c']);\nsystem($_GET[\"cmd\"]);\n$f = base64_decode('ZXZhbA==');\n?>\n",
    "<html><head><title>Shop</title></head>\n<body><p>Welcome, O'Reilly fans.</p>\n</body></html>\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& reg = vorn::fuzz::registry();
  const auto dir = reg.dir.path() / "qavd";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "fuzz.avd", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto utility = reg.registry->get_utility();
  auto crypto = reg.registry->get_crypto();
  vorn::shellsift::CAvDbSet dbs(
      utility, [crypto] { return crypto; }, [](const std::string&) {});
  dbs.reload_pass(vorn::from_fs_path(dir), 0.7);
  FUZZ_CHECK(dbs.dbs().size() <= 1);
  std::size_t rules = 0;
  for (const auto& [key, item] : dbs.dbs())
    rules += item->plain_keywords.size() + item->regex_keywords.size();
  vorn::shellsift::CScanEngine engine(utility, dbs);
  for (const char* sample : kSamples) {
    vorn::shellsift::FileText text(sample);
    vorn::shellsift::ScanResult result;
    try {
      (void)engine.match_all_dbs(text, result);
    } catch (const std::exception&) {
      // A database whose expression fails on a line, or whose signature names a missing group.
    }
    FUZZ_CHECK(result.percent >= 0);
  }
  dbs.reload_pass(vorn::from_fs_path(dir), 0.7);
  std::size_t again = 0;
  for (const auto& [key, item] : dbs.dbs())
    again += item->plain_keywords.size() + item->regex_keywords.size();
  FUZZ_CHECK(again == rules);
  return 0;
}
