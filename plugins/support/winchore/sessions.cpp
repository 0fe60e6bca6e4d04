#include "sessions.h"

#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/message_text.h"
#include "winsys/session_process.h"
#include "winsys/sessions.h"

namespace vorn::winchore {

std::shared_ptr<std::vector<std::uint32_t>> list_sessions() {
  return std::make_shared<std::vector<std::uint32_t>>(winsys::WTSEnumerateSessionIds());
}

bool run_in_session(const std::wstring& application, const std::string& command_line, std::uint32_t session) {
  std::uint32_t pid = 0;
  if (winsys::CreateProcessInSession(session, vorn::to_utf8(application), command_line, pid)) return true;
  const std::uint32_t code = winsys::GetLastError();
  char16_t text[512];
  std::string reason;
  if (winsys::system_message_text(code, text, sizeof text / sizeof text[0]) ||
      winsys::errno_message_text(code, text, sizeof text / sizeof text[0]))
    reason = vorn::to_utf8(vorn::from_utf16(text));
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  winsys::OutputDebugStringUtf8("[wc,ris] cannot start in session " + std::to_string(session) + ": " +
                                command_line + " code=" + std::to_string(code) + ",info=" + reason + "\n");
  return false;
}

}  // namespace vorn::winchore
