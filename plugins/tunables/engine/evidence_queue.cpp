#include "evidence_queue.h"

#include <Poco/Checksum.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "vorn/byte_order.h"

namespace {

// A record no larger than this is read: two paths of the longest kind and a
// little more.
constexpr std::uint32_t kMostRecordBytes = 1u << 20;
constexpr std::uint8_t kHasWriterPid = 1, kHasWriterProgram = 2, kHasWriterUser = 4;

template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof v);
  vorn::write_le(out.data() + at, v, static_cast<int>(sizeof v));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { put_le(out, v); }
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { put_le(out, v); }
void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// A record's check sum covers its generation (none for generation 0, the
// records of the file's first form), so that a record left from an earlier
// generation reads as damaged.
std::uint32_t crc_of(const std::uint8_t* data, std::size_t size, std::uint64_t generation = 0) {
  Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
  if (generation != 0) {
    std::uint8_t g[8];
    vorn::write_le(g, generation, 8);
    crc.update(reinterpret_cast<const char*>(g), sizeof g);
  }
  crc.update(reinterpret_cast<const char*>(data), static_cast<unsigned>(size));
  return crc.checksum();
}

// The log's header: a mark, then two head slots written in turn, so that a
// slot cut short by a crash leaves the other, the one before it.
constexpr char kMark[8] = {'v', 'o', 'r', 'n', 'e', 'v', 'q', '1'};
constexpr std::uint64_t kSlotAt = 8, kSlotSize = 32, kFirstRecord = 80;

struct Head {
  std::uint64_t count = 0, generation = 0, offset = 0;
};

std::vector<std::uint8_t> slot_bytes(const Head& h) {
  std::vector<std::uint8_t> out(kSlotSize, 0);
  vorn::write_le(out.data(), h.count, 8);
  vorn::write_le(out.data() + 8, h.generation, 8);
  vorn::write_le(out.data() + 16, h.offset, 8);
  vorn::write_le(out.data() + 24, crc_of(out.data(), 24), 4);
  return out;
}

std::optional<Head> read_slot(const std::uint8_t* p) {
  if (static_cast<std::uint32_t>(vorn::read_le(p + 24, 4)) != crc_of(p, 24)) return std::nullopt;
  Head h{vorn::read_le(p, 8), vorn::read_le(p + 8, 8), vorn::read_le(p + 16, 8)};
  if (h.count == 0 || h.generation == 0 || h.offset < kFirstRecord) return std::nullopt;
  return h;
}

// The product's writes, whole or not at all as the system call allows.
class SystemFile : public CEvidenceQueueFile {
 public:
  bool write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool sync(int fd) override { return ::fdatasync(fd) == 0; }
};

// Reads the fields of one record's body; every length checked against what is left.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), left_(n) {}
  template <class T>
  bool le(T& v) {
    if (left_ < sizeof v) return false;
    v = static_cast<T>(vorn::read_le(p_, static_cast<int>(sizeof v)));
    p_ += sizeof v;
    left_ -= sizeof v;
    return true;
  }
  bool u8(std::uint8_t& v) {
    if (left_ < 1) return false;
    v = *p_++;
    --left_;
    return true;
  }
  bool u32(std::uint32_t& v) { return le(v); }
  bool u64(std::uint64_t& v) { return le(v); }
  bool text(std::string& v) {
    std::uint32_t n = 0;
    if (!u32(n) || n > left_) return false;
    v.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return true;
  }
  bool done() const { return left_ == 0; }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

}  // namespace

std::vector<std::uint8_t> encode_evidence_rows(const std::vector<EvidenceRow>& rows,
                                               std::uint64_t generation) {
  std::vector<std::uint8_t> out;
  for (const auto& r : rows) {
    std::vector<std::uint8_t> body;
    put_u64(body, static_cast<std::uint64_t>(r.time));
    put_u32(body, static_cast<std::uint32_t>(r.obj_type));
    put_u64(body, static_cast<std::uint64_t>(r.pid));
    put_u64(body, static_cast<std::uint64_t>(r.tid));
    body.push_back(static_cast<std::uint8_t>((r.writer_pid ? kHasWriterPid : 0) |
                                             (r.writer_program ? kHasWriterProgram : 0) |
                                             (r.writer_user ? kHasWriterUser : 0)));
    put_u64(body, static_cast<std::uint64_t>(r.writer_pid.value_or(0)));
    for (const std::string* t : {&r.time_str, &r.src_path, &r.dst_path}) put_text(body, *t);
    put_text(body, r.writer_program.value_or(std::string()));
    put_text(body, r.writer_user.value_or(std::string()));
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    put_u32(out, crc_of(body.data(), body.size(), generation));
    out.insert(out.end(), body.begin(), body.end());
  }
  put_u32(out, 0);
  return out;
}

