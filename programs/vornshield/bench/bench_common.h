// What the daemon's benches share: timing of calls, the figures' printing,
// the daemon as the product runs it, and a stand-in client 1 in a process of
// its own.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver/port_codec.h"
#include "shield_host.h"

namespace vorn::bench {

constexpr int kRounds = 7;

// Microseconds per call of fn over count calls.
template <class Fn>
double per_call(int count, Fn fn) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
}

// Microseconds per open (and close) of path with flags.
double opens(const std::string& path, int flags, int count);
// Microseconds per 4 KB pread of path on one descriptor.
double reads(const std::string& path, int count);
void open_close(const std::string& path);

struct Series {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double at(double q) const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[static_cast<std::size_t>(q * (s.size() - 1) + 0.5)];
  }
};

// Calls a second and microseconds per call.
void print(const char* what, const Series& s);
void print_ratio(const char* what, const Series& s);
void print_figure(const char* what, const Series& s, const char* unit);

// False, said on stderr as program, unless this process runs as root.
bool is_root(const char* program);

// The daemon as the product runs it, without process events.
vorn::shield::ShieldOptions daemon_options(const std::filesystem::path& state);
// False, said on stderr as program, where fanotify is refused.
bool enforcing(vorn::shield::CShieldHost& host, const char* program);

// Client 1 in a process of its own, forked before the daemon starts threads;
// it connects once start() hands it the socket's path.
class ClientProcess {
 public:
  ClientProcess() = default;
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;
  ~ClientProcess() { end(); }
  void start(const std::filesystem::path& socket);

 protected:
  // True in the child.
  bool fork_child();
  // In the child: connects, turns on client 1's monitor (and, with
  // post_create_switch, leaves read-only opens unasked) for one rule, and
  // answers every event with reply, each told to seen first. Never returns.
  [[noreturn]] void serve(const std::string& rule, bool post_create_switch, const drv::Bytes& reply,
                          const std::function<void(const drv::Bytes& event)>& seen);
  void end();
  pid_t pid_ = -1;

 private:
  int go_[2] = {-1, -1};
};

}  // namespace vorn::bench
