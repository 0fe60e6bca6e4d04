#include "evidence_queue.h"

#include <Poco/Checksum.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

std::uint32_t crc_of(const std::uint8_t* data, std::size_t size) {
  Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
  crc.update(reinterpret_cast<const char*>(data), static_cast<unsigned>(size));
  return crc.checksum();
}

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

std::vector<std::uint8_t> encode_evidence_rows(const std::vector<EvidenceRow>& rows) {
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
    put_u32(out, crc_of(body.data(), body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }
  put_u32(out, 0);
  return out;
}

std::vector<EvidenceRow> decode_evidence_rows(const std::uint8_t* data, std::size_t size) {
  std::vector<EvidenceRow> rows;
  std::size_t at = 0;
  while (size - at >= 8) {
    Reader head(data + at, 8);
    std::uint32_t length = 0, crc = 0;
    head.u32(length);
    head.u32(crc);
    if (length == 0 || length > kMostRecordBytes || length > size - at - 8) break;
    const std::uint8_t* body = data + at + 8;
    if (crc_of(body, length) != crc) break;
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
  }
  return rows;
}

void CEvidenceQueue::open(const std::filesystem::path& file, std::size_t reserve, std::string& problem) {
  vorn::Lock lock(mutex_);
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
  for (auto& row : decode_evidence_rows(bytes.data(), bytes.size())) rows_.push_back({std::move(row), true});
  stored_ = rows_.empty() ? 0 : bytes.size();
  // The room is taken now, while there is some: rows are kept in it when the disk is full.
  if (const int rc = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(reserve)); rc != 0)
    problem =
        "cannot keep " + std::to_string(reserve) + " bytes for " + file.string() + ": " + std::strerror(rc);
}

std::size_t CEvidenceQueue::kept() {
  vorn::Lock lock(mutex_);
  return rows_.size();
}

bool CEvidenceQueue::store_locked() {
  if (fd_.get() < 0) return false;
  std::vector<EvidenceRow> rows;
  for (const auto& k : rows_) rows.push_back(k.row);
  const std::vector<std::uint8_t> bytes = encode_evidence_rows(rows);
  // An empty queue needs only its end mark at the start.
  if (rows.empty() && stored_ == 0) return true;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd_.get()) != 0) return false;
  stored_ = rows.empty() ? 0 : bytes.size();
  return true;
}

CEvidenceQueue::Outcome CEvidenceQueue::write(
    std::optional<EvidenceRow> row,
    const std::function<std::string(const EvidenceRow&, bool kept_from_file)>& write_one) {
  Outcome out;
  vorn::Lock lock(mutex_);
  const std::size_t before = rows_.size();
  // Order is kept: nothing is written past a row still kept.
  while (!rows_.empty()) {
    out.failure = write_one(rows_.front().row, rows_.front().from_file);
    if (!out.failure.empty()) break;
    rows_.pop_front();
    ++out.written;
  }
  if (row) {
    if (rows_.empty()) out.failure = write_one(*row, false);
    if (!rows_.empty() || !out.failure.empty()) {
      if (rows_.size() < kMostRows)
        rows_.push_back({std::move(*row), false});
      else
        out.lost = 1;
    }
  }
  out.kept = rows_.size();
  if (rows_.size() != before || out.written) out.file_failed = !store_locked();
  return out;
}
