// The messages between the master and its helpers, as either side may
// receive them: every decoder refuses what does not fit and never reads past
// the payload, and what it takes encodes back to the same leading bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "helper_messages.h"
#include "scan_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::helper;
  // Copied, so that the sanitizers see any read past the payload.
  const std::vector<std::uint8_t> payload(data, data + size);
  const std::uint8_t* p = payload.data();
  auto same_start = [&](const Bytes& encoded, std::size_t n) {
    FUZZ_CHECK(encoded.size() >= n && size >= n && std::memcmp(encoded.data(), p, n) == 0);
  };
  if (auto h = decode_os_info_hello(p, size)) same_start(encode_os_info_hello(*h), kOsInfoHelloSize);
  if (auto c = decode_os_info_config(p, size)) same_start(encode_os_info_config(*c), kOsInfoConfigSize);
  if (auto r = decode_os_info_report(p, size)) {
    FUZZ_CHECK(kOsInfoReportHeader + kDriveRecordSize * r->drives.size() <= size);
    (void)encode_os_info_report(*r);
  }
  if (auto m = decode_master_info(p, size)) FUZZ_CHECK(m->master_path.size() <= kMasterPathSize);
  if (auto n = decode_monitor_nic(p, size)) FUZZ_CHECK(n->size() <= kMonitorNicSize);
  if (auto e = decode_os_event(p, size)) FUZZ_CHECK(e->text.size() + 16 <= size);
  if (auto path = vorn::shellsift::decode_scan_request(p, size)) {
    FUZZ_CHECK(path->size() + 4 <= size);
    same_start(Bytes(vorn::shellsift::encode_scan_request(*path)), 4 + path->size());
  }
  if (auto f = vorn::shellsift::decode_scan_finding(p, size)) {
    FUZZ_CHECK(vorn::shellsift::kFindingHeader + f->path.size() + 1 <= size);
    (void)vorn::shellsift::encode_scan_finding(*f);
  }
  return 0;
}
