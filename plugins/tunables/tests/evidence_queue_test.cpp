// Evidence rows the database refuses: kept in order, written in order once it
// takes them, kept across a restart in their file, whose damage is refused.
#include "engine/evidence_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/program_dir.h"

namespace fs = std::filesystem;

namespace {

EvidenceRow row(int n) {
  EvidenceRow r;
  r.time = 1700000000000000 + n;
  r.time_str = "2023-11-14 22:13:20";
  r.obj_type = n % 2;
  r.pid = 100 + n;
  r.tid = 200 + n;
  r.src_path = "/site/x" + std::to_string(n) + ".php";
  r.dst_path = "/evidence/web1/x" + std::to_string(n) + ".php";
  if (n % 3 == 0) {
    r.writer_pid = 4242;
    r.writer_program = "/usr/bin/php";
    r.writer_user = "www-data";
  } else if (n % 3 == 1) {
    r.writer_program = "";  // known, and empty: not the same as unknown
  }
  return r;
}

// A database that refuses while full is set and records what it took.
struct Database {
  bool full = false;
  std::vector<std::pair<EvidenceRow, bool>> taken;
  std::function<std::string(const EvidenceRow&, bool)> writer() {
    return [this](const EvidenceRow& r, bool from_file) {
      if (full) return std::string("database or disk is full");
      taken.emplace_back(r, from_file);
      return std::string();
    };
  }
};

}  // namespace

TEST(EvidenceQueue, RowsAreEncodedAndReadBackAsTheyWere) {
  std::vector<EvidenceRow> rows;
  for (int n = 0; n < 6; ++n) rows.push_back(row(n));
  rows[5].src_path = std::string("a\0b\nc", 5);
  const auto bytes = encode_evidence_rows(rows);
  EXPECT_EQ(decode_evidence_rows(bytes.data(), bytes.size()), rows);
  EXPECT_TRUE(decode_evidence_rows(bytes.data(), 4).empty());
  EXPECT_TRUE(decode_evidence_rows(nullptr, 0).empty());
  // Damage anywhere costs the damaged record and those after it, nothing more.
  std::vector<std::size_t> starts{0};
  for (const auto& r : rows) starts.push_back(starts.back() + encode_evidence_rows({r}).size() - 4);
  for (std::size_t at = 0; at + 4 < bytes.size(); ++at) {
    auto damaged = bytes;
    damaged[at] ^= 0x5A;
    const auto read = decode_evidence_rows(damaged.data(), damaged.size());
    std::size_t whole = 0;
    while (starts[whole + 1] <= at) ++whole;
    ASSERT_EQ(read.size(), whole) << "byte " << at;
    EXPECT_TRUE(std::equal(read.begin(), read.end(), rows.begin())) << "byte " << at;
  }
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_LE(decode_evidence_rows(bytes.data(), cut).size(), rows.size()) << cut;
}

TEST(EvidenceQueue, RefusedRowsAreKeptInOrderAndOutliveARestart) {
  vorn::testing::TempDir dir;
  const fs::path file = dir.path() / "web1.db.pending";
  Database db;
  {
    CEvidenceQueue queue;
    std::string problem;
    queue.open(file, 4096, problem);
    EXPECT_EQ(problem, "");
    EXPECT_GE(fs::file_size(file), 4096u) << "the room is taken at once";
    EXPECT_EQ(queue.write(row(0), db.writer()).kept, 0u);

    db.full = true;
    auto out = queue.write(row(1), db.writer());
    EXPECT_EQ(out.failure, "database or disk is full");
    EXPECT_EQ(out.kept, 1u);
    EXPECT_FALSE(out.file_failed);
    EXPECT_EQ(queue.write(row(2), db.writer()).kept, 2u);
    EXPECT_EQ(queue.write(std::nullopt, db.writer()).kept, 2u) << "a retry while full keeps them";
  }
  // The process ends while the disk is full: its file holds the rows.
  ASSERT_EQ(db.taken.size(), 1u);
  db.full = false;
  CEvidenceQueue queue;
  std::string problem;
  queue.open(file, 4096, problem);
  EXPECT_EQ(queue.kept(), 2u);
  auto out = queue.write(row(3), db.writer());
  EXPECT_EQ(out.written, 2u);
  EXPECT_EQ(out.kept, 0u);
  ASSERT_EQ(db.taken.size(), 4u);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(db.taken[n].first, row(n)) << "in the order they came";
  EXPECT_TRUE(db.taken[1].second && db.taken[2].second) << "a row from the file is looked for first";
  EXPECT_FALSE(db.taken[3].second);
  // Written: nothing is kept for a next start.
  CEvidenceQueue again;
  again.open(file, 4096, problem);
  EXPECT_EQ(again.kept(), 0u);
}
