#pragma once
// The break-point state of a receiving transfer (RFBP): a 176-byte header and
// one counter byte per unit of the file; layout in rfbp_format.md.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/global_cls.h"
#include "vorn/utility.h"

namespace vorn::bytebarge {

constexpr std::uint64_t RFBP_MAGIC = 0xB56A9B790ABE7542ull;
constexpr std::uint32_t RFBP_HEADER_SIZE = 176;
constexpr std::uint8_t RFBP_RECEIVED = 83;  // 'S'
// The longest hash text the header holds.
constexpr std::size_t RFBP_HASH_TEXT_SIZE = 128;

class CResumeFromBreakPointFile {
 public:
  // From bytes: the answer to a request, or a task's load_break_point.
  CResumeFromBreakPointFile(const CGlobalClsPtr& registry, const std::uint8_t* bytes, std::uint64_t size);
  // From the break-point file.
  CResumeFromBreakPointFile(const CGlobalClsPtr& registry, const std::wstring& file);
  // A new state for a file of that size.
  CResumeFromBreakPointFile(const CGlobalClsPtr& registry, std::uint64_t file_size);

  std::uint32_t get_header_size();
  std::uint32_t get_unit_size();
  std::uint64_t get_magic();
  std::uint32_t get_hash_alg();
  std::uint64_t get_transfer_id();
  std::uint64_t get_file_size();
  const std::string& get_hash_text();
  std::uint64_t get_block_count() const { return block_count_; }
  // Counters that are not 0.
  std::uint64_t check_block_count();
  std::uint64_t done_blocks();
  // Throws for a text longer than the header holds.
  void set_hash_text(const std::string& text);
  // The text, or nothing when it is longer than the header holds: no digest
  // is, so such a hash never checks out, and a receive saved without it
  // never resumes against it.
  void keep_hash_text(const std::string& text) { set_hash_text(text.size() <= RFBP_HASH_TEXT_SIZE ? text : ""); }
  // The owning task writes these header fields after making a new state.
  void set_transfer_id(std::uint64_t id);
  void set_hash_alg(std::uint32_t alg);
  void update_blocks(std::uint64_t offset, std::uint64_t size);
  std::string progress_text();
  CBufPtr get_data() { return data_; }
  static std::uint64_t count_missing(const std::uint8_t* counters, std::uint64_t n);
  // The counters, and the walk position the sending side advances.
  const std::uint8_t* counters() const { return data_->cbuf_data() + RFBP_HEADER_SIZE; }
  std::uint64_t cursor_index = 0;

 private:
  void start(const CGlobalClsPtr& registry);
  void load(const std::uint8_t* bytes, std::uint64_t size);
  std::uint8_t* header() { return data_->cbuf_data(); }

  std::shared_ptr<CUtility> utility_;
  std::uint32_t header_size_ = 0;
  std::uint32_t unit_size_ = 0;
  std::uint32_t hash_alg_ = 9;
  std::uint64_t magic_ = 0;
  std::uint64_t transfer_id_ = 0;
  std::uint64_t file_size_ = 0;
  std::uint64_t block_count_ = 0;
  std::string hash_text_;
  std::uint32_t local_unit_size_ = 0;
  std::mutex mutex_;
  std::uint64_t done_blocks_ = 0;
  CBufPtr data_;
};

}  // namespace vorn::bytebarge
