#include "watchdog.h"

#include <algorithm>

#include "thread_guard.h"

namespace vorn::shield {

using namespace vorn::drv;

namespace {
constexpr auto kLineEvery = std::chrono::minutes(1);
// While anything is held the watchdog looks at least this often.
constexpr auto kLookEvery = std::chrono::seconds(1);
// Opens named with their waits in the silence line, at most.
constexpr std::size_t kMostNamed = 8;

long long whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

std::chrono::milliseconds web_read_hold(const Switches& switches) {
  return std::chrono::milliseconds(switches.web_read_timeout_ms * 2 / 5);
}

CWatchdog::CWatchdog(CFilterDriver& driver, Logger log, CHeldOps& held, FailAction stuck,
                     std::chrono::milliseconds grace, Answer answer)
    : driver_(driver),
      log_(std::move(log)),
      held_(held),
      stuck_(stuck),
      grace_(grace),
      answer_(std::move(answer)) {}

void CWatchdog::start() {
  thread_ = std::thread([this] { run_guarded("watchdog", [this] { loop(); }); });
}

void CWatchdog::stop() {
  held_.stop();
  if (thread_.joinable()) thread_.join();
}

std::chrono::steady_clock::time_point CWatchdog::deadline(const HeldOp& op, const Switches& switches) const {
  const auto limit = std::chrono::milliseconds(switches.reply_timeout_ms) + grace_;
  return op.since +
         (op.web_read ? std::min<std::chrono::milliseconds>(web_read_hold(switches), limit) : limit);
}

std::chrono::steady_clock::time_point CWatchdog::due(const HeldOp& op, const Switches& switches) const {
  return std::min(deadline(op, switches), op.since + kSilenceTold);
}

void CWatchdog::note_web_unanswered(std::uint64_t count, const Switches& switches) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(web_line_mutex_);
  web_line_since_ += count;
  if (web_line_last_ && now - *web_line_last_ < kLineEvery) return;
  log_("Reads by the web server's account with no verdict within " +
       std::to_string(web_read_hold(switches).count()) + " ms: answered with the stuck-verdict action (" +
       fail_action_name(stuck_) + ") (" + std::to_string(web_line_since_) +
       (web_line_last_ ? " since the last line)." : " so far)."));
  web_line_last_ = now;
  web_line_since_ = 0;
}

void CWatchdog::tell_silence(const std::vector<HeldPtr>& held, std::chrono::steady_clock::time_point now) {
  // The opens host A has left unanswered past the told time, oldest first.
  std::vector<HeldPtr> silent;
  for (const auto& op : held)
    if (now - op->since >= kSilenceTold) silent.push_back(op);
  std::sort(silent.begin(), silent.end(),
            [](const HeldPtr& a, const HeldPtr& b) { return a->since < b->since; });
  const auto pids = driver_.core().client_processes();
  const std::string client =
      "Host A (client 1" +
      (pids[0] ? ", process " + std::to_string(pids[0]) : std::string(", not connected")) + ")";
  if (answered_.exchange(false) && silence_since_ && silence_told_) {
    log_(client + " answers again after " + std::to_string(whole_seconds(now - *silence_since_)) +
         " s of silence.");
    silence_since_.reset();
    silence_told_.reset();
    silence_held_ = 0;
    silence_longest_ = {};
  }
  if (silent.empty()) return;
  if (!silence_since_) silence_since_ = silent.front()->since;
  for (const auto& op : silent) {
    if (!op->silence_counted) {
      op->silence_counted = true;
      ++silence_held_;
    }
    silence_longest_ = std::max(silence_longest_, now - op->since);
  }
  // Host A hears of it with its next question of the rules in force.
  driver_.core().note_client1_silence({static_cast<std::uint32_t>(whole_seconds(now - *silence_since_)),
                                       silence_held_,
                                       static_cast<std::uint32_t>(whole_seconds(silence_longest_))});
  if (silence_told_ && now - *silence_told_ < kLineEvery) return;
  silence_told_ = now;
  std::string waits;
  for (std::size_t i = 0; i < silent.size() && i < kMostNamed; ++i) {
    const HeldOp& op = *silent[i];
    waits += (i ? "; " : " ") + std::string(op.write() ? "a write-intent open of " : "an open of ") +
             (op.path.empty() ? std::string("a file") : op.path) + " by process " + std::to_string(op.pid) +
             " waiting " + std::to_string(whole_seconds(now - op.since)) + " s";
  }
  if (silent.size() > kMostNamed) waits += "; and " + std::to_string(silent.size() - kMostNamed) + " more";
  const Switches switches = driver_.core().switches();
  log_(client + " has not answered for " + std::to_string(whole_seconds(now - *silence_since_)) +
       " s: " + std::to_string(silent.size()) + (silent.size() == 1 ? " operation" : " operations") +
       " held:" + waits + ". Each is answered with its time-out verdict after " +
       std::to_string(switches.reply_timeout_ms / 1000) + " s.");
}

void CWatchdog::loop() {
  for (;;) {
    if (held_.stopping()) return;
    const Switches switches = driver_.core().switches();
    const auto now = std::chrono::steady_clock::now();
    const std::vector<HeldPtr> held = held_.all();
    std::vector<HeldPtr> late;
    auto until = std::chrono::steady_clock::time_point::max();
    for (const auto& op : held) {
      if (op->answered) {
        // Answered for host A; still waiting for its decision.
        until = std::min(until, now + kLookEvery);
      } else if (now >= deadline(*op, switches)) {
        late.push_back(op);
      } else {
        until = std::min({until, due(*op, switches), now + kLookEvery});
      }
    }
    tell_silence(held, now);
    std::uint64_t web = 0, other = 0;
    for (const auto& op : late) {
      const bool mine = !op->answered;
      answer_(*op, response_of(stuck_, switches));
      if (mine) ++(op->web_read ? web : other);
    }
    if (web) {
      web_silent_ = true;
      note_web_unanswered(web, switches);
    }
    if (other) {
      stuck_since_ += other;
      if (!stuck_last_ || now - *stuck_last_ >= kLineEvery) {
        log_(
            std::string("Decisions stuck past the reply time-out: answered with the stuck-verdict action (") +
            fail_action_name(stuck_) + ") (" + std::to_string(stuck_since_) +
            (stuck_last_ ? " since the last line)." : " so far)."));
        stuck_last_ = now;
        stuck_since_ = 0;
      }
    }
    if (!late.empty()) continue;
    held_.wait_watch(until);
  }
}

}  // namespace vorn::shield
