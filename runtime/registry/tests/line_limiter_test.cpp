// Lines others can provoke: once an interval per peer and kind, with the
// count of those left out, in bounded state.
#include "vorn/failure_spell.h"
#include "vorn/line_limiter.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using vorn::CLineLimiter;

TEST(LineLimiter, OnceAnIntervalPerPeerAndKindWithTheCountBetween) {
  CLineLimiter lines(60s);
  const CLineLimiter::clock::time_point t0{};
  std::uint64_t left_out = 99;
  EXPECT_TRUE(lines.due("65534", "refused", t0, left_out));
  EXPECT_EQ(left_out, 0u);
  for (int i = 0; i < 50000; ++i) EXPECT_FALSE(lines.due("65534", "refused", t0 + 59s, left_out)) << i;
  EXPECT_TRUE(lines.due("33", "refused", t0 + 1s, left_out)) << "one peer's flood silenced another";
  EXPECT_TRUE(lines.due("65534", "unknown command", t0 + 1s, left_out)) << "one kind silenced another";
  EXPECT_EQ(left_out, 0u);
  EXPECT_TRUE(lines.due("65534", "refused", t0 + 60s, left_out));
  EXPECT_EQ(left_out, 50000u);
  EXPECT_EQ(CLineLimiter::left_out_text(left_out), " [lines left out since the last one]=50000");
  EXPECT_FALSE(lines.due("65534", "refused", t0 + 61s, left_out));
  EXPECT_TRUE(lines.due("65534", "refused", t0 + 200s, left_out));
  EXPECT_EQ(left_out, 1u);
  EXPECT_EQ(CLineLimiter::left_out_text(0), "");
  // The peer and the kind are told apart whatever their texts hold.
  EXPECT_TRUE(lines.due("a", "bc", t0, left_out));
  EXPECT_TRUE(lines.due("ab", "c", t0, left_out));
}

// Many peers (an address each) cannot make the state grow: beyond the bound
// they share one line an interval, and pairs gone quiet make room again.
TEST(LineLimiter, PeersBeyondTheBoundShareOneLine) {
  CLineLimiter lines(60s, 4);
  const CLineLimiter::clock::time_point t0{};
  std::uint64_t left_out = 0;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(lines.due("peer" + std::to_string(i), "k", t0, left_out)) << i;
  EXPECT_TRUE(lines.due("peer4", "k", t0, left_out)) << "the first beyond the bound is told";
  for (int i = 5; i < 1000; ++i)
    EXPECT_FALSE(lines.due("peer" + std::to_string(i), "k", t0 + 1s, left_out)) << i;
  EXPECT_FALSE(lines.due("peer0", "k", t0 + 1s, left_out)) << "a known peer keeps its own count";
  EXPECT_TRUE(lines.due("peer2000", "k", t0 + 60s, left_out)) << "the quiet pairs made room";
  EXPECT_EQ(left_out, 0u);
  EXPECT_TRUE(lines.due("peer0", "k", t0 + 61s, left_out));
  EXPECT_EQ(left_out, 1u);
}

// Bounded per kind, a kind writes at most that many lines an interval
// however many peers there are (a source address or a process each); the
// next line of the kind counts those its bound left out, and another kind
// keeps its own room.
TEST(LineLimiter, AKindsBoundHoldsWhateverTheNumberOfPeers) {
  CLineLimiter lines(60s, 1024, 3);
  const CLineLimiter::clock::time_point t0{};
  std::uint64_t left_out = 0;
  std::size_t written = 0;
  for (int i = 0; i < 100; ++i)
    written +=
        lines.due("10.0.0." + std::to_string(i), "refused", t0 + std::chrono::milliseconds(i), left_out);
  EXPECT_EQ(written, 3u);
  EXPECT_TRUE(lines.due("10.0.0.1", "transfer", t0 + 1s, left_out)) << "one kind's flood silenced another";
  EXPECT_EQ(left_out, 0u);
  // A peer the bound left out is not silenced for an interval of its own.
  EXPECT_TRUE(lines.due("10.0.0.50", "refused", t0 + 60s, left_out));
  EXPECT_EQ(left_out, 97u) << "each line left out is counted once";
  // Beyond the bound of peers too, the kind's bound holds.
  CLineLimiter few(60s, 4, 2);
  written = 0;
  for (int i = 0; i < 1000; ++i) written += few.due("p" + std::to_string(i), "k", t0, left_out);
  EXPECT_EQ(written, 2u);
}

