#pragma once
// Path rules and the monitor-item settings objects of the cfg plug-in, kept
// apart from the class that publishes them.
#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <string>
#include <vector>

#include "vorn/cfg.h"

namespace vorn::cfg {

bool is_same_path(const std::wstring& a, const std::wstring& b);
bool is_path_under(const std::wstring& parent, const std::wstring& path);
std::wstring relative_path(const std::wstring& root, const std::wstring& path);
// A relative directory text taken under base; an absolute one unchanged.
void absolute_dir_text(std::string& text, const std::wstring& base);

std::shared_ptr<CSelfProtectCfg> make_self_protect_cfg(bool dir, bool drv_dir, bool zrp_scp,
                                                       bool reg_guard = true);
class WicketHub;
// A wicket gate of dir; it registers with the hub, which opens it.
std::shared_ptr<CWicketCfg> parse_wicket(const boost::property_tree::ptree& node, const std::wstring& dir,
                                         const std::shared_ptr<WicketHub>& hub);
std::shared_ptr<CTimeGateCfg> parse_time_gate(const boost::property_tree::ptree& node);
std::shared_ptr<CTransferOkActions> parse_transfer_ok_actions(const boost::property_tree::ptree& node);
std::shared_ptr<CRing3DirMonitorCfg> parse_ring3_dir_monitor(const boost::property_tree::ptree& node);
std::shared_ptr<CAntiVirusCfg> parse_anti_virus(const boost::property_tree::ptree& node);
std::shared_ptr<CSqlCfg> parse_sql_cfg(const boost::property_tree::ptree& node);
std::shared_ptr<CRddCfgList> parse_rdd_cfg(const boost::property_tree::ptree& node);
std::shared_ptr<CConditionItemList> parse_condition_items(const boost::property_tree::ptree& node,
                                                          const std::wstring& dir,
                                                          const std::string& plc_name);

// The texts of a port-defender group: each child's trimmed text in order
// (children named "regex" go to regexes when it is given), empty ones dropped;
// a group without children gives its own text split at ',' and ';'.
void group_texts(const boost::property_tree::ptree& group, std::vector<std::string>& plain,
                 std::vector<std::string>* regexes);

}  // namespace vorn::cfg
