// Windows work: registry waits run on the registry stand-in; the calls that must only return do so.
#include "vorn/winchore.h"

#include <unistd.h>

#include <cstring>

#include "port.h"
#include "reg_change_waiter.h"
#include "vorn/global_cls.h"
#include "sessions.h"
#include "winsys/base.h"

class CWinchoreImpl : public global_cls_base<CWinchoreImpl>, public CWinchore {
 public:
  explicit CWinchoreImpl(const CGlobalClsPtr&) {}
  void winchore_start() override {}

  // --- extended configuration: no Windows system directories here ---
  std::wstring winchore_refused_grandparent() override { return {}; }
  std::wstring winchore_system_path(const std::string&) override { return {}; }
  std::string winchore_error_text(std::uint32_t code) override {
    return std::strerror(static_cast<int>(code));
  }
  // ---- OS event reports ----
  void winchore_session_joined(std::uint32_t) override {}

  // ---- the upgrade program ----
  bool winchore_is_admin() override { return ::geteuid() == 0; }
  bool winchore_is_xp2003() override { return false; }
  void winchore_driver_op(std::uint32_t, const std::string&) override {}

  // ---- service-registry guard ----
  void winchore_make_reg_waiter(std::shared_ptr<CRegChangeWaiter>& out) override {
    out = std::make_shared<vorn::winchore::CRegKeyWaiter>();
  }
  // The error goes to the debugger output, where the trace goes.
  void winchore_record_error(const std::string& tag, std::uint32_t code) override {
    winsys::OutputDebugStringUtf8(tag + " code=" + std::to_string(code) +
                                  ",info=" + winchore_error_text(code) + "\n");
  }

  // ---- the driver's port: the daemon's socket ----
  void winchore_connect_port(CPortPtr& out, const std::string& port_name, const CBufPtr& context,
                             std::uint32_t receive_buffer, CPortCallback callback,
                             std::uint32_t threads) override {
    out = vorn::winchore::connect_port(port_name, context, receive_buffer, std::move(callback), threads);
  }

  // ---- administrator tools
  bool winchore_switch_kernel_driver(bool, const std::string&) override { return false; }
  // ---- sessions: the logins of the session stand-in ----
  std::shared_ptr<std::vector<std::uint32_t>> winchore_list_sessions() override {
    return vorn::winchore::list_sessions();
  }
  bool winchore_run_in_session(const std::wstring& application, const std::string& command_line,
                               std::uint32_t session) override {
    return vorn::winchore::run_in_session(application, command_line, session);
  }
};

VORN_PLUGIN_INIT(CWinchoreImpl, CWinchore, set_winchore)
