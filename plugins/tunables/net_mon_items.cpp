// The port-defender policies of product.program.net_mon.
#include <stdexcept>

#include "net_mon_plc_impl.h"
#include "tunables_impl.h"
#include "vorn/log_ids.h"

namespace pt = boost::property_tree;

namespace {
using Texts = std::shared_ptr<std::vector<std::string>>;

const std::vector<std::string>& texts_of(const Texts& texts) {
  static const std::vector<std::string> kNone;
  return texts ? *texts : kNone;
}

void append_non_empty(std::vector<std::string>& target, const Texts& texts) {
  target.clear();
  for (const auto& text : texts_of(texts))
    if (!text.empty()) target.push_back(text);
}
}  // namespace

std::shared_ptr<CNetMonPlcList> CTunablesImpl::load_net_mon_plcs(const pt::ptree& node) {
  auto result = std::make_shared<CNetMonPlcList>();
  for (const auto& [element, item] : node) {
    auto plc = vorn::tunables::make_net_mon_plc(registry_);
    try {
      if (!read_net_mon_plc(*plc, item)) continue;
      for (const auto& loaded : *result)
        if (utility_->util_iequals(loaded->get_name(), plc->name))
          throw std::runtime_error(translate("Policy name conflict! Current will be ignored."));
      log_->log_notice(vorn::log_id::TUNABLES, translate("[Port-Defender] Load one policy:") + plc->name);
      result->push_back(plc);
    } catch (const std::exception& e) {
      log_->log_critical(vorn::log_id::TUNABLES, std::string("[anmp,STDE]info=") + e.what() +
                                                     " [Net Monitor Policy Name]=" + plc->name);
    } catch (...) {
      log_->log_critical(vorn::log_id::TUNABLES, "[anmp,OTHE] [Net Monitor Policy Name]=" + plc->name);
    }
  }
  return result;
}

bool CTunablesImpl::read_net_mon_plc(CNetMonPlcImpl& plc, const pt::ptree& item) {
  bool active = false;
  for (const auto& [key, value] : item) {
    const std::string& text = value.data();
    Texts texts;
    if (key == "name") {
      plc.name = text;
      if (text.empty()) throw std::runtime_error("bad val-1");
    } else if (key == "active") {
      if (text.empty()) throw std::runtime_error("bad val-2");
      active = utility_->util_text_to_bool(text, 0);
      if (!active) return false;
    } else if (key == "plc_type") {
      if (!text.empty()) plc.plc_type = utility_->util_text_to_u32(text, 0);
    } else if (key == "time_group" || key == "session_id_group") {
      cfg_->cfg_group_texts(texts, value, 0, 0);
      plc.parse_u32_ranges(texts_of(texts), key == "time_group" ? plc.time_ranges : plc.session_ranges);
    } else if (key == "pid_group") {
      cfg_->cfg_group_texts(texts, value, 0, 0);
      plc.parse_u64_ranges(texts_of(texts), plc.pid_ranges);
    } else if (key == "port_group") {
      cfg_->cfg_group_texts(texts, value, 0, 0);
      plc.parse_u16_ranges(texts_of(texts), plc.port_ranges);
    } else if (key == "address_group") {
      cfg_->cfg_group_texts(texts, value, 0, 0);
      plc.set_address_group(texts_of(texts));
    } else if (key == "process_user_name_group" || key == "thread_user_name_group") {
      cfg_->cfg_group_texts(texts, value, 0, 0);
      append_non_empty(key == "process_user_name_group" ? plc.process_user_names : plc.thread_user_names,
                       texts);
    } else if (key == "process_path_group") {
      Texts regexes;
      cfg_->cfg_group_process_paths(value, 0, 1, texts, regexes);
      plc.exact_paths.clear();
      plc.path_patterns.clear();
      plc.path_regexes.clear();
      for (const auto& path : texts_of(texts)) plc.add_process_path(path);
      for (const auto& pattern : texts_of(regexes))
        if (!pattern.empty()) plc.path_regexes.push_back(plc.make_path_regex(pattern));
    }
  }
  if (!active) return false;
  if (plc.name.empty()) throw std::runtime_error("bad val-1");
  return true;
}
