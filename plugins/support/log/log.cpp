// The levelled log: <program dir>/log/vorn.log, one line per call with time,
// level and writer id. Every level is written; the console copy is a setting.
#include "vorn/log.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/log_ids.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace {
const char* level_name(std::uint32_t level) {
  static const char* const kNames[] = {"FATAL", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
  return level < 8 ? kNames[level] : "DEBUG";
}
}  // namespace

class CLogImpl : public global_cls_base<CLogImpl>, public CLog {
 public:
  explicit CLogImpl(const CGlobalClsPtr& registry) {
    auto cfg = registry->get_cfg();
    if (!cfg) throw std::runtime_error("bad cfg init!");
    fs::path dir = vorn::to_fs_path(resolve_program_dir(registry->get_program_dir())) / "log";
    fs::create_directories(dir);
    path_ = dir / cfg->cfg_get_text("product.log.file", "vorn.log");
    console_ = cfg->cfg_get_text("product.log.console", "0") != "0";
  }

  void log_debug(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::DEBUG, id, t); }
  void log_info(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::INFO, id, t); }
  void log_notice(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::NOTICE, id, t); }
  void log_warning(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::WARNING, id, t); }
  void log_error(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::ERROR, id, t); }
  void log_critical(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::CRITICAL, id, t); }
  void log_fatal(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::FATAL, id, t); }

  void log_at(std::uint32_t level, std::uint32_t id, const std::string& text) override {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::ostringstream line;
    line << std::put_time(&tm, "%Y-%m-%d %H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << ms
         << " [" << level_name(level) << "] [0x" << std::hex << std::setw(5) << id << std::dec
         << "] " << text << '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    if (!out_.is_open()) out_.open(path_, std::ios::app | std::ios::binary);
    out_ << line.str();
    out_.flush();
    ++lines_written_;
    if (console_) std::cerr << line.str();
  }

  void log_op8() override {}
  bool log_is_ready() override { return true; }
  void log_force_all_levels(bool) override {}

  // ---- run mode and statistics ----
  // The link is kept for forwarding; no line is sent over it yet.
  void log_set_cloud_link(const std::shared_ptr<CNetLink>& link, bool on) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cloud_link_ = on ? link : nullptr;
  }
  std::uint64_t log_value_16(std::uint32_t) override { return lines_written_.load(); }

  // ---- helper messages: an OS event is a line under its kind.
  void log_os_event(std::uint32_t kind, const std::string& text, bool, bool important, bool) override {
    log_at(important ? vorn::log_level::WARNING : vorn::log_level::NOTICE, kind, text);
  }

 private:
  std::shared_ptr<CNetLink> cloud_link_;
  std::atomic<std::uint64_t> lines_written_{0};
  std::mutex mutex_;
  fs::path path_;
  std::ofstream out_;
  bool console_ = false;
};

VORN_PLUGIN_INIT(CLogImpl, CLog, set_log)
