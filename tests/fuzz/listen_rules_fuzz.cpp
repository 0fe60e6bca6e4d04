// Listen rule records as the driver reads them from a client's command 29: a
// record that decodes keeps every list within its limit and every range in
// order, and encoding it gives a record that decodes the same.
#include <cstdint>

#include "driver/port_codec.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::drv;
  // The driver reads whole records out of a full-size command message.
  if (size < kListenRuleSize) return 0;
  auto rule = decode_listen_rule(data);
  if (!rule) return 0;
  FUZZ_CHECK(rule->kind <= LISTEN_RULE_ASK && !(rule->conditions & ~LISTEN_COND_ALL));
  FUZZ_CHECK(rule->ports.size() <= kMaxListenPorts && rule->ipv4.size() <= kMaxListenV4 &&
             rule->ipv6.size() <= kMaxListenV6 && rule->pids.size() <= kMaxListenPids &&
             rule->uids.size() <= kMaxListenUids && rule->thread_uids.size() <= kMaxListenUids &&
             rule->programs.size() <= kMaxListenPrograms);
  for (const auto& [first, last] : rule->ports) FUZZ_CHECK(first <= last);
  for (const auto& [first, last] : rule->pids) FUZZ_CHECK(first <= last);
  Bytes again(kListenRuleSize);
  encode_listen_rule(*rule, again.data());
  auto back = decode_listen_rule(again.data());
  FUZZ_CHECK(back && *back == *rule);
  return 0;
}
