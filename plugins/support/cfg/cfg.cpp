// The main configuration: <program dir>/cfg/a_cfg.xml (b_cfg.xml on a host
// that plays role B only), read into a property tree; every key has a default.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "cfg_ext.h"
#include "host_objects.h"
#include "known_keys.h"
#include "tally_record.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/global_cls.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/hex.h"
#include "vorn/config_keys.h"
#include "vorn/config_xml.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

// Used by env() for the digests it hands to the record, file and wicket objects. hash_alg_of() has
// its own fallback, also 4, and the two are independent: setting product.program.hash_algorithm
// changes what cfg_local_hash_alg() reports and leaves the digests made through env() on this id.
constexpr std::uint32_t kSha256 = 4;  // the crypto module's hash id

// The process id, asked of the kernel once and again in a forked child:
// every judged record compares its process with the product's own.
std::atomic<pid_t> g_own_pid{0};

// Runs on the first call of own_pid() and then as the child handler of pthread_atfork. Relaxed
// order is enough because the number stands alone: no other data is published through it.
void refresh_own_pid() { g_own_pid.store(::getpid(), std::memory_order_relaxed); }

pid_t own_pid() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // fork handler is registered a single time. The first caller stores the pid before it reaches
  // the load below; later callers pay only for that load.
  static const bool watched = [] {
    refresh_own_pid();
    ::pthread_atfork(nullptr, nullptr, refresh_own_pid);
    return true;
  }();
  (void)watched;
  return g_own_pid.load(std::memory_order_relaxed);
}

// The context of the product's own process.
class COwnProcessContext : public CProcessContext {
 public:
  COwnProcessContext() : text_(" [pid]=" + std::to_string(::getpid())) {}
  const std::string& context_text() override { return text_; }

  // --- port defender
  std::uint32_t context_get_pid() override { return static_cast<std::uint32_t>(own_pid()); }
  std::uint32_t context_get_session_id() override { return static_cast<std::uint32_t>(::getsid(0)); }
  const std::string& context_get_process_user() override { return user(); }
  const std::string& context_get_thread_user() override { return user(); }
  // The product's own process: nothing the driver's cache says changes it.
  void context_set_value(std::uint32_t) override {}
  // The three setters have empty bodies because the context is shared: cfg_own_context() hands the
  // same object to each caller, and a value set by one would show up in the records of the others.
  void context_set_text(const std::string&) override {}
  void context_set_user_name(const std::string&) override {}

 private:
  // The effective user by name, its number when it has none.
  static std::string user_name() {
    // getpwuid_r reports a missing user as success with a null result, so both the return code and
    // the pointer are tested. The strings of the entry lie in buf, which dies with this function;
    // returning std::string copies the name out in time. An entry that does not fit the 4096 bytes
    // is an error and ends in the number as well: user id 1000 without a usable entry gives
    // "1000".
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
    return std::to_string(::geteuid());
  }

  // Looked up when first asked: the user database's first read costs about a
  // millisecond, which a short-lived program that never asks need not pay.
  const std::string& user() {
    // call_once makes concurrent first callers wait until the name is stored. user_ is not written
    // after that, so the returned reference stays valid and unchanged for the life of the object.
    std::call_once(user_once_, [this] { user_ = user_name(); });
    return user_;
  }

  std::string text_;
  std::once_flag user_once_;
  std::string user_;
};

// Read afresh on every call, so that a configuration reload takes effect.
class CAvCfgImpl : public CAvCfg {
 public:
  using Reader = std::function<boost::optional<pt::ptree>()>;
  // Both callbacks come from CCfgImpl::cfg_get_av_cfg() and hold a bare pointer to the
  // configuration, so this object may be used only while that configuration lives. It keeps no
  // settings itself.
  CAvCfgImpl(Reader section, std::function<CPoolCfgPtr(const pt::ptree&)> make_pool)
      : section_(std::move(section)), make_pool_(std::move(make_pool)) {}
  bool av_cfg_is_enabled() override { return value<int>("enabled", 0) != 0; }
  std::uint32_t av_cfg_threshold_percent() override { return value<std::uint32_t>("threshold_percent", 70); }
  // The section returned by section_() is a private copy, so the reference to its pool child stays
  // good until make_pool_ returns, whatever a reload does meanwhile. The result is null when
  // either the scanner section or its pool child is missing; callers have to test it.
  void av_cfg_pool_cfg(CPoolCfgPtr& out) override {
    out.reset();
    if (auto s = section_())
      if (auto pool = s->get_child_optional("pool")) out = make_pool_(*pool);
  }

 private:
  template <class T>
  T value(const std::string& key, const T& def) {
    // Two different cases end in the default: the whole section is gone, for example after a
    // reload of a file without it, or the key is absent or does not convert to T. A
    // threshold_percent of "high" therefore reads as 70.
    auto s = section_();
    return s ? s->get<T>(key, def) : def;
  }
  Reader section_;
  std::function<CPoolCfgPtr(const pt::ptree&)> make_pool_;
};

// The flag names are part of a small agreement with the callback that CCfgImpl passes in: a plain
// name is on when the file says nothing, and a name ending in "!" is off. A new switch must pick
// its default by that mark, not here.
class CLoadgaugeCfgImpl : public CLoadgaugeCfg {
 public:
  CLoadgaugeCfgImpl(std::function<bool(const std::string&)> flag, std::function<std::uint32_t(const std::string&)> number)
      : flag_(std::move(flag)), number_(std::move(number)) {}
  bool loadgauge_cfg_device_events_on() override { return flag_("device_events"); }
  bool loadgauge_cfg_category6_on() override { return flag_("category6_events"); }
  bool loadgauge_cfg_category7_on() override { return flag_("category7_events"); }
  bool loadgauge_cfg_session_events_on() override { return flag_("session_events"); }
  bool loadgauge_cfg_is_enabled() override { return flag_("enabled"); }
  // Off unless set: every listen and process start of the machine would be a line.
  bool loadgauge_cfg_socket_listen_on() override { return flag_("socket_listen!"); }
  bool loadgauge_cfg_process_monitor_on() override { return flag_("process_monitor!"); }
  // The three intervals are 0 when unset, the default given by the number callback at the end of
  // CCfgImpl. The unit is not fixed here; the number goes to the caller as it was read.
  std::uint32_t loadgauge_cfg_cpu_interval() override { return number_("cpu_interval"); }
  std::uint32_t loadgauge_cfg_mem_interval() override { return number_("mem_interval"); }
  std::uint32_t loadgauge_cfg_disk_interval() override { return number_("disk_interval"); }

  std::function<bool(const std::string&)> flag_;
  std::function<std::uint32_t(const std::string&)> number_;
};


