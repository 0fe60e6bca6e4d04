// Figures of the real taskcrew plug-in, loaded with utility, cfg, locale and
// log from a throw-away copy of the staged program directory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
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

double cpu_us(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}
// Processor time of every thread but the calling one, which waits by spinning.
double others_cpu_us() {
  return cpu_us(RUSAGE_SELF) - cpu_us(RUSAGE_THREAD);
}

// Tasks that come one at a time to a pool of idle workers, as a restore's
// answers do: the workers' processor time per task (what every worker woken
// for it costs, not only the one that runs it).
void BM_OneAtATime(benchmark::State& state) {
  auto pool = product().pool(static_cast<std::uint32_t>(state.range(0)), 1000);
  std::atomic<std::int64_t> done{0};
  auto task = std::make_shared<std::function<void()>>([&] { done.fetch_add(1, std::memory_order_release); });
  // Every worker started and idle before the count begins.
  for (int i = 0; i < state.range(0); ++i) pool->submit(task);
  while (done.load() < state.range(0)) std::this_thread::yield();
  std::int64_t expected = done.load();
  const double cpu0 = others_cpu_us();
  for (auto _ : state) {
    pool->submit(task);
    ++expected;
    while (done.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  state.counters["workers_cpu_us_per_task"] = (others_cpu_us() - cpu0) / static_cast<double>(state.iterations());
  pool->stop();
}
BENCHMARK(BM_OneAtATime)->Arg(8)->Arg(32)->ArgName("threads")->UseRealTime()->Iterations(20000);

// The same tasks posted to Boost.Asio's thread pool of as many threads, the
// plain tool to pair it with (run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true to pair them in every round).
void BM_OneAtATimeAsioPool(benchmark::State& state) {
  boost::asio::thread_pool pool(static_cast<std::size_t>(state.range(0)));
  std::atomic<std::int64_t> done{0};
  const auto task = [&] { done.fetch_add(1, std::memory_order_release); };
  for (int i = 0; i < state.range(0); ++i) boost::asio::post(pool, task);
  while (done.load() < state.range(0)) std::this_thread::yield();
  std::int64_t expected = done.load();
  const double cpu0 = others_cpu_us();
  for (auto _ : state) {
    boost::asio::post(pool, task);
    ++expected;
    while (done.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  state.counters["workers_cpu_us_per_task"] = (others_cpu_us() - cpu0) / static_cast<double>(state.iterations());
  pool.join();
}
BENCHMARK(BM_OneAtATimeAsioPool)->Arg(8)->Arg(32)->ArgName("threads")->UseRealTime()->Iterations(20000);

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
