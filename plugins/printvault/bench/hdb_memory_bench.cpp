// Memory of an HDB build over a large tree (default 1,000 directories of 100
// files): the peak the build reaches above what the process held before it,
// the finished tree's own heap, and what the process still holds once the
// tree is dropped. Each figure is printed per node and for all nodes. The
// index of files by hash is kept as shipped (index 1) or not (0).
// Usage: hdb_memory_bench [files-per-dir] [dirs] [threads] [index]
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "engine/monitor_plc_impl.h"
#include "fakes/fakes.h"
#include "fakes/support_registry.h"
#include "hdb_build.h"
#include "vorn/heap_setup.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

// A field of /proc/self/status in bytes.
std::size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

// Starts the peak figure over from the present size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  // The heap as the service sets it up.
  vorn::set_up_heap();
  const int per_dir = argc > 1 ? std::atoi(argv[1]) : 100;
  const int dirs = argc > 2 ? std::atoi(argv[2]) : 1000;
  const unsigned threads = argc > 3 ? std::atoi(argv[3]) : std::max(1u, std::thread::hardware_concurrency());
  const bool index = argc > 4 ? std::atoi(argv[4]) != 0 : true;

  auto& reg = support_registry();
  std::dynamic_pointer_cast<FakeTunables>(reg.registry->get_tunables())->restore_use_local_same_hash_file = index;
  reg.registry->load_plugin("taskcrew");
  TempDir dir;
  BenchTree tree;
  tree.root = dir.path() / "site";
  for (int d = 0; d < dirs; ++d) {
    std::string sub = "dir" + std::to_string(d);
    fs::create_directories(tree.root / sub);
    tree.dirs.push_back(sub);
    tree.files.emplace_back();
    for (int f = 0; f < per_dir; ++f) {
      std::string rel = sub + "/page" + std::to_string(f) + ".html";
      std::ofstream(tree.root / rel) << "<html>" << d << "/" << f << "</html>\n";
      tree.files.back().push_back(rel);
    }
  }
  const double nodes = static_cast<double>(tree.file_count() + tree.dirs.size() + 1);
  auto policy = std::make_shared<CMonitorPLCImpl>(reg.registry, 4);
  policy->settings().plc_name = "memory";
  policy->settings().dir = tree.root.wstring();

  // One small build first, so that threads, pools and plug-in state exist before the figures start.
  {
    BenchTree small = tree;
    small.dirs.resize(1);
    small.files.resize(1);
    auto hdb = std::make_shared<CHashDBImpl>(reg.registry, 4, (dir.path() / "m.hdb").wstring(), policy);
    build_streaming(reg.registry, *hdb, small, threads);
  }
  malloc_trim(0);
  const std::size_t rss_before = status_bytes("VmRSS");
  const std::size_t heap_before = heap_in_use();
  reset_peak();

  auto hdb = std::make_shared<CHashDBImpl>(reg.registry, 4, (dir.path() / "m.hdb").wstring(), policy);
  build_streaming(reg.registry, *hdb, tree, threads);
  const std::size_t peak = status_bytes("VmHWM") - rss_before;
  const std::size_t tree_bytes = heap_in_use() - heap_before + hdb->arena().mapped_bytes();
  malloc_trim(0);
  const std::size_t rss_built = status_bytes("VmRSS") - rss_before;

  std::weak_ptr<CHashDBImpl> gone = hdb;
  // The HDB gives the heap's pages back itself when a large tree goes.
  hdb.reset();
  const std::size_t heap_after = heap_in_use();
  const std::size_t rss_after = status_bytes("VmRSS");
  const std::size_t held = rss_after > rss_before ? rss_after - rss_before : 0;

  std::printf("%.0f nodes (%zu files), %u threads, index %s\n", nodes, tree.file_count(), threads,
              index ? "kept" : "off");
  auto line = [&](const char* what, double bytes) {
    std::printf("%-48s %10.1f MB  %8.0f bytes/node\n", what, bytes / 1e6, bytes / nodes);
  };
  line("finished tree (heap in use + node arena)", static_cast<double>(tree_bytes));
  line("resident after the build, trimmed", static_cast<double>(rss_built));
  line("peak resident during the build", static_cast<double>(peak));
  line("resident still held after the drop", static_cast<double>(held));
  line("heap still in use after drop", static_cast<double>(heap_after) - static_cast<double>(heap_before));
  if (!gone.expired()) std::printf("the HDB object is still referenced after the drop\n");
  std::printf("peak / finished tree: %.2f\n", static_cast<double>(peak) / static_cast<double>(tree_bytes));
  return 0;
}
