// Settings objects made from the sub-trees of a monitor item. They keep the
// tree they were made from; the engine reads the keys it needs from it.
#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "cfg_ext.h"
#include "host_objects.h"
#include "vorn/arp.h"
#include "vorn/sql.h"
#include "vorn/text.h"

namespace pt = boost::property_tree;
namespace fs = std::filesystem;

namespace vorn::cfg {

namespace {

// Copies the node into the object, so it outlives the configuration tree it was parsed from.
// settings_tree returns a reference into that copy, valid as long as the object is.
template <class Interface>
class CItemSettingsImpl : public Interface {
 public:
  explicit CItemSettingsImpl(const pt::ptree& node) : tree_(node) {}
  const pt::ptree& settings_tree() override { return tree_; }

 private:
  pt::ptree tree_;
};

// Declared ahead of its definition because the constructors of the two gate classes below call it.
std::string text_of(const pt::ptree& node, const std::string& key, const std::string& def);

// An enabled wicket (<enabled>, on unless 0) governs the operations on its
// directory and below while it is open: host command 100 opens it for
// <open_s> seconds (300 by default) to the password whose SHA-256 hex digest
// is <password_sha256> (absent: to an empty password).
class CWicketCfgImpl : public CItemSettingsImpl<CWicketCfg> {
 public:
  // Only the text 0 turns the wicket off. An absent, blank or other value, such as false, leaves
  // it on.
  CWicketCfgImpl(const pt::ptree& node, const std::wstring& dir, std::shared_ptr<WicketHub> hub)
      : CItemSettingsImpl(node), dir_(dir), enabled_(text_of(node, "enabled", "1") != "0"), hub_(std::move(hub)) {}
  const std::wstring& wicket_dir() override { return dir_; }
  // Asks the hub by this object's address, which is the one parse_wicket registered. The
  // empty-directory test matters because an empty root has no path elements and would match every
  // target.
  bool gate_governs(const std::shared_ptr<CARP>& record) override {
    if (!enabled_ || !record || dir_.empty() || !hub_ || !hub_->is_open(this)) return false;
    const fs::path target = vorn::to_fs_path(record->get_obj_path_w()).lexically_normal();
    const fs::path root = vorn::to_fs_path(dir_).lexically_normal();
    // Compares whole elements, so root /data/a governs /data/a and /data/a/b but not /data/ab.
    auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    // A root written as /data/a/ ends in an empty element, and the second test lets that one stay
    // unmatched. The end test comes first because std::next must not be applied to the end
    // iterator.
    return r == root.end() || (std::next(r) == root.end() && r->empty());
  }
  bool enabled() const { return enabled_; }

 private:
  std::wstring dir_;
  bool enabled_;
  // Shared ownership makes no cycle, since the hub keeps only a weak pointer to its gates.
  std::shared_ptr<WicketHub> hub_;
};

// Daily windows, each <window><from>HH:MM</from><to>HH:MM</to></window> in
// local time; a window whose end lies before its start runs past midnight.
class CTimeGateCfgImpl : public CItemSettingsImpl<CTimeGateCfg> {
 public:
  // A window with a missing or malformed time is dropped and the others still count. With no
  // usable window the gate governs at no time.
  explicit CTimeGateCfgImpl(const pt::ptree& node) : CItemSettingsImpl(node) {
    for (const auto& [key, child] : node) {
      if (key != "window") continue;
      const int from = minute_of(text_of(child, "from", ""));
      const int to = minute_of(text_of(child, "to", ""));
      if (from >= 0 && to >= 0) windows_.emplace_back(from, to);
    }
  }
  // Reads the clock on each call and ignores the record, so the answer depends on the local time
  // alone.
  bool gate_governs(const std::shared_ptr<CARP>&) override {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return covers(local.tm_hour * 60 + local.tm_min);
  }
  // The start is included and the end is not. For 22:00 to 06:00 the pair is 1320 and 360: minute
  // 1380 passes the first test, 359 the second, and 360 neither. Equal times give an empty window,
  // so a whole day is written 00:00 to 24:00.
  bool covers(int minute) const {
    for (auto [from, to] : windows_)
      if (from <= to ? (minute >= from && minute < to) : (minute >= from || minute < to)) return true;
    return false;
  }

