/*
 * Guards the start type of one Windows service with a detached thread that runs until the process
 * ends. Each pass reads the value, and what it finds decides the next step: an acceptable or
 * unreadable value leads to the registry waiter, a higher one to a log entry and a write. The read
 * and write methods open and close their own key, so no handle outlives a call, and they hand
 * failures back through the thread's last error. Anything thrown ends the current waiter, and the
 * thread then begins again with a new one.
 */
#include "product_reg_guard.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "vorn/cfg.h"
#include "vorn/log_ids.h"
#include "vorn/trace.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"
#include "winsys/base.h"
#include "winsys/registry.h"

namespace vorn::reg_guard {
const wchar_t* const kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\QEL_VORN";
}

using vorn::reg_guard::kAutoStart;
using vorn::reg_guard::kServiceKey;

namespace {

constexpr std::uint32_t kLevelAlert = 1;
constexpr std::uint32_t kLevelCritical = 2;
constexpr std::uint32_t kLevelError = 3;
constexpr auto kRestartPause = std::chrono::seconds(10);
// A restore the registry keeps refusing is tried again after a pause that
// doubles up to a minute, not at once over and over.
constexpr auto kFirstRefusalPause = std::chrono::seconds(1);
constexpr auto kLongestRefusalPause = std::chrono::seconds(60);

// Accepts null because a failed open leaves the caller's key null. The second number differs per
// caller (74655 from the read, 47565 from the write), so the reports show which one could not
// close its key.
void close_key(winsys::HKEY key, std::uint32_t second_place) {
  if (!key) return;
  if (auto rc = winsys::RegCloseKey(key)) {
    winsys::SetLastError(static_cast<std::uint32_t>(rc));
    report_error(47655, TRACE_TO_DEBUGGER, nullptr);
    report_error(second_place, TRACE_TO_DEBUGGER, nullptr);
  }
}

}  // namespace

CMonitorProductReg::CMonitorProductReg(const CGlobalClsPtr& registry) : CLanguage(registry) {
  utility_ = vorn::required(registry->get_utility(), "[mie]Bad util init.");
  winchore_ = vorn::required(registry->get_winchore(), "[mie]Bad winchore init.");
  cfg_ = vorn::required(registry->get_cfg(), "[mie]Bad cfg init.");
}

void CMonitorProductReg::start() {
  auto settings = cfg_->cfg_self_protect();
  if (!settings || !settings->selfprot_reg_guard_enabled()) return;
  // The captured pointer keeps this object alive for the detached thread, so the object must
  // already be owned by a shared_ptr when start() is called.
  std::thread([self = shared_from_this()] { self->watch(); }).detach();
}

int CMonitorProductReg::read_start_type(std::uint32_t& value) {
  winsys::HKEY key = nullptr;
  int result = 0;
  // The registry functions return their error code instead of setting the last error, so it is
  // copied there for watch() to pick up. The 64-bit view flag makes a 32-bit build open the same
  // key as a 64-bit one.
  if (auto rc = winsys::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServiceKey, 0,
                                     winsys::KEY_QUERY_VALUE | winsys::KEY_WOW64_64KEY, &key)) {
    winsys::SetLastError(static_cast<std::uint32_t>(rc));
  } else {
    std::uint32_t type = 0, data = 0, size = sizeof data;
    if (auto rc =
            winsys::RegQueryValueEx(key, L"Start", &type, reinterpret_cast<std::uint8_t*>(&data), &size)) {
      winsys::SetLastError(static_cast<std::uint32_t>(rc));
    } else if (type != winsys::REG_DWORD) {
      report_error(13243, TRACE_TO_DEBUGGER, nullptr);
    } else {
      // The caller's variable is written only here, after the query and the type check have both
      // passed; on failure it keeps what it held.
      value = data;
      result = 1;
    }
  }
  close_key(key, 74655);
  return result;
}

int CMonitorProductReg::write_start_type() {
  winsys::HKEY key = nullptr;
  int result = 0;
  if (auto rc = winsys::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServiceKey, 0,
                                     winsys::KEY_SET_VALUE | winsys::KEY_WOW64_64KEY, &key)) {
    winsys::SetLastError(static_cast<std::uint32_t>(rc));
    report_error(123342, TRACE_TO_DEBUGGER, kServiceKey);
  } else {
    std::uint32_t data = kAutoStart;
    if (auto rc = winsys::RegSetValueEx(key, L"Start", winsys::REG_DWORD,
                                        reinterpret_cast<const std::uint8_t*>(&data), sizeof data)) {
      winsys::SetLastError(static_cast<std::uint32_t>(rc));
      report_error(345234, TRACE_TO_DEBUGGER, L"Start");
    } else {
      result = 1;
    }
  }
  close_key(key, 47565);
  return result;
}

void CMonitorProductReg::watch() {
  const std::string key_path = winsys::narrow(kServiceKey);
  auto clock = utility_->util_clock();
  for (;;) {
    std::string failure;
    try {
      std::shared_ptr<CRegChangeWaiter> waiter;
      winchore_->winchore_make_reg_waiter(waiter);
      if (!waiter) throw std::runtime_error("[mpr,tw] no registry waiter!");
      auto refusal_pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRefusalPause);
      for (;;) {
        std::uint32_t value = 0;
        if (!read_start_type(value)) {
          // An unreadable value is treated as 0, which passes the test below: the error is
          // recorded and the thread goes to the waiter, without writing to a key it could not
          // read.
          value = 0;
          winchore_->winchore_record_error("[mpr,tw,rqd]", winsys::GetLastError());
        }
        // Lower numbers start the service earlier, so 0, 1 and 2 are all accepted; 3 (manual) and
        // 4 (disabled) trigger a restore.
        if (value <= kAutoStart) {
          refusal_pause = kFirstRefusalPause;
          waiter->op1(key_path, 0);
          continue;
        }
        utility_->util_log_event(
            vorn::log_id::GUARD,
            translate("Detection of third parties interfering with this product registry!"), kLevelError);
        if (write_start_type()) {
          refusal_pause = kFirstRefusalPause;
          utility_->util_log_event(
              vorn::log_id::GUARD,
              translate("The product registry has been interfered by the third party and has "
                        "been automatically restored."),
              kLevelAlert);
          continue;
        }
        // Fetched before the log call, which may itself change the thread's last error.
        std::uint32_t code = winsys::GetLastError();
        utility_->util_log_event(
            vorn::log_id::GUARD,
            translate("The product registry has been interfered by the third party and restore failed!"),
            kLevelAlert);
        winchore_->winchore_record_error("[mpr,tw,rsd]", code);
        clock->sleep_for(refusal_pause);
        // Successive refusals wait 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is cut to the
        // limit.
        refusal_pause = std::min<std::chrono::milliseconds>(refusal_pause * 2, kLongestRefusalPause);
      }
    } catch (...) {
      failure = vorn::failure_text(*utility_, "mpr,tw");
    }
    if (!failure.empty()) utility_->util_log_event(vorn::log_id::GUARD, failure, kLevelCritical);
    // The inner loop has no exit but an exception, so this pause is reached only after a failure
    // and keeps a lasting one from spinning.
    clock->sleep_for(kRestartPause);
  }
}
