// The main configuration: <program dir>/cfg/a_cfg.xml (b_cfg.xml on a host
// that plays role B only), read into a property tree; every key has a default.
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

class CPoolCfgImpl : public CPoolCfg {
 public:
  CPoolCfgImpl(std::string name, std::uint32_t threads, std::uint64_t idle_ms, std::uint64_t queue,
               std::uint64_t queue_wait_ms)
      : name_(std::move(name)), threads_(threads), idle_ms_(idle_ms), queue_(queue), queue_wait_ms_(queue_wait_ms) {}

  // The name is handed out by reference; it is set only while a pool is being made.
  const std::string& pool_cfg_name() override { return name_; }
  std::uint32_t pool_cfg_max_threads() override { return threads_.load(); }
  std::uint64_t pool_cfg_thread_timeout_ms() override { return idle_ms_.load(); }
  std::uint64_t pool_cfg_max_queue() override { return queue_.load(); }
  std::uint64_t pool_cfg_queue_timeout_ms() override { return queue_wait_ms_.load(); }
  void pool_cfg_set_name(const std::string& name) override { name_ = name; }
  void pool_cfg_set_max_threads(std::uint32_t n) override { threads_ = n; }
  void pool_cfg_set_thread_timeout_ms(std::uint64_t ms) override { idle_ms_ = ms; }
  void pool_cfg_set_max_queue(std::uint64_t n) override { queue_ = n; }
  void pool_cfg_set_queue_timeout_ms(std::uint64_t ms) override { queue_wait_ms_ = ms; }
  void pool_cfg_clone(std::shared_ptr<CPoolCfg>& out) override {
    out = std::make_shared<CPoolCfgImpl>(name_, threads_.load(), idle_ms_.load(), queue_.load(), queue_wait_ms_.load());
  }

 private:
  std::string name_;
  std::atomic<std::uint32_t> threads_;
  std::atomic<std::uint64_t> idle_ms_;
  std::atomic<std::uint64_t> queue_;
  std::atomic<std::uint64_t> queue_wait_ms_;
};

class CLoadgaugeCfgImpl : public CLoadgaugeCfg {
 public:
  explicit CLoadgaugeCfgImpl(std::function<bool(const std::string&)> flag) : flag_(std::move(flag)) {}
  bool loadgauge_cfg_device_events_on() override { return flag_("device_events"); }
  bool loadgauge_cfg_op7() override { return flag_("category6_events"); }
  bool loadgauge_cfg_op8() override { return flag_("category7_events"); }
  bool loadgauge_cfg_session_events_on() override { return flag_("session_events"); }

 private:
  std::function<bool(const std::string&)> flag_;
};

}  // namespace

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

  // ---- OS event reports ----
  CLoadgaugeCfgPtr cfg_get_loadgauge_cfg() override { return loadgauge_cfg_; }

  std::string cfg_event_category_text(std::uint32_t category) override {
    const char* def = category == 5 ? "[Device Event]" : category == 8 ? "[Session Event]" : "";
    return get<std::string>("product.loadgauge.category_text_" + std::to_string(category), def);
  }

  std::wstring cfg_value_133() override {
    return path_setting("product.program.illegal_exit.mark", program_dir_ / "log" / "illegal_exit.mark");
  }
  bool cfg_value_134() override { return get<int>("product.program.illegal_exit.check", 1) != 0; }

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
  // The switches are read afresh from the settings on every call.
  CLoadgaugeCfgPtr loadgauge_cfg_ = std::make_shared<CLoadgaugeCfgImpl>(
      [this](const std::string& key) { return get<int>("product.loadgauge." + key, 1) != 0; });
};

VORN_PLUGIN_INIT(CCfgImpl, CCfg, set_cfg)
