#include "fakes/fakes.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "vorn/bytebarge.h"
#include "vorn/deedbook.h"
#include "vorn/exit.h"
#include "vorn/hostfacts.h"
#include "vorn/kernbridge.h"
#include "vorn/loadgauge.h"
#include "vorn/net.h"
#include "vorn/oddjobs.h"
#include "vorn/policy.h"
#include "vorn/printvault.h"
#include "vorn/ssl.h"
#include "vorn/taskcrew.h"
#include "vorn/text.h"
#include "vorn/timewheel.h"
#include "vorn/tunables.h"
#include "vorn/update.h"
#include "vorn/winchore.h"

namespace vorn::testing {

void FakeLog::log_at(std::uint32_t level, std::uint32_t id, const std::string& t) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back({level, id, t});
}

std::vector<LogLine> FakeLog::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<LogLine> FakeLog::find(const std::string& fragment) {
  std::vector<LogLine> out;
  for (auto& l : lines())
    if (l.text.find(fragment) != std::string::npos) out.push_back(l);
  return out;
}

std::string FakeUtility::util_wide_to_utf8(const std::wstring& w) { return vorn::to_utf8(w); }
std::wstring FakeUtility::util_utf8_to_wide(const std::string& s) { return vorn::from_utf8(s); }

void FakeUtility::util_log_event(std::uint32_t id, const std::string& text, std::uint32_t level) {
  events.push_back({level, id, text});
}

std::uint64_t FakeUtility::util_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
}

void FakeUtility::util_op92(const std::wstring& path, std::uint64_t size) {
  { std::ofstream(std::filesystem::path(path), std::ios::app); }
  std::filesystem::resize_file(std::filesystem::path(path), size);
}

bool FakeUtility::util_remove_path(const std::wstring& path) {
  std::error_code ec;
  return std::filesystem::remove(std::filesystem::path(path), ec);
}

namespace {
class VectorBuf : public CBuf {
 public:
  explicit VectorBuf(std::size_t size) : bytes_(size, 0) {}
  std::uint8_t* cbuf_data() override { return bytes_.data(); }
  const std::uint8_t* cbuf_data() const override { return bytes_.data(); }
  std::size_t cbuf_size() const override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

class ManualStopwatch : public CStopwatch {
 public:
  explicit ManualStopwatch(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)), start_(clock_->steady_now()) {}
  void stopwatch_restart() override { start_ = clock_->steady_now(); }
  std::uint64_t stopwatch_op1() override { return stopwatch_elapsed_us() / 1000; }
  std::string stopwatch_elapsed_text() override { return std::to_string(stopwatch_op1()) + "ms"; }
  std::uint64_t stopwatch_elapsed_us() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock_->steady_now() - start_).count();
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  CClock::steady_point start_;
};
}  // namespace

std::shared_ptr<CStopwatch> FakeUtility::util_make_stopwatch() { return std::make_shared<ManualStopwatch>(clock); }

CBufPtr FakeUtility::util_make_buf(std::size_t size) { return std::make_shared<VectorBuf>(size); }

CProcessContextPtr FakeUtility::util_make_context() { return std::make_shared<FakeContext>(); }

CBufPtr FakeUtility::util_op128(const std::uint8_t* bytes, std::size_t size) {
  auto buf = std::make_shared<VectorBuf>(size);
  if (size) std::memcpy(buf->cbuf_data(), bytes, size);
  return buf;
}

bool FakeUtility::util_path_exists(const std::wstring& path, std::uint32_t) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(path), ec));
}

bool FakeUtility::util_is_directory(const std::wstring& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

void WaitableUtility::util_log_event(std::uint32_t id, const std::string& text, std::uint32_t level) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, id, text});
  }
  cv_.notify_all();
}

std::vector<LogLine> WaitableUtility::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::size_t WaitableUtility::count(const std::string& fragment) {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_locked(fragment);
}

bool WaitableUtility::wait_for(const std::string& fragment, std::size_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_locked(fragment) >= n; });
}

