// Host B's own start-up scan (the walk, the hashing and the tree update the
// engine does, then the HDB's build, signature and save) and the load and
// verification of that HDB, against the plain tools over the same files in the
// same repetition: `xargs -P8 sha256sum`, `xargs -P8 openssl dgst -sha256`
// (each share of the list given to one of eight processes at once), the same
// with as many processes as the cores the bench may run on when that is not
// eight (the bench runs on two cores unless --cores says otherwise), one
// sha256sum process at a time, and aide --init when it is installed. Each repetition
// times every contender once, in a rotating order, and the ratios are taken
// within it; min/median/max of those ratios are printed.
// Usage: hdb_file_bench [repetitions] [files-per-dir] [dirs] [file-bytes] [helper-threads] [--cores=all|N|a,b]
// (default 9 repetitions of 100 directories of 200 files of 4 KB, the
// shipped 4 threads of the enumeration helper pool). HDB_BENCH_ONLY=scan (or
// another contender's name) times that one alone, for a profiler.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "engine/monitor_plc_impl.h"
#include "fakes/paired_figures.h"
#include "fakes/support_registry.h"
#include "fakes/test_pki.h"
#include "file_obj_info_impl.h"
#include "hdb_build.h"
#include "printvault_impl.h"
#include "vorn/heap_setup.h"
#include "vorn/pool_cfg.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

// What the judge does with an object a host-B scan meets (outside the
// smart-sync mode): the engine's check, then the tree update at once. Unlike
// the test fake it stands on, it keeps no record once judged.
struct ScanJudge : FakeDeedhand {
  std::uint32_t judge_arp(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                          std::uint8_t*) override {
    if (policy->on_b_obj_changed(record, true)) policy->update_tree(record, true);
    return 0;
  }
};

struct World {
  explicit World(unsigned helper_threads) {
    reg.registry->load_plugin("taskcrew");
    reg.registry->load_plugin("deedbook");
    signer_ca = pki.make_ca("bench CA");
    signer = pki.make_cert(signer_ca, "bench signer");
    reg.dir.write_cfg("<hdb_sign><cert>" + signer.cert + "</cert><key>" + signer.key + "</key><ca>" +
                      signer_ca.cert + "</ca></hdb_sign>");
    reg.registry->get_cfg()->cfg_refresh();
    auto tunables = std::dynamic_pointer_cast<FakeTunables>(reg.registry->get_tunables());
    tunables->dir = vorn::from_fs_path(dir.path() / "hdb");
    // The enumeration helper pool as the shipped tunables configure it.
    tunables->pool = std::make_shared<CPoolCfgImpl>("enum_dir_helper", helper_threads, 10000, 10000, 30000);
    // cfg/tunables.xml's restore_use_local_same_hash_file: the HDB keeps its index of files by digest.
    tunables->restore_use_local_same_hash_file = true;
    tunables->file_obj_maker = [r = reg.registry](const std::wstring& root) {
      return vorn::tunables::make_file_obj_info(r, root);
    };
    vault = std::make_shared<CPrintvaultImpl>(reg.registry);
    reg.registry->set_printvault(vault);
    reg.registry->set_deedhand(std::make_shared<ScanJudge>());
  }

  // Host B's start-up scan of the tree: walk, hash, insert, then build, sign and save the HDB.
  void scan(const BenchTree& t) {
    auto engine = std::make_shared<CMonitorPLCImpl>(reg.registry, 4);
    engine->settings().plc_name = t.root.filename().string();
    engine->settings().dir = vorn::from_fs_path(t.root);
    engine->settings().ab_flag = 2;
    engine->settings().dir_update_method = 2;
    CHashDBPtr hdb;
    vault->create_hash_db(hdb, engine);
    engine->set_hash_db(hdb);
    std::atomic<bool> stop{false};
    const bool done = engine->scan_or_load_hdb(engine->settings().dir, stop);
    engine->stop();
    if (!done || !fs::exists(hdb_path(t).string() + ".p7s")) throw std::runtime_error("the scan did not complete");
  }

