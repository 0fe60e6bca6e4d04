/*
 * Runs a private dbus-daemon, by default with dbusmock's logind on it, and lets a test drive both
 * over one sd-bus connection. The constructor writes the bus configuration into a temporary
 * directory and calls up(), which starts the daemon, connects, then starts the mock and waits
 * until it owns logind's name. down() closes the connection and ends the processes in reverse
 * order. Session and signal calls are synchronous, need the mock, and turn bus errors into
 * exceptions through check(). forge() instead sends its signals from separate processes under
 * another uid.
 */
#pragma once
// A system bus of a test's own (dbus-daemon, every peer allowed) with
// python3-dbusmock's logind template on it: the test makes sessions and has
// logind's signals sent. Callers set DBUS_SYSTEM_BUS_ADDRESS to address().
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/program_dir.h"
#include "fakes/signals.h"

namespace vorn::testing {

class LogindStandin {
 public:
  // Why there can be none here, or empty.
  static std::string missing() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon not installed";
    // Running the import shows that this Python can load the module, which looking for a file
    // would not.
    auto r = run_program("/usr/bin/python3", {"-c", "import dbusmock"});
    if (r.exit_code != 0) return "python3-dbusmock not installed";
    return "";
  }

  // with_logind false: the bus alone.
  explicit LogindStandin(bool with_logind = true) : with_logind_(with_logind) {
    address_ = "unix:path=" + (dir_ / "bus").string();
    // The stream is a temporary that closes at the end of this statement, so the daemon that up()
    // starts finds the complete file. The policy lets any user connect and own any name; the mock
    // needs that to take logind's.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/><allow "
           "send_type=\"method_return\"/>"
           "<allow send_type=\"error\"/><allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
           "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/></policy></busconfig>\n";
    up();
  }
  ~LogindStandin() { down(); }
  // The bus (and logind) ended, then started again at the same address: the
  // sessions made before are gone.
  void restart() {
    // down() has to come first: it clears bus_, and connect() would otherwise keep the connection
    // to the ended daemon.
    down();
    up();
  }
  LogindStandin(const LogindStandin&) = delete;
  LogindStandin& operator=(const LogindStandin&) = delete;

  const std::string& address() const { return address_; }

