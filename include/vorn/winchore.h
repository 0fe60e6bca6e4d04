#pragma once
// Windows work; on Linux the calls that must only return are inert.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn/api.h"

// Waits for changes of one key of the local machine hive.
class VORN_API CRegChangeWaiter {
 public:
  virtual ~CRegChangeWaiter() = default;
  // op1: returns after the key (a path with backslashes) or one of its values
  // may have changed. The first call, and each call after the key appeared or
  // vanished, returns at once, so that the caller reads the key again; while
  // the key is missing it waits for it to appear.
  virtual void op1(const std::string& key_path, std::uint32_t flags) = 0;
};

class CBuf;
using CBufPtr = std::shared_ptr<CBuf>;

// The driver's filter communication port, as a connected client holds it.
class VORN_API CPort {
 public:
  virtual ~CPort() = default;
  // op0: called once after connecting, before port_start; nothing to prepare here.
  virtual void port_prepare() = 0;
  // Starts the receive threads: each event message goes to the callback.
  virtual void port_start() = 0;
  // Blocks until port_stop; throws when the connection to the driver is lost.
  virtual void port_wait() = 0;
  virtual void port_stop() = 0;
  // Sends one command message and returns the driver's reply buffer (the
  // message's size); throws when the driver fails the command or is gone.
  virtual void port_send(const CBufPtr& message, CBufPtr& reply, bool wait) = 0;
};
using CPortPtr = std::shared_ptr<CPort>;
// Receives one event message and returns the reply; an empty pointer (or a
// throw) sends none, so the driver's reply time-out applies.
using CPortCallback = std::function<CBufPtr(const std::uint8_t* message, std::size_t size)>;

class VORN_API CWinchore {
 public:
  virtual ~CWinchore() = default;
  // op11: called between the first and the second plug-ins; must only return.
  virtual void winchore_start() = 0;

  // --- extended configuration: system directories a monitor policy may not use ---
  // op0: a path whose parent and grandparent are refused; empty here.
  virtual std::wstring winchore_refused_grandparent() = 0;
  // A directory of the system ("System32" ...); empty here.
  virtual std::wstring winchore_system_path(const std::string& name) = 0;
  // Directory monitor.
  // slot 4: the text of a system error code.
  virtual std::string winchore_error_text(std::uint32_t code) = 0;
  // ---- OS event reports ----
  // op46: a user connected, logged on, unlocked or took remote control of this session.
  virtual void winchore_session_joined(std::uint32_t session_id) = 0;

  // ---- the upgrade program ----
  // The caller may administer this machine (here: the effective user is root).
  virtual bool winchore_is_admin() = 0;
  // The system is Windows XP or Server 2003; never here.
  virtual bool winchore_is_xp2003() = 0;
  // op23: unload (1) or load (0) the named kernel driver; nothing to do here,
  // where the driver is the daemon vornshield.
  virtual void winchore_driver_op(std::uint32_t unload, const std::string& name) = 0;

  // ---- service-registry guard ----
  // op41: a new waiter for registry changes.
  virtual void winchore_make_reg_waiter(std::shared_ptr<CRegChangeWaiter>& out) = 0;
  // op5: records a Windows error code under a tag.
  virtual void winchore_record_error(const std::string& tag, std::uint32_t code) = 0;

  // ---- the driver's port ----
  // Connects to the named port with the connect context; receive_buffer caps
  // an event message; threads receive threads run the callback. Throws when
  // the port cannot be reached or the driver refuses the connection.
  virtual void winchore_connect_port(CPortPtr& out, const std::string& port_name, const CBufPtr& context,
                                     std::uint32_t receive_buffer, CPortCallback callback,
                                     std::uint32_t threads) = 0;

  // ---- administrator tools
  // op23: stops and unloads (unload true) or loads the named kernel driver;
  // false when it did not. Kernel drivers are not the product's here: the
  // driver stand-in is a service of its own, so nothing is done.
  virtual bool winchore_switch_kernel_driver(bool unload, const std::string& driver_name) = 0;
  // ---- sessions: the alert handler plays sounds in each ----
  // The ids of the sessions users are logged on in; null when they cannot be listed.
  virtual std::shared_ptr<std::vector<std::uint32_t>> winchore_list_sessions() = 0;
  // Starts the command line in the session, as its user, without waiting.
  // An empty application takes the program from the command line's first
  // element (quoted as on Windows). A start that fails is written to the
  // debugger output and answered false.
  virtual bool winchore_run_in_session(const std::wstring& application, const std::string& command_line,
                                       std::uint32_t session) = 0;
};
