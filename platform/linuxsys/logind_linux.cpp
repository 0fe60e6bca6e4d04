#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "linuxsys/logind.h"

namespace linuxsys {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

struct Watch {
  sd_bus* bus = nullptr;
  int stop_fd = -1;
  std::thread thread;
  LogindEvents events;
  std::function<void(const std::string&)> note;
  // The lock state last told of each session, by object path.
  std::map<std::string, bool> locked;
  // Signals taken for logind's that were not its own: a line a minute at most.
  std::uint64_t forged = 0, forged_told = 0;
  std::chrono::steady_clock::time_point forged_line{};
};

std::mutex g_mutex;
Watch* g_watch = nullptr;

// The session's leader (the login process), which the login records name;
// 0 when logind does not say.
std::uint32_t leader_of(sd_bus* bus, const char* path) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::uint32_t leader = 0;
  if (sd_bus_get_property_trivial(bus, kLogind, path, kSession, "Leader", &error, 'u', &leader) < 0)
    leader = 0;
  sd_bus_error_free(&error);
  return leader;
}

void tell_lock(Watch& w, const char* path, bool locked) {
  auto it = w.locked.find(path);
  if (it != w.locked.end() && it->second == locked) return;  // a Lock and its LockedHint are one change
  w.locked[path] = locked;
  if (w.events.lock) w.events.lock(leader_of(w.bus, path), locked);
}

// Whether the signal is logind's own: broadcast (a signal sent to this
// connection alone, which the bus lets any peer send, is not logind's) by the
// connection that owns logind's name now. The bus's match on the name is not
// enough: a signal sent to this connection reaches it whatever its sender.
bool from_logind(Watch& w, sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  bool own = false;
  if (sender && !sd_bus_message_get_destination(m)) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    if (sd_bus_call_method(w.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", &error, &reply, "s", kLogind) >= 0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0 && owner)
      own = std::strcmp(owner, sender) == 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  if (own) return true;
  ++w.forged;
  const auto now = std::chrono::steady_clock::now();
  if (w.note && (w.forged_told == 0 || now - w.forged_line >= std::chrono::minutes(1))) {
    const char* member = sd_bus_message_get_member(m);
    w.note(std::string("A signal ") + (member ? member : "?") + " not sent by logind was ignored (from " +
           (sender ? sender : "?") + (sd_bus_message_get_destination(m) ? ", to this connection alone" : "") +
           "; " + std::to_string(w.forged - w.forged_told) + " since the last line).");
    w.forged_told = w.forged;
    w.forged_line = now;
  }
  return false;
}

int on_sleep(sd_bus_message* m, void* data, sd_bus_error*) {
  if (!from_logind(*static_cast<Watch*>(data), m)) return 0;
  int going = 0;
  if (sd_bus_message_read(m, "b", &going) >= 0) {
    auto& w = *static_cast<Watch*>(data);
    if (w.events.sleep) w.events.sleep(going != 0);
  }
  return 0;
}

int on_shutdown(sd_bus_message* m, void* data, sd_bus_error*) {
  if (!from_logind(*static_cast<Watch*>(data), m)) return 0;
  int going = 0;
  if (sd_bus_message_read(m, "b", &going) >= 0 && going) {
    auto& w = *static_cast<Watch*>(data);
    if (w.events.shutdown) w.events.shutdown();
  }
  return 0;
}

int on_lock(sd_bus_message* m, void* data, sd_bus_error*) {
  if (!from_logind(*static_cast<Watch*>(data), m)) return 0;
  const char* path = sd_bus_message_get_path(m);
  if (path)
    tell_lock(*static_cast<Watch*>(data), path, std::strcmp(sd_bus_message_get_member(m), "Lock") == 0);
  return 0;
}

// PropertiesChanged of a session: its LockedHint, when among them.
int on_properties(sd_bus_message* m, void* data, sd_bus_error*) {
  if (!from_logind(*static_cast<Watch*>(data), m)) return 0;
  const char* path = sd_bus_message_get_path(m);
  const char* interface = nullptr;
  if (!path || sd_bus_message_read(m, "s", &interface) < 0 || !interface ||
      std::strcmp(interface, kSession) != 0)
    return 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) break;
    if (name && std::strcmp(name, "LockedHint") == 0) {
      int hint = 0;
      if (sd_bus_message_read(m, "v", "b", &hint) >= 0)
        tell_lock(*static_cast<Watch*>(data), path, hint != 0);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      break;
    }
    sd_bus_message_exit_container(m);
  }
  return 0;
}

