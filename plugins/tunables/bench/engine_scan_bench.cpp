// The start-up scan of a host-B policy that builds, signs and saves its HDB,
// against sha256sum over the same 20,000 files of 4 KB, rounds interleaved.
// Prints min/median/max of each and the ratio of the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "engine/monitor_plc_impl.h"
#include "fakes/program_dir.h"
#include "fakes/support_registry.h"
#include "fakes/test_pki.h"
#include "file_obj_info_impl.h"
#include "printvault_impl.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void print(const char* what, std::vector<double> s) {
  std::sort(s.begin(), s.end());
  std::printf("%-34s min %8.1f ms  median %8.1f ms  max %8.1f ms\n", what, s.front() * 1e3,
              s[s.size() / 2] * 1e3, s.back() * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto& reg = support_registry();
  reg.registry->load_plugin("taskcrew");
  reg.registry->load_plugin("deedbook");
  TempDir dir;
  TestPki pki;
  auto ca = pki.make_ca("bench CA");
  auto signer = pki.make_cert(ca, "bench signer");
  reg.dir.write_cfg("<hdb_sign><cert>" + signer.cert + "</cert><key>" + signer.key + "</key><ca>" + ca.cert +
                    "</ca></hdb_sign>");
  reg.registry->get_cfg()->cfg_refresh();
  auto tunables = std::dynamic_pointer_cast<FakeTunables>(reg.registry->get_tunables());
  tunables->dir = (dir.path() / "hdb").wstring();
  tunables->file_obj_maker = [r = reg.registry](const std::wstring& root) {
    return vorn::tunables::make_file_obj_info(r, root);
  };
  auto vault = std::make_shared<CPrintvaultImpl>(reg.registry);
  reg.registry->set_printvault(vault);
  // The judge of a host-B scan hands each object to the tree update.
  auto hand = std::make_shared<FakeDeedhand>();
  hand->on_judge = [](const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record) {
    if (policy->on_b_obj_changed(record, true)) policy->update_tree(record, true);
  };
  reg.registry->set_deedhand(hand);

  const fs::path root = dir.path() / "site";
  std::vector<std::string> files;
  std::mt19937_64 random(20000);
  std::vector<char> bytes(4096);
  for (int d = 0; d < 100; ++d)
    for (int f = 0; f < 200; ++f) {
      for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t v = random();
        std::memcpy(bytes.data() + i, &v, 8);
      }
      std::string rel = "dir" + std::to_string(d) + "/page" + std::to_string(f) + ".html";
      fs::create_directories((root / rel).parent_path());
      std::ofstream(root / rel, std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      files.push_back(rel);
    }

  std::vector<double> sha, scan;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < files.size(); i += 2000) {
      std::vector<std::string> args(
          files.begin() + static_cast<std::ptrdiff_t>(i),
          files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), i + 2000)));
      if (run_program("/usr/bin/sha256sum", args, root).exit_code != 0) return 1;
    }
    sha.push_back(since(start));

    auto engine = std::make_shared<CMonitorPLCImpl>(reg.registry, 4);
    engine->settings().plc_name = "bench";
    engine->settings().dir = root.wstring();
    engine->settings().ab_flag = 2;
    engine->settings().dir_update_method = 2;
    start = std::chrono::steady_clock::now();
    CHashDBPtr hdb;
    vault->create_hash_db(hdb, engine);
    engine->set_hash_db(hdb);
    std::atomic<bool> stop{false};
    if (!engine->scan_or_load_hdb(engine->settings().dir, stop)) return 2;
    scan.push_back(since(start));
    engine->stop();
    if (!fs::exists(dir.path() / "hdb" / "bench.hdb.p7s")) return 3;
  }
  std::printf("20,000 files x 4 KB, %d rounds\n", rounds);
  print("sha256sum (one process per 2000)", sha);
  print("start-up scan + HDB build+sign", scan);
  std::sort(sha.begin(), sha.end());
  std::sort(scan.begin(), scan.end());
  std::printf("ratio of medians (scan / sha256sum): %.2f\n", scan[scan.size() / 2] / sha[sha.size() / 2]);
  return 0;
}