// Where peers act for someone (processes for their users), a kind's bound
// holds for each: one user's flood leaves another's first line its room,
// and users beyond the bound of the state share one count.
TEST(LineLimiter, AKindsBoundHoldsForEachGroup) {
  const CLineLimiter::clock::time_point t0{};
  std::uint64_t left_out = 0;
  CLineLimiter lines(60s, 1024, 10);
  std::size_t written = 0;
  for (int i = 0; i < 12; ++i) written += lines.due(std::to_string(100 + i), "read", t0, left_out, "nobody");
  EXPECT_EQ(written, 10u);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(lines.due(std::to_string(200 + i), "read", t0 + 1s, left_out, "root"))
        << "nobody's refusals silenced root's " << i;
  EXPECT_FALSE(lines.due("112", "read", t0 + 2s, left_out, "nobody"));
  // Nobody's next line counts what its own bound left out, nothing of root's.
  EXPECT_TRUE(lines.due("112", "read", t0 + 60s, left_out, "nobody"));
  EXPECT_EQ(left_out, 3u);

  CLineLimiter few(60s, 4, 1);
  written = 0;
  for (int user = 0; user < 100; ++user)
    written += few.due("p" + std::to_string(user), "k", t0, left_out, "u" + std::to_string(user));
  EXPECT_LE(written, 5u) << "users beyond the bound did not share one count";
  EXPECT_TRUE(few.due("q", "k", t0 + 60s, left_out, "u99")) << "quiet users made room again";
}

// A recurring failure (an HDB directory that refuses offer after offer): its
// start told, then at most one line a minute with the failures it stands
// for, and its end once, with its length and every failure counted.
TEST(FailureSpell, ToldAtItsStartOnceAMinuteWithACountAndOnceAtItsEnd) {
  using Clock = vorn::CFailureSpell::clock;
  using Tell = vorn::CFailureSpell::Tell;
  using namespace std::chrono_literals;
  vorn::CFailureSpell spell;
  const Clock::time_point t0{};
  EXPECT_FALSE(spell.ended(t0));  // no spell: no end
  struct Case {
    Clock::duration at;
    Tell tell;
    std::uint64_t since_last;
  };
  // 64 refusals in 144 s, one every 2.25 s: three lines.
  std::vector<Case> told;
  for (int i = 0; i < 64; ++i) {
    std::uint64_t n = 0;
    const auto at = std::chrono::duration_cast<Clock::duration>(i * 2250ms);
    const Tell tell = spell.failed(t0 + at, n);
    if (tell != Tell::nothing) told.push_back({at, tell, n});
  }
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0].tell, Tell::start);
  EXPECT_EQ(told[0].since_last, 1u);
  for (std::size_t i = 1; i < told.size(); ++i) {
    EXPECT_EQ(told[i].tell, Tell::again);
    EXPECT_GE(told[i].at - told[i - 1].at, Clock::duration(1min));
  }
  // At 0 s, 60.75 s and 121.5 s: 1, 27 and 27 failures; the last 9 wait for the end.
  EXPECT_EQ(told[1].since_last, 27u);
  EXPECT_EQ(told[2].since_last, 27u);
  const auto end = spell.ended(t0 + 150s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->lasted, Clock::duration(150s));
  EXPECT_EQ(end->failures, 64u);
  EXPECT_FALSE(spell.ended(t0 + 151s)) << "one end a spell";
  std::uint64_t n = 0;
  EXPECT_EQ(spell.failed(t0 + 152s, n), Tell::start) << "a new failure begins a new spell";
}
