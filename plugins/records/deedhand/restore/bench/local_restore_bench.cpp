// Tamper -> restored latency of a file that has a same-hash copy on this
// machine: a tampered 64 KiB file is handed to the restore pool as the engine
// hands it over, and the time until the task has put the good content back is
// taken, 100 times. Paired with cp(1) copying the good file over the tampered
// one, the plain tool for the same job.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/monitor_plc_impl.h"
#include "fakes/support_registry.h"
#include "hash_db_impl.h"
#include "printvault_impl.h"
#include "restore_tasks.h"
#include "test_records.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr int kRounds = 100;

// Takes a copy to sort, and needs at least one value. With 100 the median is element 50, the upper
// of the middle two.
void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-32s min %8.3f ms  median %8.3f ms  max %8.3f ms  (n=%zu)\n", name, ms.front(),
              ms[ms.size() / 2], ms.back(), ms.size());
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, flushed and closed at the end of the statement, so the write is
  // over before the task is posted.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main() {
  auto& reg = support_registry();
  reg.registry->load_plugin("taskcrew");
  TempDir tmp;
  const fs::path root = tmp / "site";
  std::dynamic_pointer_cast<FakeTunables>(reg.registry->get_tunables())->dir = (tmp / "hdb").wstring();
  std::dynamic_pointer_cast<FakeTunables>(reg.registry->get_tunables())->restore_use_local_same_hash_file =
      true;
  auto vault = std::make_shared<CPrintvaultImpl>(reg.registry);
  reg.registry->set_printvault(vault);
  auto engine = std::make_shared<CMonitorPLCImpl>(reg.registry, 4);
  engine->settings().plc_name = "bench";
  engine->settings().dir = root.wstring();
  CHashDBPtr hdb;
  vault->create_hash_db(hdb, engine);
  engine->set_hash_db(hdb);

  std::string good(64 * 1024, 'g');
  // Every 61st byte becomes a letter that depends on its place: 0 gives "a", 61 gives "j" (61 % 26
  // = 9).
  for (std::size_t i = 0; i < good.size(); i += 61) good[i] = static_cast<char>('a' + i % 26);
  write(root / "index.php", good);
  write(root / "mirror/index.php", good);
  for (auto rel : {"index.php", "mirror", "mirror/index.php"}) {
    std::weak_ptr<CHashNode> node;
    std::shared_ptr<void> holder;
    hdb->insert_obj(node, holder, record_of_file(reg.registry, root, rel));
  }
  // Read while the file is still good; each round's record carries it as the hash to restore to.
  std::string hash;
  hdb->get_obj_hash(hash, (root / "index.php").wstring());

  auto tasks =
      std::make_shared<CRestoreTasks>(reg.registry, [](const std::shared_ptr<CMonitorPLC>&, std::uint32_t) {
        // Takes the place of the result counter: whatever the policy or kind, it returns 1, 2, 3
        // and so on.
        static std::atomic<std::uint64_t> n{0};
        return ++n;
      });
  tasks->start();

  std::vector<double> restore_ms, cp_ms;
  for (int i = 0; i < kRounds; ++i) {
    reg.log->clear();
    // The clock starts before the tampering write, here and in the cp loop, so both times include
    // it.
    const auto t0 = Clock::now();
    write(root / "index.php", "<?php system($_GET['c']); // " + std::to_string(i));
    auto record = std::make_shared<FakeArp>();
    record->set_obj_path_dir((root / "index.php").wstring(), 0);
    record->correct_hash = hash;
    auto progress = std::make_shared<fix_progress>();
    // One task expected, none finished: the counters are fresh each round, or the wait below would
    // end at once on the previous round's count.
    progress->expected = std::make_shared<std::atomic<std::uint64_t>>(1);
    progress->finished = std::make_shared<std::atomic<std::uint64_t>>(0);
    tasks->post_task(engine, record, FONCR_ILLEGAL_TAMPERED, progress, nullptr);
    while (progress->finished->load() == 0) std::this_thread::yield();
    restore_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The wait shows only that the task ended. The tampered line is far shorter than 65536 bytes,
    // so the size tells whether the content came back; the check is outside the timed span.
    if (fs::file_size(root / "index.php") != good.size()) {
      std::fprintf(stderr, "round %d: not restored\n", i);
      return 1;
    }
  }
  // argv points into these strings, so they have to outlive the spawn calls.
  const std::string src = (root / "mirror/index.php").string(), dst = (root / "index.php").string();
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    write(root / "index.php", "<?php system($_GET['c']); // " + std::to_string(i));
    const char* argv[] = {"cp", src.c_str(), dst.c_str(), nullptr};
    pid_t pid = 0;
    // Starting the process is part of the time taken for cp.
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 1;
    // Waiting makes the time cover the whole run of cp, and reaps the child.
    int status = 0;
    ::waitpid(pid, &status, 0);
    cp_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  tasks->stop();
  std::printf("tamper -> restored, 64 KiB file, same-hash local copy, %d tampers\n", kRounds);
  report("restore task (copy + hash check)", restore_ms);
  report("cp (plain copy, no check)", cp_ms);
  return 0;
}