 private:
  // Gives minutes since midnight, or -1 for text that is no time. 8:05 gives 485. 24:00 gives 1440
  // and is accepted because a window's end is exclusive, while 24:01 exceeds 1440 and is refused.
  static int minute_of(const std::string& t) {
    int h = 0, m = 0;
    char colon = 0;
    if (std::sscanf(t.c_str(), "%d%c%d", &h, &colon, &m) != 3 || colon != ':' || h < 0 || h > 24 || m < 0 ||
        m > 59 || h * 60 + m > 1440)
      return -1;
    return h * 60 + m;
  }
  std::vector<std::pair<int, int>> windows_;
};

class CSelfProtectCfgImpl : public CSelfProtectCfg {
 public:
  CSelfProtectCfgImpl(bool dir, bool drv_dir, bool zrp_scp, bool reg_guard)
      : dir_(dir), drv_dir_(drv_dir), zrp_scp_(zrp_scp), reg_guard_(reg_guard) {}
  bool selfprot_dir_enabled() override { return dir_; }
  bool selfprot_drv_dir_enabled() override { return drv_dir_; }
  bool selfprot_zrp_scp_enabled() override { return zrp_scp_; }
  bool selfprot_reg_guard_enabled() override { return reg_guard_; }

 private:
  bool dir_, drv_dir_, zrp_scp_, reg_guard_;
};

// Holds one entry of the list that parse_rdd_cfg builds. The values are fixed at construction, and
// either number is -1 when its key was absent or blank.
class CRddCfgImpl : public CRddCfg {
 public:
  CRddCfgImpl(std::string name, std::string prefix, std::int32_t interval_s, std::int32_t time_point_s)
      : name_(std::move(name)),
        prefix_(std::move(prefix)),
        interval_s_(interval_s),
        time_point_s_(time_point_s) {}
  const std::string& rdd_cfg_sub_policy_name() override { return name_; }
  const std::string& rdd_cfg_log_prefix() override { return prefix_; }
  std::int32_t rdd_cfg_interval_s() override { return interval_s_; }
  std::int32_t rdd_cfg_time_point_s() override { return time_point_s_; }

 private:
  std::string name_, prefix_;
  std::int32_t interval_s_, time_point_s_;
};

class CConditionItemImpl : public CConditionOrExceptionPLC {
 public:
  CConditionItemImpl(std::string name, std::vector<std::wstring> paths)
      : name_(std::move(name)), paths_(std::move(paths)) {}
  const std::string& get_name() override { return name_; }
  const std::vector<std::wstring>& get_paths() override { return paths_; }
  // An item without paths matches every record. go_on is written only when paths exist and none
  // matches; on a match or a null record it keeps the caller's value.
  bool is_match(const std::shared_ptr<CARP>& record, bool, bool& go_on) override {
    if (!record) return false;
    if (paths_.empty()) return true;
    const fs::path object = vorn::to_fs_path(record->get_obj_path_w()).lexically_normal();
    for (auto& path : paths_) {
      // The stored paths were already normalised by parse_condition_items, so only the record's
      // path is normalised in this method. An item built another way must bring normal paths too.
      const fs::path item = vorn::to_fs_path(path);
      auto mismatch = std::mismatch(item.begin(), item.end(), object.begin(), object.end());
      // The match ends at an element boundary: /srv/logs covers /srv/logs/x but not /srv/logs2.
      // The second test accepts an item with a trailing slash, whose last element is empty.
      if (mismatch.first == item.end() ||
          (std::next(mismatch.first) == item.end() && mismatch.first->empty()))
        return true;
    }
    go_on = true;
    return false;
  }

