#include "pipehand_messages.h"

#include <algorithm>
#include <cstring>

#include "vorn/byte_order.h"

namespace vorn::pipehand {

namespace {

std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(read_be(p, 4));
}
std::uint64_t u64(const std::uint8_t* p) {
  return read_be(p, 8);
}

// The text of a field of n bytes, up to its first NUL.
std::string field_text(const std::uint8_t* p, std::size_t n) {
  const auto* end = std::find(p, p + n, std::uint8_t{0});
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
}

void put_text(std::uint8_t* field, std::size_t width, const std::string& text) {
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

constexpr std::size_t kReportHeader = 47;
constexpr std::size_t kDriveRecord = 48;

}  // namespace

std::optional<std::uint64_t> decode_hello(const std::uint8_t* p, std::size_t n) {
  if (n != 8) return std::nullopt;
  return u64(p);
}

std::optional<OsInfoHello> decode_os_info_hello(const std::uint8_t* p, std::size_t n) {
  if (n != 20) return std::nullopt;
  return OsInfoHello{u64(p), u64(p + 8), u32(p + 16)};
}

std::optional<OsEvent> decode_os_event(const std::uint8_t* p, std::size_t n) {
  if (n < 17 || n > 16 + kMaxTextPayload + 1) return std::nullopt;
  if (!std::memchr(p + 16, 0, n - 16)) return std::nullopt;  // the text must end inside the payload
  return OsEvent{u32(p), u32(p + 4), u64(p + 8), field_text(p + 16, n - 16)};
}

std::optional<OsInfoReport> decode_os_info_report(const std::uint8_t* p, std::size_t n) {
  if (n < kReportHeader) return std::nullopt;
  const std::uint32_t count = u32(p + 2);
  if (count > kMaxDrives || n != kReportHeader + kDriveRecord * count) return std::nullopt;
  OsInfoReport r;
  r.cpu_percent = p[0];
  r.mem_percent = p[1];
  r.nic_a = u64(p + 15);
  r.nic_b = u64(p + 23);
  r.nic_c = u64(p + 31);
  r.nic_d = u64(p + 39);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* d = p + kReportHeader + kDriveRecord * i;
    r.drives.push_back({field_text(d, 32), u64(d + 32), u64(d + 40)});
  }
  return r;
}

std::optional<NetControl> decode_net_control(const std::uint8_t* p, std::size_t n) {
  if (n != 12) return std::nullopt;
  return NetControl{u64(p), u32(p + 8)};
}

std::optional<AccessQuery> decode_access_query(const std::uint8_t* p, std::size_t n) {
  if (n < 8 || n > 8 + kMaxQueryPath) return std::nullopt;
  AccessQuery q;
  std::memcpy(q.seq, p, 4);
  const std::uint32_t length = u32(p + 4);
  q.length_ok = length <= n - 8;
  if (q.length_ok) q.path = field_text(p + 8, length);
  return q;
}

std::optional<PeerExitNotice> decode_peer_exit_notice(const std::uint8_t* p, std::size_t n) {
  if (n != 12) return std::nullopt;
  return PeerExitNotice{u32(p), u64(p + 4)};
}

StopSize check_signed_stop(const std::uint8_t* p, std::size_t n) {
  if (n < 13) return StopSize::short_payload;
  if (n - 12 != u32(p + 8)) return StopSize::length_mismatch;
  if (n - 12 > kMaxSignature) return StopSize::too_long;
  return StopSize::ok;
}

std::optional<SignedStop> decode_signed_stop(const std::uint8_t* p, std::size_t n) {
  if (check_signed_stop(p, n) != StopSize::ok) return std::nullopt;
  return SignedStop{u64(p), Bytes(p + 12, p + n)};
}

