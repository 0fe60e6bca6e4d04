#pragma once
// The dead man's switch on held opens: one held past its time is answered
// with the stuck-verdict action; the web server's reads have a shorter time
// (its request must not hang on a silent host A), and a host A that leaves
// opens unanswered is said in plain words, once a minute while it lasts, with
// how long it has been silent and how many opens it left unanswered, until
// host A itself replies again (the daemon's own fall-back verdicts are no
// reply).
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "driver/filter_driver.h"
#include "failure_actions.h"
#include "held_ops.h"

namespace vorn::shield {

// The web server's request may wait for host A as long as its setting says,
// all of it: the web module's question takes two fifths of that at most, the
// page's open as much, and the last fifth is left for the rest of the work.
std::chrono::milliseconds web_read_hold(const drv::Switches& switches);

// Host A's silence on an open is told once it is held this long: a working
// host A answers in milliseconds, its reply time-out is far longer.
constexpr std::chrono::seconds kSilenceTold{5};

class CWatchdog {
 public:
  using Logger = std::function<void(const std::string&)>;
  using Answer = std::function<void(HeldOp&, std::uint32_t response)>;
  // silence_every: how often host A's silence is told while it lasts.
  CWatchdog(drv::CFilterDriver& driver, Logger log, CHeldOps& held, FailAction stuck,
            std::chrono::milliseconds grace, Answer answer,
            std::chrono::seconds silence_every = std::chrono::minutes(1));
  ~CWatchdog() { stop(); }
  void start();
  void stop();

  // When the watchdog must look at an operation held since then.
  std::chrono::steady_clock::time_point due(const HeldOp& op, const drv::Switches& switches) const;
  // The web server's reads are answered without host A (it left one past its
  // time), one of them at a time still asked as a probe.
  bool web_silent() const { return web_silent_.load(); }
  // Host A itself replied to a question within the reply time-out (web:
  // within its hold): host A answers.
  void answered_in_time(bool web) {
    if (web) web_silent_ = false;
    last_reply_ = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  // Takes the probe's place; false: another probe is out.
  bool take_probe() { return !web_probe_waiting_.exchange(true); }
  void probe_done() { web_probe_waiting_ = false; }
  // Web reads answered without a verdict: one line a minute with the count.
  void note_web_unanswered(std::uint64_t count, const drv::Switches& switches);

 private:
  void loop();
  std::chrono::steady_clock::time_point deadline(const HeldOp& op, const drv::Switches& switches) const;
  // The plain line of a host A that leaves opens unanswered, and of its
  // return; true while a silence is being told.
  bool tell_silence(const std::vector<HeldPtr>& held, std::chrono::steady_clock::time_point now);

  drv::CFilterDriver& driver_;
  Logger log_;
  CHeldOps& held_;
  const FailAction stuck_;
  const std::chrono::milliseconds grace_;
  Answer answer_;
  std::atomic<bool> web_silent_{false};
  std::atomic<bool> web_probe_waiting_{false};
  // When host A last replied in time (steady clock ticks; none yet: the lowest).
  std::atomic<std::chrono::steady_clock::rep> last_reply_{std::chrono::steady_clock::duration::min().count()};
  const std::chrono::seconds silence_every_;
  std::mutex web_line_mutex_;
  std::optional<std::chrono::steady_clock::time_point> web_line_last_;
  std::uint64_t web_line_since_ = 0;
  // The watchdog's own: the stuck line's and the silence line's last times.
  std::optional<std::chrono::steady_clock::time_point> stuck_last_;
  std::uint64_t stuck_since_ = 0;
  std::optional<std::chrono::steady_clock::time_point> silence_since_, silence_told_;
  std::uint32_t silence_held_ = 0;
  std::chrono::steady_clock::duration silence_longest_{};
  std::thread thread_;
};

}  // namespace vorn::shield
