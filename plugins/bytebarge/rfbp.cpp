/*
 * Keeps the resume state of a transfer in one buffer: a fixed header with big-endian fields, then
 * one byte per unit of the file, zero until that unit has arrived. A state is either laid out new
 * for a file size or loaded from existing bytes, and both ways first take the local unit size from
 * the configuration. Setters write the buffer and a cached member together, so the getters seldom
 * go back to the header. The running count of done blocks changes together with the counter bytes
 * under one mutex, which lets progress be told without a recount.
 */
#include "rfbp.h"

#include <cstring>
#include <stdexcept>

#include "texts.h"
#include "vorn/byte_order.h"
#include "vorn/cfg.h"
#include "vorn/vector_buf.h"

namespace vorn::bytebarge {

namespace {
constexpr std::uint64_t kMaxContent = 4294967295ull;
constexpr std::size_t kHashField = RFBP_HASH_TEXT_SIZE;

// Adds 1 for each zero byte. With n at 0 it returns 0 and reads nothing, which a state without
// counters relies on.
std::uint64_t count_missing_or_zero(const std::uint8_t* c, std::uint64_t n) {
  std::uint64_t missing = 0;
  for (std::uint64_t i = 0; i < n; ++i) missing += c[i] == 0;
  return missing;
}
}  // namespace

// Runs first in each constructor: the file constructor reads through utility_, and a new state
// takes its unit size from local_unit_size_.
void CResumeFromBreakPointFile::start(const CGlobalClsPtr& registry) {
  utility_ = registry->get_utility();
  if (!utility_) throw std::runtime_error("bad util init!");
  auto cfg = registry->get_cfg();
  if (!cfg) throw std::runtime_error("bad cfg init!");
  local_unit_size_ = cfg->cfg_get_transfer_cfg().resume_unit;
}

CResumeFromBreakPointFile::CResumeFromBreakPointFile(const CGlobalClsPtr& registry, const std::uint8_t* bytes,
                                                     std::uint64_t size) {
  start(registry);
  load(bytes, size);
}

CResumeFromBreakPointFile::CResumeFromBreakPointFile(const CGlobalClsPtr& registry,
                                                     const std::wstring& file) {
  start(registry);
  // A null buffer is passed on as size 0, so load() reports it with the same exception as empty
  // content.
  auto buf = utility_->util_read_file_buffer(file, kMaxContent);
  load(buf ? buf->cbuf_data() : nullptr, buf ? buf->cbuf_size() : 0);
}

CResumeFromBreakPointFile::CResumeFromBreakPointFile(const CGlobalClsPtr& registry, std::uint64_t file_size) {
  start(registry);
  // Checked before the division below, which would otherwise divide by zero.
  if (local_unit_size_ == 0) throw std::runtime_error("Bad RFBP unit size!");
  header_size_ = RFBP_HEADER_SIZE;
  unit_size_ = local_unit_size_;
  magic_ = RFBP_MAGIC;
  file_size_ = file_size;
  // Rounds up so that a partial last unit gets its own counter: 250 bytes in units of 100 make 3
  // blocks, and an empty file makes none.
  block_count_ = (file_size + unit_size_ - 1) / unit_size_;
  if (RFBP_HEADER_SIZE + block_count_ > kMaxContent) throw std::runtime_error("Alloc Mem For RFBP Failed!");
  data_ = std::make_shared<CVectorBuf>(static_cast<std::size_t>(RFBP_HEADER_SIZE + block_count_));
  write_be(header(), header_size_, 4);
  write_be(header() + 4, unit_size_, 4);
  write_be(header() + 16, magic_, 8);
  write_be(header() + 32, file_size_, 8);
  write_be(header() + 40, block_count_, 8);
}

void CResumeFromBreakPointFile::load(const std::uint8_t* bytes, std::uint64_t size) {
  if (size == 0 || !bytes) throw std::runtime_error("Bad RFBP file size!");
  if (size > kMaxContent) throw std::runtime_error("RFBP file size can NOT bigger than 4G!");
  // Every header field is read from within the bytes: shorter content
  // cannot hold a header.
  if (size < RFBP_HEADER_SIZE) throw std::runtime_error("RFBP file block counter NOT correct!");
  // The bytes are copied, so the caller's buffer may go once this returns. header() and counters()
  // point into data_, so this has to come before any field is read.
  data_ = std::make_shared<CVectorBuf>(std::vector<std::uint8_t>(bytes, bytes + size));
  cursor_index = 0;
  header_size_ = static_cast<std::uint32_t>(read_be(header(), 4));
  magic_ = read_be(header() + 16, 8);
  hash_alg_ = static_cast<std::uint32_t>(read_be(header() + 8, 4));
  transfer_id_ = read_be(header() + 24, 8);
  file_size_ = read_be(header() + 32, 8);
  unit_size_ = static_cast<std::uint32_t>(read_be(header() + 4, 4));
  block_count_ = read_be(header() + 40, 8);
  // The content must be the header plus exactly one byte per block: 179 bytes go only with a count
  // of 3. This also keeps the count below from running past the buffer.
  if (block_count_ != size - RFBP_HEADER_SIZE)
    throw std::runtime_error("RFBP file block counter NOT correct!");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_blocks_ = block_count_ - count_missing_or_zero(counters(), block_count_);
  }
  get_hash_text();
}

