// The main configuration: <program dir>/cfg/a_cfg.xml (b_cfg.xml on a host
// that plays role B only), read into a property tree; every key has a default.
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

class CCfgImpl : public global_cls_base<CCfgImpl>, public CCfg {
 public:
  explicit CCfgImpl(const CGlobalClsPtr& registry)
      : program_dir_(resolve_program_dir(registry->get_program_dir())) {
    cfg_refresh();
    default_pool_ = std::make_shared<CPoolCfgImpl>(
        get<std::string>("product.program.default_pool.name", "default"),
        get<std::uint32_t>("product.program.default_pool.max_threads", 8),
        get<std::uint64_t>("product.program.default_pool.thread_timeout_ms", 60000),
        get<std::uint64_t>("product.program.default_pool.max_queue", 100000),
        get<std::uint64_t>("product.program.default_pool.queue_timeout_ms", 30000));
  }

  CPoolCfgPtr cfg_get_default_pool_cfg() override { return default_pool_; }

  CPoolCfgPtr cfg_make_pool_cfg(const pt::ptree& t) override {
    return std::make_shared<CPoolCfgImpl>(
        t.get<std::string>("name", default_pool_->pool_cfg_name()),
        t.get<std::uint32_t>("max_threads", default_pool_->pool_cfg_max_threads()),
        t.get<std::uint64_t>("thread_timeout_ms", default_pool_->pool_cfg_thread_timeout_ms()),
        t.get<std::uint64_t>("max_queue", default_pool_->pool_cfg_max_queue()),
        t.get<std::uint64_t>("queue_timeout_ms", default_pool_->pool_cfg_queue_timeout_ms()));
  }

  std::uint32_t cfg_component_version(std::uint32_t component, std::uint32_t store,
                                      std::uint32_t value) override {
    if (component >= versions_.size()) return 0;
    if (store) versions_[component].store(value);
    return versions_[component].load();
  }

  std::wstring cfg_get_instance_lock_path() override {
    return path_setting("product.program.instance_lock", program_dir_ / "log" / "main.lck");
  }

  void cfg_op16() override {}

  std::uint32_t cfg_get_exit_delay_s() override { return get<std::uint32_t>("product.program.exit_delay_s", 2); }

  bool cfg_is_forced_mode() override { return get<int>("product.program.forced_mode", 0) != 0; }

  void cfg_refresh() override {
    pt::ptree tree;
    fs::path file = config_file();
    if (fs::exists(file)) pt::read_xml(file.string(), tree, pt::xml_parser::trim_whitespace);
    std::lock_guard<std::mutex> lock(mutex_);
    tree_ = std::move(tree);
  }

  std::wstring cfg_get_config_dir() override { return (program_dir_ / "cfg").wstring(); }

  bool cfg_is_host_a() override { return role().find('A') != std::string::npos; }
  bool cfg_is_host_b() override { return role().find('B') != std::string::npos; }

  std::string cfg_get_text(const std::string& key, const std::string& def) override {
    return get<std::string>(key, def);
  }

  std::wstring cfg_value_133() override {
    return path_setting("product.program.illegal_exit.mark", program_dir_ / "log" / "illegal_exit.mark");
  }
  bool cfg_value_134() override { return get<int>("product.program.illegal_exit.check", 1) != 0; }

  std::uint32_t cfg_status_report_period_s() override {
    return get<std::uint32_t>("product.program.status_report_period_s", 600);
  }

 private:
  fs::path config_file() const {
    fs::path dir = program_dir_ / "cfg";
    if (!fs::exists(dir / "a_cfg.xml") && fs::exists(dir / "b_cfg.xml")) return dir / "b_cfg.xml";
    return dir / "a_cfg.xml";
  }

  std::string role() {
    std::string r = get<std::string>("product.program.host_role", "A");
    for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
  }

  template <class T>
  T get(const std::string& key, const T& def) {
    std::lock_guard<std::mutex> lock(mutex_);
    return tree_.get<T>(key, def);
  }

  // A relative path setting lies under the program directory.
  std::wstring path_setting(const std::string& key, const fs::path& def) {
    std::string v = get<std::string>(key, "");
    if (v.empty()) return def.wstring();
    fs::path p = vorn::from_utf8(v);
    return (p.is_absolute() ? p : program_dir_ / p).wstring();
  }

  fs::path program_dir_;
  std::mutex mutex_;
  pt::ptree tree_;
  std::array<std::atomic<std::uint32_t>, 8> versions_{};
  CPoolCfgPtr default_pool_;
};

VORN_PLUGIN_INIT(CCfgImpl, CCfg, set_cfg)
