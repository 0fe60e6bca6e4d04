// The main configuration: <program dir>/cfg/a_cfg.xml (b_cfg.xml on a host
// that plays role B only), read into a property tree; every key has a default.
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include <unistd.h>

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

// The context of the product's own process.
class COwnProcessContext : public CProcessContext {
 public:
  COwnProcessContext() : text_(" [pid]=" + std::to_string(::getpid())) {}
  const std::string& context_text() override { return text_; }

 private:
  std::string text_;
};

// The path without a trailing separator, lexically normalised.
fs::path normal_dir(const std::wstring& text) {
  fs::path p = fs::path(text).lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

class CCfgImpl : public global_cls_base<CCfgImpl>, public CCfg {
 public:
  explicit CCfgImpl(const CGlobalClsPtr& registry)
      : program_dir_(resolve_program_dir(registry->get_program_dir())),
        program_path_(registry->get_program_path()) {
    cfg_refresh();
    duration_on_ = get<int>("product.program.arp_duration", 0) != 0;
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
    std::vector<std::wstring> exclusions;
    if (auto list = tree.get_child_optional("product.program.exclusion")) {
      for (auto& [key, item] : *list)
        if (key == "item" && !item.data().empty()) exclusions.push_back(vorn::from_utf8(item.data()));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    tree_ = std::move(tree);
    exclusions_ = std::move(exclusions);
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

  bool cfg_is_duration_on(std::uint32_t op, bool value) override {
    if (op == 1) duration_on_ = value;
    return duration_on_;
  }

  std::wstring cfg_get_main_exe_path() override {
    if (!program_path_.empty()) return program_path_;
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).wstring();
  }

  CProcessContextPtr cfg_value_36() override { return own_context_; }

  bool cfg_is_path_under(const std::wstring& dir, const std::wstring& path) override {
    if (dir.empty() || path.empty()) return false;
    fs::path d = normal_dir(dir), p = normal_dir(path);
    auto pi = p.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++pi)
      if (pi == p.end() || *di != *pi) return false;
    return true;
  }

  // An entry excludes every path that ends with it (an extension, a file name).
  bool cfg_is_path_excluded(const std::wstring& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : exclusions_)
      if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
    return false;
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
  std::wstring program_path_;
  std::atomic<bool> duration_on_{false};
  std::vector<std::wstring> exclusions_;
  CProcessContextPtr own_context_ = std::make_shared<COwnProcessContext>();
};

VORN_PLUGIN_INIT(CCfgImpl, CCfg, set_cfg)