std::uint32_t CResumeFromBreakPointFile::get_header_size() {
  return header_size_;
}
std::uint32_t CResumeFromBreakPointFile::get_unit_size() {
  return unit_size_;
}
std::uint64_t CResumeFromBreakPointFile::get_magic() {
  return magic_;
}

std::uint32_t CResumeFromBreakPointFile::get_hash_alg() {
  // 9 is the value the member starts with, so it is taken as not yet read and the header is asked
  // again.
  if (hash_alg_ == 9) hash_alg_ = static_cast<std::uint32_t>(read_be(header() + 8, 4));
  return hash_alg_;
}

std::uint64_t CResumeFromBreakPointFile::get_transfer_id() {
  if (transfer_id_ == 0) transfer_id_ = read_be(header() + 24, 8);
  return transfer_id_;
}

std::uint64_t CResumeFromBreakPointFile::get_file_size() {
  if (file_size_ == 0) file_size_ = read_be(header() + 32, 8);
  return file_size_;
}

const std::string& CResumeFromBreakPointFile::get_hash_text() {
  if (hash_text_.empty()) {
    const char* p = reinterpret_cast<const char*>(header() + 48);
    // A text that fills the whole field has no zero after it, so the length is bounded by the
    // field.
    hash_text_.assign(p, strnlen(p, kHashField));
  }
  return hash_text_;
}

std::uint64_t CResumeFromBreakPointFile::check_block_count() {
  // Recounts from the bytes themselves and replaces the running count, where done_blocks() only
  // returns that count.
  std::lock_guard<std::mutex> lock(mutex_);
  done_blocks_ = block_count_ - count_missing_or_zero(counters(), block_count_);
  return done_blocks_;
}

std::uint64_t CResumeFromBreakPointFile::done_blocks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_blocks_;
}

void CResumeFromBreakPointFile::set_hash_text(const std::string& text) {
  // The whole field is zeroed so that a shorter text leaves no tail of a longer one, and the zeros
  // end the text when it is read back.
  std::memset(header() + 48, 0, kHashField);
  if (text.size() > kHashField) throw std::runtime_error("File HASH string is too long!");
  std::memcpy(header() + 48, text.data(), text.size());
  hash_text_ = text;
}

void CResumeFromBreakPointFile::set_transfer_id(std::uint64_t id) {
  write_be(header() + 24, id, 8);
  transfer_id_ = id;
}

void CResumeFromBreakPointFile::set_hash_alg(std::uint32_t alg) {
  write_be(header() + 8, alg, 4);
  hash_alg_ = alg;
}

// Marks the units of a range as received. The offset must lie on a unit boundary, and a size of 0
// marks nothing.
void CResumeFromBreakPointFile::update_blocks(std::uint64_t offset, std::uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t unit = local_unit_size_;
  if (unit == 0 || offset % unit != 0)
    throw std::runtime_error("Bad offset! offset=" + std::to_string(offset));
  std::uint64_t first = offset / unit;
  std::uint64_t n = (size + unit - 1) / unit;
  // Only the file's last unit may be partial. With 250 bytes in units of 100, offset 200 and size
  // 50 give first 2 and n 1, which reach block count 3; size 50 at offset 0 is refused.
  if (size % unit != 0) {
    std::uint64_t left = size % unit;
    std::uint64_t expected = file_size_ % unit;
    if (left != expected)
      throw std::runtime_error("[rfbpf,ub]Bad size-1!crt_left=" + std::to_string(left) +
                               ",expected_left=" + std::to_string(expected) + ",rfbp_file_content_size=" +
                               std::to_string(file_size_) + ",plc_rfbp_unit_size=" + std::to_string(unit) +
                               ",_offset=" + std::to_string(offset) + ",_size=" + std::to_string(size));
    if (first + n != block_count_) throw std::runtime_error("[rfbpf,ub]Bad size-2!");
  }
  // A range past the last counter would mark bytes that are not there.
  if (first > block_count_ || n > block_count_ - first)
    throw std::runtime_error("[rfbpf,ub]Bad range! first=" + std::to_string(first) +
                             ",n=" + std::to_string(n) + ",blocks=" + std::to_string(block_count_));
  std::uint8_t* c = data_->cbuf_data() + RFBP_HEADER_SIZE + first;
  for (std::uint64_t i = 0; i < n; ++i) {
    // A unit that comes twice is counted once, so done_blocks_ stays equal to the number of
    // nonzero counters.
    if (c[i] == 0) ++done_blocks_;
    c[i] = RFBP_RECEIVED;
  }
}

std::string CResumeFromBreakPointFile::progress_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_percent(done_blocks_, block_count_);
}

// Unlike the helper it calls, this refuses an empty range as well as a null pointer.
std::uint64_t CResumeFromBreakPointFile::count_missing(const std::uint8_t* counters, std::uint64_t n) {
  if (!counters) throw std::runtime_error("Bad offset!");
  if (n == 0) throw std::runtime_error("Bad max counter!");
  return count_missing_or_zero(counters, n);
}

}  // namespace vorn::bytebarge
