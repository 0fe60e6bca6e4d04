#include "net_mon_plc_impl.h"

#include <Poco/Net/NetException.h>

#include <boost/regex.hpp>
#include <cstring>
#include <stdexcept>

#include "vorn/arp.h"

CNetMonPlcImpl::CNetMonPlcImpl(const CGlobalClsPtr& registry)
    : registry_(registry), utility_(registry->get_utility()), cfg_(registry->get_cfg()) {
  if (!utility_) throw std::runtime_error("[coepi] bad utility init!");
  if (!cfg_) throw std::runtime_error("[coepi] bad cfg init!");
}

template <class T>
void CNetMonPlcImpl::parse_ranges(const std::vector<std::string>& texts, Ranges<T>& target) {
  target.clear();
  for (const auto& text : texts) {
    if (text.empty()) continue;
    if (text == "*") break;
    std::vector<std::string> parts;
    utility_->util_split(parts, text, "-", true);
    if (parts.empty()) continue;
    const T start = static_cast<T>(utility_->util_text_to_u64(parts[0], 0));
    const T end = parts.size() > 1 ? static_cast<T>(utility_->util_text_to_u64(parts[1], 0)) : start;
    if (end < start) throw std::runtime_error("[nmpi,sgux] End value can NOT smaller than start value!");
    target.emplace_back(start, end);
  }
}

void CNetMonPlcImpl::parse_u64_ranges(const std::vector<std::string>& texts, Ranges<std::uint64_t>& target) {
  parse_ranges(texts, target);
}
void CNetMonPlcImpl::parse_u32_ranges(const std::vector<std::string>& texts, Ranges<std::uint32_t>& target) {
  parse_ranges(texts, target);
}
void CNetMonPlcImpl::parse_u16_ranges(const std::vector<std::string>& texts, Ranges<std::uint16_t>& target) {
  parse_ranges(texts, target);
}

void CNetMonPlcImpl::set_address_group(const std::vector<std::string>& texts) {
  ipv4_addresses.clear();
  ipv6_addresses.clear();
  for (const auto& text : texts) {
    if (text.empty()) continue;
    if (text == "*") {
      ipv4_addresses.clear();
      ipv6_addresses.clear();
      return;
    }
    const bool v6 = text.find(':') != std::string::npos;
    // parse refuses what does not read as an address; the family follows the notation.
    const Poco::Net::IPAddress address = Poco::Net::IPAddress::parse(text);
    if (address.family() != (v6 ? Poco::Net::IPAddress::IPv6 : Poco::Net::IPAddress::IPv4))
      throw Poco::Net::InvalidAddressException(text);
    (v6 ? ipv6_addresses : ipv4_addresses).push_back(address);
  }
}

void CNetMonPlcImpl::add_process_path(const std::string& text) {
  if (text.empty()) return;
  if (text == "*") {
    exact_paths.push_back(L"*");
    return;
  }
  if (text.find('*') != std::string::npos) {
    std::string plain = text;
    utility_->util_replace_all(plain, "*", "");
    std::wstring normal;
    utility_->util_pattern_path_form(normal, utility_->util_utf8_to_wide(plain));
    path_patterns.push_back(utility_->util_wide_to_utf8(normal));
    return;
  }
  std::wstring wide;
  utility_->util_table_path_form(wide, utility_->util_utf8_to_wide(text));
  exact_paths.push_back(wide);
}

std::shared_ptr<boost::regex> CNetMonPlcImpl::make_path_regex(const std::string& pattern) {
  return utility_->util_make_regex(cfg_->cfg_is_path_case_sensitive(), pattern);
}

namespace {
template <class T, class V>
bool in_ranges(const CNetMonPlcImpl::Ranges<T>& ranges, V value) {
  if (ranges.empty()) return true;
  for (const auto& [start, end] : ranges)
    if (start <= value && value <= end) return true;
  return false;
}

bool listed(const std::vector<Poco::Net::IPAddress>& list, const Poco::Net::IPAddress& address) {
  for (const auto& entry : list)
    if (entry == address) return true;
  return false;
}
}  // namespace

