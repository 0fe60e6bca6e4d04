// The resource monitor's figures of the statistics record, from the staged plug-in.
#include "vorn/loadgauge.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/bytes.h"
#include "fakes/fakes.h"
#include "vorn/registry.h"
#include "vorn/text.h"

using namespace vorn::testing;

namespace {

std::uint64_t be64(const std::uint8_t* p) {
  return be_value(p, 8);
}

TEST(Loadgauge, StatisticsFiguresAreConsistent) {
  auto registry = std::make_shared<CGlobalClsImp>();
  registry->set_utility(std::make_shared<FakeUtility>());
  registry->get_program_dir() = vorn::from_fs_path(std::filesystem::path(VORN_STAGE_DIR));
  registry->load_plugin("loadgauge");
  auto gauge = registry->get_loadgauge();

  std::shared_ptr<CBuf> disk;
  gauge->loadgauge_stats_disk(disk);
  // An ASSERT, since the two reads below take bytes 0 to 15: a shorter buffer must end the test
  // before they run past it.
  ASSERT_EQ(disk->cbuf_size(), 16u);
  std::uint64_t total = be64(disk->cbuf_data()), free = be64(disk->cbuf_data() + 8);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);

  // The loop variable is unsigned, so only the upper bound needs a check.
  for (std::uint8_t percent :
       {gauge->loadgauge_stats_process_cpu_pct(), gauge->loadgauge_stats_os_cpu_pct(), gauge->loadgauge_stats_os_memory_pct()})
    EXPECT_LE(percent, 100);
  EXPECT_GT(gauge->loadgauge_stats_process_memory(), 0u);
  EXPECT_GT(gauge->loadgauge_stats_os_memory_used(), 0u);
  // The used figure is asked for afresh here and may differ from the one checked just above, so
  // each check stands on its own sample.
  EXPECT_LE(gauge->loadgauge_stats_os_memory_used(), gauge->loadgauge_stats_os_memory_total());
}

}  // namespace
