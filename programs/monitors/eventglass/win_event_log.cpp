/*
 * Reads the three Windows event logs and turns each record into one line of UTF-8 text stamped
 * with the record's generation time. A history read walks a log forwards from its beginning and
 * keeps the records at or after the start time. Monitoring seeks to the last record, then sleeps
 * on an event and reads up to the log's end at each signal. Both make their text in one shared
 * routine, which looks up the source's message module in the registry. A monitoring run and the
 * call that stops it share an event and a stop mark for each kind.
 */
#include "win_event_log.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "eventlog/event_log.h"
#include "eventlog/event_records.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/registry.h"

namespace vorn::eventglass {

namespace {

constexpr std::size_t kHistoryBuffer = 65536;
constexpr std::size_t kRecordFixed = sizeof(winsys::EVENTLOGRECORD);
// A key path of 261 characters is the longest one looked up; message_module gives up at 262.
constexpr std::size_t kKeyPathUnits = 262;
constexpr std::size_t kValueUnits = 261;

// Codes without a text here give an empty string, so the caller's message then ends in "[info]="
// with the number before it as the only clue.
std::string read_failure_text(std::uint32_t code) {
  switch (code) {
    case winsys::ERROR_EVENTLOG_FILE_CHANGED:
      return "The event log file has changed between read operations.";
    case 1717:
      return "The interface is unknown.";
    case 1722:
      return "The RPC server is unavailable.";
    default:
      return {};
  }
}

// Anything that is not one of the four types listed is shown as "Error", the error type itself
// included.
const wchar_t* type_name(std::uint16_t type) {
  switch (type) {
    case winsys::EVENTLOG_WARNING_TYPE:
      return L"Warning";
    case winsys::EVENTLOG_INFORMATION_TYPE:
      return L"Informational";
    case winsys::EVENTLOG_AUDIT_SUCCESS:
      return L"Audit Success";
    case winsys::EVENTLOG_AUDIT_FAILURE:
      return L"Audit Failure";
    default:
      return L"Error";
  }
}

// Turns a kind into an index for events_ and stop_marks_, which have three slots. Unknown (3) and
// the text log kinds (4 to 11) throw before either array is touched.
std::size_t index_of(OS_EVENT_LOG_TYPE kind) {
  const auto i = kind_index(kind);
  if (i > 2) throw std::out_of_range("os event log kind " + std::to_string(i));
  return i;
}

// The message modules of a source, loaded as data; the first that loads.
winsys::HMODULE message_module(const std::wstring& log, const std::wstring& source) {
  // Null means that the source has no usable module; record_text then still asks for a message and
  // falls back to the record's own strings. A module that is returned belongs to the caller, who
  // must free it.
  winsys::HMODULE module = nullptr;
  winsys::HKEY key = nullptr;
  try {
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log + L"\\" + source;
    if (path.size() >= kKeyPathUnits) return nullptr;
    if (winsys::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, winsys::KEY_READ, &key) != winsys::ERROR_SUCCESS)
      return nullptr;
    std::uint32_t type = 0, size = kValueUnits * 2;
    std::vector<std::uint8_t> value(size + 2, 0);
    if (winsys::RegQueryValueEx(key, L"EventMessageFile", &type, value.data(), &size) == winsys::ERROR_SUCCESS) {
      std::u16string raw;
      // The value's bytes are joined into little-endian UTF-16 units up to the first zero: 0x41
      // 0x00 gives 'A'. An odd last byte is left out by the loop's condition.
      for (std::uint32_t i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(value[i] | value[i + 1] << 8);
        if (c == 0) break;
        raw += c;
      }
      std::wstring files = winsys::ExpandEnvironmentStrings(vorn::from_utf16(raw));
      if (files.size() > kValueUnits) files.resize(kValueUnits);
      std::size_t at = 0;
      // The value may name several files separated by semicolons. For "a.dll;;b.dll" the walk
      // takes a.dll at 0, skips the empty name at 6 and takes b.dll at 7, unless a.dll has loaded
      // and ended the loop.
      while (!module && at < files.size()) {
        const auto end = files.find(L';', at);
        const std::wstring file = files.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
        at = end == std::wstring::npos ? files.size() : end + 1;
        if (file.empty()) continue;
        module = winsys::LoadLibraryEx(file, nullptr,
                                       winsys::LOAD_LIBRARY_AS_DATAFILE | winsys::LOAD_LIBRARY_AS_IMAGE_RESOURCE);
      }
    }
  } catch (...) {
  }
  // An exception swallowed above also arrives here, so a key that was opened is closed on that
  // path too. The early returns leave before there is a key to close.
  if (key) winsys::RegCloseKey(key);
  return module;
}

std::wstring message_text(winsys::HMODULE module, std::uint32_t event_id, const std::vector<std::wstring>& strings) {
  std::uint32_t flags =
      winsys::FORMAT_MESSAGE_ALLOCATE_BUFFER | winsys::FORMAT_MESSAGE_FROM_SYSTEM | winsys::FORMAT_MESSAGE_FROM_HMODULE;
  // The argument array is announced only when there are strings to put in it; without strings the
  // call gets a null pointer and no such flag.
  if (!strings.empty()) flags |= winsys::FORMAT_MESSAGE_ARGUMENT_ARRAY;
  std::wstring out;
  // A result of 0 means that no text was found. The empty string returned for it is what makes
  // record_text list the record's strings instead.
  if (winsys::FormatMessage(flags, module, event_id, 0, out, strings.empty() ? nullptr : &strings) == 0) out.clear();
  return out;
}

// Opens a log for one operation and closes it however the operation ends.
struct OpenLog {
  winsys::HANDLE handle = nullptr;
  ~OpenLog() {
    if (handle) winsys::CloseEventLog(handle);
  }
};

}  // namespace

