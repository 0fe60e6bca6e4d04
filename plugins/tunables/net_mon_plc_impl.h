#pragma once
// A port-defender policy: the conditions the loader fills in and their match.
#include <Poco/Net/IPAddress.h>

#include <boost/regex_fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/net_mon_plc.h"
#include "vorn/utility.h"

class CNetMonPlcImpl final : public CNetMonPlc {
 public:
  template <class T>
  using Ranges = std::vector<std::pair<T, T>>;

  explicit CNetMonPlcImpl(const CGlobalClsPtr& registry);

  const std::string& get_name() override { return name; }
  bool is_match(const CARPPtr& record) override;
  bool get_terms(CNetMonPlcTerms& out) override;

  // Inclusive ranges "a" or "a-b"; "*" ends the list (ranges before it stay).
  void parse_u64_ranges(const std::vector<std::string>& texts, Ranges<std::uint64_t>& target);
  void parse_u32_ranges(const std::vector<std::string>& texts, Ranges<std::uint32_t>& target);
  void parse_u16_ranges(const std::vector<std::string>& texts, Ranges<std::uint16_t>& target);
  // IPv4 and IPv6 addresses; "*" drops them all and ends the list.
  void set_address_group(const std::vector<std::string>& texts);
  // One plain process path: "*", a wildcard path or an exact path.
  void add_process_path(const std::string& text);
  std::shared_ptr<boost::regex> make_path_regex(const std::string& pattern);

  std::string name;
  // 1: the policy applies when the conditions hold; 0: when they do not all hold.
  std::uint32_t plc_type = 0;
  std::vector<std::wstring> exact_paths;
  std::vector<std::string> path_patterns;
  std::vector<std::shared_ptr<boost::regex>> path_regexes;
  std::vector<std::string> process_user_names;
  std::vector<std::string> thread_user_names;
  Ranges<std::uint16_t> port_ranges;
  std::vector<Poco::Net::IPAddress> ipv4_addresses;
  std::vector<Poco::Net::IPAddress> ipv6_addresses;
  Ranges<std::uint32_t> time_ranges;
  Ranges<std::uint64_t> pid_ranges;
  Ranges<std::uint32_t> session_ranges;

 private:
  template <class T>
  void parse_ranges(const std::vector<std::string>& texts, Ranges<T>& target);
  bool address_matches(const CARPPtr& record);
  bool conditions_hold(const CARPPtr& record);
  bool process_path_fits(const CARPPtr& record);
  bool user_fits(const std::vector<std::string>& names, const std::string& user);

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
};

namespace vorn::tunables {
std::shared_ptr<CNetMonPlcImpl> make_net_mon_plc(const CGlobalClsPtr& registry);
}  // namespace vorn::tunables