  BenchTree make_tree(int dirs, int per_dir, std::size_t size) {
    BenchTree t;
    t.root = dir.path() / "site";
    std::mt19937_64 random(dirs * per_dir);
    std::vector<char> bytes(size);
    for (int d = 0; d < dirs; ++d) {
      std::string sub = "dir" + std::to_string(d);
      fs::create_directories(t.root / sub);
      t.dirs.push_back(sub);
      t.files.emplace_back();
      for (int f = 0; f < per_dir; ++f) {
        for (std::size_t i = 0; i < size; i += 8) {
          std::uint64_t v = random();
          std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(8, size - i));
        }
        std::string rel = sub + "/page" + std::to_string(f) + ".html";
        std::ofstream(t.root / rel, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        t.files.back().push_back(rel);
      }
    }
    return t;
  }

  std::shared_ptr<CHashDBImpl> make_hdb(const BenchTree& t) {
    auto policy = std::make_shared<CMonitorPLCImpl>(reg.registry, 4);
    policy->settings().plc_name = t.root.filename().string();
    policy->settings().dir = vorn::from_fs_path(t.root);
    return std::make_shared<CHashDBImpl>(reg.registry, 4, vorn::from_fs_path(hdb_path(t)), policy);
  }
  fs::path hdb_path(const BenchTree& t) { return dir.path() / "hdb" / (t.root.filename().string() + ".hdb"); }

  SupportRegistry& reg = support_registry();
  std::shared_ptr<CPrintvaultImpl> vault;
  TempDir dir;
  TestPki pki;
  TestCert signer_ca, signer;
};

double seconds_of(const std::function<void()>& round) {
  auto start = std::chrono::steady_clock::now();
  round();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds (user + system) of this process and of its ended children.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// find's list of the files, NUL-separated, for xargs to read.
std::filesystem::path write_file_list(const BenchTree& t, const std::filesystem::path& list) {
  std::ofstream out(list, std::ios::binary);
  for (auto& dir : t.files)
    for (auto& f : dir) out << f << '\0';
  return list;
}

// xargs -0 -P<processes> -n<share> program args... < list, in the tree's root:
// every process takes one share of the list (split further where the
// command line's bound needs), at most `processes` of them at once.
void xargs(const BenchTree& t, const std::filesystem::path& list, unsigned processes,
           const std::vector<std::string>& command) {
  const std::size_t share = (t.file_count() + processes - 1) / processes;
  std::vector<std::string> args = {"-0", "-P" + std::to_string(processes), "-n" + std::to_string(share)};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  const std::string program = "/usr/bin/xargs";
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, list.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, t.root.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 || wait_quiet(pid) != 0) throw std::runtime_error("xargs " + command.front() + " failed");
}

