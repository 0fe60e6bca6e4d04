#include "reg_change_waiter.h"

#include <stdexcept>

#include "winsys/base.h"

namespace vorn::winchore {

namespace {

// The key's path if it opens, else that of its nearest ancestor that does.
std::wstring nearest_existing(std::wstring path) {
  for (;;) {
    winsys::HKEY key = nullptr;
    if (winsys::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, winsys::KEY_NOTIFY | winsys::KEY_WOW64_64KEY,
                             &key) == 0) {
      winsys::RegCloseKey(key);
      return path;
    }
    if (path.empty()) return path;
    auto cut = path.find_last_of(L'\\');
    path = cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
  }
}

}  // namespace

// Arming again may miss a change made just before, so every new arm returns at
// once and lets the caller read the key; an armed watch keeps its events
// queued between two calls, so nothing after the arm is lost.
void CRegKeyWaiter::op1(const std::string& key_path, std::uint32_t) {
  std::wstring target = nearest_existing(winsys::widen(key_path));
  if (!armed_ || key_path != path_ || target != watched_) {
    path_ = key_path;
    watched_ = target;
    winsys::HKEY key = HKEY_LOCAL_MACHINE;
    if (!target.empty() && winsys::RegOpenKeyEx(HKEY_LOCAL_MACHINE, target, 0,
                                                winsys::KEY_NOTIFY | winsys::KEY_WOW64_64KEY, &key) != 0)
      key = nullptr;  // gone again since it was found: the next call looks afresh
    armed_ = key && wait_.arm(key, false) == 0;
    if (key && key != HKEY_LOCAL_MACHINE) winsys::RegCloseKey(key);
    if (armed_ || !key) return;
    // The caller's failure path paces the next attempt.
    throw std::runtime_error("[wc,op1] cannot watch " + key_path);
  }
  ++waits_begun_;
  wait_.wait(0xFFFFFFFFu);
}

}  // namespace vorn::winchore
