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
                     std::chrono::milliseconds grace, Answer answer, std::chrono::seconds silence_every)
    : driver_(driver),
      log_(std::move(log)),
      held_(held),
      stuck_(stuck),
      grace_(grace),
      answer_(std::move(answer)),
      silence_every_(silence_every) {}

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
  vorn::Lock lock(web_line_mutex_);
  web_line_since_ += count;
  if (web_line_last_ && now - *web_line_last_ < kLineEvery) return;
  log_("Reads by the web server's account with no verdict within " +
       std::to_string(web_read_hold(switches).count()) + " ms: answered with the stuck-verdict action (" +
       fail_action_name(stuck_) + ") (" + std::to_string(web_line_since_) +
       (web_line_last_ ? " since the last line)." : " so far)."));
  web_line_last_ = now;
  web_line_since_ = 0;
}

bool CWatchdog::tell_silence(const std::vector<HeldPtr>& held, std::chrono::steady_clock::time_point now) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point replied{Clock::duration(last_reply_.load())};
  const auto pids = driver_.core().client_processes();
  const std::string client =
      "Host A (client 1" +
      (pids[0] ? ", process " + std::to_string(pids[0]) : std::string(", not connected")) + ")";
  // Host A replied since its silence began: it is over, however long the
  // opens it left wait still.
  if (silence_since_ && replied >= *silence_since_) {
    if (silence_told_)
      log_(client + " answers again after " + std::to_string(whole_seconds(replied - *silence_since_)) +
           " s of silence; it left " + std::to_string(silence_held_) +
           (silence_held_ == 1 ? " operation" : " operations") + " unanswered.");
    silence_since_.reset();
    silence_told_.reset();
    silence_held_ = 0;
    silence_longest_ = {};
  }
  // The opens asked since host A last replied (one asked a moment before
  // that reply too), oldest first: those it leaves unanswered. An open it
  // left while it replied to others is a stuck verdict, not its silence.
  std::vector<HeldPtr> waiting;
  for (const auto& op : held)
    if (op->since + std::chrono::seconds(1) > replied) waiting.push_back(op);
  std::sort(waiting.begin(), waiting.end(),
            [](const HeldPtr& a, const HeldPtr& b) { return a->since < b->since; });
  if (!silence_since_) {
    if (waiting.empty() || now - waiting.front()->since < kSilenceTold) return false;
    silence_since_ = waiting.front()->since;
  }
  for (const auto& op : waiting) {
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
  if (waiting.empty() || (silence_told_ && now - *silence_told_ < silence_every_)) return true;
  silence_told_ = now;
  std::string waits;
  for (std::size_t i = 0; i < waiting.size() && i < kMostNamed; ++i) {
    const HeldOp& op = *waiting[i];
    waits += (i ? "; " : " ") + std::string(op.write() ? "a write-intent open of " : "an open of ") +
             (op.path.empty() ? std::string("a file") : op.path) + " by process " + std::to_string(op.pid) +
             " waiting " + std::to_string(whole_seconds(now - op.since)) + " s";
  }
  if (waiting.size() > kMostNamed) waits += "; and " + std::to_string(waiting.size() - kMostNamed) + " more";
  const Switches switches = driver_.core().switches();
  log_(client + " has not answered for " + std::to_string(whole_seconds(now - *silence_since_)) + " s: " +
       std::to_string(silence_held_) + (silence_held_ == 1 ? " operation" : " operations") +
       " left unanswered, " + std::to_string(waiting.size()) + " held now:" + waits +
       ". Each is answered with its time-out verdict after " + std::to_string(switches.reply_timeout_ms / 1000) +
       " s.");
  return true;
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
        // Its silence mark, once past, is no more due: waiting for it would
        // return at once, again and again.
        const auto next = op->since + kSilenceTold > now ? due(*op, switches) : deadline(*op, switches);
        until = std::min({until, next, now + kLookEvery});
      }
    }
    // While host A is silent the watchdog looks every second, held opens or
    // none, so that its reply ends the silence when it comes.
    if (tell_silence(held, now)) until = std::min(until, now + kLookEvery);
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