bool CNetMonPlcImpl::address_matches(const CARPPtr& record) {
  if (record->get_socket_is_ipv6()) {
    CBufPtr bytes;
    record->get_socket_ipv6(bytes);
    if (!bytes || bytes->cbuf_size() != 16) return false;
    Poco::Net::IPAddress address(bytes->cbuf_data(), 16);
    // ::ffff:a.b.c.d is the IPv4 address it carries: an IPv4 list names it.
    if (address.isIPv4Mapped() && !ipv4_addresses.empty())
      return listed(ipv4_addresses,
                    Poco::Net::IPAddress(static_cast<const std::uint8_t*>(bytes->cbuf_data()) + 12, 4));
    if (ipv6_addresses.empty()) return true;
    return listed(ipv6_addresses, address);
  }
  if (ipv4_addresses.empty()) return true;
  // The word holds the address bytes in network order as they lie in memory.
  const std::uint32_t v4 = record->get_socket_ipv4();
  return listed(ipv4_addresses, Poco::Net::IPAddress(&v4, 4));
}

bool CNetMonPlcImpl::is_match(const CARPPtr& record) {
  if (!in_ranges(port_ranges, record->get_socket_port())) return false;
  if (!address_matches(record)) return false;
  if (plc_type == 1) return conditions_hold(record);
  if (plc_type == 0) return !conditions_hold(record);
  throw std::runtime_error("[nmpi,inb]bad policy type value!");
}

bool CNetMonPlcImpl::get_terms(CNetMonPlcTerms& out) {
  out = CNetMonPlcTerms{};
  out.plc_type = plc_type;
  out.ports.assign(port_ranges.begin(), port_ranges.end());
  for (const auto& a : ipv4_addresses) {
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), a.addr(), 4);
    out.ipv4.push_back(bytes);
  }
  for (const auto& a : ipv6_addresses) {
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), a.addr(), 16);
    out.ipv6.push_back(bytes);
  }
  out.pids.assign(pid_ranges.begin(), pid_ranges.end());
  out.process_users = process_user_names;
  out.thread_users = thread_user_names;
  out.program_paths = exact_paths;
  out.program_patterns = !path_patterns.empty() || !path_regexes.empty();
  // An empty expression fits every program, as "*" does.
  for (const auto& regex : path_regexes)
    if (!regex || regex->empty()) out.program_paths.push_back(L"*");
  out.time_of_day = !time_ranges.empty();
  out.sessions = !session_ranges.empty();
  return true;
}

bool CNetMonPlcImpl::conditions_hold(const CARPPtr& record) {
  if (!in_ranges(time_ranges, utility_->util_record_day_seconds(record))) return false;
  const CProcessContextPtr& context = record->get_context();
  if (!context || !in_ranges(pid_ranges, context->context_get_pid())) return false;
  if (!in_ranges(session_ranges, context->context_get_session_id())) return false;
  if (!process_path_fits(record)) return false;
  return user_fits(process_user_names, context->context_get_process_user()) &&
         user_fits(thread_user_names, context->context_get_thread_user());
}

bool CNetMonPlcImpl::process_path_fits(const CARPPtr& record) {
  if (exact_paths.empty() && path_patterns.empty() && path_regexes.empty()) return true;
  for (const auto& entry : exact_paths)
    if (entry == L"*" || cfg_->cfg_is_same_path(entry, record->get_src_process_w())) return true;
  if (!path_patterns.empty()) {
    std::wstring normal;
    utility_->util_pattern_path_form(normal, record->get_src_process_w());
    const std::string path = utility_->util_wide_to_utf8(normal);
    const bool case_sensitive = cfg_->cfg_is_path_case_sensitive();
    for (const auto& pattern : path_patterns)
      if (case_sensitive ? utility_->util_path_holds_cs(pattern, path)
                         : utility_->util_path_holds_ci(pattern, path))
        return true;
  }
  for (const auto& regex : path_regexes)
    if (!regex || regex->empty() || boost::regex_match(record->get_src_process(), *regex)) return true;
  return false;
}

bool CNetMonPlcImpl::user_fits(const std::vector<std::string>& names, const std::string& user) {
  if (names.empty()) return true;
  for (const auto& name : names)
    if (name == "*" || utility_->util_iequals(name, user)) return true;
  return false;
}

namespace vorn::tunables {
std::shared_ptr<CNetMonPlcImpl> make_net_mon_plc(const CGlobalClsPtr& registry) {
  return std::make_shared<CNetMonPlcImpl>(registry);
}
}  // namespace vorn::tunables