// A number outside its range is refused with its name, value and range,
// never wrapped into a port or replaced by the default.
void check_ranges(const pt::ptree& tree, const fs::path& file) {
  struct Range {
    const char* key;
    unsigned long low, high;
  };
  // 0 is a port too: a listener then takes any free one (tests do).
  static const Range kRanges[] = {
      {"product.program.net.server_port", 0, 65535},   {"product.program.ipc.a_port", 0, 65535},
      {"product.program.ipc.b_port", 0, 65535},        {"product.program.update.port", 0, 65535},
      {"product.program.cloud.cc.port", 0, 65535},     {"product.program.cloud.log.port", 0, 65535},
      {"product.program.further_link.port", 0, 65535},
  };
  // A missing or empty key is passed over, since the getters then use their defaults. Everything
  // else must be plain digits: "-1" and "80a" fail the digit test, and "70000" passes it but
  // exceeds 65535, so all three raise the error.
  for (const auto& range : kRanges) {
    const auto text = tree.get_optional<std::string>(range.key);
    if (!text || text->empty()) continue;
    // The limit of ten characters is tested before std::stoul is called, so a very long run of
    // digits is refused with the same message instead of raising out_of_range on a 64-bit unsigned
    // long. The conversion runs only when the text is known to be all digits.
    const bool digits = text->size() <= 10 && text->find_first_not_of("0123456789") == std::string::npos;
    const unsigned long value = digits ? std::stoul(*text) : 0;
    if (!digits || value < range.low || value > range.high)
      throw std::runtime_error(file.string() + ": " + std::string(range.key).substr(std::strlen("product.")) +
                               " is " + *text + ", which is not a whole number from " + std::to_string(range.low) +
                               " to " + std::to_string(range.high));
  }
}

}  // namespace

// One mutex guards what a reload replaces, and each getter takes it briefly and returns copies.
// Values read rarely are looked up in the tree by key on each call; values read very often are
// extracted once per load into often_. A few settings, namely the default pool and the duration
// switch, are taken from the file only at construction.
class CCfgImpl : public global_cls_base<CCfgImpl>, public CCfg {
 public:
  explicit CCfgImpl(const CGlobalClsPtr& registry)
      : program_dir_(vorn::to_fs_path(resolve_program_dir(registry->get_program_dir()))),
        program_path_(registry->get_program_path()) {
    // The order matters: the settings below are read through get(), which finds only defaults
    // until cfg_refresh() has filled the tree, and cfg_refresh() itself needs program_dir_ from
    // the initialiser list. An unreadable file or a port out of range throws from here, so no
    // configuration object comes into being.
    cfg_refresh();
    duration_on_ = get<int>("product.program.arp_duration", 0) != 0;
    // Built once and not touched by cfg_refresh(), so edits to default_pool in the file take
    // effect at the next start. cfg_make_pool_cfg() relies on this pointer being set.
    default_pool_ = std::make_shared<CPoolCfgImpl>(
        get<std::string>("product.program.default_pool.name", "default"),
        get<std::uint32_t>("product.program.default_pool.max_threads", 8),
        get<std::uint64_t>("product.program.default_pool.thread_timeout_ms", 60000),
        get<std::uint64_t>("product.program.default_pool.max_queue", 100000),
        get<std::uint64_t>("product.program.default_pool.queue_timeout_ms", 30000));
    registry_ = registry;
  }

  CPoolCfgPtr cfg_get_default_pool_cfg() override { return default_pool_; }

  CPoolCfgPtr cfg_make_pool_cfg(const pt::ptree& t) override {
    // Each key the node leaves out is inherited from the default pool one by one. A node holding
    // only max_threads 4 gives four threads and, with nothing else configured, the name "default",
    // a thread timeout of 60000 ms, a queue of 100000 and a queue timeout of 30000 ms.
    return std::make_shared<CPoolCfgImpl>(
        t.get<std::string>("name", default_pool_->pool_cfg_name()),
        t.get<std::uint32_t>("max_threads", default_pool_->pool_cfg_max_threads()),
        t.get<std::uint64_t>("thread_timeout_ms", default_pool_->pool_cfg_thread_timeout_ms()),
        t.get<std::uint64_t>("max_queue", default_pool_->pool_cfg_max_queue()),
        t.get<std::uint64_t>("queue_timeout_ms", default_pool_->pool_cfg_queue_timeout_ms()));
  }

  std::uint32_t cfg_component_version(std::uint32_t component, std::uint32_t store,
                                      std::uint32_t value) override {
    // One call serves as setter and getter: a non-zero store writes value first, and the current
    // number is returned in both cases. So (3, 1, 27) records and returns 27, and (3, 0, 0)
    // returns 27 later. There are eight slots, 0 to 7; a component of 8 or more is ignored and
    // reads as 0, the same answer as a slot never written.
    if (component >= versions_.size()) return 0;
    if (store) versions_[component].store(value);
    return versions_[component].load();
  }

  std::wstring cfg_get_instance_lock_path() override {
    return path_setting("product.program.instance_lock", program_dir_ / "log" / "main.lck");
  }

  void cfg_start() override {}

  std::uint32_t cfg_get_exit_delay_s() override { return get<std::uint32_t>("product.program.exit_delay_s", 2); }

  bool cfg_is_forced_mode() override { return get<int>("product.program.forced_mode", 0) != 0; }

  // Everything that can fail, namely reading, parsing and checking, happens on local objects
  // before the lock is taken. If it throws, the settings in use stay as they were. A missing file
  // is no error: the tree stays empty and the getters answer with their defaults.
  void cfg_refresh() override {
    pt::ptree tree;
    fs::path file = config_file();
    if (fs::exists(file)) tree = vorn::read_config_xml_file(file, pt::xml_parser::trim_whitespace);
    // Has to come before often_read(): converting a port such as 70000 to 16 bits would fail
    // quietly there and yield the default, while this check turns it into an error that names the
    // key.
    check_ranges(tree, file);
    std::vector<std::wstring> exclusions;
    // Empty items are dropped because cfg_is_path_excluded() compares endings, and every path ends
    // with the empty string: one blank item would exclude everything.
    if (auto list = tree.get_child_optional("product.program.exclusion")) {
      for (auto& [key, item] : *list)
        if (key == "item" && !item.data().empty()) exclusions.push_back(vorn::from_utf8(item.data()));
    }
    // Must be done before the tree is moved away below. often_read() copies the texts it needs, so
    // the result keeps no reference into the local tree.
    Often settings = often_read(tree);
    // The three are replaced under one lock, so a reader holding the mutex never sees the tree of
    // one load beside the exclusions or the cached settings of another. Parsing stays outside,
    // which keeps other threads from waiting on the disk.
    std::lock_guard<std::mutex> lock(mutex_);
    tree_ = std::move(tree);
    exclusions_ = std::move(exclusions);
    often_ = std::move(settings);
  }

  std::wstring cfg_get_config_dir() override { return vorn::from_fs_path(program_dir_ / "cfg"); }

  // The role text is upper-cased when it is loaded and searched for the letter, so a host can play
  // both: "ab" is kept as "AB" and both this and cfg_is_host_b() are true. With no host_role in
  // the file the role is "A".
  bool cfg_is_host_a() override { return role().find('A') != std::string::npos; }
  bool cfg_is_host_b() override { return role().find('B') != std::string::npos; }

