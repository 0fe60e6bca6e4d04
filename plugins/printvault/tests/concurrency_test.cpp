// Readers check objects while a writer inserts and removes nodes. Run it in
// the instrumented build (-DVORN_TSAN=ON) to have races reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hdb_fixture.h"

using namespace vorn::testing;

namespace {

class ConcurrencyTest : public HdbTest {};

// Four readers check 20 files that stay in the tree and 8 that come and go, while this thread
// changes the tree 400 times. Afterwards both the answers and the change counter must add up.
TEST_F(ConcurrencyTest, ChecksRunWhileTheTreeChanges) {
  constexpr int kStable = 20, kChurn = 8, kRounds = 400, kReaders = 4;
  // Twenty files share five contents, four files each, so a search by hash meets several
  // candidates.
  for (int i = 0; i < kStable; ++i) write("stable/s" + std::to_string(i), "s" + std::to_string(i % 5));
  for (int i = 0; i < kChurn; ++i) write("churn/d" + std::to_string(i) + "/f", "c" + std::to_string(i));
  auto hdb = make_hdb();
  for (int i = 0; i < kStable; ++i) insert(*hdb, "stable/s" + std::to_string(i));

  std::vector<CFileObjInfoPtr> churn;
  for (int i = 0; i < kChurn; ++i) churn.push_back(record_of("churn/d" + std::to_string(i) + "/f"));
  const std::uint64_t counter_before = hdb->get_change_counter();

  std::atomic<bool> writing{true};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      // Each reader checks records of its own: the check writes into them.
      std::vector<CFileObjInfoPtr> mine;
      for (int i = 0; i < kStable; ++i) mine.push_back(record_of("stable/s" + std::to_string(i)));
      for (int i = 0; i < kChurn; ++i) mine.push_back(record_of("churn/d" + std::to_string(i) + "/f"));
      std::string hash;
      std::wstring found;
      // Readers start at different records. The second condition keeps each going up to n = 112,
      // four times its 28 records, even if the writer has finished before it got started.
      for (std::size_t n = t; writing || n < mine.size() * 4; ++n) {
        const auto& r = mine[n % mine.size()];
        std::uint32_t reason = hdb->check_file_obj_correct(r);
        // Places 0 to 19 in the list are the stable files, 20 to 27 the churning ones.
        bool stable = n % mine.size() < static_cast<std::size_t>(kStable);
        // A churning file may be missing from the tree at that moment, which reads as an illegal
        // add. Any other problem, or any problem with a stable file, is an error.
        if (reason != FONCR_NO_PROBLEM && (stable || reason != FONCR_ILLEGAL_ADD_FILE)) ++unexpected;
        hdb->is_recently_verified(r->get_full_path());
        hdb->get_obj_hash(hash, r->get_full_path());
        hdb->find_file_by_hash(found, r->get_file_hash(), false);
        hdb->is_under_symlink(r->get_full_path());
      }
    });
  }
  std::shared_ptr<void> holder;
  std::weak_ptr<CHashNode> node;
  for (int round = 0; round < kRounds; ++round) {
    const auto& r = churn[round % kChurn];
    hdb->insert_obj(node, holder, r);
    hdb->restoring_mark(true, r->get_full_path(), round % 2 == 0);
    hdb->found_wrong_mark(true, r->get_full_path(), false);
    // The file goes before its directory: in rounds divisible by 15 both removals run, each on an
    // object that is still there.
    if (round % 3 == 0) hdb->remove_obj(holder, r->get_full_path());
    if (round % 5 == 0) hdb->remove_obj(holder, full("churn/d" + std::to_string(round % kChurn)));
  }
  // Must come before the joins, as the readers loop while it is set.
  writing = false;
  for (auto& t : readers) t.join();

  EXPECT_EQ(unexpected.load(), 0);
  // Rounds 0 to 399 hold 134 multiples of 3 and 80 of 5, so 214 removals and 400 inserts make 614
  // changes. The marks are expected to add none.
  std::uint64_t removes = (kRounds + 2) / 3 + (kRounds + 4) / 5;
  EXPECT_EQ(hdb->get_change_counter() - counter_before, kRounds + removes);
  for (int i = 0; i < kStable; ++i)
    EXPECT_EQ(hdb->check_file_obj_correct(record_of("stable/s" + std::to_string(i))), FONCR_NO_PROBLEM);
}

// Nodes handed out stay whole after their tree is gone, and the last of them,
// dropped on any thread, ends the storage they share.
TEST_F(ConcurrencyTest, NodesOutliveTheirTreeOnOtherThreads) {
  constexpr int kFiles = 64, kHolders = 4;
  for (int i = 0; i < kFiles; ++i) write("d" + std::to_string(i % 8) + "/f" + std::to_string(i), "x");
  auto hdb = make_hdb();
  std::vector<std::vector<CHashNodePtr>> held(kHolders);
  for (int i = 0; i < kFiles; ++i)
    held[i % kHolders].push_back(insert(*hdb, "d" + std::to_string(i % 8) + "/f" + std::to_string(i)));
  std::atomic<int> ready{0};
  std::atomic<bool> dropped{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> holders;
  for (int t = 0; t < kHolders; ++t)
    holders.emplace_back([&, t] {
      // Moving the vector out leaves this thread as the sole holder of its 16 nodes once the tree
      // is gone, so clear() below really ends them here.
      auto mine = std::move(held[t]);
      ++ready;
      while (!dropped) std::this_thread::yield();
      for (auto& node : mine) {
        // The directories above went with the tree; the node itself is whole.
        if (!std::string_view(node->name).starts_with("f") || !node->file_hash || node->file_hash.text().size() != 64 ||
            !node->parent.expired())
          ++wrong;
      }
      mine.clear();
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ready < kHolders && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const bool started = ready == kHolders;
  // The tree goes while the threads hold their nodes, and dropped is set only afterwards, so the
  // checks see nodes without a tree. It is set even after a timeout, or the threads would spin
  // forever.
  hdb.reset();
  dropped = true;
  for (auto& t : holders) t.join();
  // Asserted only after the joins: returning early with joinable threads would terminate the
  // process.
  ASSERT_TRUE(started) << "holder threads did not start in time";
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