std::vector<EvidenceRow> decode_evidence_rows(const std::uint8_t* data, std::size_t size,
                                              std::uint64_t generation, std::vector<std::size_t>* ends) {
  std::vector<EvidenceRow> rows;
  std::size_t at = 0;
  while (size - at >= 8) {
    Reader head(data + at, 8);
    std::uint32_t length = 0, crc = 0;
    head.u32(length);
    head.u32(crc);
    if (length == 0 || length > kMostRecordBytes || length > size - at - 8) break;
    const std::uint8_t* body = data + at + 8;
    if (crc_of(body, length, generation) != crc) break;
    Reader r(body, length);
    EvidenceRow row;
    std::uint64_t time = 0, pid = 0, tid = 0, writer_pid = 0;
    std::uint32_t obj_type = 0;
    std::uint8_t flags = 0;
    std::string program, user;
    if (!r.u64(time) || !r.u32(obj_type) || !r.u64(pid) || !r.u64(tid) || !r.u8(flags) ||
        !r.u64(writer_pid) || !r.text(row.time_str) || !r.text(row.src_path) || !r.text(row.dst_path) ||
        !r.text(program) || !r.text(user) || !r.done())
      break;
    row.time = static_cast<std::int64_t>(time);
    row.obj_type = static_cast<std::int32_t>(obj_type);
    row.pid = static_cast<std::int64_t>(pid);
    row.tid = static_cast<std::int64_t>(tid);
    if (flags & kHasWriterPid) row.writer_pid = static_cast<std::int64_t>(writer_pid);
    if (flags & kHasWriterProgram) row.writer_program = std::move(program);
    if (flags & kHasWriterUser) row.writer_user = std::move(user);
    rows.push_back(std::move(row));
    at += 8 + length;
    if (ends) ends->push_back(at);
  }
  return rows;
}

void CEvidenceQueue::set_file(std::shared_ptr<CEvidenceQueueFile> file) {
  vorn::Lock lock(mutex_);
  file_ = std::move(file);
}

void CEvidenceQueue::open(const std::filesystem::path& file, std::size_t reserve, std::string& problem) {
  vorn::Lock lock(mutex_);
  if (!file_) file_ = std::make_shared<SystemFile>();
  fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd_.get() < 0) {
    problem = "cannot open " + file.string() + ": " + std::strerror(errno);
    return;
  }
  struct stat st {};
  std::vector<std::uint8_t> bytes;
  if (::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::pread(fd_.get(), bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  const bool log_form = bytes.size() >= kFirstRecord && std::memcmp(bytes.data(), kMark, sizeof kMark) == 0;
  if (log_form) {
    std::optional<Head> head;
    for (std::uint64_t slot = 0; slot < 2; ++slot)
      if (auto h = read_slot(bytes.data() + kSlotAt + slot * kSlotSize);
          h && (!head || h->count > head->count))
        head = h;
    if (head && head->offset <= bytes.size()) {
      generation_ = head->generation;
      head_count_ = head->count;
      std::vector<std::size_t> ends;
      auto rows =
          decode_evidence_rows(bytes.data() + head->offset, bytes.size() - head->offset, generation_, &ends);
      for (std::size_t i = 0; i < rows.size(); ++i)
        rows_.push_back({std::move(rows[i]), true, head->offset + ends[i]});
      tail_ = rows_.empty() ? head->offset : rows_.back().end;
      file_whole_ = true;
    } else if (head) {
      generation_ = head->generation;
      head_count_ = head->count;
    }
  } else {
    // The file's first form: its rows from the start, rewritten whole for each change.
    for (auto& row : decode_evidence_rows(bytes.data(), bytes.size()))
      rows_.push_back({std::move(row), true, 0});
  }
  // The room is taken now, while there is some: rows are kept in it when the disk is full.
  if (const int rc = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(reserve)); rc != 0)
    problem =
        "cannot keep " + std::to_string(reserve) + " bytes for " + file.string() + ": " + std::strerror(rc);
  if (rows_.empty()) {
    restart_locked(!log_form);
  } else if (!log_form) {
    // Rows of the first form stay where they are until a file of the log's
    // form holds them all: a crash in between reads the first form again.
    const std::filesystem::path fresh = file.string() + ".new";
    vorn::UniqueFd to(::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    std::deque<Kept> moved = rows_;
    bool ok = to.get() >= 0;
    if (ok) {
      std::swap(fd_, to);
      generation_ = 0;
      head_count_ = 0;
      ok = restart_locked(true);
      for (auto& k : moved)
        if (ok) ok = append_locked(k);
      ok = ok && ::rename(fresh.c_str(), file.c_str()) == 0;
      if (ok) {
        rows_ = std::move(moved);
        for (auto& k : rows_) k.from_file = true;
        ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(reserve));
      } else {
        std::swap(fd_, to);
        ::unlink(fresh.c_str());
      }
    }
    if (!ok) {
      file_whole_ = false;
      if (problem.empty()) problem = "cannot write " + fresh.string() + ": " + std::strerror(errno);
    }
  }
}