std::string find_aide() {
  for (const char* p : {"/usr/bin/aide", "/usr/sbin/aide"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  pin_bench(argc, argv);
  // The heap as the service sets it up.
  vorn::set_up_heap();
  const int reps = argc > 1 ? std::atoi(argv[1]) : 9;
  const int per_dir = argc > 2 ? std::atoi(argv[2]) : 200;
  const int dirs = argc > 3 ? std::atoi(argv[3]) : 100;
  const std::size_t size = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 4096;
  // cfg/tunables.xml's enum_dir_helper_taskcrew.
  const unsigned helper_threads = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 4;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The cores this process may run on (taskset), which the plain tools get too.
  cpu_set_t allowed;
  const unsigned runnable =
      sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : cores;
  World w(helper_threads);
  BenchTree tree = w.make_tree(dirs, per_dir, size);
  const std::string aide = find_aide();
  const fs::path aide_conf = w.dir.path() / "aide.conf";
  if (!aide.empty()) {
    std::ofstream(aide_conf) << "database_out=file:" << (w.dir.path() / "aide.db").string()
                             << "\ngzip_dbout=no\nreport_url=stdout\n"
                             << tree.root.string() << " p+i+n+u+g+s+m+c+sha256\n";
  }
  auto utility = w.reg.registry->get_utility();
  const fs::path list = write_file_list(tree, w.dir.path() / "files.list");
  auto load = [&] {
    auto path = w.hdb_path(tree);
    CBufPtr hdb_data = utility->util_read_file_buffer(path.wstring(), 0);
    CBufPtr sig_data = utility->util_read_file_buffer(path.wstring() + L".p7s", 0);
    auto hdb = w.make_hdb(tree);
    if (!hdb->read_hdb_file(nullptr, true, path.string(), hdb_data, sig_data))
      throw std::runtime_error("load refused");
  };
  std::vector<std::pair<std::string, std::function<void()>>> contenders = {
      {"scan", [&] { w.scan(tree); }},
      {"load", load},
      {"xargs -P8 sha256sum", [&] { xargs(tree, list, 8, {"/usr/bin/sha256sum"}); }},
      {"xargs -P8 openssl dgst -sha256", [&] { xargs(tree, list, 8, {"/usr/bin/openssl", "dgst", "-sha256"}); }},
      // One process at a time, as many as the command line's bound needs.
      {"sha256sum x1", [&] { xargs(tree, list, 1, {"/usr/bin/sha256sum"}); }},
  };
  if (runnable != 8)
    contenders.emplace_back("xargs -P" + std::to_string(runnable) + " sha256sum",
                            [&] { xargs(tree, list, runnable, {"/usr/bin/sha256sum"}); });
  if (!aide.empty())
    contenders.push_back(
        {"aide --init", [&] {
           if (wait_quiet(spawn_quiet(aide, {"--init", "--config=" + aide_conf.string()})) > 1)
             throw std::runtime_error("aide --init failed");
         }});

  // HDB_BENCH_ONLY=<contender> runs that one alone, repetitions times: a
  // profiler attached then sees nothing else.
  if (const char* only = std::getenv("HDB_BENCH_ONLY")) {
    for (auto& c : contenders)
      if (c.first == only) {
        c.second();  // warm, untimed
        std::vector<double> alone;
        for (int r = 0; r < reps; ++r) alone.push_back(seconds_of(c.second));
        print_spread("  " + c.first, alone, " s");
        return 0;
      }
    std::fprintf(stderr, "no contender named %s\n", only);
    return 2;
  }

  // Warm the page cache and every code path once, untimed.
  for (auto& c : contenders) c.second();

  std::printf("%zu files of %zu bytes in %d directories, %u cores, %u helper threads, %d repetitions%s\n",
              tree.file_count(), size, dirs, cores, helper_threads, reps,
              aide.empty() ? ", aide not installed" : "");
  double load_avg[3] = {};
  if (getloadavg(load_avg, 3) > 0)
    std::printf("load average at start %.2f %.2f %.2f\n", load_avg[0], load_avg[1], load_avg[2]);
  std::map<std::string, std::vector<double>> times, cpu_ratios;
  for (int r = 0; r < reps; ++r) {
    std::map<std::string, double> t, cpu;
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      auto& c = contenders[(k + r) % contenders.size()];
      const double cpu_start = cpu_seconds();
      t[c.first] = seconds_of(c.second);
      cpu[c.first] = cpu_seconds() - cpu_start;
    }
    for (auto& [name, s] : t) times[name].push_back(s);
    for (auto& c : contenders)
      if (c.first != "scan" && c.first != "load") {
        cpu_ratios["scan / " + c.first].push_back(cpu["scan"] / cpu[c.first]);
        times["scan / " + c.first].push_back(t["scan"] / t[c.first]);
        times["load+verify / " + c.first].push_back(t["load"] / t[c.first]);
      }
  }
  std::printf("seconds:\n");
  for (auto& c : contenders) print_spread("  " + c.first, times[c.first], " s");
  std::printf("paired ratios of seconds (scan = host B's walk, hashing, HDB build, signature and save):\n");
  for (auto& [name, values] : times)
    if (name.find(" / ") != std::string::npos) print_spread("  " + name, values);
  std::printf("paired ratios of CPU seconds (user + system, all threads and processes):\n");
  for (auto& [name, values] : cpu_ratios) print_spread("  " + name, values);
  if (getloadavg(load_avg, 3) > 0)
    std::printf("load average at end %.2f %.2f %.2f\n", load_avg[0], load_avg[1], load_avg[2]);
  return 0;
}
