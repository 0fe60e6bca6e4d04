/*
 * Sends OS log records to the master, with one detached worker thread per log kind. A worker
 * sleeps until on_event_start stores a position for its kind, sends the history from there, then
 * stays in the reader's monitoring call, whose callback sends new records. The positions are the
 * state shared between the message side and the workers, guarded by start_mutex_ and signalled
 * through start_cv_. A disconnect or the end of run() empties them and stops the readers, which
 * brings the workers back to waiting or, once exit is requested, lets them end.
 */
#include "event_monitor.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "helper_messages.h"
#include "vorn/byte_order.h"
#include "vorn/exc_text.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "win_event_log.h"

using namespace std::chrono_literals;
using vorn::helper::IpcCode;

namespace vorn::eventglass {

namespace {

// All bits set means that no start was given. Zero cannot serve for this, because on_event_start
// stores 0 for a log that is to be read from its beginning.
constexpr std::uint64_t kNoStart = ~0ull;

// The Windows logs through the Windows reader, the others through the Linux one.
class CReaderSet : public COSEventLog {
 public:
  explicit CReaderSet(CLinuxOSEventLog::Sources sources)
      : windows_(std::make_shared<CWinOSEvenLog>()), linux_(std::make_shared<CLinuxOSEventLog>(std::move(sources))) {}
  CLinuxOSEventLog& linux_reader() { return *linux_; }
  void op0() override {}
  EventList get_events_since(OS_EVENT_LOG_TYPE kind, std::uint64_t start) override {
    return of(kind).get_events_since(kind, start);
  }
  void monitor_new_events(OS_EVENT_LOG_TYPE kind, const NewEventCallback& callback) override {
    of(kind).monitor_new_events(kind, callback);
  }
  void stop_monitor(OS_EVENT_LOG_TYPE kind) override { of(kind).stop_monitor(kind); }

