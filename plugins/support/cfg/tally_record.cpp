/*
 * Packs the counters and gauges of one cycle, with two byte buffers, into a single big-endian
 * record. The maker hands out an empty record, the caller fills it through the setters, and the
 * maker then allocates a buffer of the computed size and writes the fields in a fixed order.
 * Fields that were not set go out as zero, and a missing buffer as length zero.
 */
#include "tally_record.h"

#include <cstring>
#include <stdexcept>

namespace vorn::cfg {

namespace {

constexpr std::uint32_t kMagic = 0x56544C59;  // "VTLY"
constexpr std::uint16_t kVersion = 1;
// The bytes before the disk data: 8 of header, 11 counters of 8 (88), 4 single bytes and the
// 4-byte disk length, 104 together. A new field in pack must change this too.
constexpr std::size_t kFixed = 104;

class CTallyRecordImpl : public CTallyRecord {
 public:
  void tally_set_disk(const CBufPtr& disk) override { disk_ = disk; }
  // Stores the value given, as the other tally_add_ setters do: a second call replaces the first,
  // so callers pass totals.
  void tally_add_records(std::uint64_t v) override { records_ = v; }
  void tally_add_denied(std::uint64_t v) override { denied_ = v; }
  void tally_add_tasks_b(std::uint64_t v) override { tasks_b_ = v; }
  void tally_add_tasks_a(std::uint64_t v) override { tasks_a_ = v; }
  void tally_add_moved_to_evidence(std::uint64_t v) override { moved_ = v; }
  void tally_set_cycle_start(std::uint64_t v) override { t0_ = v; }
  void tally_set_cycle_end(std::uint64_t v) override { t1_ = v; }
  void tally_set_policies(const CBufPtr& policies) override { policies_ = policies; }
  void tally_set_process_cpu(std::uint8_t v) override { process_cpu_ = v; }
  void tally_set_os_cpu(std::uint8_t v) override { os_cpu_ = v; }
  void tally_set_os_memory_pct(std::uint8_t v) override { os_memory_percent_ = v; }
  void tally_set_process_memory(std::uint64_t v) override { process_memory_ = v; }
  void tally_set_os_memory_used(std::uint64_t v) override { os_memory_used_ = v; }
  void tally_set_os_memory_total(std::uint64_t v) override { os_memory_total_ = v; }
  void tally_set_log_lines(std::uint64_t v) override { log_lines_ = v; }

  // Must agree with pack, which checks no bounds. Ten disk bytes and no policies give 104 + 10 + 4
  // + 0 = 118.
  std::size_t packed_size() const { return kFixed + size_of(disk_) + 4 + size_of(policies_); }

  void pack(std::uint8_t* p) const {
    put32(p, kMagic);
    put16(p, kVersion);
    put16(p, 0);
    // The order of this list is the byte layout, so moving an entry changes the format for
    // readers.
    for (std::uint64_t v : {t0_, t1_, records_, denied_, tasks_b_, tasks_a_, moved_, process_memory_,
                            os_memory_used_, os_memory_total_, log_lines_})
      put64(p, v);
    *p++ = process_cpu_;
    *p++ = os_cpu_;
    *p++ = os_memory_percent_;
    *p++ = 0;
    put_bytes(p, disk_);
    put_bytes(p, policies_);
  }

 private:
  static std::size_t size_of(const CBufPtr& b) { return b ? b->cbuf_size() : 0; }
  static void put16(std::uint8_t*& p, std::uint16_t v) {
    *p++ = static_cast<std::uint8_t>(v >> 8);
    *p++ = static_cast<std::uint8_t>(v);
  }
  static void put32(std::uint8_t*& p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p, static_cast<std::uint16_t>(v));
  }
  static void put64(std::uint8_t*& p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v >> 32));
    put32(p, static_cast<std::uint32_t>(v));
  }
  static void put_bytes(std::uint8_t*& p, const CBufPtr& b) {
    std::size_t n = size_of(b);
    // The length field has 32 bits, and a larger part would be written with a truncated length.
    if (n > 0xFFFFFFFFu) throw std::length_error("[tally] part too large");
    put32(p, static_cast<std::uint32_t>(n));
    if (n) std::memcpy(p, b->cbuf_data(), n);
    p += n;
  }

  CBufPtr disk_, policies_;
  std::uint64_t records_ = 0, denied_ = 0, tasks_b_ = 0, tasks_a_ = 0, moved_ = 0;
  std::uint64_t t0_ = 0, t1_ = 0;
  std::uint8_t process_cpu_ = 0, os_cpu_ = 0, os_memory_percent_ = 0;
  std::uint64_t process_memory_ = 0, os_memory_used_ = 0, os_memory_total_ = 0, log_lines_ = 0;
};

class CTallyRecordMakerImpl : public CTallyRecordMaker {
 public:
  explicit CTallyRecordMakerImpl(std::function<CBufPtr(std::size_t)> make_buf)
      : make_buf_(std::move(make_buf)) {}

  void tally_make_record(CTallyRecordPtr& out) override { out = std::make_shared<CTallyRecordImpl>(); }

  void tally_pack_record(CBufPtr& out, const CTallyRecordPtr& record) override {
    // pack is not in the public interface, hence the cast. A null or foreign record throws before
    // out is touched.
    auto own = std::dynamic_pointer_cast<CTallyRecordImpl>(record);
    if (!own) throw std::invalid_argument("[tally] not a record of this maker");
    out = make_buf_(own->packed_size());
    own->pack(out->cbuf_data());
  }

 private:
  std::function<CBufPtr(std::size_t)> make_buf_;
};

}  // namespace

std::shared_ptr<CTallyRecordMaker> make_tally_record_maker(std::function<CBufPtr(std::size_t)> make_buf) {
  return std::make_shared<CTallyRecordMakerImpl>(std::move(make_buf));
}

}  // namespace vorn::cfg
