/*
 * Keeps event logs as flat files of back-to-back records and serves them through Windows-style
 * handles, beside event objects and message modules. ReportEvent fills a record input for its
 * source, and append_record numbers, encodes and writes it under an exclusive lock. ReadEventLog
 * loads the whole file under the shared lock and copies records out from the handle's position. No
 * log content is cached between calls, so the file alone carries records from writer to reader.
 * NotifyChangeEventLog joins the two ends: a thread watches the log directory and sets an event,
 * after which a reader can go on from its position.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "eventlog/event_log.h"
#include "eventlog/event_records.h"
#include "vorn/unique_fd.h"
#include "winsys/base.h"
#include "winsys/message_text.h"
#include "winsys/registry.h"

namespace fs = std::filesystem;

namespace winsys {

namespace {

constexpr std::uint32_t ERROR_MR_MID_NOT_FOUND = 317;
// Starts at 8 MiB. It is atomic because set_event_log_limit may run while another thread appends;
// append_record loads it once so that one trim works with one value.
std::atomic<std::uint64_t> g_limit{8u << 20};
std::atomic<std::size_t> g_notifications{0};

// ---- event objects

struct EventObject : HandleData {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
  bool manual_reset = true;
};

// A null handle and a handle of another kind both come out as nullptr, so callers need one check
// for ERROR_INVALID_HANDLE. The cast relies on HandleData having a virtual member.
EventObject* as_event(HANDLE h) { return dynamic_cast<EventObject*>(h); }

// ---- the log files

fs::path log_dir() { return state_dir() / "eventlog"; }

// The name becomes part of a file name under log_dir(), so it must not be able to lead to another
// directory or be cut short at a NUL. OpenEventLog and append_record check it before they build
// any path.
bool valid_log_name(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"/\\") == std::wstring::npos &&
         name.find(L'\0') == std::wstring::npos;
}

fs::path log_file(const std::wstring& name) { return log_dir() / (narrow(name) + ".evt"); }

// A whole-log lock on its own file, so that a log rewritten by a writer
// stays one object for every process.
class LogLock {
 public:
  // The directory is made on demand, so the first user of a log needs no setup. flock can be
  // interrupted by a signal and is then tried again. The lock goes when the descriptor is closed
  // with the object, which makes the enclosing scope the locked region.
  LogLock(const std::wstring& name, bool exclusive) {
    std::error_code ec;
    fs::create_directories(log_dir(), ec);
    fd_.reset(::open((log_dir() / (narrow(name) + ".lck")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd_.get() >= 0)
      while (::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
  }
  bool ok() const { return fd_.get() >= 0; }

 private:
  vorn::UniqueFd fd_;
};

// A file that does not exist gives an empty vector, so a log nobody has written to reads as a log
// without records.
std::vector<std::uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The flush comes before the state is tested, because buffered bytes may fail only when they are
// handed to the system.
bool write_bytes(const fs::path& file, const std::uint8_t* data, std::size_t size, bool append) {
  std::ofstream out(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.flush();
  return static_cast<bool>(out);
}

struct LogHandle : HandleData {
  std::wstring name;
  std::mutex mutex;
  // Otherwise one past the last record copied out: after records 5 to 7 it is 8, and sequential
  // reads report the end until record 8 is written. Guarded by mutex.
  std::uint32_t next = 0;  // 0: the oldest record
  // The change notification, when one is set.
  std::thread watcher;
  // An eventfd whose only use is to wake the watcher out of poll. The thread holds just its
  // number, so it must stay open until the thread has been joined.
  vorn::UniqueFd stop_fd;
  // Writing to stop_fd makes the watcher return and join waits for that. Members are destroyed
  // only after this body, so the descriptor is still open while the thread polls it. The count
  // drops once the thread can no longer signal.
  ~LogHandle() override {
    if (watcher.joinable()) {
      const std::uint64_t one = 1;
      if (::write(stop_fd.get(), &one, sizeof one) < 0) {
      }
      watcher.join();
      --g_notifications;
    }
  }
};

LogHandle* as_log(HANDLE h) { return dynamic_cast<LogHandle*>(h); }

struct SourceHandle : HandleData {
  std::wstring log;
  std::wstring source;
};

// The log under whose registry key the source is registered; Application by default.
std::wstring log_of_source(const std::wstring& source) {
  // The first log with a matching key wins, in this order. Only the key's existence counts, so it
  // is closed without reading a value.
  for (const wchar_t* log : {L"Application", L"System", L"Security"}) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + log +
                                             L"\\" + source,
                     0, KEY_READ, &key) == ERROR_SUCCESS) {
      RegCloseKey(key);
      return log;
    }
  }
  return L"Application";
}

std::wstring host_name() {
  // One byte less than the buffer is offered, so the last one stays zero and the name is
  // terminated even if it was truncated.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return L"localhost";
  return widen(buf);
}

}  // namespace

struct ModuleData {
  std::map<std::uint32_t, std::wstring> messages;
};

void set_event_log_limit(std::uint64_t bytes) { g_limit.store(bytes); }

// ---- event objects

HANDLE CreateEvent(void*, bool manual_reset, bool initial_state, const wchar_t*) {
  auto* e = new EventObject;
  e->manual_reset = manual_reset;
  e->signalled = initial_state;
  return e;
}

bool SetEvent(HANDLE h) {
  auto* e = as_event(h);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(e->mutex);
    e->signalled = true;
  }
  // Wakes all waiters, since a manual-reset event lets every one of them through. With an
  // auto-reset event the first to take the mutex clears the flag and the others go back to
  // waiting.
  e->cv.notify_all();
  return true;
}

bool ResetEvent(HANDLE h) {
  auto* e = as_event(h);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard<std::mutex> lock(e->mutex);
  e->signalled = false;
  return true;
}

std::uint32_t WaitForSingleObject(HANDLE h, std::uint32_t ms) {
  auto* e = as_event(h);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::unique_lock<std::mutex> lock(e->mutex);
  // Tested under the mutex on every wakeup, so a spurious one does not end the wait, and an event
  // set beforehand returns at once. With ms 0 this is a plain poll of the state.
  auto ready = [e] { return e->signalled; };
  if (ms == INFINITE) {
    e->cv.wait(lock, ready);
  } else if (!e->cv.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
    return WAIT_TIMEOUT;
  }
  // Still under the mutex, so one SetEvent on an auto-reset event releases at most one waiter.
  if (!e->manual_reset) e->signalled = false;
  return WAIT_OBJECT_0;
}

bool CloseHandle(HANDLE h) {
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The virtual destructor does the work for each handle kind; for a log handle that includes
  // stopping its watcher.
  delete h;
  return true;
}

// ---- reading

HANDLE OpenEventLog(const wchar_t*, const std::wstring& log_name) {
  if (!valid_log_name(log_name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Taken only to create the directory and the lock file, so that an unusable state directory
  // shows at open. The log file itself is not made here; it appears with the first record.
  LogLock lock(log_name, false);
  if (!lock.ok()) {
    set_last_error_from_errno();
    return nullptr;
  }
  auto* h = new LogHandle;
  h->name = log_name;
  return h;
}

// Exactly one of seek and sequential must be set, and only forward reading is served. The file is
// copied under the shared lock and parsed after its release, so writers wait only for the read. A
// successful seek also moves the handle, and a sequential read can follow on from it.
bool ReadEventLog(HANDLE handle, std::uint32_t flags, std::uint32_t offset, void* buffer, std::uint32_t size,
                  std::uint32_t* read, std::uint32_t* needed) {
  auto* h = as_log(handle);
  if (read) *read = 0;
  if (needed) *needed = 0;
  const bool seek = flags & EVENTLOG_SEEK_READ, sequential = flags & EVENTLOG_SEQUENTIAL_READ;
  if (!h || seek == sequential || !(flags & EVENTLOG_FORWARDS_READ) || (flags & EVENTLOG_BACKWARDS_READ)) {
    SetLastError(h ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return false;
  }
  std::vector<std::uint8_t> bytes;
  {
    LogLock lock(h->name, false);
    bytes = read_bytes(log_file(h->name));
  }
  const auto records = eventlog::split_records(bytes.data(), bytes.size());
  std::lock_guard<std::mutex> guard(h->mutex);
  if (records.empty()) {
    SetLastError(ERROR_HANDLE_EOF);
    return false;
  }
  const std::uint32_t oldest = records.front().number;
  std::uint32_t start;
  if (seek) {
    if (offset < oldest) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    start = offset;
  } else {
    // The handle's place was trimmed away. With next 3 and oldest 10 this call fails once and
    // moves to 10, so the caller learns of the gap and its following read succeeds if record 10 is
    // still there.
    if (h->next != 0 && h->next < oldest) {
      h->next = oldest;
      SetLastError(ERROR_EVENTLOG_FILE_CHANGED);
      return false;
    }
    start = h->next ? h->next : oldest;
  }
  auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.number >= start; });
  // A sequential read accepts the next higher number, while a seek must hit its record exactly.
  // Past the newest record both end here.
  if (it == records.end() || (seek && it->number != start)) {
    SetLastError(ERROR_HANDLE_EOF);
    return false;
  }
  // Only the first record can fail for size. Later ones that do not fit are left for the next
  // call, so a caller can grow its buffer to needed and repeat without losing its place.
  if (it->size > size) {
    if (needed) *needed = static_cast<std::uint32_t>(it->size);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::uint32_t done = 0;
  // Copies whole records only: a 300-byte buffer and records of 120 bytes give two, 240 bytes in
  // all, and next points at the third.
  for (; it != records.end() && done + it->size <= size; ++it) {
    std::memcpy(static_cast<std::uint8_t*>(buffer) + done, bytes.data() + it->offset, it->size);
    done += static_cast<std::uint32_t>(it->size);
    h->next = it->number + 1;
  }
  if (read) *read = done;
  return true;
}

namespace {
// Counts by parsing the whole file. An empty log succeeds with both numbers 0, which no record
// written by append_record has, as those start at 1.
bool record_numbers(HANDLE handle, std::uint32_t& oldest, std::uint32_t& count) {
  auto* h = as_log(handle);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::vector<std::uint8_t> bytes;
  {
    LogLock lock(h->name, false);
    bytes = read_bytes(log_file(h->name));
  }
  const auto records = eventlog::split_records(bytes.data(), bytes.size());
  count = static_cast<std::uint32_t>(records.size());
  oldest = records.empty() ? 0 : records.front().number;
  return true;
}
}  // namespace

bool GetOldestEventLogRecord(HANDLE log, std::uint32_t* number) {
  std::uint32_t oldest = 0, count = 0;
  if (!record_numbers(log, oldest, count)) return false;
  *number = oldest;
  return true;
}

bool GetNumberOfEventLogRecords(HANDLE log, std::uint32_t* count) {
  std::uint32_t oldest = 0, n = 0;
  if (!record_numbers(log, oldest, n)) return false;
  *count = n;
  return true;
}

// Starts one watcher thread per log handle; a second request on the same handle is refused. The
// thread keeps the raw event pointer, so the event must stay open until the log handle is closed.
bool NotifyChangeEventLog(HANDLE handle, HANDLE event) {
  auto* h = as_log(handle);
  if (!h || !as_event(event)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::lock_guard<std::mutex> guard(h->mutex);
  if (h->watcher.joinable()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::error_code ec;
  fs::create_directories(log_dir(), ec);
  vorn::UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // The directory is watched, not the file, because the file may not exist yet and a trim replaces
  // it. An append ends in IN_CLOSE_WRITE and a trim's rename in IN_MOVED_TO, so both are needed.
  // The watch is in place before the call returns, so later records are not missed.
  if (in.get() < 0 || ::inotify_add_watch(in.get(), log_dir().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    set_last_error_from_errno();
    return false;
  }
  h->stop_fd.reset(::eventfd(0, EFD_CLOEXEC));
  if (h->stop_fd.get() < 0) {
    set_last_error_from_errno();
    return false;
  }
  const std::string file = log_file(h->name).filename().string();
  h->watcher = std::thread([fd = std::move(in), stop = h->stop_fd.get(), file, event]() {
    std::vector<char> buf(64 * 1024);
    while (true) {
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the inotify descriptor, so closing the handle ends the thread even while
      // changes keep coming in.
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n <= 0) continue;
      bool ours = false;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + at);
        // The name test matters because lock files live in the same directory and are opened
        // read-write: a mere reader's closing of its lock also raises IN_CLOSE_WRITE, and would
        // otherwise set the event.
        if (ev->len && file == ev->name) ours = true;
        at += sizeof(inotify_event) + ev->len;
      }
      // Set once per batch of changes, so one signal can stand for several records; a reader
      // should read on until ERROR_HANDLE_EOF.
      if (ours) SetEvent(event);
    }
  });
  ++g_notifications;
  return true;
}

std::size_t active_change_notifications() { return g_notifications.load(); }

bool CloseEventLog(HANDLE log) {
  auto* h = as_log(log);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  delete h;
  return true;
}

// ---- writing

HANDLE RegisterEventSource(const wchar_t*, const std::wstring& source_name) {
  if (source_name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new SourceHandle;
  s->source = source_name;
  // Looked up once, here; a registry change made later does not move an open source to another
  // log.
  s->log = log_of_source(source_name);
  return s;
}

bool DeregisterEventSource(HANDLE source) {
  if (!dynamic_cast<SourceHandle*>(source)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  delete source;
  return true;
}

// The sid argument is not stored. Data is taken only when both pointer and size are given;
// otherwise the record has none.
bool ReportEvent(HANDLE source, std::uint16_t type, std::uint16_t category, std::uint32_t event_id, const void*,
                 const std::vector<std::wstring>& strings, const void* data, std::uint32_t data_size) {
  auto* s = dynamic_cast<SourceHandle*>(source);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  eventlog::RecordInput in;
  in.time_generated = static_cast<std::uint32_t>(std::time(nullptr));
  in.event_id = event_id;
  in.type = type;
  in.category = category;
  in.source = s->source;
  in.computer = host_name();
  in.strings = strings;
  if (data && data_size)
    in.data.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + data_size);
  return eventlog::append_record(s->log, in);
}

namespace eventlog {

// Reading, numbering and writing all happen under one exclusive lock, so two writers cannot give
// out the same number. The lock also holds between threads, as each LogLock opens the file anew.
bool append_record(const std::wstring& log, const RecordInput& in) {
  if (!valid_log_name(log)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  LogLock lock(log, true);
  if (!lock.ok()) {
    set_last_error_from_errno();
    return false;
  }
  const fs::path file = log_file(log);
  auto bytes = read_bytes(file);
  auto records = split_records(bytes.data(), bytes.size());
  // A damaged tail is cut off before anything is appended.
  const std::size_t whole = records.empty() ? 0 : records.back().offset + records.back().size;
  // Taken before any trimming, so numbers keep rising even when every old record is dropped;
  // readers depend on that to notice a gap.
  const std::uint32_t number = records.empty() ? 1 : records.back().number + 1;
  auto record = encode_record(in, number, static_cast<std::uint32_t>(std::time(nullptr)));
  const std::uint64_t limit = g_limit.load();
  // Past the limit the oldest records go, until the rest and the new one fill
  // three quarters of it.
  std::size_t keep_from = 0;
  // With a limit of 1000, eight records of 120 bytes and a new one of 100 come to 1060. The target
  // is 750: dropping two leaves 820, dropping three leaves 700, so the cut is at offset 360. Going
  // well below the limit spares the next appends a rewrite.
  if (whole + record.size() > limit) {
    std::size_t i = 0;
    while (i < records.size() && whole - records[i].offset + record.size() > limit - limit / 4) ++i;
    keep_from = i < records.size() ? records[i].offset : whole;
  }
  // A rewrite is needed when records leave the front or when bytes after the last whole record
  // must go; otherwise a plain append will do.
  if (keep_from != 0 || whole != bytes.size()) {
    std::vector<std::uint8_t> kept(bytes.begin() + static_cast<std::ptrdiff_t>(keep_from),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(whole));
    kept.insert(kept.end(), record.begin(), record.end());
    const fs::path temp = file.string() + ".new";
    if (!write_bytes(temp, kept.data(), kept.size(), false)) {
      set_last_error_from_errno();
      return false;
    }
    std::error_code ec;
    // The rename swaps in the finished file in one step, so a failed write of the temporary file
    // leaves the old log as it was.
    fs::rename(temp, file, ec);
    if (ec) {
      SetLastError(win32_from_errno(ec.value()));
      return false;
    }
    return true;
  }
  if (!write_bytes(file, record.data(), record.size(), true)) {
    set_last_error_from_errno();
    return false;
  }
  return true;
}

}  // namespace eventlog

// ---- message modules

HMODULE LoadLibraryEx(const std::wstring& path, void*, std::uint32_t) {
  std::ifstream in(fs::path(narrow(path)), std::ios::binary);
  if (!in) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // Held by a unique_ptr until parsing succeeds, so a malformed module is freed with whatever
  // messages it had already taken in.
  auto module = std::make_unique<ModuleData>();
  if (!eventlog::parse_message_module(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                                      module->messages)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return module.release();
}

bool FreeLibrary(HMODULE module) {
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  delete module;
  return true;
}

std::uint32_t FormatMessage(std::uint32_t flags, HMODULE module, std::uint32_t message_id, std::uint32_t,
                            std::wstring& out, const std::vector<std::wstring>* arguments) {
  out.clear();
  std::wstring text;
  bool found = false;
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && module) {
    auto it = module->messages.find(message_id);
    if (it != module->messages.end()) {
      text = it->second;
      found = true;
    }
  }
  // The system's table is asked only when the module had no such message, so a module's text takes
  // precedence.
  if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
    char16_t buf[512];
    if (system_message_text(message_id, buf, std::size(buf))) {
      text = from_u16(buf);
      found = true;
    }
  }
  if (!found) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // Without FORMAT_MESSAGE_ARGUMENT_ARRAY the arguments are disregarded and %1 stays as written,
  // though escapes such as %n are still replaced.
  out = eventlog::insert_arguments(text, (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) ? arguments : nullptr);
  if (out.empty()) SetLastError(ERROR_MR_MID_NOT_FOUND);
  return static_cast<std::uint32_t>(out.size());
}

// Values are inserted without being scanned again. For an unset name only its first % is copied
// and the scan moves on one character, so the closing % may open the next name: with A unset,
// %A%HOME% gives %A followed by HOME's value.
std::wstring ExpandEnvironmentStrings(const std::wstring& text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == L'%') {
      const auto end = text.find(L'%', i + 1);
      if (end != std::wstring::npos && end > i + 1) {
        const char* value = std::getenv(narrow(text.substr(i + 1, end - i - 1)).c_str());
        if (value) {
          out += widen(value);
          i = end + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace winsys
