/*
 * Turns each message into bytes at fixed offsets and back. An encoder starts from a zero-filled
 * buffer of the full size, so short text ends in NULs and bytes it does not set stay 0. A decoder
 * returns nothing for a null pointer or a payload below its least size; the fixed-size ones ignore
 * bytes beyond it. Both sides of a pair repeat the same offsets as plain numbers, so a layout
 * change must be made in both.
 */
#include "helper_messages.h"

#include <algorithm>
#include <cstring>

#include "vorn/byte_order.h"

namespace vorn::helper {

namespace {

// Cuts text that is longer than the field. Text that fills the field leaves no NUL after it, which
// get_text allows for.
void put_text(std::uint8_t* field, std::size_t size, const std::string& text) {
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Reads up to the first NUL, or the whole field when there is none, so it never reads past size.
std::string get_text(const std::uint8_t* field, std::size_t size) {
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(field, 0, size));
  return std::string(reinterpret_cast<const char*>(field), nul ? nul - field : size);
}

}  // namespace

Bytes encode_hello(std::uint64_t pid) {
  Bytes out(8, 0);
  vorn::write_be(out.data(), pid, 8);
  return out;
}

Bytes encode_os_info_hello(const OsInfoHello& h) {
  Bytes out(kOsInfoHelloSize, 0);
  vorn::write_be(out.data(), h.pid, 8);
  vorn::write_be(out.data() + 8, h.total_memory, 8);
  vorn::write_be(out.data() + 16, h.cpu_count, 4);
  return out;
}

std::optional<OsInfoHello> decode_os_info_hello(const std::uint8_t* p, std::size_t n) {
  if (!p || n < kOsInfoHelloSize) return std::nullopt;
  return OsInfoHello{vorn::read_be(p, 8), vorn::read_be(p + 8, 8), static_cast<std::uint32_t>(vorn::read_be(p + 16, 4))};
}

Bytes encode_os_info_config(const OsInfoConfig& c) {
  Bytes out(kOsInfoConfigSize, 0);
  vorn::write_be(out.data(), c.master, 8);
  // The six intervals follow the 8-byte master value: interval 5 starts at 8 + 20 = 28 and ends at
  // 32, the full size.
  for (int i = 0; i < 6; ++i) vorn::write_be(out.data() + 8 + 4 * i, c.intervals[i], 4);
  return out;
}

std::optional<OsInfoConfig> decode_os_info_config(const std::uint8_t* p, std::size_t n) {
  if (!p || n < kOsInfoConfigSize) return std::nullopt;
  OsInfoConfig c;
  c.master = vorn::read_be(p, 8);
  for (int i = 0; i < 6; ++i) c.intervals[i] = static_cast<std::uint32_t>(vorn::read_be(p + 8 + 4 * i, 4));
  return c;
}

Bytes encode_monitor_nic(const std::string& mac) {
  Bytes out(kMonitorNicSize, 0);
  put_text(out.data(), kMonitorNicSize, mac);
  return out;
}

std::optional<std::string> decode_monitor_nic(const std::uint8_t* p, std::size_t n) {
  if (!p || n < kMonitorNicSize) return std::nullopt;
  return get_text(p, kMonitorNicSize);
}

Bytes encode_os_info_report(const OsInfoReport& r) {
  // Two drives make 47 + 2 * 48 = 143 bytes.
  Bytes out(kOsInfoReportHeader + kDriveRecordSize * r.drives.size(), 0);
  out[0] = r.cpu_percent;
  out[1] = r.mem_percent;
  vorn::write_be(out.data() + 2, r.drives.size(), 4);
  // Bytes 6 to 14 are the same in each report, and decode_os_info_report does not read them.
  out[6] = 255;
  vorn::write_be(out.data() + 7, 0, 8);
  vorn::write_be(out.data() + 15, r.sent_total, 8);
  vorn::write_be(out.data() + 23, r.received_total, 8);
  vorn::write_be(out.data() + 31, r.sent_since, 8);
  vorn::write_be(out.data() + 39, r.received_since, 8);
  std::uint8_t* d = out.data() + kOsInfoReportHeader;
  for (const auto& drive : r.drives) {
    put_text(d, kDriveNameSize, drive.name);
    vorn::write_be(d + 32, drive.free_mib, 8);
    vorn::write_be(d + 40, drive.total_mib, 8);
    d += kDriveRecordSize;
  }
  return out;
}

std::optional<OsInfoReport> decode_os_info_report(const std::uint8_t* p, std::size_t n) {
  if (!p || n < kOsInfoReportHeader) return std::nullopt;
  const std::uint64_t count = vorn::read_be(p + 2, 4);
  // The count comes from the payload, so it is held against the room really there before the loop
  // reads a record. With 143 bytes, (143 - 47) / 48 = 2 records fit and a count of 3 is refused.
  // The subtraction cannot wrap, since n is at least the header's size here.
  if (count > (n - kOsInfoReportHeader) / kDriveRecordSize) return std::nullopt;
  OsInfoReport r;
  r.cpu_percent = p[0];
  r.mem_percent = p[1];
  r.sent_total = vorn::read_be(p + 15, 8);
  r.received_total = vorn::read_be(p + 23, 8);
  r.sent_since = vorn::read_be(p + 31, 8);
  r.received_since = vorn::read_be(p + 39, 8);
  const std::uint8_t* d = p + kOsInfoReportHeader;
  for (std::uint64_t i = 0; i < count; ++i, d += kDriveRecordSize)
    r.drives.push_back({get_text(d, kDriveNameSize), vorn::read_be(d + 32, 8), vorn::read_be(d + 40, 8)});
  return r;
}

Bytes encode_master_info(const WatchdogMasterInfo& m) {
  Bytes out(kMasterInfoSize, 0);
  vorn::write_be(out.data(), m.no_update ? 1 : 0, 4);
  put_text(out.data() + 4, kMasterPathSize, m.master_path);
  return out;
}

std::optional<WatchdogMasterInfo> decode_master_info(const std::uint8_t* p, std::size_t n) {
  if (!p || n < kMasterInfoSize) return std::nullopt;
  // Any flag other than 0 counts as true, though the encoder writes only 0 or 1.
  return WatchdogMasterInfo{vorn::read_be(p, 4) != 0, get_text(p + 4, kMasterPathSize)};
}

Bytes encode_os_event(const OsEvent& e) {
  // The extra byte stays 0 and ends the text. An empty text gives 17 bytes, the least that
  // decode_os_event takes.
  Bytes out(16 + e.text.size() + 1, 0);
  vorn::write_be(out.data(), e.kind, 4);
  vorn::write_be(out.data() + 4, e.flag, 4);
  vorn::write_be(out.data() + 8, e.value, 8);
  std::memcpy(out.data() + 16, e.text.data(), e.text.size());
  return out;
}

std::optional<OsEvent> decode_os_event(const std::uint8_t* p, std::size_t n) {
  if (!p || n < 17) return std::nullopt;
  // The text runs to its first NUL, so a NUL inside the text sent cuts it there.
  return OsEvent{static_cast<std::uint32_t>(vorn::read_be(p, 4)), static_cast<std::uint32_t>(vorn::read_be(p + 4, 4)),
                 vorn::read_be(p + 8, 8), get_text(p + 16, n - 16)};
}

Bytes encode_event_start(const std::uint64_t (&values)[10]) {
  Bytes out(kEventStartSize, 0);
  for (int i = 0; i < 10; ++i) vorn::write_be(out.data() + 8 * i, values[i], 8);
  return out;
}

}  // namespace vorn::helper
