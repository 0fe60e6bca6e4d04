// HDB files: bytes from disk (or from host B as a candidate). A file that
// loads saves and loads again to the same node area.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "engine/monitor_plc_impl.h"
#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "hash_db_impl.h"
#include "hdb_format.h"
#include "memory_files.h"
#include "printvault_impl.h"

namespace {

struct Setup {
  Setup() {
    auto& reg = vorn::fuzz::registry();
    reg.registry->load_plugin("taskcrew");
    reg.registry->set_printvault(std::make_shared<CPrintvaultImpl>(reg.registry));
    policy = std::make_shared<CMonitorPLCImpl>(reg.registry, 4);
    policy->settings().plc_name = "fuzz";
    policy->settings().dir = vorn::fuzz::root();
  }
  std::shared_ptr<CMonitorPLCImpl> policy;
};

// Loads bytes unsigned; nullptr when the load refuses them.
std::shared_ptr<CHashDBImpl> load(const Setup& setup, const std::string& bytes) {
  auto& reg = vorn::fuzz::registry();
  auto hdb = std::make_shared<CHashDBImpl>(reg.registry, 4, vorn::fuzz::root() + L".hdb", setup.policy);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::uint8_t sig = 'x';
  try {
    if (!hdb->read_hdb_file(nullptr, false, "fuzz.hdb", vorn::fuzz::buf_of(p, bytes.size()),
                            vorn::fuzz::buf_of(&sig, 1)))
      return nullptr;
  } catch (const std::runtime_error&) {
    return nullptr;
  }
  return hdb;
}

std::string save(CHashDBImpl& hdb) {
  auto files = std::make_shared<vorn::fuzz::MemoryFiles>();
  hdb.set_file_seam(files);
  hdb.save_hdb();
  return files->bytes;
}

// The records of a saved node area, sorted: writers may put subtrees in any order.
std::vector<std::string> records_of(const std::string& file) {
  using namespace vorn::hdb;
  std::vector<std::string> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(file.data());
  for (std::size_t at = HDB_HEADER_SIZE; at < file.size();) {
    FUZZ_CHECK(is_record_start(p + at, p + file.size()));
    const NodeHeader h = decode_node_header(p + at);
    const std::size_t n =
        HDB_NODE_HEADER_SIZE + h.hash_length + h.path_length + h.security_length + h.link_length;
    FUZZ_CHECK(n <= file.size() - at);
    out.push_back(file.substr(at, n));
    at += n;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  auto hdb = load(setup, std::string(reinterpret_cast<const char*>(data), size));
  if (!hdb) return 0;
  std::string first;
  try {
    first = save(*hdb);
  } catch (const std::runtime_error&) {
    return 0;  // parts the writer refuses (a name the tree cannot hold) are not saved
  }
  auto again = load(setup, first);
  FUZZ_CHECK(again);
  const std::string second = save(*again);
  constexpr std::size_t kRdm = 40;  // each save draws a new generation mark
  FUZZ_CHECK(first.compare(0, kRdm, second, 0, kRdm) == 0);
  FUZZ_CHECK(records_of(first) == records_of(second));
  return 0;
}
