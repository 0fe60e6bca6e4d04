// The port-redirect policies (product.program.tprx) and the table of them
// that goes to the driver (tprx_table_format.md).
#include <Poco/Net/IPAddress.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tunables_impl.h"
#include "vorn/log_ids.h"

namespace pt = boost::property_tree;

namespace {

struct TprxRecord {
  std::uint8_t any_remote = 0;
  std::uint8_t is_ipv6 = 0;
  std::uint16_t local_port = 0;
  std::uint16_t local_new_port = 0;
  std::uint8_t remote[16] = {};
};

// Host byte order, as the driver reads it.
void write_record(std::uint8_t* at, const TprxRecord& r) {
  // Fields are copied one by one to fixed offsets, 22 bytes in all, so padding in the struct
  // cannot reach the table. memcpy also lets a record start at an address that is not aligned for
  // its ports.
  at[0] = r.any_remote;
  at[1] = r.is_ipv6;
  std::memcpy(at + 2, &r.local_port, 2);
  std::memcpy(at + 4, &r.local_new_port, 2);
  std::memcpy(at + 6, r.remote, 16);
}

}  // namespace

CBufPtr CTunablesImpl::load_tprx_plcs(const pt::ptree& node) {
  CBufPtr table = utility_->util_make_buf(TPRX_TABLE_SIZE);
  std::uint8_t* bytes = table->cbuf_data();
  std::uint32_t count = 0;
  // Each policy has its own try block, so a bad one is logged and left out while the rest still
  // load. Until its name key is read, a policy is logged under the translated "default".
  for (const auto& [element, item] : node) {
    std::string name = translate("default");
    try {
      TprxRecord record;
      bool active = false;
      // Keys take effect in the order they stand in the item: remote_addr is copied at the length
      // set by an is_ipv6 read before it.
      for (const auto& [key, value] : item) {
        const std::string& text = value.data();
        if (key == "name") {
          if (!text.empty()) name = text;
        } else if (key == "active") {
          if (text.empty()) continue;
          active = utility_->util_text_to_bool(text, 0);
          // A policy switched off is read no further, so a mistake in its later keys is not
          // reported.
          if (!active) break;
        } else if (key == "is_ipv6") {
          record.is_ipv6 = !text.empty() && utility_->util_text_to_bool(text, 0) ? 1 : 0;
        } else if (key == "local_port" || key == "local_new_port") {
          if (text.empty()) throw std::runtime_error(key + " can NOT empty!");
          const auto port = static_cast<std::uint16_t>(utility_->util_text_to_u32(text, 0));
          (key == "local_port" ? record.local_port : record.local_new_port) = port;
        } else if (key == "remote_addr") {
          // Clearing first means a repeated key leaves no bytes of a longer earlier address.
          std::memset(record.remote, 0, sizeof record.remote);
          record.any_remote = text.empty() ? 1 : 0;
          if (text.empty()) continue;
          const Poco::Net::IPAddress address(text);
          // An IPv4 address under is_ipv6 has only its own four bytes.
          const std::size_t n = std::min<std::size_t>(record.is_ipv6 ? 16 : 4, address.length());
          std::memcpy(record.remote, address.addr(), n);
        }
      }
      if (!active) continue;
      // Checked after the active test, so policies that are off take no room. Each active one
      // beyond the limit is logged and skipped, and the records already written stay.
      if (count == TPRX_MAX_RECORDS)
        throw std::runtime_error("The TPRX table is full! At most " + std::to_string(TPRX_MAX_RECORDS) +
                                 " policies.");
      write_record(bytes + TPRX_HEADER_SIZE + TPRX_RECORD_SIZE * count, record);
      ++count;
      // The count at the start of the table is raised only after the record is in place, so it
      // covers complete records only.
      std::memcpy(bytes, &count, 4);
      log_->log_notice(vorn::log_id::TUNABLES, translate("[TPRX] Load one policy:") + name);
    } catch (const std::exception& e) {
      log_->log_critical(vorn::log_id::TUNABLES,
                         std::string("[atpp,STDE]info=") + e.what() + " [TPRX Policy Name]=" + name);
    } catch (...) {
      log_->log_critical(vorn::log_id::TUNABLES, "[atpp,OTHE] [TPRX Policy Name]=" + name);
    }
  }
  return table;
}
