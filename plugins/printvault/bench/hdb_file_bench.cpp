// Building, signing and saving an HDB, and loading and verifying it, against
// sha256sum over the same files in the same run. Two generated trees:
// 20,000 files of 4 KB and 200 files of 10 MB. The counter "x_sha256sum" is
// the time over sha256sum's; "x_build" the load's time over the build's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "../tests/test_records.h"
#include "engine/monitor_plc_impl.h"
#include "fakes/program_dir.h"
#include "fakes/support_registry.h"
#include "fakes/test_pki.h"
#include "hash_db_impl.h"
#include "printvault_impl.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path root;
  std::vector<std::string> files;  // relative paths
  std::vector<std::string> dirs;
};

struct World {
  World() {
    reg.registry->load_plugin("taskcrew");
    signer_ca = pki.make_ca("bench CA");
    signer = pki.make_cert(signer_ca, "bench signer");
    reg.dir.write_cfg("<hdb_sign><cert>" + signer.cert + "</cert><key>" + signer.key + "</key><ca>" +
                      signer_ca.cert + "</ca></hdb_sign>");
    reg.registry->get_cfg()->cfg_refresh();
    std::dynamic_pointer_cast<FakeTunables>(reg.registry->get_tunables())->dir =
        vorn::from_fs_path(dir.path() / "hdb");
    reg.registry->set_printvault(std::make_shared<CPrintvaultImpl>(reg.registry));
    trees[0] = make_tree("small", 100, 200, 4096);
    trees[1] = make_tree("large", 10, 20, 10 << 20);
  }

  Tree make_tree(const std::string& name, int dirs, int per_dir, std::size_t size) {
    Tree t;
    t.root = dir.path() / name;
    std::mt19937_64 random(dirs * per_dir);
    std::vector<char> bytes(size);
    for (int d = 0; d < dirs; ++d) {
      std::string sub = "dir" + std::to_string(d);
      fs::create_directories(t.root / sub);
      t.dirs.push_back(sub);
      for (int f = 0; f < per_dir; ++f) {
        for (std::size_t i = 0; i < size; i += 8) {
          std::uint64_t v = random();
          std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(8, size - i));
        }
        std::string rel = sub + "/page" + std::to_string(f) + ".html";
        std::ofstream(t.root / rel, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        t.files.push_back(rel);
      }
    }
    return t;
  }

  std::shared_ptr<CHashDBImpl> make_hdb(const Tree& t) {
    auto policy = std::make_shared<CMonitorPLCImpl>(reg.registry, 4);
    policy->plc_name = t.root.filename().string();
    policy->dir = vorn::from_fs_path(t.root);
    return std::make_shared<CHashDBImpl>(reg.registry, 4, vorn::from_fs_path(hdb_path(t)), policy);
  }
  fs::path hdb_path(const Tree& t) { return dir.path() / "hdb" / (t.root.filename().string() + ".hdb"); }

  SupportRegistry& reg = support_registry();
  TempDir dir;
  TestPki pki;
  TestCert signer_ca, signer;
  Tree trees[2];
  std::map<std::string, double> seconds;
};

World& world() {
  static World w;
  return w;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char* tree_name(int i) {
  return i == 0 ? "20000x4KB" : "200x10MB";
}

// Runs one round per iteration on the wall clock; the mean in seconds.
template <class Round>
double timed(benchmark::State& state, Round round) {
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    round();
    double s = since(start);
    state.SetIterationTime(s);
    total += s;
  }
  state.SetLabel(tree_name(state.range(0)));
  return total / static_cast<double>(state.iterations());
}

void BM_Sha256sum(benchmark::State& state) {
  auto& w = world();
  const Tree& t = w.trees[state.range(0)];
  w.seconds[std::string("sha256sum/") + tree_name(state.range(0))] = timed(state, [&] {
    for (std::size_t i = 0; i < t.files.size(); i += 1000) {
      auto from = t.files.begin() + static_cast<std::ptrdiff_t>(i);
      std::vector<std::string> args(
          from, from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(1000, t.files.size() - i)));
      if (run_program("/usr/bin/sha256sum", args, t.root).exit_code != 0)
        state.SkipWithError("sha256sum failed");
    }
  });
}

// The files hashed on every core, the tree built from their records, then saved and signed.
void BM_BuildSignSave(benchmark::State& state) {
  auto& w = world();
  const Tree& t = w.trees[state.range(0)];
  const std::string name = tree_name(state.range(0));
  w.seconds["build/" + name] = timed(state, [&] {
    auto hdb = w.make_hdb(t);
    std::vector<CFileObjInfoPtr> records(t.files.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> hashers;
    for (unsigned n = 0; n < std::max(1u, std::thread::hardware_concurrency()); ++n)
      hashers.emplace_back([&] {
        for (std::size_t i; (i = next++) < t.files.size();)
          records[i] = record_of_file(w.reg.registry, t.root, t.files[i]);
      });
    for (auto& h : hashers) h.join();
    std::weak_ptr<CHashNode> node;
    std::shared_ptr<void> none;
    for (auto& d : t.dirs) hdb->insert_obj(node, none, record_of_file(w.reg.registry, t.root, d));
    for (auto& r : records) hdb->insert_obj(node, none, r);
    hdb->save_hdb();
  });
  state.counters["x_sha256sum"] = w.seconds["build/" + name] / w.seconds["sha256sum/" + name];
  state.counters["hdb_bytes"] = static_cast<double>(fs::file_size(w.hdb_path(t)));
}

void BM_LoadVerify(benchmark::State& state) {
  auto& w = world();
  const Tree& t = w.trees[state.range(0)];
  const std::string name = tree_name(state.range(0));
  auto utility = w.reg.registry->get_utility();
  const double load = timed(state, [&] {
    auto path = w.hdb_path(t);
    CBufPtr hdb_data = utility->util_read_file_buffer(vorn::from_fs_path(path), 0);
    CBufPtr sig_data = utility->util_read_file_buffer(vorn::from_fs_path(path) + L".p7s", 0);
    auto hdb = w.make_hdb(t);
    if (!hdb->read_hdb_file(nullptr, true, path.string(), hdb_data, sig_data))
      state.SkipWithError("load refused");
  });
  state.counters["x_sha256sum"] = load / w.seconds["sha256sum/" + name];
  state.counters["x_build"] = load / w.seconds["build/" + name];
}

BENCHMARK(BM_Sha256sum)->DenseRange(0, 1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildSignSave)->DenseRange(0, 1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadVerify)->DenseRange(0, 1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
