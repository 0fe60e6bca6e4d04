// Evidence rows the database refuses: kept in order, written in order once it
// takes them, kept across a restart in their file, whose damage is refused.
#include "engine/evidence_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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

// The queue's file writes, ended for good once budget bytes have gone to the
// file, as if the process were killed there; the bytes before are on disk.
struct CrashingFile : CEvidenceQueueFile {
  explicit CrashingFile(std::size_t budget) : left(budget) {}
  bool write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) override {
    const std::size_t n = std::min(size, left);
    if (n && ::pwrite(fd, data, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) return false;
    left -= n;
    written += n;
    if (n < size) crashed = true;
    return !crashed;
  }
  bool sync(int fd) override {
    if (crashed) return false;
    ++syncs;
    return ::fdatasync(fd) == 0;
  }
  std::size_t left;
  std::size_t written = 0;
  int syncs = 0;
  bool crashed = false;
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

// A file whose disk has room up to limit bytes: a write beyond fails, the
// bytes before it landing, as on a full disk.
struct RoomFile : CEvidenceQueueFile {
  explicit RoomFile(std::uint64_t room) : limit(room) {}
  bool write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) override {
    const std::size_t n =
        offset >= limit ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, limit - offset));
    if (n && ::pwrite(fd, data, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) return false;
    return n == size;
  }
  bool sync(int fd) override { return ::fdatasync(fd) == 0; }
  std::uint64_t limit;
};

// The file's room runs out while the database refuses: the rows beyond it
// are kept in memory (and said to be), go to the file behind the others, in
// order, as soon as it has room again, and a kill after that loses none.
TEST(EvidenceQueue, RowsBeyondTheFilesRoomGoThereInOrderOnceItHasRoom) {
  vorn::testing::TempDir dir;
  const fs::path file = dir.path() / "web1.db.pending";
  Database db;
  db.full = true;
  auto room = std::make_shared<RoomFile>(1000);
  constexpr int kRows = 20;
  {
    CEvidenceQueue queue;
    queue.set_file(room);
    std::string problem;
    queue.open(file, 0, problem);
    CEvidenceQueue::Outcome out;
    for (int n = 0; n < kRows; ++n) out = queue.write(row(n), db.writer());
    EXPECT_EQ(out.kept, std::size_t(kRows));
    ASSERT_GT(out.memory_only, 0u) << "the file had room for every row";
    EXPECT_LT(out.memory_only, std::size_t(kRows));
    EXPECT_TRUE(out.file_failed);
    room->limit = 1u << 20;  // room again, the database still full
    out = queue.write(std::nullopt, db.writer());
    EXPECT_EQ(out.memory_only, 0u);
    EXPECT_FALSE(out.file_failed);
    EXPECT_EQ(out.kept, std::size_t(kRows));
  }
  // Killed: the file holds every row, in order.
  db.full = false;
  CEvidenceQueue queue;
  std::string problem;
  queue.open(file, 0, problem);
  EXPECT_EQ(queue.kept(), std::size_t(kRows));
  EXPECT_EQ(queue.write(std::nullopt, db.writer()).written, std::size_t(kRows));
  ASSERT_EQ(db.taken.size(), std::size_t(kRows));
  for (int n = 0; n < kRows; ++n) EXPECT_EQ(db.taken[n].first, row(n)) << "row " << n;
}

// A run of refusals, partial writes, an empty queue and refusals again, killed
// at every byte it gives the file: the next start writes every row the file
// had taken and every row written before, each once and in order.
TEST(EvidenceQueue, AKillAtAnyByteOfTheFileNeitherLosesNorRepeatsARow) {
  // What the database does with the rows of the run, in turn: refuse (r),
  // take (t), and n the next row of the run is offered.
  const std::string script = "0r 1r 2r t t r 3r 4r t t t 5r 6r 7r t r 8r 9r t";
  std::size_t whole_run = 0;
  for (std::size_t budget = 0;; ++budget) {
    SCOPED_TRACE("killed after byte " + std::to_string(budget));
    vorn::testing::TempDir dir;
    const fs::path file = dir.path() / "web1.db.pending";
    auto crashing = std::make_shared<CrashingFile>(budget);
    std::vector<EvidenceRow> taken;
    std::map<int, int> durable_after;  // row -> syncs done before it came; one more has it in the file
    {
      CEvidenceQueue queue;
      queue.set_file(crashing);
      std::string problem;
      queue.open(file, 4096, problem);
      std::istringstream words(script);
      for (std::string word; words >> word && !crashing->crashed;) {
        const bool with_row = std::isdigit(static_cast<unsigned char>(word[0]));
        const char answer = word.back();
        // Each take offers one row at most: the database is full again after it.
        int takes = answer == 't' ? 1 : 0;
        const int n = with_row ? std::stoi(word) : -1;
        if (with_row) durable_after[n] = crashing->syncs;
        queue.write(with_row ? std::optional<EvidenceRow>(row(n)) : std::nullopt,
                    [&](const EvidenceRow& r, bool) {
                      if (takes-- <= 0) return std::string("database or disk is full");
                      taken.push_back(r);
                      return std::string();
                    });
      }
    }
    // The next start, the database taking all; a row from the file is looked
    // for first, as the product's database does.
    std::vector<std::pair<EvidenceRow, bool>> offered;
    {
      CEvidenceQueue queue;
      std::string problem;
      queue.open(file, 4096, problem);
      queue.write(std::nullopt, [&](const EvidenceRow& r, bool from_file) {
        offered.emplace_back(r, from_file);
        if (!(from_file && std::find(taken.begin(), taken.end(), r) != taken.end())) taken.push_back(r);
        return std::string();
      });
    }
    for (const auto& [r, from_file] : offered)
      EXPECT_TRUE(from_file) << "a row read from the file is looked for first: " << r.src_path;
    for (std::size_t i = 1; i < taken.size(); ++i)
      EXPECT_LT(taken[i - 1].time, taken[i].time) << "each row once, in order";
    for (const auto& [n, syncs] : durable_after) {
      if (crashing->syncs > syncs) {
        EXPECT_NE(std::find(taken.begin(), taken.end(), row(n)), taken.end()) << "row " << n << " lost";
      }
    }
    if (!crashing->crashed) {
      EXPECT_EQ(taken.size(), 10u);
      whole_run = crashing->written;
      break;
    }
  }
  EXPECT_GT(whole_run, 0u);
}

// A file of the first form (rows from its start, rewritten whole) left by an
// older version: its rows are kept, in a file of the log's form from then on.
TEST(EvidenceQueue, RowsOfAFileOfTheFirstFormAreKept) {
  vorn::testing::TempDir dir;
  const fs::path file = dir.path() / "web1.db.pending";
  {
    const auto bytes = encode_evidence_rows({row(0), row(1)});
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  {
    CEvidenceQueue queue;
    std::string problem;
    queue.open(file, 4096, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(queue.kept(), 2u);
  }
  std::ifstream in(file, std::ios::binary);
  std::string mark(8, '\0');
  in.read(mark.data(), 8);
  EXPECT_EQ(mark, "vornevq1");
  EXPECT_FALSE(fs::exists(file.string() + ".new"));
  Database db;
  CEvidenceQueue queue;
  std::string problem;
  queue.open(file, 4096, problem);
  EXPECT_EQ(queue.write(std::nullopt, db.writer()).written, 2u);
  ASSERT_EQ(db.taken.size(), 2u);
  EXPECT_EQ(db.taken[0], std::make_pair(row(0), true));
  EXPECT_EQ(db.taken[1], std::make_pair(row(1), true));
}
