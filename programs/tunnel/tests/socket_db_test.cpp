// The socket table: registration, pairing in both directions, removal and
// clearing, and many threads pairing at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "socket_db.h"
#include "tunnel_testing.h"

using tunnel_testing::FakePeer;

namespace {

class SocketTable : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = tunnel_testing::use_native_log(dir_.path());
    db_ = std::make_shared<CSocketDB>(tunnel_testing::registry());
  }
  std::shared_ptr<FakePeer> peer() { return std::make_shared<FakePeer>(); }
  std::uint32_t add(bool is_back, const CIpcPeerPtr& p) { return db_->add(is_back, {nullptr, p, 0}); }

  vorn::testing::TempDir dir_;
  std::shared_ptr<CNativeLog> log_;
  CSocketDBPtr db_;
};

TEST_F(SocketTable, PairsEachFreeConnectionOnceFromEitherSide) {
  auto user = peer();
  auto back2 = peer();
  auto front = peer();
  EXPECT_EQ(add(true, user), 1u);
  EXPECT_EQ(add(true, back2), 2u);

  // Nothing free on the other side yet; a stranger has no record even then.
  EXPECT_EQ(db_->pair_from_back(user).status, PairStatus::PAIR_NONE_FREE);
  EXPECT_EQ(db_->pair_from_front(peer()).status, PairStatus::PAIR_NO_RECORD);

  EXPECT_EQ(add(false, front), 1u);
  // The front-end connection takes the first free back-end one in the table's order.
  const PairResult first = db_->pair_from_front(front);
  ASSERT_EQ(first.status, PairStatus::PAIR_NEW);
  const CIpcPeer* expected = std::min<const CIpcPeer*>(user.get(), back2.get());
  EXPECT_EQ(first.record.connection.get(), expected);
  const PairResult again = db_->pair_from_front(front);
  EXPECT_EQ(again.status, PairStatus::PAIR_ALREADY);
  EXPECT_EQ(again.record.connection, first.record.connection);
  // The partner sees the pair from its side, with the front-end index.
  const PairResult back_view = db_->pair_from_back(first.record.connection);
  EXPECT_EQ(back_view.status, PairStatus::PAIR_ALREADY);
  EXPECT_EQ(back_view.record.connection, front);
  EXPECT_EQ(back_view.record.index, 1u);
  // The other back-end connection stays free and finds nobody.
  const auto other = expected == user.get() ? back2 : user;
  EXPECT_EQ(db_->pair_from_back(other).status, PairStatus::PAIR_NONE_FREE);

  EXPECT_EQ(db_->index_of(user), 1u);
  EXPECT_EQ(db_->index_of(back2), 2u);
  EXPECT_EQ(db_->index_of(front), 1u);
  EXPECT_EQ(db_->index_of(peer()), 0u);
}

TEST_F(SocketTable, RemovalShutsThePartnerDownAndClearingStartsAfresh) {
  auto user = peer();
  auto front = peer();
  add(true, user);
  add(false, front);
  ASSERT_EQ(db_->pair_from_back(user).status, PairStatus::PAIR_NEW);

  db_->remove(true, user);
  EXPECT_EQ(front->shutdowns, 1);
  EXPECT_EQ(user->shutdowns, 0);
  EXPECT_EQ(db_->pair_from_back(user).status, PairStatus::PAIR_NO_RECORD);
  // Until its own close is reported the partner still names the removed one.
  EXPECT_EQ(db_->pair_from_front(front).record.connection, user);
  db_->remove(false, front);
  EXPECT_EQ(db_->pair_from_front(front).status, PairStatus::PAIR_NO_RECORD);
  db_->remove(false, front);  // twice, or never registered: nothing happens

  // A second registration keeps the first entry, yet uses up an index.
  auto twice = peer();
  EXPECT_EQ(add(true, twice), 1u);
  EXPECT_EQ(add(true, twice), 1u);
  auto next = peer();
  add(true, next);
  EXPECT_EQ(db_->index_of(twice), 2u);
  EXPECT_EQ(db_->index_of(next), 4u);

  auto paired_front = peer();
  add(false, paired_front);
  ASSERT_EQ(db_->pair_from_front(paired_front).status, PairStatus::PAIR_NEW);
  db_->clear();
  EXPECT_EQ(twice->shutdowns + next->shutdowns, 2 + 1);  // the paired one is shut down as registered and as partner
  EXPECT_GE(paired_front->shutdowns, 1);
  EXPECT_EQ(db_->pair_from_back(twice).status, PairStatus::PAIR_NO_RECORD);
  auto fresh = peer();
  EXPECT_EQ(add(false, fresh), 1u);
  EXPECT_EQ(db_->index_of(fresh), 1u);
}

TEST_F(SocketTable, AConnectionPairedAsItIsRegisteredIsNeverSeenFree) {
  auto waiting = peer();
  add(true, waiting);
  auto front = peer();
  EXPECT_EQ(db_->add(false, {nullptr, front, 0}, true), 1u);
  // Already the waiting one's: one who comes later finds nothing free.
  auto later = peer();
  add(true, later);
  EXPECT_EQ(db_->pair_from_back(later).status, PairStatus::PAIR_NONE_FREE);
  const PairResult found = db_->pair_from_back(waiting);
  EXPECT_EQ(found.status, PairStatus::PAIR_ALREADY);
  EXPECT_EQ(found.record.connection, front);
  EXPECT_EQ(db_->pair_from_front(front).record.connection, waiting);
  // With nobody waiting it stays free for the next lookup.
  db_->remove(true, later);
  auto spare = peer();
  db_->add(false, {nullptr, spare, 0}, true);
  auto last = peer();
  add(true, last);
  const PairResult taken = db_->pair_from_back(last);
  EXPECT_EQ(taken.status, PairStatus::PAIR_NEW);
  EXPECT_EQ(taken.record.connection, spare);
}

TEST_F(SocketTable, ConcurrentLookupsNeverPairAConnectionTwice) {
  constexpr int kPairs = 200;
  std::vector<std::shared_ptr<FakePeer>> backs, fronts;
  for (int i = 0; i < kPairs; ++i) {
    backs.push_back(peer());
    fronts.push_back(peer());
    add(true, backs.back());
    add(false, fronts.back());
  }
  std::vector<std::thread> threads;
  std::vector<std::vector<const CIpcPeer*>> partners(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Two threads ask for every back-end connection, two for every front-end one.
      for (int i = 0; i < kPairs; ++i) {
        const PairResult r = t < 2 ? db_->pair_from_back(backs[i]) : db_->pair_from_front(fronts[i]);
        if (r.status == PairStatus::PAIR_NEW || r.status == PairStatus::PAIR_ALREADY)
          partners[t].push_back(r.record.connection.get());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every connection was paired, each with exactly one partner that names it back.
  std::set<const CIpcPeer*> paired_fronts;
  for (int i = 0; i < kPairs; ++i) {
    const PairResult r = db_->pair_from_back(backs[i]);
    ASSERT_EQ(r.status, PairStatus::PAIR_ALREADY);
    EXPECT_TRUE(paired_fronts.insert(r.record.connection.get()).second) << "a front-end connection paired twice";
    EXPECT_EQ(db_->pair_from_front(r.record.connection).record.connection, backs[i]);
  }
  EXPECT_EQ(paired_fronts.size(), static_cast<std::size_t>(kPairs));
}

}  // namespace