// Connects w->bus and asks for logind's signals; each handler checks that it
// is logind's own. <0 when there is no bus (matched false) or it refused them.
int connect(Watch* w, bool& matched) {
  matched = false;
  int r = sd_bus_open_system(&w->bus);
  if (r < 0) {
    w->bus = nullptr;
    return r;
  }
  matched = true;
  // A logind that hangs holds a session's event (and a stop) only briefly.
  sd_bus_set_method_call_timeout(w->bus, 2 * 1000 * 1000);
  struct Match {
    const char *path, *interface, *member;
    sd_bus_message_handler_t fn;
  } matches[] = {{kManagerPath, kManager, "PrepareForSleep", on_sleep},
                 {kManagerPath, kManager, "PrepareForShutdown", on_shutdown},
                 {nullptr, kSession, "Lock", on_lock},
                 {nullptr, kSession, "Unlock", on_lock}};
  for (const auto& m : matches)
    if (r >= 0) r = sd_bus_match_signal(w->bus, nullptr, kLogind, m.path, m.interface, m.member, m.fn, w);
  if (r >= 0)
    r = sd_bus_add_match(
        w->bus, nullptr,
        "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus."
        "Properties',member='PropertiesChanged',path_namespace='/org/freedesktop/login1/session',"
        "arg0='org.freedesktop.login1.Session'",
        on_properties, w);
  if (r < 0) w->bus = sd_bus_flush_close_unref(w->bus);
  return r;
}

// Waits the time, or until the stop: false on the stop.
bool pause(Watch* w, std::chrono::milliseconds time) {
  pollfd stop{w->stop_fd, POLLIN, 0};
  return !(::poll(&stop, 1, static_cast<int>(time.count())) > 0 && (stop.revents & POLLIN));
}

// A bus that went away is said once and connected again, at growing
// intervals while it stays away; its return is said.
bool reconnect(Watch* w, int error) {
  if (w->note)
    w->note(std::string("The system bus went away (") + std::strerror(-error) +
            "): power, shutdown and session lock events are not reported until it is back.");
  w->bus = sd_bus_flush_close_unref(w->bus);
  w->locked.clear();
  std::chrono::milliseconds wait{250};
  for (;;) {
    if (!pause(w, wait)) return false;
    wait = std::min(wait * 2, std::chrono::milliseconds(30000));
    bool matched = false;
    if (connect(w, matched) >= 0) break;
  }
  if (w->note) w->note("The system bus is back: power, shutdown and session lock events are reported again.");
  return true;
}

void run(Watch* w) {
  for (;;) {
    int r;
    while ((r = sd_bus_process(w->bus, nullptr)) > 0) {
    }
    if (r < 0) {
      if (!reconnect(w, r)) return;
      continue;
    }
    pollfd fds[2] = {{sd_bus_get_fd(w->bus), static_cast<short>(sd_bus_get_events(w->bus)), 0},
                     {w->stop_fd, POLLIN, 0}};
    std::uint64_t usec = 0;
    int timeout = -1;
    if (sd_bus_get_timeout(w->bus, &usec) > 0 && usec != UINT64_MAX) timeout = 100;
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
  }
}

}  // namespace

bool start_logind_watch(LogindEvents events, std::function<void(const std::string&)> note,
                        std::function<void(const std::string&)> info) {
  stop_logind_watch();
  auto say = [&](const std::string& text) {
    if (note) note(text);
  };
  auto w = std::make_unique<Watch>();
  w->events = std::move(events);
  w->note = note;
  bool matched = false;
  const int r = connect(w.get(), matched);
  if (!matched) {
    const std::string text = std::string("No system bus (") + std::strerror(-r) +
                             "): power, shutdown and session lock events are not reported.";
    if (r == -ENOENT && info)
      info(text);
    else
      say(text);
    return false;
  }
  if (r < 0) {
    say(std::string("The system bus refused logind's signals (") + std::strerror(-r) +
        "): power, shutdown and session lock events are not reported.");
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int has_owner = 0;
  if (sd_bus_call_method(w->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", &error, &reply, "s", kLogind) >= 0)
    sd_bus_message_read(reply, "b", &has_owner);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (!has_owner)
    say("logind does not run on the system bus: power, shutdown and session lock events come only once it "
        "does.");
  w->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->stop_fd < 0) {
    sd_bus_unref(w->bus);
    return false;
  }
  Watch* raw = w.get();
  w->thread = std::thread([raw] { run(raw); });
  std::lock_guard<std::mutex> lock(g_mutex);
  g_watch = w.release();
  return true;
}

void stop_logind_watch() {
  Watch* w;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    w = g_watch;
    g_watch = nullptr;
  }
  if (!w) return;
  std::uint64_t one = 1;
  (void)!::write(w->stop_fd, &one, sizeof one);
  if (w->thread.joinable()) w->thread.join();
  ::close(w->stop_fd);
  sd_bus_flush_close_unref(w->bus);
  delete w;
}

}  // namespace linuxsys