  // A session of the user, led by the process leader (as the login records name it).
  void add_session(const std::string& id, std::uint32_t uid, const std::string& user, std::uint32_t leader) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The signature string must match the arguments after it: id, seat, uid, user name and a
    // boolean, which sd-bus reads as an int.
    check(
        sd_bus_call_method(bus_, kName, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                           &error, &reply, "ssusb", id.c_str(), "seat0", uid, user.c_str(), 1),
        &error, "AddSession");
    sd_bus_message_unref(reply);
    // The leader is not among AddSession's arguments, so it is set as a property once the session
    // object exists. The error struct can be used again because check() has freed and reset it.
    check(sd_bus_set_property(bus_, kName, session_path(id).c_str(), "org.freedesktop.login1.Session",
                              "Leader", &error, "u", leader),
          &error, "Leader");
  }
  // PrepareForSleep or PrepareForShutdown.
  void emit(const char* member, bool value) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The mock is told to send the signal. "sssav" stands for interface, member, the signal's own
    // signature and an array of variants: for true the tail reads "b", 1 element, type "b", value
    // 1.
    check(sd_bus_call_method(bus_, kName, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                             "EmitSignal", &error, nullptr, "sssav", "org.freedesktop.login1.Manager", member,
                             "b", 1, "b", value ? 1 : 0),
          &error, member);
  }
  // A signal that claims to be logind's (member with a boolean), sent by a
  // process of uid to every other connection of the bus, each alone (with a
  // destination, as any peer may): "" once sent, else why not.
  std::string forge(uid_t uid, const char* member, bool value) {
    // The bus's socket lies in the test's directory: the user must reach it.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    check(sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ListNames", &error, &reply, ""),
          &error, "ListNames");
    std::vector<std::string> names;
    char** list = nullptr;
    // The array and its strings belong to the caller, so each string is freed in the loop and the
    // array after it.
    if (sd_bus_message_read_strv(reply, &list) >= 0 && list)
      for (char** n = list; *n; ++n) {
        // Unique names start with a colon. Taking only those reaches each connection once, where
        // the mock would otherwise appear a second time under its well-known name. The test's own
        // connection is left out.
        if (**n == ':' && std::strcmp(*n, unique_name()) != 0) names.push_back(*n);
        std::free(*n);
      }
    std::free(list);
    sd_bus_message_unref(reply);
    const std::string id = std::to_string(uid);
    for (const auto& name : names) {
      // setpriv changes the ids before it runs dbus-send, so the bus sees the given uid as the
      // sender's. The sender has a unique name of its own and does not own logind's name. Changing
      // uid takes privileges; without them the exit code is non-zero and the output is returned.
      auto r = run_program("/usr/bin/setpriv",
                           {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/dbus-send",
                            "--bus=" + address_, "--type=signal", "--dest=" + name, "/org/freedesktop/login1",
                            std::string("org.freedesktop.login1.Manager.") + member,
                            std::string("boolean:") + (value ? "true" : "false")});
      // The first failure ends the round, so names earlier in the list have already been sent the
      // signal.
      if (r.exit_code != 0) return "dbus-send to " + name + " as " + id + " failed: " + r.out;
    }
    // With no receivers nothing was sent, which must not pass for success.
    return names.empty() ? "no connection to send to" : "";
  }
  // Lock, Unlock (each sends its signal), or SetLockedHint.
  void session_call(const std::string& id, const char* method, std::optional<bool> hint = std::nullopt) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The argument list must fit the method: SetLockedHint takes one boolean, Lock and Unlock take
    // none. A hint of false is still passed; only nullopt leaves it out.
    const int r =
        hint ? sd_bus_call_method(bus_, kName, session_path(id).c_str(), "org.freedesktop.login1.Session",
                                  method, &error, nullptr, "b", *hint ? 1 : 0)
             : sd_bus_call_method(bus_, kName, session_path(id).c_str(), "org.freedesktop.login1.Session",
                                  method, &error, nullptr, "");
    check(r, &error, method);
  }

 private:
  static constexpr const char* kName = "org.freedesktop.login1";
  void up() {
    const std::filesystem::path socket = dir_ / "bus";
    // A socket file left by an earlier daemon would make the wait below see a bus before the new
    // one has made its own.
    std::filesystem::remove(socket);
    // With --nofork the daemon stays the spawned process, so daemon_ is the pid that down() must
    // signal.
    daemon_ =
        spawn_program("/usr/bin/dbus-daemon", {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork"},
                      dir_.path(), dir_ / "daemon.out");
    wait_for([&] { return std::filesystem::exists(socket) && connect(); }, "the bus did not come up");
    if (!with_logind_) return;
    // env sets the address for the child alone and then becomes python, so the test's environment
    // stays unchanged and mock_ is python's pid.
    mock_ = spawn_program("/usr/bin/env",
                          {"DBUS_SYSTEM_BUS_ADDRESS=" + address_, "/usr/bin/python3", "-m", "dbusmock",
                           "--system", "--template", "logind"},
                          dir_.path(), dir_ / "mock.out");
    wait_for([&] { return has_owner("org.freedesktop.login1"); }, "the logind stand-in did not come up");
  }
  void down() {
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    // The mock goes before the bus it is connected to. Resetting each pid to -1 makes a second
    // down() do nothing, and skips the mock when none was started.
    for (int* pid : {&mock_, &daemon_}) {
      if (*pid <= 0) continue;
      vorn::testing::signal_process(*pid, SIGTERM);
      wait_program(*pid, std::chrono::seconds(10));
      *pid = -1;
    }
  }
  const char* unique_name() {
    const char* name = "";
    sd_bus_get_unique_name(bus_, &name);
    return name;
  }
  // An object path takes only letters, digits and underscores, so the id must consist of these, as
  // "c1" does.
  static std::string session_path(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }
  static void check(int r, sd_bus_error* error, const char* what) {
    // The text is copied before the error is freed, since freeing drops it. The error is freed on
    // success too, so callers need not do it.
    const std::string text = error->message ? error->message : "";
    sd_bus_error_free(error);
    if (r < 0) throw std::runtime_error(std::string(what) + " failed: " + std::strerror(-r) + " " + text);
  }
  template <class Pred>
  void wait_for(Pred pred, const char* what) {
    // The condition is tried at once and then every 20 ms; after 30 s the exception carries the
    // output of both processes, which usually tells why.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error(std::string(what) + ": " + read_file(dir_ / "daemon.out") +
                                 read_file(dir_ / "mock.out"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Called repeatedly while the daemon starts. A failed attempt drops its bus object, and bus_ is
  // set only once everything has succeeded, so the next attempt starts afresh.
  bool connect() {
    if (bus_) return true;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return false;
    }
    bus_ = bus;
    return true;
  }
  // A failed call counts as not owned, so the caller's polling simply goes on.
  bool has_owner(const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", name) >= 0)
      sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned != 0;
  }

  // The processes' files lie here; the destructor's down() ends the processes before this member
  // is destroyed.
  TempDir dir_;
  bool with_logind_;
  std::string address_;
  int daemon_ = -1, mock_ = -1;
  sd_bus* bus_ = nullptr;
};

}  // namespace vorn::testing