 private:
  // Indexes 0 to 2 go to the Windows reader. The rest, the unused 3 included, reach the Linux
  // reader, whose check_kind throws on 3.
  COSEventLog& of(OS_EVENT_LOG_TYPE kind) {
    if (kind_index(kind) <= 2) return *windows_;
    return *linux_;
  }
  std::shared_ptr<CWinOSEvenLog> windows_;
  std::shared_ptr<CLinuxOSEventLog> linux_;
};

}  // namespace

vorn::helper::HelperProfile COSEventMonitor::profile() {
  vorn::helper::HelperProfile p;
  p.caption = "OS Event Monitor Program Options";
  p.log_file = "os_event_monitor.log";
  p.lock_prefix = "eventglass_";
  p.lock_message = "[eventglass]Only one instance can be run at a time. We must exit.[mtx]=";
  p.start_tag = "ceventglass";
  p.plugin_tag = "ceventglass,pgc";
  p.bad_ipc_text = "[ceventglass,wgn]bad ipc init!";
  p.exit_text = "We should exit process now...";
  p.name_status_texts("OS event monitor program");
  p.status_to_stdout = false;
  p.hello = IpcCode::hello_event_monitor;
  p.connect_watchdog = true;
  return p;
}

COSEventMonitor::COSEventMonitor(CLinuxOSEventLog::Sources sources)
    : CHelperKernel(profile()), sources_(std::move(sources)) {
  // The header gives the array no initial value, and a leftover zero would pass for a start from
  // the beginning.
  start_positions_.fill(kNoStart);
}

COSEventMonitor::~COSEventMonitor() {
  // stop_all_monitoring catches its own failures, but composing and writing the failure text can
  // throw as well, and an exception that leaves a destructor ends the program.
  try {
    stop_all_monitoring();
  } catch (...) {
  }
}

bool COSEventMonitor::windows() {
  auto u = utility();
  return u && u->util_is_windows();
}

// The Linux kinds follow the Windows ones: secure, at index 5, gives 45 + 5 = 50, the number
// on_new_event tests for. Index 3 has no number and throws.
std::uint32_t COSEventMonitor::event_kind(OS_EVENT_LOG_TYPE kind) {
  const auto i = kind_index(kind);
  switch (i) {
    case 0:
      return 46;
    case 1:
      return 47;
    case 2:
      return 48;
    default:
      if (i >= 4 && i <= 11) return 45 + i;
      throw std::runtime_error("Unknown os event type: " + std::to_string(i));
  }
}

std::string COSEventMonitor::kind_display_name(OS_EVENT_LOG_TYPE kind) {
  // Laid out by kind_index. The null at 3 keeps the Linux names at their indexes and makes that
  // kind read "Unknown: id=3".
  static const char* const kNames[] = {"System", "Security", "Application", nullptr, "boot",  "secure",
                                       "btmp",   "message",  "syslog",      "cron",  "mail", "dmesg"};
  const auto i = kind_index(kind);
  if (i < 12 && kNames[i]) return kNames[i];
  return "Unknown: id=" + std::to_string(i);
}

void COSEventMonitor::kind_status_line(OS_EVENT_LOG_TYPE kind, const std::string& text, std::uint64_t start) {
  std::string line = "[" + kind_display_name(kind) + "] [info]=" + text;
  // A position is a time on Windows and a line number on Linux, hence the two texts; kNoStart
  // leaves it out.
  if (start != kNoStart) {
    if (windows())
      line += " [start epoch]=" + std::to_string(start) + "(" + utility()->util_time_text(start) + ")";
    else
      line += " [start line]=" + std::to_string(start);
  }
  status_line(line);
}

void COSEventMonitor::run() {
  CHelperKernel::run();
  // The workers end with the program; none stays waiting for a start.
  stop_all_monitoring();
}

void COSEventMonitor::prepare() { start_log_workers(); }

void COSEventMonitor::start_log_workers() {
  auto set = std::make_shared<CReaderSet>(sources_);
  // The reader keeps the note callback and this object keeps the reader, so a shared pointer in
  // the callback would hold both alive for good. shared_from_this also needs the monitor to be
  // owned by a shared_ptr already.
  std::weak_ptr<COSEventMonitor> weak = std::static_pointer_cast<COSEventMonitor>(shared_from_this());
  // A log that is missing is one line, written when it is first looked for.
  set->linux_reader().set_note([weak](OS_EVENT_LOG_TYPE kind, const std::string& text) {
    if (auto k = weak.lock()) k->kind_status_line(kind, text, kNoStart);
  });
  // Must be set before the threads start: log_worker reads it without a lock and gives up when it
  // is null.
  reader_ = set;
  std::vector<OS_EVENT_LOG_TYPE> kinds;
  if (windows()) {
    kinds = {OS_EVENT_LOG_TYPE::System, OS_EVENT_LOG_TYPE::Security, OS_EVENT_LOG_TYPE::Application};
  } else {
    for (std::uint32_t i = 4; i <= 11; ++i) kinds.push_back(static_cast<OS_EVENT_LOG_TYPE>(i));
  }
  // The strong reference keeps the monitor alive for as long as a detached worker still runs.
  auto self = std::static_pointer_cast<COSEventMonitor>(shared_from_this());
  for (auto kind : kinds) std::thread([self, kind] { self->log_worker(kind); }).detach();
  clock()->sleep_for(2s);
}

void COSEventMonitor::start_own_threads() {
  status_line(profile_.working_text);
  start_watchdog();
  // A service build of this program left from an older installation goes aside.
  try {
    auto u = utility();
    const std::wstring old = join_path(program_dir(), L"eventglass_svc");
    if (u->util_path_exists(old, 1)) u->util_move_path(old, old + L".old", false, true, false);
  } catch (...) {
  }
}

// Failures while sending the history or monitoring are reported and the loop goes on; a failure
// outside those two steps ends this kind's thread.
void COSEventMonitor::log_worker(OS_EVENT_LOG_TYPE kind) {
  try {
    if (!reader_) throw std::runtime_error("bad para!");
    const std::uint32_t k = event_kind(kind);
    std::weak_ptr<COSEventMonitor> weak = std::static_pointer_cast<COSEventMonitor>(shared_from_this());
    auto callback = std::make_shared<std::function<void(const EventItemPtr&)>>([weak, k](const EventItemPtr& item) {
      if (auto self = weak.lock()) self->on_new_event(k, item);
    });
    while (!exit_requested()) {
      kind_status_line(kind, "Wait to start.", kNoStart);
      std::uint64_t start;
      {
        std::unique_lock<std::mutex> lock(start_mutex_);
        // The slot is tested under the lock on_event_start holds while storing, so a start that
        // came earlier is seen and not slept through. Exit is tested too, since its wake-up may
        // already have passed.
        if (start_positions_[kind_index(kind)] == kNoStart && !exit_requested()) start_cv_.wait(lock);
        start = start_positions_[kind_index(kind)];
      }
      if (exit_requested()) break;
      kind_status_line(kind, "Awake and start get OS event...", start);
      std::size_t found = 0;
      std::string failure;
      try {
        auto list = reader_->get_events_since(kind, start);
        found = list->size();
        kind_status_line(kind, "Events found=" + std::to_string(found), start);
        // History goes out under its own kind with flag 0, failed log-ins too; the test in
        // on_new_event is for new records. A failed send throws and leaves the rest of the list.
        for (const auto& item : *list) send_os_event(k, item.value, item.text, 0);
      } catch (const std::exception& e) {
        failure = std::string("[eventglass,wtmoe,small-1,STDE] info=") + e.what();
      } catch (...) {
        failure = "[eventglass,wtmoe,small-1,OTHE]";
      }
      if (!failure.empty()) kind_status_line(kind, failure, start);
      kind_status_line(kind, "Events found and send to cloud=" + std::to_string(found), start);
      kind_status_line(kind, "Monitor OS new event...", kNoStart);
      failure.clear();
      try {
        // Blocks until this kind is stopped or the callback throws. After a disconnect the slot is
        // already empty, so the next round waits for a new start.
        reader_->monitor_new_events(kind, callback);
      } catch (const std::exception& e) {
        failure = std::string("[eventglass,wtmoe,medium,STDE] info=") + e.what();
      } catch (...) {
        failure = "[eventglass,wtmoe,medium,OTHE]";
      }
      if (!failure.empty()) {
        kind_status_line(kind, failure, kNoStart);
        // The slot still holds its start after a failure, so the next round reads the history
        // again without waiting; the pause keeps a lasting error from becoming a busy loop.
        clock()->sleep_for(3s);
      }
    }
  } catch (const std::exception& e) {
    kind_status_line(kind, std::string("[eventglass,wtmoe,STDE] info=") + e.what(), kNoStart);
  } catch (...) {
    kind_status_line(kind, "[eventglass,wtmoe,OTHE]", kNoStart);
  }
}

void COSEventMonitor::on_new_event(std::uint32_t kind_number, const EventItemPtr& item) {
  if (!item) return;
  // A new line of the secure log that tells of a failed log-in is sent as 75 with flag 1 in place
  // of 50, not in addition to it.
  if (kind_number == 50 && !windows() && utility()->util_is_failed_login_line(item->text))
    send_os_event(75, item->value, item->text, 1);
  else
    send_os_event(kind_number, item->value, item->text, 0);
}

void COSEventMonitor::send_os_event(std::uint32_t kind, std::uint64_t value, const std::string& text,
                                    std::uint8_t flag) {
  const auto bytes = vorn::helper::encode_os_event({kind, flag, value, text});
  // The exception passes through the reader's callback up to log_worker, which ends the monitoring
  // there.
  if (!send(IpcCode::os_event, bytes.data(), bytes.size()))
    throw std::runtime_error("[eventglass,soe] the OS event could not be sent");
  // Paces the stream: a history of 120 records keeps its worker busy for about a minute.
  clock()->sleep_for(500ms);
}

void COSEventMonitor::on_message(std::uint32_t code, const CBufPtr& payload) {
  if (code == vorn::helper::code_of(IpcCode::event_start)) on_event_start(payload);
}

void COSEventMonitor::on_event_start(const CBufPtr& payload) {
  if (!payload || payload->cbuf_size() == 0) return;
  const std::uint8_t* p = payload->cbuf_data();
  const bool win = windows();
  // A payload too short for the offsets read is taken as none.
  if (payload->cbuf_size() < (win ? vorn::helper::kEventStartWindowsSize : vorn::helper::kEventStartSize)) return;
  // Reads 8 big-endian bytes. The highest offsets used are 16 on Windows and 72 on Linux, so the
  // sizes tested above must be at least 24 and 80.
  auto at = [p](std::size_t offset) { return vorn::read_be(p + offset, 8); };
  std::lock_guard<std::mutex> lock(start_mutex_);
  auto& s = start_positions_;
  if (win) {
    s[kind_index(OS_EVENT_LOG_TYPE::Application)] = at(0);
    s[kind_index(OS_EVENT_LOG_TYPE::Security)] = at(8);
    s[kind_index(OS_EVENT_LOG_TYPE::System)] = at(16);
  } else {
    // Turns the last line number into the first one wanted: 120 becomes 121, and text_history
    // keeps lines from 121 on. Zero stays zero and asks for all of them.
    auto next_line = [](std::uint64_t last) { return last ? last + 1 : 0; };
    // These three take nothing from the payload and are read from their beginning after a start.
    s[kind_index(OS_EVENT_LOG_TYPE::boot)] = 0;
    s[kind_index(OS_EVENT_LOG_TYPE::btmp)] = 0;
    s[kind_index(OS_EVENT_LOG_TYPE::dmesg)] = 0;
    s[kind_index(OS_EVENT_LOG_TYPE::secure)] = next_line(at(32));
    s[kind_index(OS_EVENT_LOG_TYPE::message)] = next_line(at(48));
    s[kind_index(OS_EVENT_LOG_TYPE::syslog)] = next_line(at(56));
    s[kind_index(OS_EVENT_LOG_TYPE::cron)] = next_line(at(64));
    s[kind_index(OS_EVENT_LOG_TYPE::mail)] = next_line(at(72));
  }
  // A woken worker does not wait a second time, so the slots of all kinds that have a worker must
  // be filled before this call.
  start_cv_.notify_all();
}

void COSEventMonitor::on_disconnected() { stop_all_monitoring(); }

void COSEventMonitor::stop_all_monitoring() {
  std::string failure;
  try {
    std::lock_guard<std::mutex> lock(start_mutex_);
    // Emptied before the readers are stopped and under the same lock, so a worker that comes out
    // of monitoring cannot pick up the old start.
    start_positions_.fill(kNoStart);
    if (reader_) {
      if (windows()) {
        for (std::uint32_t i = 0; i <= 2; ++i) reader_->stop_monitor(static_cast<OS_EVENT_LOG_TYPE>(i));
      } else {
        // Index 3 must stay out: check_kind would throw on it and the stops after it would be
        // skipped.
        for (std::uint32_t i = 4; i <= 11; ++i) reader_->stop_monitor(static_cast<OS_EVENT_LOG_TYPE>(i));
      }
    }
    // Workers still waiting for a start look at the exit flag again.
    if (exit_requested()) start_cv_.notify_all();
  } catch (...) {
    if (auto u = utility()) failure = vorn::failure_text(*u, "eventglass,smoe");
  }
  if (!failure.empty()) status_line(failure);
}

}  // namespace vorn::eventglass
