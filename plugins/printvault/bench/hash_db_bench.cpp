// Inserts and looks up the nodes of a 100,000-file tree (1,000 directories of
// 100 files) and reports the heap bytes the tree takes per node.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "engine/monitor_plc_impl.h"
#include "fakes/support_registry.h"
#include "file_obj_info_impl.h"
#include "hash_db_impl.h"
#include "vorn/text.h"

using namespace vorn::testing;

namespace {

constexpr int kDirs = 1000, kFilesPerDir = 100, kNodes = kDirs * kFilesPerDir;

struct Fixture {
  Fixture() {
    reg.registry->load_plugin("taskcrew");
    policy = std::make_shared<CMonitorPLCImpl>(reg.registry, 4);
    policy->settings().plc_name = "bench";
    policy->settings().dir = vorn::from_fs_path(dir.path());
    char hash[65];
    for (int d = 0; d < kDirs; ++d) {
      for (int f = 0; f < kFilesPerDir; ++f) {
        auto r = vorn::tunables::make_file_obj_info(reg.registry, policy->settings().dir);
        r->set_relative_path(L"dir" + std::to_wstring(d) + L"/file" + std::to_wstring(f) + L".html");
        r->set_is_dir(false);
        std::snprintf(hash, sizeof hash, "%064x", d * kFilesPerDir + f);
        r->set_file_hash(hash);
        r->set_size(4096);
        r->set_attributes(0100644);
        r->set_modify_time(133000000000000000ull);
        records.push_back(r);
      }
    }
  }
  std::shared_ptr<CHashDBImpl> make_hdb() {
    return std::make_shared<CHashDBImpl>(reg.registry, 4, vorn::from_fs_path(dir.path() / "bench.hdb"),
                                         policy);
  }
  void fill(CHashDBImpl& hdb) {
    std::weak_ptr<CHashNode> node;
    std::shared_ptr<void> holder;
    for (auto& r : records) hdb.insert_obj(node, holder, r);
  }

  SupportRegistry& reg = support_registry();
  TempDir dir;
  std::shared_ptr<CMonitorPLCImpl> policy;
  std::vector<CFileObjInfoPtr> records;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Insert100k(benchmark::State& state) {
  auto& f = fixture();
  state.counters["index"] = state.range(0);
  dynamic_cast<FakeTunables&>(*f.reg.registry->get_tunables()).restore_use_local_same_hash_file =
      state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto hdb = f.make_hdb();
    std::size_t heap_before = mallinfo2().uordblks;
    state.ResumeTiming();
    f.fill(*hdb);
    state.PauseTiming();
    state.counters["bytes_per_node"] =
        static_cast<double>(mallinfo2().uordblks - heap_before) / (kNodes + kDirs);
    hdb.reset();
    state.ResumeTiming();
  }
  state.counters["nodes_per_s"] = benchmark::Counter(kNodes, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Insert100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Lookup100k(benchmark::State& state) {
  auto& f = fixture();
  auto hdb = f.make_hdb();
  f.fill(*hdb);
  for (auto _ : state) {
    for (auto& r : f.records) benchmark::DoNotOptimize(hdb->has_obj_of_kind(r->get_full_path(), false));
  }
  state.counters["nodes_per_s"] = benchmark::Counter(kNodes, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Lookup100k)->Unit(benchmark::kMillisecond);

void BM_Check100k(benchmark::State& state) {
  auto& f = fixture();
  auto hdb = f.make_hdb();
  f.fill(*hdb);
  for (auto _ : state) {
    for (auto& r : f.records) benchmark::DoNotOptimize(hdb->check_file_obj_correct(r));
  }
  state.counters["nodes_per_s"] = benchmark::Counter(kNodes, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Check100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
