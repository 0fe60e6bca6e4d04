// Figures of the real taskcrew plug-in, loaded with utility, cfg, locale and
// log from a throw-away copy of the staged program directory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "fakes/program_dir.h"
#include "vorn/cfg.h"
#include "vorn/registry.h"
#include "vorn/taskcrew.h"
#include "vorn/text.h"

namespace {

struct Product {
  Product() {
    registry = create_global_object();
    registry->get_program_dir() = vorn::from_fs_path(dir.path());
    for (const char* name : {"utility", "cfg", "locale", "log", "taskcrew"}) registry->load_plugin(name);
  }

  CTaskcrewPtr pool(std::uint32_t threads, std::uint64_t max_queue) {
    CPoolCfgPtr cfg;
    registry->get_cfg()->cfg_get_default_pool_cfg()->pool_cfg_clone(cfg);
    cfg->pool_cfg_set_name("BENCH-" + std::to_string(threads));
    cfg->pool_cfg_set_max_threads(threads);
    cfg->pool_cfg_set_max_queue(max_queue);
    cfg->pool_cfg_set_queue_timeout_ms(60000);
    cfg->pool_cfg_set_thread_timeout_ms(60000);
    return registry->get_taskcrew()->create_pool(cfg);
  }

  vorn::testing::TempProgramDir dir;
  std::shared_ptr<CGlobalClsImp> registry;
};

Product& product() {
  static Product p;
  return p;
}

// Tasks per second through one pool: a batch of trivial tasks, submitted
// from one thread and run to the last one.
void BM_Throughput(benchmark::State& state) {
  constexpr int kBatch = 10000;
  auto pool = product().pool(static_cast<std::uint32_t>(state.range(0)), kBatch);
  std::atomic<std::int64_t> done{0};
  auto task = std::make_shared<std::function<void()>>([&] { done.fetch_add(1, std::memory_order_relaxed); });
  std::int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) pool->submit(task);
    expected += kBatch;
    while (done.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  pool->stop();
}
BENCHMARK(BM_Throughput)->Arg(1)->Arg(2)->Arg(8)->ArgName("threads")->UseRealTime();

// The cost of one submit: into a pool with no worker (the queue append
// alone), and into one whose single worker drains the queue meanwhile.
void BM_Submit(benchmark::State& state) {
  auto pool = product().pool(static_cast<std::uint32_t>(state.range(0)), ~0ULL);
  auto task = std::make_shared<std::function<void()>>([] {});
  for (auto _ : state) pool->submit(task);
  pool->stop();
}
BENCHMARK(BM_Submit)->Arg(0)->Arg(1)->ArgName("threads")->Iterations(2000000);

}  // namespace

BENCHMARK_MAIN();