 private:
  std::string name_;
  std::vector<std::wstring> paths_;
};

// The file is parsed without trimming; comments and attributes are no items.
bool is_element(const std::string& key) {
  // Boost's XML reader files these under keys such as <xmlcomment> and <xmlattr>, and a real
  // element name cannot begin with that character.
  return !key.empty() && key[0] != '<';
}

// The default applies only when the key is absent. A key that is present but blank gives an empty
// string, which callers that convert to a number have to allow for.
std::string text_of(const pt::ptree& node, const std::string& key, const std::string& def) {
  auto child = node.get_child_optional(key);
  return child ? boost::algorithm::trim_copy(child->data()) : def;
}

// Absent and blank both give -1. Text that does not start with a number makes std::stol throw, and
// the exception passes through parse_rdd_cfg to its caller.
std::int32_t int_of(const pt::ptree& node, const std::string& key) {
  std::string t = text_of(node, key, "");
  if (t.empty()) return -1;
  return static_cast<std::int32_t>(std::stol(t));
}

// The two limits are fixed at construction, while the statements are empty until set. They are
// returned by reference without a lock, so setting must be finished before another thread reads.
class CSqlCleanupCfgImpl : public CSqlCleanupCfg {
 public:
  CSqlCleanupCfgImpl(std::uint32_t keep_days, std::uint64_t max_rows)
      : keep_days_(keep_days), max_rows_(max_rows) {}
  void sql_cleanup_set_delete_before_sql(const std::string& sql) override { before_ = sql; }
  void sql_cleanup_set_delete_oldest_sql(const std::string& sql) override { oldest_ = sql; }
  void sql_cleanup_set_count_sql(const std::string& sql) override { count_ = sql; }
  const std::string& sql_cleanup_delete_before_sql() override { return before_; }
  const std::string& sql_cleanup_delete_oldest_sql() override { return oldest_; }
  const std::string& sql_cleanup_count_sql() override { return count_; }
  std::uint32_t sql_cleanup_keep_days() override { return keep_days_; }
  std::uint64_t sql_cleanup_max_rows() override { return max_rows_; }

 private:
  std::uint32_t keep_days_;
  std::uint64_t max_rows_;
  std::string before_, oldest_, count_;
};

// Set while a policy starts, read when its database opens: one lock suffices.
class CSqlCfgImpl : public CItemSettingsImpl<CSqlCfg> {
 public:
  // The defaults are zero days and one million rows. A blank or non-numeric limit makes the
  // conversion throw, so parse_sql_cfg then yields no object.
  explicit CSqlCfgImpl(const pt::ptree& node)
      : CItemSettingsImpl(node),
        connector_(text_of(node, "connector", "SQLite")),
        connection_(text_of(node, "connection", "")),
        cleanup_(std::make_shared<CSqlCleanupCfgImpl>(
            static_cast<std::uint32_t>(std::stoul(text_of(node, "keep_days", "0"))),
            std::stoull(text_of(node, "max_rows", "1000000")))) {}
  std::string sql_cfg_connector() override { return locked(connector_); }
  std::string sql_cfg_connection() override { return locked(connection_); }
  void sql_cfg_set_connection(const std::string& utf8) override { store(connection_, utf8); }
  void sql_cfg_set_private_file(bool private_file) override {
    std::lock_guard<std::mutex> lock(mutex_);
    private_file_ = private_file;
  }
  bool sql_cfg_is_private_file() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return private_file_;
  }
  std::shared_ptr<CSqlCleanupCfg> sql_cfg_cleanup() override { return cleanup_; }
  void sql_cfg_set_count_sql(const std::string& sql) override { store(count_, sql); }
  void sql_cfg_set_create_sql(const std::string& sql) override { store(create_, sql); }
  std::string sql_cfg_count_sql() override { return locked(count_); }
  std::string sql_cfg_create_sql() override { return locked(create_); }

 private:
  // Takes the member by reference and returns a copy made while the lock is held, so a later store
  // cannot change what the caller got.
  std::string locked(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    return s;
  }
  void store(std::string& s, const std::string& v) {
    std::lock_guard<std::mutex> lock(mutex_);
    s = v;
  }
  // Guards the strings and the flag below. cleanup_ is not reassigned after construction and is
  // returned without the lock.
  std::mutex mutex_;
  std::string connector_, connection_, count_, create_;
  bool private_file_ = false;
  std::shared_ptr<CSqlCleanupCfgImpl> cleanup_;
};

}  // namespace