std::size_t WaitableUtility::count_locked(const std::string& fragment) {
  std::size_t n = 0;
  for (auto& l : lines_) n += l.text.find(fragment) != std::string::npos;
  return n;
}

bool FakeCfg::cfg_is_path_under(const std::wstring& dir, const std::wstring& path) {
  return !dir.empty() && (path == dir || path.rfind(dir + L"/", 0) == 0);
}

bool FakeCfg::cfg_is_path_excluded(const std::wstring& path) {
  for (auto& e : excluded_suffixes)
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
  return false;
}

namespace {
struct InertSsl : CSsl {};
struct InertNet : CNet {};
struct InertTimewheel : CTimewheel {};
struct InertOddjobs : COddjobs {};
struct InertTaskcrew : CTaskcrewMgmt {};
struct InertPrintvault : CPrintvault {};
struct InertBytebarge : CBytebargeTransferMgmt {
  void set_ask_data_handler(const std::shared_ptr<CNetProactorActionOnAskData>&) override {}
  std::size_t count_recv_transfers() override { return 0; }
  std::size_t count_send_transfers() override { return 0; }
};
struct InertUpdate : CUpdate {
  void start() override {}
  bool update(bool, bool, bool) override { return true; }
};
struct InertExit : CExit {
  void wait_exit() override {}
  void request_exit(std::uint32_t) override {}
  std::string exit_reason_text() override { return {}; }
  void delayed_exit() override {}
  bool is_exiting() override { return false; }
};
struct InertWinchore : CWinchore {
  void winchore_op11() override {}
  std::string winchore_error_text(std::uint32_t code) override { return "error " + std::to_string(code); }
};
struct InertHostfacts : CHostfacts {
  void hostfacts_op0() override {}
};
struct InertDeedbook : CDeedbook {
  CARPPtr new_arp(bool) override { return nullptr; }
  CARPPtr new_create_from_rename(const CARPPtr&) override { return nullptr; }
};
struct InertLoadgauge : CLoadgauge {
  std::uint32_t loadgauge_start() override { return 1; }
};
struct InertTunables : CTunables {
  void reload_tunables() override {}
};
struct InertKernbridge : CKernbridge {
  bool start() override { return true; }
  void wake() override {}
};
struct InertPolicy : CPolicy {
  void policy_refresh() override {}
};
}  // namespace

void publish_all(const CGlobalClsPtr& r) {
  r->set_utility(std::make_shared<FakeUtility>());
  r->set_crypto(std::make_shared<FakeCrypto>());
  r->set_cfg(std::make_shared<FakeCfg>());
  r->set_locale(std::make_shared<FakeLocale>());
  r->set_log(std::make_shared<FakeLog>());
  r->set_timewheel(std::make_shared<InertTimewheel>());
  r->set_ssl(std::make_shared<InertSsl>());
  r->set_net(std::make_shared<InertNet>());
  r->set_bytebarge(std::make_shared<InertBytebarge>());
  r->set_update(std::make_shared<InertUpdate>());
  r->set_exit(std::make_shared<InertExit>());
  r->set_oddjobs(std::make_shared<InertOddjobs>());
  r->set_taskcrew(std::make_shared<InertTaskcrew>());
  r->set_winchore(std::make_shared<InertWinchore>());
  r->set_hostfacts(std::make_shared<InertHostfacts>());
  r->set_deedbook(std::make_shared<InertDeedbook>());
  r->set_loadgauge(std::make_shared<InertLoadgauge>());
  r->set_tunables(std::make_shared<InertTunables>());
  r->set_kernbridge(std::make_shared<InertKernbridge>());
  r->set_printvault(std::make_shared<InertPrintvault>());
  r->set_policy(std::make_shared<InertPolicy>());
  r->set_pipehand(std::make_shared<FakePipehand>());
  r->set_xlever(std::make_shared<FakeXlever>());
}

}  // namespace vorn::testing
