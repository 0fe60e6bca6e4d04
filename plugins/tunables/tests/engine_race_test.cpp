// Checks of host A racing reloads of its HDB: each check works on the HDB it
// fetched, a reload swaps the whole tree. Run under ThreadSanitizer as well.
#include <atomic>
#include <thread>

#include "engine_fixture.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

class EngineRaceTest : public EngineTest {};

TEST_F(EngineRaceTest, ChecksRaceHdbReloads) {
  for (auto rel : {"a.txt", "b.txt", "gone.txt", "lost/x.txt"}) write(rel, rel);
  build_signed_hdb();
  auto a = loaded_a();
  write("b.txt", "tampered");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 4; ++t)
    checkers.emplace_back([&, t] {
      const char* rels[] = {"a.txt", "b.txt", "gone.txt", "lost/x.txt", "new.txt"};
      for (int i = 0; !done; ++i) {
        auto r = record((root / rels[(i + t) % 5]).wstring(), false, ARP_OP_TPL_READ);
        const auto v = a->get_action_on_illegal_obj(r);
        if (v != 2 && v != 3) ++bad;
        a->is_obj_in_hdb(r);
        a->hdb_has_obj(r->get_obj_path_w());
      }
    });
  for (int i = 0; i < 20; ++i) a->load_hdb_from_files();
  done = true;
  for (auto& t : checkers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(a->get_hash_db()->is_loaded());
}

}  // namespace
