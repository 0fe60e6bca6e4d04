// Checks of host A racing reloads of its HDB (each check works on the HDB it
// fetched, a reload swaps the whole tree), and policies started and stopped
// while changes arrive. Run under ThreadSanitizer as well.
#include <atomic>
#include <thread>

#include "fakes/engine_fixture.h"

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

// Policies brought into service and taken out again while changes arrive
// from other threads (the judgement, a restore's wait, a reload): what start
// makes (smart sync, the deferred scan) and what stop takes away (the timer
// service, the stop byte) is seen whole by every reader.
TEST_F(EngineRaceTest, PoliciesStartAndStopWhileChangesArrive) {
  for (auto rel : {"a.txt", "b.txt"}) write(rel, rel);
  build_signed_hdb();
  write("b.txt", "tampered");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Timing-Sync and Smart-Sync in turn; every file is held by another
    // process, so each check is put off on the policy's timer service.
    auto a = engine(1, "web1", round % 2 ? 3 : 2);
    a->settings().rescan_when_start = true;
    a->settings().readable_check = [](const std::wstring&) { return false; };
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread changes([&] {
      for (int i = 0; !done || i < 50; ++i) {
        auto r = record((root / (i % 2 ? "a.txt" : "b.txt")).wstring(), false, ARP_OP_TPL_READ);
        try {
          a->get_action_on_illegal_obj(r);
        } catch (const std::exception&) {
          // a stopped policy refuses to put off a check
        }
        a->submit_to_smart_sync(r);
        if (i % 16 == 0) a->load_hdb_from_files();
        ++rounds;
      }
    });
    const std::wstring waited = full("b.txt");
    std::uint8_t busy = 0;
    a->is_obj_restoring(waited, &busy);
    std::thread waiter([&] {
      std::uint8_t abort = 0;
      a->wait_file_restore(waited, &abort);
    });
    a->start();
    ASSERT_TRUE(eventually([&] { return rounds.load() >= 20; })) << "no change was checked";
    a->stop();
    done = true;
    changes.join();
    waiter.join();
  }
}

}  // namespace
