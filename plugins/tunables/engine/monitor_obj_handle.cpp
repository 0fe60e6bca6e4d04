/*
 * Keeps one directory open by descriptor: open() replaces whatever was held, and the destructor
 * gives it up.
 */
#include "monitor_obj_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "vorn/log_ids.h"
#include "vorn/text.h"

CWindowsMonitorObjHandle::CWindowsMonitorObjHandle(const CGlobalClsPtr& registry, std::uint8_t is_b_policy)
    : CLanguage(registry), is_b_policy_(is_b_policy) {
  utility_ = registry->get_utility();
  // Construction ends here without the helper, since open() uses both helpers unchecked.
  if (!utility_) throw std::runtime_error("[wmoh,c]bad util init!");
  winchore_ = registry->get_winchore();
  if (!winchore_) throw std::runtime_error("[wmoh,c]bad winchore init!");
}

CWindowsMonitorObjHandle::~CWindowsMonitorObjHandle() {
  close_handle();
}

// Resetting to -1 makes a repeated call, or destruction after a failed open, close nothing.
void CWindowsMonitorObjHandle::close_handle() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

void CWindowsMonitorObjHandle::open(const std::wstring& path) {
  // Closed first, so a failed reopen leaves no directory held, not the earlier one.
  close_handle();
  try {
    // The directory itself, never a link in its place.
    handle_ = ::open(vorn::to_fs_path(path).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle_ < 0) {
      // Copied at once: the calls that build the message may overwrite errno.
      const int code = errno;
      // Caught just below and logged; the caller learns of the failure from is_open().
      throw std::runtime_error(translate("Open monitor object failed! [error code]=") + std::to_string(code) +
                               translate(" [error info]=") + winchore_->winchore_error_text(code) +
                               translate(" [obj]=") + utility_->util_wide_to_utf8(path));
    }
  } catch (...) {
    handle_ = -1;
    utility_->util_log_event(is_b_policy_ ? vorn::log_id::POLICY_B : vorn::log_id::POLICY_A,
                             vorn::failure_text(*utility_, "wmoh,omoh"), vorn::log_level::CRITICAL);
  }
}