std::size_t CEvidenceQueue::kept() {
  vorn::Lock lock(mutex_);
  return rows_.size();
}

std::vector<std::string> CEvidenceQueue::kept_dst_paths() {
  vorn::Lock lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& k : rows_) paths.push_back(k.row.dst_path);
  return paths;
}

bool CEvidenceQueue::write_head_locked(std::uint64_t generation, std::uint64_t head) {
  if (fd_.get() < 0) return false;
  const Head h{head_count_ + 1, generation, head};
  const auto bytes = slot_bytes(h);
  if (!file_->write_at(fd_.get(), bytes.data(), bytes.size(), kSlotAt + (h.count % 2) * kSlotSize) ||
      !file_->sync(fd_.get()))
    return false;  // the slot written next is this one again: the other still holds the last head
  head_count_ = h.count;
  return true;
}

bool CEvidenceQueue::restart_locked(bool fresh) {
  file_whole_ = false;
  if (fd_.get() < 0) return false;
  if (fresh && !file_->write_at(fd_.get(), reinterpret_cast<const std::uint8_t*>(kMark), sizeof kMark, 0))
    return false;
  // Records left from the generation before read as damaged in this one.
  if (!write_head_locked(generation_ + 1, kFirstRecord)) return false;
  ++generation_;
  tail_ = kFirstRecord;
  file_whole_ = true;
  return true;
}

bool CEvidenceQueue::append_locked(Kept& kept) {
  if (!file_whole_ || fd_.get() < 0) return false;
  // The record and an end mark after it: what lies beyond is never taken for a row.
  const auto bytes = encode_evidence_rows({kept.row}, generation_);
  if (!file_->write_at(fd_.get(), bytes.data(), bytes.size(), tail_) || !file_->sync(fd_.get())) {
    file_whole_ = false;
    return false;
  }
  tail_ += bytes.size() - 4;
  kept.end = tail_;
  return true;
}

CEvidenceQueue::Outcome CEvidenceQueue::write(
    std::optional<EvidenceRow> row,
    const std::function<std::string(const EvidenceRow&, bool kept_from_file)>& write_one) {
  Outcome out;
  vorn::Lock lock(mutex_);
  std::uint64_t passed = 0;  // where the last row written that was in the file ends there
  // Order is kept: nothing is written past a row still kept.
  while (!rows_.empty()) {
    out.failure = write_one(rows_.front().row, rows_.front().from_file);
    if (!out.failure.empty()) break;
    if (rows_.front().end != 0) passed = rows_.front().end;
    rows_.pop_front();
    ++out.written;
  }
  if (row) {
    if (rows_.empty()) out.failure = write_one(*row, false);
    if (!rows_.empty() || !out.failure.empty()) {
      if (rows_.size() < kMostRows)
        rows_.push_back({std::move(*row), false, 0});
      else
        out.lost = 1;
    }
  }
  if (out.written) {
    if (rows_.empty())
      restart_locked(false);
    else if (file_whole_ && passed != 0)
      file_whole_ = write_head_locked(generation_, passed);
  }
  catch_up_locked();
  out.kept = rows_.size();
  for (const auto& k : rows_) out.memory_only += k.end == 0;
  out.file_failed = out.memory_only != 0;
  return out;
}

void CEvidenceQueue::catch_up_locked() {
  // The rows in the file are the first ones kept, in order; those the file
  // could not take (its room used up) follow them there as room comes back.
  // A failed write left the file's records before its tail as they were.
  if (fd_.get() < 0 || generation_ == 0) return;
  for (auto& k : rows_) {
    if (k.end != 0) continue;
    file_whole_ = true;
    if (!append_locked(k)) return;
  }
}