Bytes encode_os_info_config(std::uint64_t master_pid, std::uint32_t cpu_interval, std::uint32_t mem_interval,
                            std::uint32_t disk_interval) {
  Bytes b(32);
  write_be(b.data(), master_pid, 8);
  write_be(b.data() + 8, cpu_interval, 4);
  write_be(b.data() + 12, mem_interval, 4);
  write_be(b.data() + 16, disk_interval, 4);
  write_be(b.data() + 20, 1, 4);
  write_be(b.data() + 24, 5, 4);
  write_be(b.data() + 28, 5, 4);
  return b;
}

Bytes encode_monitor_nic(const std::string& text) {
  Bytes b(32);
  put_text(b.data(), 32, text);
  return b;
}

Bytes encode_watchdog_master_info(bool no_update, const std::string& main_path) {
  Bytes b(260);
  write_be(b.data(), no_update ? 1 : 0, 4);
  put_text(b.data() + 4, 256, main_path);
  return b;
}

Bytes encode_peer_exit_notice(std::uint32_t reason, std::uint64_t now) {
  Bytes b(12);
  write_be(b.data(), reason, 4);
  write_be(b.data() + 4, now, 8);
  return b;
}

Bytes encode_access_reply(const std::uint8_t seq[4], std::uint32_t result) {
  Bytes b(8);
  std::memcpy(b.data(), seq, 4);
  write_be(b.data() + 4, result, 4);
  return b;
}

Bytes encode_hello(std::uint64_t pid) {
  Bytes b(8);
  write_be(b.data(), pid, 8);
  return b;
}

Bytes encode_os_info_hello(const OsInfoHello& hello) {
  Bytes b(20);
  write_be(b.data(), hello.pid, 8);
  write_be(b.data() + 8, hello.mem_total, 8);
  write_be(b.data() + 16, hello.cpu_count, 4);
  return b;
}

Bytes encode_os_event(const OsEvent& event) {
  Bytes b(17 + event.text.size());
  write_be(b.data(), event.kind, 4);
  write_be(b.data() + 4, event.flag, 4);
  write_be(b.data() + 8, event.time, 8);
  std::memcpy(b.data() + 16, event.text.data(), event.text.size());
  return b;
}

Bytes encode_os_info_report(const OsInfoReport& r) {
  Bytes b(kReportHeader + kDriveRecord * r.drives.size());
  b[0] = r.cpu_percent;
  b[1] = r.mem_percent;
  write_be(b.data() + 2, r.drives.size(), 4);
  b[6] = 255;
  write_be(b.data() + 15, r.nic_a, 8);
  write_be(b.data() + 23, r.nic_b, 8);
  write_be(b.data() + 31, r.nic_c, 8);
  write_be(b.data() + 39, r.nic_d, 8);
  for (std::size_t i = 0; i < r.drives.size(); ++i) {
    std::uint8_t* d = b.data() + kReportHeader + kDriveRecord * i;
    std::memcpy(d, r.drives[i].name.data(), std::min<std::size_t>(r.drives[i].name.size(), 32));
    write_be(d + 32, r.drives[i].free_mib, 8);
    write_be(d + 40, r.drives[i].total_mib, 8);
  }
  return b;
}

Bytes encode_net_control(const NetControl& request) {
  Bytes b(12);
  write_be(b.data(), request.check, 8);
  write_be(b.data() + 8, request.mode, 4);
  return b;
}

Bytes encode_access_query(std::uint32_t seq, const std::string& path) {
  Bytes b(8 + path.size());
  write_be(b.data(), seq, 4);
  write_be(b.data() + 4, path.size(), 4);
  std::memcpy(b.data() + 8, path.data(), path.size());
  return b;
}

Bytes encode_signed_stop(std::uint64_t request_no, const Bytes& signature) {
  Bytes b(12 + signature.size());
  write_be(b.data(), request_no, 8);
  write_be(b.data() + 8, signature.size(), 4);
  std::copy(signature.begin(), signature.end(), b.begin() + 12);
  return b;
}

}  // namespace vorn::pipehand