  std::string cfg_get_text(const std::string& key, const std::string& def) override {
    // Peer lists are answered from the cache filled at load. For "product.program.peers.b_hosts"
    // the name left after the prefix is "b_hosts", found in the list; a key the file lacks gives
    // def at once, while one that is present but empty gives the empty text.
    if (key.starts_with(kPeersKey)) {
      const std::string_view name = std::string_view(key).substr(kPeersKey.size());
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [listed, value] : often_.peers)
        if (listed == name) return value ? *value : def;
    }
    // Reached for ordinary keys and for peer names outside the cached list. The guard above has
    // ended with its block by now, which it must, because get() locks the same non-recursive
    // mutex.
    return get<std::string>(key, def);
  }

  // ---- OS event reports ----
  CLoadgaugeCfgPtr cfg_get_loadgauge_cfg() override { return loadgauge_cfg_; }

  std::string cfg_event_category_text(std::uint32_t category) override {
    // Shares its settings keys with cfg_event_line_prefix(); only the built-in texts differ.
    // Category 9 without a setting is empty here and "[Socket Listen]" there, and a
    // category_text_9 in the file changes both answers.
    const char* def = category == 5 ? "[Device Event]" : category == 8 ? "[Session Event]" : "";
    return get<std::string>("product.loadgauge.category_text_" + std::to_string(category), def);
  }
  // --- port-defender policies
  bool cfg_is_path_case_sensitive() override { return get<int>("product.program.path_case_sensitive", 1) != 0; }
  void cfg_group_texts(std::shared_ptr<std::vector<std::string>>& out, const pt::ptree& group, std::uint32_t,
                     std::uint32_t) override {
    out = std::make_shared<std::vector<std::string>>();
    vorn::cfg::group_texts(group, *out, nullptr);
  }
  std::string cfg_event_line_prefix(std::uint32_t category) override {
    const char* def = category == 9 ? "[Socket Listen]" : "";
    return get<std::string>("product.loadgauge.category_text_" + std::to_string(category), def);
  }
  bool cfg_drive_letter_changes_free() override { return get<int>("product.program.allow_drive_letter_change", 0) != 0; }
  void cfg_group_process_paths(const pt::ptree& group, std::uint32_t, std::uint32_t,
                     std::shared_ptr<std::vector<std::string>>& plain,
                     std::shared_ptr<std::vector<std::string>>& regexes) override {
    // Both outputs are replaced by new vectors rather than cleared, so whoever still holds the
    // vector of an earlier call keeps its content.
    plain = std::make_shared<std::vector<std::string>>();
    regexes = std::make_shared<std::vector<std::string>>();
    vorn::cfg::group_texts(group, *plain, regexes.get());
  }

  // --- self-update
  // The scanner's settings, as the update asks them (the scanner's own form is below).
  std::shared_ptr<CAvCfg> cfg_get_av_cfg() override {
    CAvCfgPtr out;
    cfg_get_av_cfg(out);
    return out;
  }
  std::wstring cfg_get_update_program_path() override {
    return path_setting("product.program.update.program", program_dir_ / "update" / "patchrunner");
  }
  // Unlike the program path above, this one and the directory below have no built-in place: the
  // empty default comes back as an empty string, which the caller must take as not set.
  std::wstring cfg_update_program_copy_path() override { return path_setting("product.program.update.program_copy", {}); }
  std::wstring cfg_update_self_dir() override { return path_setting("product.program.update.direct_dir", {}); }
  std::shared_ptr<CRddCfgList> cfg_get_update_schedules() override {
    pt::ptree schedules;
    {
      // The node is a reference into tree_, which a reload may replace, so it is copied before the
      // lock ends and parsed afterwards without it. Null is returned for a missing and for an
      // empty schedules element; a caller sees no difference between the two.
      std::lock_guard<std::mutex> lock(mutex_);
      auto node = tree_.get_child_optional("product.program.update.schedules");
      if (!node || node->empty()) return nullptr;
      schedules = *node;
    }
    return vorn::cfg::parse_rdd_cfg(schedules);
  }
  bool cfg_is_update_at_start() override { return get<int>("product.program.update.at_start", 0) != 0; }
  bool cfg_is_update_use_http() override { return get<int>("product.program.update.use_http", 0) != 0; }
  std::string cfg_get_update_host() override { return get<std::string>("product.program.update.host", ""); }
  std::uint16_t cfg_get_update_port() override { return get<std::uint16_t>("product.program.update.port", 0); }
  std::wstring cfg_get_update_dead_loop_file() override {
    return path_setting("product.program.update.dead_loop_file", program_dir_ / "log" / "update_dead_loop.txt");
  }
  std::uint32_t cfg_get_update_dead_loop_max() override {
    return get<std::uint32_t>("product.program.update.dead_loop_max", 3);
  }
  std::wstring cfg_update_temp_log_path() override {
    return path_setting("product.program.update.temp_log", program_dir_ / "log" / "update_tmp.log");
  }
  std::string cfg_get_update_server_base() override {
    std::string base = get<std::string>("product.program.update.server", "https://update.vorn.example/");
    // Guarantees the trailing slash that lets callers append directory names directly: a base
    // ending in "/files" becomes "/files/". An element that is present but empty yields an empty
    // base, not the default, and the test for empty also keeps back() off an empty string.
    if (!base.empty() && base.back() != '/') base += '/';
    return base;
  }
  std::string cfg_get_update_first_dir() override {
    return get<std::string>("product.program.update.first_dir", "linux");
  }
  std::string cfg_get_update_second_dir() override {
    return get<std::string>("product.program.update.second_dir", "x86_64");
  }
  std::uint32_t cfg_get_update_connect_timeout_ms() override {
    return get<std::uint32_t>("product.program.update.connect_timeout_ms", 30000);
  }
  std::uint32_t cfg_get_update_receive_timeout_ms() override {
    return get<std::uint32_t>("product.program.update.receive_timeout_ms", 60000);
  }
  std::uint32_t cfg_get_update_run_deadline_s() override {
    return get<std::uint32_t>("product.program.update.run_deadline_s", 1800);
  }
  std::wstring cfg_get_update_list_time_file() override {
    // Precedence runs from the list_time_file setting, through the directory in VORN_STATE_DIR, to
    // /var/lib/vorn. The variable counts only when it is set and not empty; otherwise the file
    // name would be joined to an empty path and become relative to the working directory.
    const char* state = std::getenv("VORN_STATE_DIR");
    const fs::path dir = state && *state ? fs::path(state) : fs::path("/var/lib/vorn");
    return path_setting("product.program.update.list_time_file", dir / "update_list_time");
  }
  std::uint64_t cfg_get_update_max_file_size() override {
    // The default is 1073741824 bytes, that is 1 GiB.
    return get<std::uint64_t>("product.program.update.max_file_size", 1ull << 30);
  }
  std::wstring cfg_get_update_tls_ca_file() override {
    return path_setting("product.program.update.tls_ca", "/etc/ssl/certs/ca-certificates.crt");
  }
  std::wstring cfg_get_update_sign_ca_file() override {
    return path_setting("product.program.update.sign_ca", program_dir_ / "cfg" / "update_ca.pem");
  }
  // --- web-shell scanner
  void cfg_get_av_cfg(CAvCfgPtr& out) override {
    out.reset();
    {
      // The section is only tested for presence here; a null result means the file has no
      // anti_virus element. The lock is released before the object is made, and the callback takes
      // it anew on each read.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!tree_.get_child_optional("product.program.anti_virus")) return;
    }
    out = std::make_shared<CAvCfgImpl>(
        [this]() -> boost::optional<pt::ptree> {
          std::lock_guard<std::mutex> lock(mutex_);
          auto s = tree_.get_child_optional("product.program.anti_virus");
          // Copies the section while the lock is held, since the optional from the tree refers to
          // the live node. The price is a copy of the section per setting read, the gain that the
          // reader can work on it without the lock.
          return s ? boost::optional<pt::ptree>(*s) : boost::none;
        },
        [this](const pt::ptree& t) { return cfg_make_pool_cfg(t); });
  }
  void cfg_get_av_result_text(std::string& out, std::uint32_t kind) override {
    static const char* const kTexts[] = {"Normal",         "Suspicious",     "WebShell",   "Suspicious Signature Group",
                                         "Backdoor",       "Malicious Code", "Obfuscated Code", "Hidden Link",
                                         "Spam Content",   "Virus"};
    // Kinds are counted from 1 and the table from 0, hence kind - 1: kind 3 gives "WebShell", kind
    // 10 "Virus". The range test precedes the indexing, so 0 and 11 become "Unknown Kind 0" and
    // "Unknown Kind 11". A result_text_ key with the same number overrides any of them, unknown
    // kinds included.
    const std::string def = kind >= 1 && kind <= 10 ? kTexts[kind - 1] : "Unknown Kind " + std::to_string(kind);
    out = get<std::string>("product.program.anti_virus.result_text_" + std::to_string(kind), def);
  }

  std::wstring cfg_illegal_exit_mark_path() override {
    return path_setting("product.program.illegal_exit.mark", program_dir_ / "log" / "illegal_exit.mark");
  }
  bool cfg_is_illegal_exit_check_on() override { return get<int>("product.program.illegal_exit.check", 1) != 0; }

  // HDB signing material; no key ships with the product, the defaults only name where it goes.
  std::wstring cfg_hdb_sign_cert_path() override {
    return path_setting("product.program.hdb_sign.cert", program_dir_ / "cfg" / "hdb_sign" / "cert.pem");
  }
  std::wstring cfg_hdb_sign_key_path() override {
    return path_setting("product.program.hdb_sign.key", program_dir_ / "cfg" / "hdb_sign" / "key.pem");
  }
  std::string cfg_hdb_sign_key_pass() override { return get<std::string>("product.program.hdb_sign.key_pass", ""); }
  std::wstring cfg_get_hdb_sign_ca_path() override {
    return path_setting("product.program.hdb_sign.ca", program_dir_ / "cfg" / "hdb_sign" / "ca.pem");
  }
  // Host links (net, ssl).
  std::wstring cfg_get_ssl_ca_file() override {
    return path_setting("product.program.net.ca_file", program_dir_ / "cfg" / "ssl" / "ca.pem");
  }
  std::wstring cfg_get_ssl_cert_file() override {
    return path_setting("product.program.net.cert_file", program_dir_ / "cfg" / "ssl" / "host.pem");
  }
  std::wstring cfg_get_ssl_key_file() override {
    return path_setting("product.program.net.key_file", program_dir_ / "cfg" / "ssl" / "host.key");
  }
  std::wstring cfg_get_fixwright_file() override {
    return path_setting("product.program.fixwright_file", program_dir_ / "fixwright");
  }
  std::string cfg_get_ssl_key_pass() override { return get<std::string>("product.program.net.key_pass", ""); }
  std::string cfg_get_net_server_addr() override {
    return get<std::string>("product.program.net.server_addr", "0.0.0.0");
  }
  std::uint16_t cfg_get_net_server_port() override {
    // The port a policy asks host B on when its b_port is not set.
    return get<std::uint16_t>("product.program.net.server_port", 44300);
  }
  std::uint32_t cfg_get_net_reconnect_ms() override {
    return get<std::uint32_t>("product.program.net.reconnect_ms", 10000);
  }
  std::uint32_t cfg_get_net_request_timeout_ms() override {
    return get<std::uint32_t>("product.program.net.request_timeout_ms", 30000);
  }
  // Every transfer asks for these (a file's task is made with them): taken
  // from the tree when it is read. A value that does not read as its type
  // gives the default.
  CTransferCfg cfg_get_transfer_cfg() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return often_.transfer;
  }
  // Static because it works on the freshly read tree before that becomes tree_; it must not touch
  // members or the lock. d stays untouched and supplies the defaults of CTransferCfg, so a default
  // is changed in that type and not here.
  static CTransferCfg transfer_cfg_of(const pt::ptree& tree) {
    CTransferCfg d;
    CTransferCfg t;
    const std::string k = "product.program.transfer.";
    // The switches of this structure are read as whole numbers, any non-zero one meaning on. A
    // word such as "yes" is no number and leaves the default in force.
    t.source_no_create = tree.get<int>(k + "source_no_create", d.source_no_create) != 0;
    t.result_wait_s = tree.get<std::uint32_t>(k + "result_wait_s", d.result_wait_s);
    t.pool_threads = tree.get<std::uint32_t>(k + "pool_threads", d.pool_threads);
    t.queue_max = tree.get<std::uint32_t>(k + "queue_max", d.queue_max);
    t.queue_wait_ms = tree.get<std::uint32_t>(k + "queue_wait_ms", d.queue_wait_ms);
    t.resume_mode = tree.get<int>(k + "resume_mode", d.resume_mode) != 0;
    t.cache_suffix = tree.get<std::string>(k + "cache_suffix", d.cache_suffix);
    t.break_point_suffix = tree.get<std::string>(k + "break_point_suffix", d.break_point_suffix);
    t.flush_interval_ms = tree.get<std::uint32_t>(k + "flush_interval_ms", d.flush_interval_ms);
    t.use_file_hash = tree.get<int>(k + "use_file_hash", d.use_file_hash) != 0;
    t.hash_check_enabled = tree.get<int>(k + "hash_check", d.hash_check_enabled) != 0;
    t.resume_unit = tree.get<std::uint32_t>(k + "resume_unit", d.resume_unit);
    t.compress_mode = tree.get<std::uint32_t>(k + "compress_mode", d.compress_mode);
    t.compress_kind = tree.get<std::uint32_t>(k + "compress_kind", d.compress_kind);
    t.compress_level = tree.get<std::uint32_t>(k + "compress_level", d.compress_level);
    t.clean_period_ms = tree.get<std::uint32_t>(k + "clean_period_ms", d.clean_period_ms);
    t.send_grace_1_ms = tree.get<std::uint32_t>(k + "send_grace_1_ms", d.send_grace_1_ms);
    t.send_grace_2_ms = tree.get<std::uint32_t>(k + "send_grace_2_ms", d.send_grace_2_ms);
    t.receive_expiry_ms = tree.get<std::uint32_t>(k + "receive_expiry_ms", d.receive_expiry_ms);
    t.log_progress = tree.get<int>(k + "log_progress", d.log_progress) != 0;
    t.block_size = tree.get<std::uint32_t>(k + "block_size", d.block_size);
    return t;
  }

  // --- extended configuration ---
  bool cfg_load_xml_file(const std::wstring& path, const std::shared_ptr<CTrustedCert>&, CBufPtr& out) override {
    // Cleared first, so out is null whenever false is returned. Binary mode hands over the bytes
    // of the file as stored; an empty file succeeds with a buffer requested for 0 bytes. A missing
    // utility is raised as an exception and not reported as false, which keeps it apart from a
    // file that does not open.
    out.reset();
    std::ifstream in(vorn::to_fs_path(path), std::ios::binary);
    if (!in) return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    auto utility = registry_->get_utility();
    if (!utility) throw std::runtime_error("bad utility init!");
    out = utility->util_make_buf(bytes.size());
    std::copy(bytes.begin(), bytes.end(), out->cbuf_data());
    return true;
  }

  std::uint32_t cfg_local_hash_alg() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return often_.hash_alg;
  }
  static std::uint32_t hash_alg_of(const pt::ptree& tree) {
    // Ids 0 to 7 are passed on and anything larger falls back to 4, as does a missing or
    // unreadable value: 5 stays 5, 9 becomes 4. The type is unsigned, so no lower bound is tested.
    auto id = tree.get<std::uint32_t>("product.program.hash_algorithm", 4);
    return id <= 7 ? id : 4;
  }

  float cfg_get_arp_queue_factor() override { return get<float>("product.program.arp_queue_factor", 1.0f); }

  std::uint32_t cfg_get_ao_kr_dt_thread_count() override {
    // 0, the default, means one thread per hardware thread. hardware_concurrency() may itself
    // return 0 when the number is not known, hence the floor of 1, which ensures that the result
    // is never 0.
    auto n = get<std::uint32_t>("product.program.ao_kr_dt_thread_count", 0);
    return n ? n : std::max(1u, std::thread::hardware_concurrency());
  }

  std::string cfg_data_dir_suffix() override { return get<std::string>("product.program.data_sub_name", ""); }

  // The data directories are created by the components that write into them.
  void cfg_note_data_dir(const std::wstring&) override {}

  bool cfg_is_same_path(const std::wstring& a, const std::wstring& b) override { return vorn::cfg::is_same_path(a, b); }
  bool cfg_is_path_under(const std::wstring& parent, const std::wstring& path) override {
    return vorn::cfg::is_path_under(parent, path);
  }
  void cfg_make_relative_path(std::wstring& out, const std::wstring& root, const std::wstring& path) override {
    out = vorn::cfg::relative_path(root, path);
  }
  // The key is the name unchanged, so names that differ only in case have different keys.
  void cfg_name_key(std::string& out, const std::string& name) override { out = name; }
  void cfg_absolute_dir_text(std::string& text, std::uint32_t) override {
    vorn::cfg::absolute_dir_text(text, vorn::from_fs_path(program_dir_));
  }

  std::shared_ptr<CSelfProtectCfg> cfg_self_protect() override {
    return vorn::cfg::make_self_protect_cfg(get<int>("product.program.self_protect.dir", 1) != 0,
                                            get<int>("product.program.self_protect.drv_dir", 1) != 0,
                                            get<int>("product.program.self_protect.zrp_scp", 1) != 0,
                                            get<int>("product.program.self_protect.reg_guard", 1) != 0);
  }

  std::shared_ptr<CWicketCfg> cfg_parse_wicket(const pt::ptree& node, const std::wstring& dir) override {
    // Passes the same hub that cfg_get_wicket() returns, so wickets parsed from different nodes
    // and the users of that getter all share one object.
    return vorn::cfg::parse_wicket(node, dir, wicket_hub());
  }
  std::shared_ptr<CTimeGateCfg> cfg_parse_time_gate(const pt::ptree& node) override {
    return vorn::cfg::parse_time_gate(node);
  }
  std::shared_ptr<CTransferOkActions> cfg_parse_transfer_ok_actions(const pt::ptree& node) override {
    return vorn::cfg::parse_transfer_ok_actions(node);
  }
  std::shared_ptr<CRing3DirMonitorCfg> cfg_parse_ring3_dir_monitor(const pt::ptree& node) override {
    return vorn::cfg::parse_ring3_dir_monitor(node);
  }
  std::shared_ptr<CAntiVirusCfg> cfg_parse_anti_virus(const pt::ptree& node) override {
    return vorn::cfg::parse_anti_virus(node);
  }
  std::shared_ptr<CSqlCfg> cfg_parse_sql_cfg(const pt::ptree& node) override { return vorn::cfg::parse_sql_cfg(node); }
  std::shared_ptr<CRddCfgList> cfg_parse_rdd_cfg(const pt::ptree& node) override {
    return vorn::cfg::parse_rdd_cfg(node);
  }
  std::shared_ptr<CConditionItemList> cfg_parse_condition_items(const pt::ptree& node, const std::wstring& dir,
                                                                const std::string& plc_name) override {
    return vorn::cfg::parse_condition_items(node, dir, plc_name);
  }
  // --- timed work
  std::uint32_t cfg_status_report_period_s() override {
    return get<std::uint32_t>("product.program.status_report_period_s", 600);
  }
  // --- operation records and the directory monitor
  bool cfg_is_duration_on(std::uint32_t op, bool value) override {
    // Only op 1 changes the switch; any other op reads it, and value is then ignored. The start
    // value comes from arp_duration in the constructor, and cfg_refresh() does not reset it, so a
    // change made here lasts until the next call with op 1.
    if (op == 1) duration_on_ = value;
    return duration_on_;
  }

  std::wstring cfg_get_main_exe_path() override {
    // A program started by a relative name (./deskhand) is named by the
    // kernel's absolute path: helpers and the upgrade start it from elsewhere.
    // Every record of the product's own makes this its process, so the path
    // is read from the kernel once.
    if (!program_path_.empty() && vorn::to_fs_path(program_path_).is_absolute()) return program_path_;
    std::call_once(exe_path_once_, [this] {
      // With an error_code, read_symlink returns an empty path on failure instead of throwing.
      // call_once then counts as done, so an empty result is kept and not tried again.
      std::error_code ec;
      exe_path_ = vorn::from_fs_path(fs::read_symlink("/proc/self/exe", ec));
    });
    return exe_path_;
  }

  CProcessContextPtr cfg_own_context() override { return own_context_; }

  bool cfg_check_switch(bool set, bool value) override {
    if (set) check_switch_ = value;
    return check_switch_.load();
  }

  // An entry excludes every path that ends with it (an extension, a file name).
  // The directory a restore's files wait in is the policy's to know, not a name's.
  bool cfg_is_path_excluded(const std::wstring& path) override {
    // The size test guards the subtraction, which is unsigned and would wrap for an entry longer
    // than the path. For the entry ".log" and the path "/a/x.log" the comparison starts at 8 - 4 =
    // 4 and matches. Letters are compared exactly, so "/a/x.LOG" is not excluded by it.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : exclusions_)
      if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
    return false;
  }

  // ---- run mode: cloud links, console link, configuration keeper, statistics ----
  // No certificates ship with the product: the console link and the cloud
  // links stay off until they are configured.
  bool cfg_is_cs_enabled() override { return get<int>("product.program.cs_enabled", 0) != 0; }
  bool cfg_is_cloud_cc_disabled() override { return get<int>("product.program.cloud.cc.disabled", 1) != 0; }
  void cfg_get_cloud_cc_addr(std::string& host, std::uint16_t& port) override {
    address("product.program.cloud.cc", 44330, host, port);
  }
  bool cfg_is_cloud_log_disabled() override { return get<int>("product.program.cloud.log.disabled", 1) != 0; }
  void cfg_get_cloud_log_addr(std::string& host, std::uint16_t& port) override {
    address("product.program.cloud.log", 44331, host, port);
  }
  void cfg_get_further_link_addr(std::string& host, std::uint16_t& port) override {
    address("product.program.further_link", 44320, host, port);
  }
  bool cfg_is_keeper_running() override { return get<int>("product.program.cloud.keep_config_latest", 1) != 0; }
  std::uint32_t cfg_stats_interval_s() override {
    return get<std::uint32_t>("product.program.cloud.statistics_interval_s", 60);
  }
  void cfg_make_tally_maker(std::shared_ptr<CTallyRecordMaker>& out) override {
    // The maker can outlive this call, so it holds the registry weakly and does not keep it alive.
    // Each buffer request locks it again and throws when the registry or its utility is gone.
    std::weak_ptr<CGlobalCls> registry = registry_;
    out = vorn::cfg::make_tally_record_maker([registry](std::size_t size) {
      auto r = registry.lock();
      auto utility = r ? r->get_utility() : nullptr;
      if (!utility) throw std::runtime_error("bad utility init!");
      return utility->util_make_buf(size);
    });
  }

  // ---- host commands
  std::wstring cfg_get_user_db_path() override {
    return path_setting("product.program.cs.user_db", program_dir_ / "cfg" / "users.db");
  }
  std::shared_ptr<CLoginRecord> cfg_new_login_record() override { return vorn::cfg::make_login_record(env()); }
  std::shared_ptr<CUserOpRecord> cfg_new_user_op_record() override {
    return vorn::cfg::make_user_op_record(env());
  }
  std::shared_ptr<CCloudDigestReader> cfg_new_cloud_digest_reader() override {
    return vorn::cfg::make_cloud_digest_reader(env());
  }
  std::shared_ptr<CCloudDataCodec> cfg_new_cloud_data_codec() override {
    return vorn::cfg::make_cloud_data_codec(env());
  }
  std::wstring cfg_get_cfg_file_path() override { return vorn::from_fs_path(config_file()); }
  // Follows the choice made by config_file(): the suffix is added to whichever of the two files is
  // in use.
  std::wstring cfg_get_cfg_ori_file_path() override { return cfg_get_cfg_file_path() + L".ori"; }
  std::wstring cfg_get_wnc_file_path() override {
    return path_setting("product.program.net_control.wnc_file", program_dir_ / "cfg" / "wnc.xml");
  }
  std::wstring cfg_get_lunc_file_path() override {
    return path_setting("product.program.net_control.lunc_file", program_dir_ / "cfg" / "lunc.xml");
  }
  std::wstring cfg_get_log_dir() override { return vorn::from_fs_path(program_dir_ / "log"); }
  std::wstring cfg_get_log_file() override {
    // A relative name lies in the log directory. Joining with an absolute path replaces the left
    // side in std::filesystem, so an absolute product.log.file is used as it stands.
    return vorn::from_fs_path(program_dir_ / "log" / get<std::string>("product.log.file", "vorn.log"));
  }
  std::wstring cfg_get_browse_off_file() override {
    return path_setting("product.program.cs.browse_off_file", program_dir_ / "cfg" / "browse_off");
  }
  std::wstring cfg_get_monitored_nic_file() override {
    return path_setting("product.program.monitored_nic_file", program_dir_ / "cfg" / "monitored_nic");
  }
  std::shared_ptr<CFileList> cfg_make_file_list() override { return vorn::cfg::make_file_list(env()); }
  std::shared_ptr<CBlockReceiver> cfg_make_block_receiver() override {
    return vorn::cfg::make_block_receiver(env());
  }
  std::shared_ptr<CFileSender> cfg_make_file_sender() override { return vorn::cfg::make_file_sender(env()); }
  std::shared_ptr<CTransferProgress> cfg_get_transfer_progress(std::uint32_t kind) override {
    // Only kind 0 has a progress object, and it is the same one on every call; other kinds give
    // null, which callers must expect.
    return kind == 0 ? progress_ : nullptr;
  }
  std::uint32_t cfg_get_net_perf_suppress() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reads tree_ directly because the mutex is already held, and get() would lock it a second
    // time. Until a value has been set at run time the file decides, so a reload still has an
    // effect.
    if (!suppress_set_) return tree_.get<std::uint32_t>("product.program.net_perf_suppress_ms", 0);
    return net_perf_suppress_;
  }
  void cfg_set_net_perf_suppress(std::uint32_t ms) override {
    std::lock_guard<std::mutex> lock(mutex_);
    net_perf_suppress_ = ms;
    // A separate flag is needed because 0 is a valid value to set and could not stand for "not
    // set". From here on the value given by the caller wins over the file, also after
    // cfg_refresh().
    suppress_set_ = true;
  }
  std::shared_ptr<CUsageRecordMaker> cfg_get_usage_record_maker() override { return usage_maker_; }
  std::shared_ptr<CWicket> cfg_get_wicket() override { return wicket_hub(); }
  bool cfg_is_ab_same_host() override { return get<int>("product.program.ab_same_host", 0) != 0; }
  // ---- notices: empty when unset; the senders hold the defaults
  std::string cfg_get_mail_url() override { return notice("mail.url"); }
  std::string cfg_get_mail_api_user() override { return notice("mail.api_user"); }
  std::string cfg_get_mail_api_key() override { return notice("mail.api_key"); }
  std::string cfg_get_mail_from() override { return notice("mail.from"); }
  std::string cfg_get_mail_from_name() override { return notice("mail.from_name"); }
  std::string cfg_get_sms_url() override { return notice("sms.url"); }
  std::string cfg_get_sms_user() override { return notice("sms.user"); }
  std::string cfg_get_sms_key() override { return notice("sms.key"); }
  std::string cfg_get_sms_template_0() override { return notice("sms.template_0"); }
  std::string cfg_get_sms_template_1() override { return notice("sms.template_1"); }
  std::string cfg_get_sms_template_2() override { return notice("sms.template_2"); }
  std::wstring cfg_get_mail_ca_file() override { return optional_path("product.program.newsgull.mail.ca_file"); }
  std::wstring cfg_get_sms_ca_file() override { return optional_path("product.program.newsgull.sms.ca_file"); }
  std::uint32_t cfg_get_newsgull_connect_timeout_ms() override {
    return get<std::uint32_t>("product.program.newsgull.connect_timeout_ms", 10000);
  }
  std::uint32_t cfg_get_newsgull_receive_timeout_ms() override {
    return get<std::uint32_t>("product.program.newsgull.receive_timeout_ms", 30000);
  }
  std::string cfg_get_wechat_app_id() override { return notice("wechat.app_id"); }
  std::string cfg_get_wechat_app_secret() override { return notice("wechat.app_secret"); }
  std::string cfg_get_wechat_token_address() override { return notice("wechat.token_address"); }
  std::string cfg_get_wechat_send_address() override { return notice("wechat.send_address"); }
  std::string cfg_get_wechat_first_color() override { return notice("wechat.first_color"); }
  std::string cfg_get_wechat_content_color() override { return notice("wechat.content_color"); }
  std::string cfg_get_wechat_occurtime_color() override { return notice("wechat.occurtime_color"); }
  std::string cfg_get_wechat_remark_color() override { return notice("wechat.remark_color"); }
  std::string cfg_get_wechat_template_0() override { return notice("wechat.template_0"); }
  std::string cfg_get_wechat_template_1() override { return notice("wechat.template_1"); }
  std::string cfg_get_wechat_template_2() override { return notice("wechat.template_2"); }
  std::string cfg_get_wechat_first_value() override { return notice("wechat.first_value"); }
  std::string cfg_get_wechat_occurtime_value() override { return notice("wechat.occurtime_value"); }
  std::string cfg_get_wechat_url() override { return notice("wechat.url"); }
  std::string cfg_get_wechat_remark_value() override { return notice("wechat.remark_value"); }
  std::string cfg_get_wechat_ca_file() override {
    return vorn::to_utf8(optional_path("product.program.newsgull.wechat.ca_file"));
  }
  std::string cfg_get_token_cache_ca_file() override {
    return vorn::to_utf8(optional_path("product.program.newsgull.wechat.token_ca_file"));
  }
  // One <program> child per program.
  std::shared_ptr<std::vector<std::string>> cfg_get_other_programs() override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto list = tree_.get_child_optional("product.program.newsgull.other_programs");
    // Null says that the file has no other_programs element; an element without program children
    // gives an empty vector. The children are copied under the lock, as list refers into the live
    // tree.
    if (!list) return nullptr;
    auto out = std::make_shared<std::vector<std::string>>();
    for (auto& [key, item] : *list)
      if (key == "program") out->push_back(item.data());
    return out;
  }

  // --- local IPC and the helper programs
  void cfg_get_master_ipc_addr(std::string& address, std::uint16_t& port, std::uint32_t, bool b_instance) override {
    // Address and port are copied under one lock, so they belong to the same load of the file.
    // b_instance picks the pair of role B; the unnamed number has no influence.
    std::lock_guard<std::mutex> lock(mutex_);
    address = b_instance ? often_.b_addr : often_.a_addr;
    port = b_instance ? often_.b_port : often_.a_port;
  }
  std::wstring cfg_get_watchdog_file() override {
    return path_setting("product.program.helpers.watchdog", program_dir_ / "masterwatch");
  }
  std::wstring cfg_get_event_monitor_file() override {
    return path_setting("product.program.helpers.event_monitor", program_dir_ / "eventglass");
  }
  std::wstring cfg_get_osinfo_helper_file() override {
    return path_setting("product.program.helpers.os_info", program_dir_ / "sysglean");
  }
  std::wstring cfg_get_scanner_helper_file() override {
    return path_setting("product.program.helpers.scanner", program_dir_ / "shellsift");
  }
  bool cfg_is_event_monitor_enabled() override { return get<int>("product.program.event_monitor.enabled", 1) != 0; }
  bool cfg_is_no_update_mode() override { return get<int>("product.program.no_update_mode", 0) != 0; }

 private:
  // Bundles the services that the objects of host_objects.h need as callbacks. The registry is
  // captured weakly, so such an object does not keep it alive, and each call looks the module up
  // again and throws if it is absent. max_upload_bytes captures this instead, so its users must
  // not outlive the configuration.
  vorn::cfg::HostObjectEnv env() {
    vorn::cfg::HostObjectEnv e;
    std::weak_ptr<CGlobalCls> registry = registry_;
    auto utility = [registry] {
      auto r = registry.lock();
      auto u = r ? r->get_utility() : nullptr;
      if (!u) throw std::runtime_error("bad utility init!");
      return u;
    };
    e.make_buf = [utility](std::size_t size) { return utility()->util_make_buf(size); };
    e.clock = [utility] { return utility()->util_clock(); };
    // Digests come from the crypto module, loaded by every program that keeps
    // wickets: a program that has no use for digests (a one-shot scan) then
    // never maps the crypto library.
    e.sha256_hex = [registry](const std::string& text) {
      auto r = registry.lock();
      auto crypto = r ? r->get_crypto() : nullptr;
      if (!crypto) throw std::runtime_error("[cfg] crypto NOT init!");
      return crypto->crypto_hash_text(text, kSha256);
    };
    e.max_upload_bytes = [this] {
      // Asked on each call, so a reload changes the limit. The default is 16 * 2^30 = 17179869184
      // bytes, too large for 32 bits, hence the 64-bit literal and type.
      return get<std::uint64_t>("product.program.cs.max_upload_bytes", 16ull << 30);
    };
    return e;
  }
  std::shared_ptr<vorn::cfg::WicketHub> wicket_hub() {
    // Created on first demand and exactly once, even when several threads parse wickets at the
    // same time. If making it throws, call_once leaves the flag open and the next caller tries
    // again.
    std::call_once(wicket_once_, [this] { wicket_hub_ = std::make_shared<vorn::cfg::WicketHub>(env()); });
    return wicket_hub_;
  }

  void address(const std::string& key, std::uint16_t default_port, std::string& host, std::uint16_t& port) {
    // Reads the host and port keys below the given prefix. For "product.program.cloud.cc" these
    // are product.program.cloud.cc.host and product.program.cloud.cc.port, with the local machine
    // and the caller's port as defaults.
    host = get<std::string>(key + ".host", "127.0.0.1");
    port = get<std::uint16_t>(key + ".port", default_port);
  }

  std::string cfg_source_text() override {
    const fs::path dir = program_dir_ / "cfg";
    const fs::path file = config_file();
    // Repeats the tests of config_file() to explain its choice in words, so a change of precedence
    // there has to be made here too. When neither file exists the line still names a_cfg.xml, the
    // path config_file() returns in that case.
    const bool a = fs::exists(dir / "a_cfg.xml"), b = fs::exists(dir / "b_cfg.xml");
    std::string why;
    if (a && b)
      why = "a_cfg.xml is read and b_cfg.xml ignored: a_cfg.xml takes precedence (remove it on a host that plays B "
            "only)";
    else if (a)
      why = "a_cfg.xml is there";
    else if (b)
      why = "b_cfg.xml is there and no a_cfg.xml";
    else
      why = "no a_cfg.xml nor b_cfg.xml: every setting has its default";
    return "Main configuration " + file.string() + " (" + why + "), host role " + role() + ".";
  }

  std::vector<std::string> cfg_unknown_keys() override {
    // The lock is held for the whole comparison because tree_ itself is passed, not a copy.
    std::lock_guard<std::mutex> lock(mutex_);
    return vorn::unknown_config_keys(tree_, vorn::cfg::main_config_keys());
  }

  fs::path config_file() const {
    fs::path dir = program_dir_ / "cfg";
    // b_cfg.xml is chosen only when it exists and a_cfg.xml does not; with both or neither the
    // answer is a_cfg.xml. The path may therefore name a file that does not exist, which
    // cfg_refresh() tests for. The disk is asked on each call, so a file added or removed later
    // changes the answer.
    if (!fs::exists(dir / "a_cfg.xml") && fs::exists(dir / "b_cfg.xml")) return dir / "b_cfg.xml";
    return dir / "a_cfg.xml";
  }

  // Settings asked for with every judged change (the web verdict epoch's file
  // is named by them) or every command of a peer (whom it may come from),
  // taken from the tree once when it is read.
  static constexpr std::string_view kPeersKey = "product.program.peers.";
  // A key listed here is served by cfg_get_text() from the cache, others below the prefix from the
  // tree. The views point to string literals, so the copies of them in Often stay valid however
  // often the structure is moved or replaced.
  static constexpr std::string_view kPeerKeys[] = {"a_hosts", "l_hosts", "b_hosts", "cloud_hosts",
                                                   "a_hosts_all_commands"};
  // The initialisers are the defaults of the product: often_read() passes each of them as the
  // fallback for its key, so they are changed here and nowhere else.
  struct Often {
    std::string role = "A";
    std::string a_addr = "127.0.0.1", b_addr = "127.0.0.1";
    std::uint16_t a_port = 44311, b_port = 44312;
    // Each of kPeerKeys with its text, none where the file has no such key.
    std::vector<std::pair<std::string_view, std::optional<std::string>>> peers;
    CTransferCfg transfer;
    std::uint32_t hash_alg = 4;
  };
  static Often often_read(const pt::ptree& tree) {
    Often o;
    o.transfer = transfer_cfg_of(tree);
    o.hash_alg = hash_alg_of(tree);
    // Each name gets an entry even when the file lacks the key; the empty optional records that
    // absence. This lets cfg_get_text() answer with the caller's default without a look into the
    // tree.
    for (const std::string_view name : kPeerKeys) {
      std::optional<std::string> value;
      if (auto text = tree.get_optional<std::string>(std::string(kPeersKey) + std::string(name))) value = *text;
      o.peers.emplace_back(name, std::move(value));
    }
    o.role = tree.get<std::string>("product.program.host_role", o.role);
    // The cast to unsigned char is required: std::toupper is undefined for negative values, which
    // a plain char holds for bytes above 127 where it is signed.
    for (auto& c : o.role) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    o.a_addr = tree.get<std::string>("product.program.ipc.a_addr", o.a_addr);
    o.a_port = tree.get<std::uint16_t>("product.program.ipc.a_port", o.a_port);
    o.b_addr = tree.get<std::string>("product.program.ipc.b_addr", o.b_addr);
    o.b_port = tree.get<std::uint16_t>("product.program.ipc.b_port", o.b_port);
    return o;
  }

  std::string role() {
    std::lock_guard<std::mutex> lock(mutex_);
    return often_.role;
  }

  template <class T>
  T get(const std::string& key, const T& def) {
    // Callers must not hold mutex_, since std::mutex cannot be locked twice by one thread. The
    // result is returned by value, so nothing refers into tree_ once the lock is gone. A key that
    // is missing and one whose text does not convert to T both give def.
    std::lock_guard<std::mutex> lock(mutex_);
    return tree_.get<T>(key, def);
  }

  std::string notice(const std::string& key) { return get<std::string>("product.program.newsgull." + key, ""); }

  // A path setting that may stay empty; a relative one lies under the program directory.
  std::wstring optional_path(const std::string& key) {
    if (get<std::string>(key, "").empty()) return {};
    return path_setting(key, {});
  }

  // A relative path setting lies under the program directory.
  std::wstring path_setting(const std::string& key, const fs::path& def) {
    // Missing and empty settings are treated alike and give the default, which is returned as it
    // is and not joined to the program directory; callers pass it complete. With the program
    // directory /opt/vorn, a setting of "run/main.lck" gives /opt/vorn/run/main.lck, and
    // "/run/main.lck" is kept.
    std::string v = get<std::string>(key, "");
    if (v.empty()) return vorn::from_fs_path(def);
    const fs::path p = v;
    return vorn::from_fs_path(p.is_absolute() ? p : program_dir_ / p);
  }

  fs::path program_dir_;
  // Guards tree_, exclusions_, often_, net_perf_suppress_ and suppress_set_. The directory, the
  // default pool and the registry are set in the constructor and read without it; the switches and
  // versions are atomics.
  std::mutex mutex_;
  std::atomic<bool> check_switch_{false};
  pt::ptree tree_;
  Often often_;
  std::array<std::atomic<std::uint32_t>, 8> versions_{};
  CPoolCfgPtr default_pool_;
  // The configuration itself holds the registry strongly; the callbacks it gives away take weak
  // pointers made from this one.
  CGlobalClsPtr registry_;
  std::wstring program_path_;
  std::once_flag exe_path_once_;
  std::wstring exe_path_;
  std::atomic<bool> duration_on_{false};
  std::vector<std::wstring> exclusions_;
  std::shared_ptr<CTransferProgress> progress_ = vorn::cfg::make_transfer_progress();
  std::shared_ptr<CUsageRecordMaker> usage_maker_ = vorn::cfg::make_usage_record_maker();
  std::once_flag wicket_once_;
  std::shared_ptr<vorn::cfg::WicketHub> wicket_hub_;
  std::uint32_t net_perf_suppress_ = 0;
  bool suppress_set_ = false;
  CProcessContextPtr own_context_ = std::make_shared<COwnProcessContext>();
  // The switches are read afresh from the settings on every call.
  CLoadgaugeCfgPtr loadgauge_cfg_ = std::make_shared<CLoadgaugeCfgImpl>(
      [this](const std::string& key) {
        // A key ending in "!" is off by default.
        if (!key.empty() && key.back() == '!')
          return get<int>("product.loadgauge." + key.substr(0, key.size() - 1), 0) != 0;
        // For "device_events" this reads product.loadgauge.device_events with default 1.
        // "socket_listen!" has taken the branch above, which cuts the mark off and reads
        // product.loadgauge.socket_listen with default 0; the mark never becomes part of a key in
        // the file.
        return get<int>("product.loadgauge." + key, 1) != 0;
      },
      [this](const std::string& key) { return get<std::uint32_t>("product.loadgauge." + key, 0); });
};

VORN_PLUGIN_INIT(CCfgImpl, CCfg, set_cfg)