// An event outlives the run that made it: it is closed by the next run of the same kind, or here.
CWinOSEvenLog::~CWinOSEvenLog() {
  for (auto& e : events_)
    if (e) winsys::CloseHandle(e);
}

std::wstring CWinOSEvenLog::log_name(OS_EVENT_LOG_TYPE kind) {
  switch (kind) {
    case OS_EVENT_LOG_TYPE::System:
      return L"System";
    case OS_EVENT_LOG_TYPE::Security:
      return L"Security";
    case OS_EVENT_LOG_TYPE::Application:
      return L"Application";
    default:
      return {};
  }
}

std::wstring CWinOSEvenLog::time_text(std::uint32_t time_generated) {
  const std::time_t t = time_generated;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // The tm fields count months from 0 and years from 1900, so tm_mon 2, tm_mday 7 and tm_year 119
  // give 3/7/2019. Only the hour, minute and second are padded to two digits.
  std::snprintf(buf, sizeof buf, "%d/%d/%d %.2d:%.2d:%.2d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  // The text of a 24-unit buffer: 23 characters at most.
  std::string text = buf;
  if (text.size() > 23) text.resize(23);
  return winsys::widen(text);
}

EventItem CWinOSEvenLog::record_text(const std::uint8_t* record, std::size_t size, const std::wstring& log,
                                     const std::wstring& source_label) {
  auto r = winsys::eventlog::parse_record(record, size);
  if (!r) throw std::runtime_error("bad event log record");
  std::wstring t = time_text(r->time_generated);
  // Only the low 16 bits are shown as the event's number: 0x40000007 is written as 7. The message
  // lookup below needs the full identifier, because the high bits are part of a message's key.
  t += L" [Event id] = " + std::to_wstring(r->event_id & 0xFFFF);
  t += log == L"Security" ? L" [Keywords] = " : L" [Level] = ";
  t += type_name(r->type);
  t += source_label + r->source;
  winsys::HMODULE module = message_module(log, r->source);
  t += L" [Task Category] = " + std::to_wstring(r->category);
  const std::wstring m = message_text(module, r->event_id, r->strings);
  t += L" [Event message] = ";
  if (!m.empty()) {
    t += m;
  } else {
    // Without a message text the strings are listed, each followed by a space, and a lone "?" is
    // left out: "a", "?", "b" become "a b ".
    for (const auto& s : r->strings)
      if (s != L"?") t += s + L" ";
  }
  if (module) winsys::FreeLibrary(module);
  return EventItem{r->time_generated, vorn::to_utf8(t)};
}

EventList CWinOSEvenLog::get_events_since(OS_EVENT_LOG_TYPE kind, std::uint64_t start) {
  auto list = std::make_shared<std::list<EventItem>>();
  std::vector<std::uint8_t> buffer(kHistoryBuffer, 0);
  const std::wstring name = log_name(kind);
  std::string message;
  OpenLog log;
  log.handle = winsys::OpenEventLog(nullptr, name);
  if (!log.handle) {
    message = "[CELIgelbt] info =OpenEventLog failed with " + std::to_string(winsys::GetLastError());
  } else {
    try {
      const auto low = static_cast<std::uint32_t>(start);
      while (true) {
        std::uint32_t read = 0, needed = 0;
        if (winsys::ReadEventLog(log.handle, winsys::EVENTLOG_SEQUENTIAL_READ | winsys::EVENTLOG_FORWARDS_READ, 0,
                                 buffer.data(), static_cast<std::uint32_t>(buffer.size()), &read, &needed)) {
          // One read can bring several whole records, each starting with its own length. With
          // lengths of 120 and 200 and 320 bytes read, at goes 0, 120, 320 and the loop ends.
          for (std::uint32_t at = 0; at + kRecordFixed <= read;) {
            const std::uint32_t length = buffer[at] | buffer[at + 1] << 8 | buffer[at + 2] << 16 |
                                         static_cast<std::uint32_t>(buffer[at + 3]) << 24;
            // A length of 0 would keep at from moving on, and one beyond the bytes read would take
            // in stale buffer contents. Either one ends the history with an exception.
            if (length < kRecordFixed || length > read - at) throw std::runtime_error("bad event log record");
            const std::uint32_t generated = buffer[at + 12] | buffer[at + 13] << 8 | buffer[at + 14] << 16 |
                                            static_cast<std::uint32_t>(buffer[at + 15]) << 24;
            // The time is taken from the raw bytes before the record is parsed, so that older
            // records cost no registry lookup or module load.
            if (generated >= low) list->push_back(record_text(buffer.data() + at, length, name, L" [Source] = "));
            at += length;
          }
          continue;
        }
        const std::uint32_t code = winsys::GetLastError();
        if (code == winsys::ERROR_INSUFFICIENT_BUFFER) {
          // The next record does not fit: the buffer grows to the size asked for and the same read
          // is tried again.
          buffer.resize(needed, 0);
          continue;
        }
        // Reaching the end of the log is the normal way out and leaves message empty.
        if (code != winsys::ERROR_HANDLE_EOF)
          message = "[CELIgelbt] info = ReadEventLog failed with code: " + std::to_string(code) +
                    " [info]=" + read_failure_text(code);
        break;
      }
    } catch (const std::exception& e) {
      message = std::string("[CELIgelbt] info = ") + e.what();
    } catch (...) {
      message = "[CELIgelbt] info = other exception!";
    }
  }
  // After a failure the records gathered so far are dropped with the list: the caller gets a
  // history read to its end or an exception.
  if (!message.empty()) throw std::runtime_error(message);
  return list;
}

std::uint32_t CWinOSEvenLog::ReadRecord(winsys::HANDLE log, std::uint32_t number, std::uint32_t flags,
                                        std::vector<std::uint8_t>& buffer) {
  // The buffer starts at the size of the fixed part and grows to what the record needs. This keeps
  // a call to one record, which DumpNewRecords relies on, as it reports only the first record in
  // the buffer and passes the buffer's size as the record's.
  buffer.assign(kRecordFixed, 0);
  while (true) {
    std::uint32_t read = 0, needed = 0;
    if (winsys::ReadEventLog(log, flags, number, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &read,
                             &needed))
      return 0;
    const std::uint32_t code = winsys::GetLastError();
    if (code == winsys::ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(needed, 0);
      continue;
    }
    if (code == winsys::ERROR_HANDLE_EOF) return code;
    throw std::runtime_error("[CELIRR] info = ReadEventLog failed with code: " + std::to_string(code) +
                             " [info]=" + read_failure_text(code));
  }
}

std::uint32_t CWinOSEvenLog::GetLastRecordNumber(winsys::HANDLE log) {
  std::uint32_t oldest = 0, count = 0;
  if (!winsys::GetOldestEventLogRecord(log, &oldest) || !winsys::GetNumberOfEventLogRecords(log, &count))
    throw std::runtime_error("[CELIGLRN] info = GetOldestEventLogRecord failed with " +
                             std::to_string(winsys::GetLastError()));
  // Record numbers run on without gaps: with 101 as the oldest and 50 records the last is 150. The
  // sum means nothing for an empty log, which SeekToLastRecord turns away first.
  return oldest + count - 1;
}

void CWinOSEvenLog::SeekToLastRecord(winsys::HANDLE log) {
  // An empty log has no last record: the handle already stands where the
  // first record written will be read.
  std::uint32_t count = 0;
  if (winsys::GetNumberOfEventLogRecords(log, &count) && count == 0) return;
  const std::uint32_t last = GetLastRecordNumber(log);
  std::vector<std::uint8_t> buffer;
  // The seek also reads the record, so the sequential reads that follow start with the one after
  // it and old records are not reported as new.
  if (ReadRecord(log, last, winsys::EVENTLOG_SEEK_READ | winsys::EVENTLOG_FORWARDS_READ, buffer) ==
      winsys::ERROR_HANDLE_EOF)
    throw std::runtime_error("[CELISTLR] info= ReadRecord failed seeking to record " + std::to_string(last));
}

void CWinOSEvenLog::DumpNewRecords(winsys::HANDLE log, const std::wstring& name, const NewEventCallback& callback) {
  std::vector<std::uint8_t> buffer;
  const std::uint32_t flags = winsys::EVENTLOG_SEQUENTIAL_READ | winsys::EVENTLOG_FORWARDS_READ;
  // One signal may stand for several records, so the log is read to its end. An exception from the
  // callback passes through here and ends the monitoring run.
  while (ReadRecord(log, 0, flags, buffer) != winsys::ERROR_HANDLE_EOF) {
    auto item = std::make_shared<EventItem>(record_text(buffer.data(), buffer.size(), name, L" [Source] ="));
    (*callback)(item);
  }
}

void CWinOSEvenLog::monitor_new_events(OS_EVENT_LOG_TYPE kind, const NewEventCallback& callback) {
  std::string message;
  OpenLog log;
  try {
    const std::size_t i = index_of(kind);
    if (!callback || !*callback) throw std::invalid_argument("empty callback");
    // A manual-reset event, not signalled at first: it stays set until the loop resets it.
    winsys::HANDLE event = winsys::CreateEvent(nullptr, true, false, nullptr);
    if (!event) {
      message = "[CELImnl] info =CreateEvent failed with " + std::to_string(winsys::GetLastError());
    } else {
      {
        // The event is stored under the mutex before the log is opened, so that stop_monitor can
        // already signal a run that is still starting.
        std::lock_guard<std::mutex> lock(mutex_);
        if (events_[i]) winsys::CloseHandle(events_[i]);
        events_[i] = event;
      }
      const std::wstring name = log_name(kind);
      log.handle = winsys::OpenEventLog(nullptr, name);
      if (!log.handle) {
        message = "[CELImnl] info =OpenEventLog failed with " + std::to_string(winsys::GetLastError());
      } else {
        SeekToLastRecord(log.handle);
        if (!winsys::NotifyChangeEventLog(log.handle, event)) {
          message = "[CELImnl] info = NotifyChangeEventLog failed with " + std::to_string(winsys::GetLastError());
        } else {
          while (true) {
            if (winsys::WaitForSingleObject(event, winsys::INFINITE) == winsys::WAIT_FAILED) {
              message = "[CELImnl] info = WaitForSingleObject failed with " + std::to_string(winsys::GetLastError());
              break;
            }
            // The mark is looked at after each wake-up, before any reading. Taking it also clears
            // it, so that one stop ends one run and not the next as well.
            if (stop_marks_[i].exchange(false)) break;
            // Cleared before the read, so that a record written during it
            // signals the next round instead of waiting for a later one.
            winsys::ResetEvent(event);
            DumpNewRecords(log.handle, name, callback);
          }
        }
      }
    }
  } catch (const std::exception& e) {
    message = std::string("[CELImnl] info = ") + e.what();
  } catch (...) {
    message = "[CELImnl] info = other exception!";
  }
  // The handle is set to null so that OpenLog's destructor does not close it a second time.
  if (log.handle) {
    winsys::CloseEventLog(log.handle);
    log.handle = nullptr;
  }
  if (!message.empty()) throw std::runtime_error(message);
}

void CWinOSEvenLog::stop_monitor(OS_EVENT_LOG_TYPE kind) {
  const std::size_t i = index_of(kind);
  std::lock_guard<std::mutex> lock(mutex_);
  // The mark is set before the event. In the other order the monitoring thread could wake, find no
  // mark, reset the event and go back to sleep. The mutex keeps a new run from closing the event
  // between the test and the signal.
  stop_marks_[i].store(true);
  if (events_[i]) winsys::SetEvent(events_[i]);
}

}  // namespace vorn::eventglass
