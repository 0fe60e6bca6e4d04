#pragma once
// Rows of an A policy's evidence database that the database refused (its
// disk full, say): kept in order until they can be written. They are kept in
// memory and in a small file beside the database whose room is taken when the
// policy starts, so that they outlive a restart while the disk stays full;
// rows beyond that room are kept in memory, and go to the file, behind the
// others, as soon as it has room again.
// The file is a log: a refused row is appended, written rows are passed by
// moving its head, so no byte of a kept row is ever rewritten.
// The file's bytes: evidence_db.md.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/thread_annotations.h"
#include "vorn/unique_fd.h"

struct EvidenceRow {
  std::int64_t time = 0;  // microseconds since 1970-01-01 UTC
  std::string time_str;
  std::int32_t obj_type = 0;
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::string src_path;
  std::string dst_path;
  std::optional<std::int64_t> writer_pid;
  std::optional<std::string> writer_program;
  std::optional<std::string> writer_user;
  bool operator==(const EvidenceRow&) const = default;
};

// The records of these rows, ended by an empty record. generation is part of
// each record's check sum: a record of another generation reads as damaged.
std::vector<std::uint8_t> encode_evidence_rows(const std::vector<EvidenceRow>& rows,
                                               std::uint64_t generation = 0);
// The rows of such bytes, up to the end mark, the end of the bytes or the
// first damaged record, whichever comes first; ends: where each row's record ends.
std::vector<EvidenceRow> decode_evidence_rows(const std::uint8_t* data, std::size_t size,
                                              std::uint64_t generation = 0,
                                              std::vector<std::size_t>* ends = nullptr);

// The queue's writes to its file, a seam through which tests cut them short.
class CEvidenceQueueFile {
 public:
  virtual ~CEvidenceQueueFile() = default;
  // All of size bytes at offset; false when they were not all written.
  virtual bool write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) = 0;
  virtual bool sync(int fd) = 0;
};

class CEvidenceQueue {
 public:
  // Room kept for the file however full the disk gets.
  static constexpr std::size_t kReservedBytes = 1u << 20;
  // Rows kept in memory at most; beyond, a row is lost and counted.
  static constexpr std::size_t kMostRows = 100000;

  // The queue's file, made with reserve bytes of room; the rows a last run
  // left there are kept again (to be written first). problem: why the file
  // cannot be used (the rows are then kept in memory only).
  void open(const std::filesystem::path& file, std::size_t reserve, std::string& problem);

  // What write() did.
  struct Outcome {
    std::size_t written = 0;      // rows that had been kept, written now
    std::size_t kept = 0;         // rows kept after it
    std::size_t lost = 0;         // rows beyond kMostRows, not kept
    std::string failure;          // the database's refusal, when there was one
    bool file_failed = false;     // the kept rows could not all be put in the file
    std::size_t memory_only = 0;  // kept rows the file could not take (yet)
  };
  // Writes the kept rows in order, then row (when given); from the first
  // refusal on, the rest is kept. write_one(row, kept_from_file) returns
  // empty when the row is in the database, else the reason; a row kept from
  // a last run's file may be there already (a run that ended between the
  // two writes), which write_one then looks for first.
  Outcome write(std::optional<EvidenceRow> row,
                const std::function<std::string(const EvidenceRow&, bool kept_from_file)>& write_one);
  std::size_t kept();
  // Where the kept rows say their objects lie.
  std::vector<std::string> kept_dst_paths();
  // Before open().
  void set_file(std::shared_ptr<CEvidenceQueueFile> file);

 private:
  struct Kept {
    EvidenceRow row;
    bool from_file = false;
    std::uint64_t end = 0;  // where its record ends in the file; 0 when it is not there
  };
  // A new generation whose head is the first record: the file holds no row
  // (fresh: a file whose header is still to be written).
  bool restart_locked(bool fresh) VORN_REQUIRES(mutex_);
  bool write_head_locked(std::uint64_t generation, std::uint64_t head) VORN_REQUIRES(mutex_);
  bool append_locked(Kept& kept) VORN_REQUIRES(mutex_);
  // Puts the kept rows that are not in the file there, in order, as far as it takes them.
  void catch_up_locked() VORN_REQUIRES(mutex_);

  vorn::Mutex mutex_;
  std::shared_ptr<CEvidenceQueueFile> file_ VORN_GUARDED_BY(mutex_);
  std::deque<Kept> rows_ VORN_GUARDED_BY(mutex_);
  vorn::UniqueFd fd_ VORN_GUARDED_BY(mutex_);
  // The file can be trusted to hold every kept row from its head on.
  bool file_whole_ VORN_GUARDED_BY(mutex_) = false;
  std::uint64_t generation_ VORN_GUARDED_BY(mutex_) = 0;
  std::uint64_t head_count_ VORN_GUARDED_BY(mutex_) = 0;  // heads written so far
  std::uint64_t tail_ VORN_GUARDED_BY(mutex_) = 0;        // where the next record goes
};