std::shared_ptr<CSelfProtectCfg> make_self_protect_cfg(bool dir, bool drv_dir, bool zrp_scp, bool reg_guard) {
  return std::make_shared<CSelfProtectCfgImpl>(dir, drv_dir, zrp_scp, reg_guard);
}

// Only an enabled gate is registered. A disabled one is still returned, but its gate_governs
// refuses before asking the hub.
std::shared_ptr<CWicketCfg> parse_wicket(const pt::ptree& node, const std::wstring& dir,
                                         const std::shared_ptr<WicketHub>& hub) {
  auto gate = std::make_shared<CWicketCfgImpl>(node, dir, hub);
  if (hub && gate->enabled()) {
    std::uint32_t open_s = 300;
    // A blank or non-numeric open_s falls back to 300 seconds here instead of failing the whole
    // parse.
    try {
      open_s = static_cast<std::uint32_t>(std::stoul(text_of(node, "open_s", "300")));
    } catch (const std::exception&) {
      open_s = 300;
    }
    // The hub does not keep the gate alive; whoever holds the returned pointer does.
    hub->add_gate(gate, dir, open_s, text_of(node, "password_sha256", ""));
  }
  return gate;
}
std::shared_ptr<CTimeGateCfg> parse_time_gate(const pt::ptree& node) {
  return std::make_shared<CTimeGateCfgImpl>(node);
}
std::shared_ptr<CTransferOkActions> parse_transfer_ok_actions(const pt::ptree& node) {
  return std::make_shared<CItemSettingsImpl<CTransferOkActions>>(node);
}
std::shared_ptr<CRing3DirMonitorCfg> parse_ring3_dir_monitor(const pt::ptree& node) {
  return std::make_shared<CItemSettingsImpl<CRing3DirMonitorCfg>>(node);
}
std::shared_ptr<CAntiVirusCfg> parse_anti_virus(const pt::ptree& node) {
  return std::make_shared<CItemSettingsImpl<CAntiVirusCfg>>(node);
}
std::shared_ptr<CSqlCfg> parse_sql_cfg(const pt::ptree& node) {
  return std::make_shared<CSqlCfgImpl>(node);
}

// An element's own tag serves as its default name, and the name as its default prefix: a bare
// <nightly> gets nightly and [nightly]. The list keeps document order.
std::shared_ptr<CRddCfgList> parse_rdd_cfg(const pt::ptree& node) {
  auto list = std::make_shared<CRddCfgList>();
  for (auto& [key, child] : node) {
    if (!is_element(key)) continue;
    std::string name = text_of(child, "name", key);
    std::string prefix = text_of(child, "log_prefix", "[" + name + "]");
    list->push_back(std::make_shared<CRddCfgImpl>(name, prefix, int_of(child, "interval_s"),
                                                  int_of(child, "time_point_s")));
  }
  return list;
}

// An unnamed item is called after the policy and its tag, so tag item under plc1 becomes
// plc1/item, and unnamed items with the same tag share that name.
std::shared_ptr<CConditionItemList> parse_condition_items(const pt::ptree& node, const std::wstring& dir,
                                                          const std::string& plc_name) {
  auto list = std::make_shared<CConditionItemList>();
  for (auto& [key, child] : node) {
    if (!is_element(key)) continue;
    std::vector<std::wstring> paths;
    for (auto& [field, value] : child) {
      if (field != "path") continue;
      std::string text = boost::algorithm::trim_copy(value.data());
      if (text.empty()) continue;
      fs::path p(text);
      // A relative path is taken from dir: with /srv/web, the text logs/../tmp becomes
      // /srv/web/tmp.
      if (!p.is_absolute()) p = vorn::to_fs_path(dir) / p;
      paths.push_back(vorn::from_fs_path(p.lexically_normal()));
    }
    // An item is added even when no usable path was found. Its list is then empty, which is_match
    // takes as matching every record.
    list->push_back(
        std::make_shared<CConditionItemImpl>(text_of(child, "name", plc_name + "/" + key), paths));
  }
  return list;
}

}  // namespace vorn::cfg
