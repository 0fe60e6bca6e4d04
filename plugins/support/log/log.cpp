// The levelled log: <program dir>/log/vorn.log, one line per call with time,
// level and writer id. Settings (product.log.*): level (notice), console and
// console_level (notice), max_size_mb (20; 0 never rotates) and keep (5).
#include "vorn/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "log_file.h"
#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/log_ids.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/time_text.h"

namespace fs = std::filesystem;

namespace {

// Builds the whole line, newline included. Level 5, id 18 and text "up" at 7 ms past the second
// give "2001-09-09 01:46:40.007 [NOTICE] [0x00012] up".
std::string format_line(std::uint32_t level, std::uint32_t id, const std::string& text) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // SecondText has no lock of its own, so each thread keeps one; the reference taken from it holds
  // good until this thread asks for another second.
  thread_local vorn::log::SecondText stamp;
  const std::string& date = stamp.of(secs);
  char middle[64];
  const int n = std::snprintf(middle, sizeof middle, ".%03lld [%s] [0x%05x] ", static_cast<long long>(ms),
                              vorn::log::level_name(level), static_cast<unsigned>(id));
  std::string line;
  line.reserve(date.size() + sizeof middle + text.size() + 1);
  line += date;
  // snprintf returns the length it wanted, which may exceed the buffer, or a negative number on
  // failure. Clamping to 0..63 keeps append within what was written.
  line.append(middle, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof middle) - 1)));
  line += text;
  line += '\n';
  return line;
}

// No log exists yet while its settings are read, so bad values are gathered in complaints for the
// constructor to log afterwards.
vorn::log::LogSettings read_settings(CCfg& cfg, const fs::path& dir, std::string& complaints) {
  vorn::log::LogSettings s;
  // An absolute path in the setting replaces dir altogether, as the path operator / does.
  s.file = dir / cfg.cfg_get_text("product.log.file", "vorn.log");
  // On a text that does not parse, out keeps the default LogSettings gave it, which is 5, notice.
  auto level = [&](const char* key, std::uint32_t& out) {
    std::string text = cfg.cfg_get_text(key, "notice");
    if (auto v = vorn::log::parse_level(text))
      out = *v;
    else
      complaints += std::string(key) + "=\"" + text + "\" is no log level (debug, info, notice, warning, error, "
                    "critical, alert, fatal or 0-7): notice is used. ";
  };
  level("product.log.level", s.level);
  level("product.log.console_level", s.console_level);
  // Anything but exactly "0" turns the console copy on, an empty text included.
  s.console = cfg.cfg_get_text("product.log.console", "0") != "0";
  auto number = [&](const char* key, const char* def) -> std::uint64_t {
    std::string text = cfg.cfg_get_text(key, def);
    try {
      std::size_t used = 0;
      unsigned long long v = std::stoull(text, &used);
      // stoull stops at the first character that is no digit: "20mb" uses 2 of 4 characters and is
      // refused. Empty and overflowing texts throw and end in the same complaint.
      if (used == text.size()) return v;
    } catch (...) {
    }
    complaints += std::string(key) + "=\"" + text + "\" is no number: " + def + " is used. ";
    return std::stoull(def);
  };
  // Megabytes to bytes: 20 becomes 20971520, and 0 stays 0, which turns rotation off.
  s.max_bytes = number("product.log.max_size_mb", "20") << 20;
  // Capped before the cast: 4294967296 cast first would become 0 and keep no rotated file. The cap
  // also bounds the renames of one rotation.
  s.keep = static_cast<unsigned>(std::min<std::uint64_t>(number("product.log.keep", "5"), 100));
  // LogFile uses this for the one line it makes itself, the report of lost lines, so that it looks
  // like the others.
  s.format = [](std::uint32_t level, const std::string& text) { return format_line(level, vorn::log_id::MAIN, text); };
  return s;
}

}  // namespace

// Filters and formats, then leaves writing to LogFile. Lines are formatted outside LogFile's lock,
// so lines from several threads may land slightly out of time order.
class CLogImpl : public global_cls_base<CLogImpl>, public CLog {
 public:
  explicit CLogImpl(const CGlobalClsPtr& registry) {
    auto cfg = registry->get_cfg();
    if (!cfg) throw std::runtime_error("bad cfg init!");
    fs::path dir = vorn::to_fs_path(resolve_program_dir(registry->get_program_dir())) / "log";
    // LogFile creates the file but not its directory, so this comes first.
    fs::create_directories(dir);
    std::string complaints;
    file_ = std::make_unique<vorn::log::LogFile>(read_settings(*cfg, dir, complaints));
    // Only now, as log_at needs file_. The complaint is a warning and obeys the level just read:
    // with level "error" it is not written to the file.
    if (!complaints.empty()) log_warning(vorn::log_id::MAIN, complaints);
  }

  void log_debug(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::DEBUG, id, t); }
  void log_info(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::INFO, id, t); }
  void log_notice(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::NOTICE, id, t); }
  void log_warning(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::WARNING, id, t); }
  void log_error(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::ERROR, id, t); }
  void log_critical(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::CRITICAL, id, t); }
  void log_fatal(std::uint32_t id, const std::string& t) override { log_at(vorn::log_level::FATAL, id, t); }

  void log_at(std::uint32_t level, std::uint32_t id, const std::string& text) override {
    // Asked before formatting, so a dropped line costs no time text. LogFile::write checks again
    // by itself.
    if (!file_->wants(level)) return;
    file_->write(level, format_line(level, id, text));
  }

  void log_start() override {}
  bool log_is_ready() override { return true; }
  bool log_wants(std::uint32_t level) override { return file_->wants(level); }
  void log_force_all_levels(bool on) override { file_->force_all_levels(on); }

  // ---- run mode and statistics ----
  // The link is kept for forwarding; no line is sent over it yet.
  void log_set_cloud_link(const std::shared_ptr<CNetLink>& link, bool on) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Switching off drops the link held before, even when the call passes one.
    cloud_link_ = on ? link : nullptr;
  }
  // The argument is ignored: the answer is the number of lines the file took, without those that
  // went to the console only.
  std::uint64_t log_counter(std::uint32_t) override { return file_->lines_written(); }

  // ---- helper messages: an OS event is a line under its kind.
  void log_os_event(std::uint32_t kind, const std::string& text, bool, bool important, bool) override {
    // The kind stands in the line where the writer's id would; of the three flags only important
    // has an effect.
    log_at(important ? vorn::log_level::WARNING : vorn::log_level::NOTICE, kind, text);
  }

 private:
  std::unique_ptr<vorn::log::LogFile> file_;
  // Guards cloud_link_ only: file_ is set once in the constructor, and LogFile does its own
  // locking.
  std::mutex mutex_;
  std::shared_ptr<CNetLink> cloud_link_;
};

VORN_PLUGIN_INIT(CLogImpl, CLog, set_log)
