#include "smart_sync_cfg_impl.h"

#include "vorn/log_ids.h"
#include "vorn/utility.h"

namespace pt = boost::property_tree;

namespace vorn::tunables {

namespace {

class CSmartSyncCfgImpl : public CSmartSyncCfg {
 public:
  std::uint64_t get_piriod_for_submit_to_b() override { return piriod_for_submit_to_b; }
  std::uint64_t get_timeout_for_old_pages() override { return timeout_for_old_pages; }
  bool get_active_transmission() override { return active_transmission; }
  std::uint64_t get_max_queue_size() override { return max_queue_size; }
  std::uint64_t get_clean_old_in_queue_freq() override { return clean_old_in_queue_freq; }
  std::uint64_t get_time_scope_in_queue() override { return time_scope_in_queue; }
  std::uint64_t get_host_a_req_freq() override { return host_a_req_freq; }

  std::uint64_t piriod_for_submit_to_b = 10000;
  std::uint64_t timeout_for_old_pages = 180000;
  bool active_transmission = false;
  std::uint64_t max_queue_size = 100000;
  std::uint64_t clean_old_in_queue_freq = 30000;
  std::uint64_t time_scope_in_queue = 180000;
  std::uint64_t host_a_req_freq = 1000;
};

// A value of 0 leaves the member as it was.
void set_nonzero(std::uint64_t& member, const std::string& text, CUtility& utility) {
  if (auto v = utility.util_text_to_u64(text, 0)) member = v;
}

void read_active_transmission(CSmartSyncCfgImpl& cfg, const pt::ptree& node, CUtility& utility) {
  for (auto& [key, child] : node) {
    const std::string& text = child.data();
    if (text.empty()) continue;
    if (key == "active")
      cfg.active_transmission = utility.util_text_to_u32(text, 0) != 0;
    else if (key == "max_queue_size")
      set_nonzero(cfg.max_queue_size, text, utility);
    else if (key == "clean_old_in_queue_freq")
      set_nonzero(cfg.clean_old_in_queue_freq, text, utility);
    else if (key == "time_scope_in_queue")
      set_nonzero(cfg.time_scope_in_queue, text, utility);
    else if (key == "host_a_req_freq")
      set_nonzero(cfg.host_a_req_freq, text, utility);
  }
}

}  // namespace

std::shared_ptr<CSmartSyncCfg> make_smart_sync_cfg() {
  return std::make_shared<CSmartSyncCfgImpl>();
}

std::shared_ptr<CSmartSyncCfg> parse_smart_sync_cfg(const pt::ptree& node, CUtility& utility, CLog& log) {
  auto cfg = std::make_shared<CSmartSyncCfgImpl>();
  for (auto& [key, child] : node) {
    try {
      const std::string& text = child.data();
      if (key == "piriod_for_submit_to_b") {
        if (!text.empty()) set_nonzero(cfg->piriod_for_submit_to_b, text, utility);
      } else if (key == "timeout_for_old_pages") {
        if (!text.empty()) set_nonzero(cfg->timeout_for_old_pages, text, utility);
      } else if (key == "active_transmission") {
        read_active_transmission(*cfg, child, utility);
      }
    } catch (...) {
      log.log_critical(vorn::log_id::TUNABLES, vorn::failure_text(utility, "cei,amg"));
    }
  }
  return cfg;
}

}  // namespace vorn::tunables
