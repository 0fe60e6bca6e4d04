// The utility plug-in: small services every other module relies on.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "vorn/global_cls.h"
#include "vorn/registry.h"
#include "vorn/log.h"
#include "vorn/native_log.h"
#include "vorn/real_clock.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;

namespace {

class CBufImpl : public CBuf {
 public:
  explicit CBufImpl(std::size_t size) : bytes_(size, 0) {}
  std::uint8_t* cbuf_data() override { return bytes_.data(); }
  const std::uint8_t* cbuf_data() const override { return bytes_.data(); }
  std::size_t cbuf_size() const override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// flock on an open descriptor: held until the descriptor closes, which the
// kernel also does when the process ends.
class CFileLockImpl : public CFileLock {
 public:
  ~CFileLockImpl() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool file_lock_try(const std::wstring& path) override {
    fs::path p(path);
    std::error_code ec;
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
  }

 private:
  int fd_ = -1;
};

class CStopwatchImpl : public CStopwatch {
 public:
  explicit CStopwatchImpl(CClockPtr clock) : clock_(std::move(clock)), start_(clock_->steady_now()) {}
  void stopwatch_restart() override { start_ = clock_->steady_now(); }
  std::uint64_t stopwatch_op1() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steady_now() - start_).count();
  }
  std::string stopwatch_elapsed_text() override {
    std::uint64_t ms = stopwatch_op1();
    std::ostringstream os;
    os << ms / 1000 << "." << (ms % 1000) / 100 << (ms % 100) / 10 << ms % 10 << "s";
    return os.str();
  }

 private:
  CClockPtr clock_;
  CClock::steady_point start_;
};

}  // namespace

class CUtilityImpl : public global_cls_base<CUtilityImpl>, public CUtility {
 public:
  explicit CUtilityImpl(const CGlobalClsPtr& registry)
      : registry_(registry), clock_(std::make_shared<CRealClock>()) {}

  bool util_is_windows() override { return false; }

  bool util_op147() override {
    std::error_code ec;
    return fs::exists(fs::path(resolve_program_dir(registry_->get_program_dir())) / "cfg" / "alarm_only", ec);
  }

  std::string util_wide_to_utf8(const std::wstring& w) override { return vorn::to_utf8(w); }
  std::wstring util_utf8_to_wide(const std::string& s) override { return vorn::from_utf8(s); }

  std::shared_ptr<CFileLock> util_make_file_lock() override { return std::make_shared<CFileLockImpl>(); }

  std::string util_error_code_text(const boost::system::error_code& ec) override { return ec.message(); }

  std::string util_exit_reason_text(std::uint32_t reason) override {
    switch (reason) {
      case 1: return "the update was handed over to the upgrade program(1)";
      case 4: return "a peer host asked for a restart(4)";
      case 5: return "the service was stopped(5)";
      case 6: return "the operating system is shutting down(6)";
      default: return "reason " + std::to_string(reason);
    }
  }

  void util_log_event(std::uint32_t log_id, const std::string& text, std::uint32_t level) override {
    if (auto log = registry_->get_log()) {
      log->log_at(level, log_id, text);
    } else if (auto native = registry_->get_native_log()) {
      native->write("[" + std::to_string(log_id) + "] " + text);
    }
  }

  std::shared_ptr<CStopwatch> util_make_stopwatch() override {
    return std::make_shared<CStopwatchImpl>(util_clock());
  }

  CBufPtr util_make_buf(std::size_t size) override { return std::make_shared<CBufImpl>(size); }

  std::uint64_t util_now() override {
    return std::chrono::duration_cast<std::chrono::seconds>(util_clock()->now().time_since_epoch()).count();
  }

  void util_op92(const std::wstring& path, std::uint64_t size) override {
    fs::path p(path);
    { std::ofstream(p, std::ios::binary | std::ios::app); }
    fs::resize_file(p, size);
  }

  bool util_remove_path(const std::wstring& path) override {
    std::error_code ec;
    return fs::remove(fs::path(path), ec);
  }

  CClockPtr util_clock() override { return std::atomic_load(&clock_); }
  void util_set_clock(const CClockPtr& clock) override { std::atomic_store(&clock_, clock); }

  // ---- OS event reports ----
  std::string util_drive_names_text(std::uint32_t unit_mask, const std::string& separator,
                                    std::uint32_t as_root) override {
    std::string text;
    for (int bit = 0; bit < 26; ++bit) {
      if (!(unit_mask & (1u << bit))) continue;
      text += static_cast<char>('A' + bit);
      text += separator;
      if (as_root) text += '\\';
    }
    return text;
  }

 private:
  CGlobalClsPtr registry_;
  CClockPtr clock_;
};

VORN_PLUGIN_INIT(CUtilityImpl, CUtility, set_utility)
