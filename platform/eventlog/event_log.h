#pragma once
// The event log, Windows-shaped: named logs of records in the system's
// EVENTLOGRECORD layout, written through event sources and read with
// sequential and seek reads; a change notification signals an event object
// when records are written; message modules give each record's text, with
// %1 ... %n replaced by its insertion strings. Layouts in event_log_store.md.
//
// Each log is one file <state dir>/eventlog/<name>.evt of records, appended
// under an exclusive flock and read under a shared one, so any process of
// the machine may write and read it. A message module is a text file in the
// form of a message compiler's source (event_log_store.md).
#include <cstdint>
#include <string>
#include <vector>

namespace winsys {

// Event objects and event log handles.
struct HandleData {
  virtual ~HandleData() = default;
};
using HANDLE = HandleData*;
struct ModuleData;
using HMODULE = ModuleData*;

constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
constexpr std::uint32_t WAIT_OBJECT_0 = 0;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr std::uint32_t ERROR_HANDLE_EOF = 38;
constexpr std::uint32_t ERROR_EVENTLOG_FILE_CHANGED = 1503;

HANDLE CreateEvent(void* attributes, bool manual_reset, bool initial_state, const wchar_t* name);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);
// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
std::uint32_t WaitForSingleObject(HANDLE handle, std::uint32_t milliseconds);
bool CloseHandle(HANDLE handle);

// Record types.
constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 1;
constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 2;
constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 4;
constexpr std::uint16_t EVENTLOG_AUDIT_SUCCESS = 8;
constexpr std::uint16_t EVENTLOG_AUDIT_FAILURE = 16;

// Read flags.
constexpr std::uint32_t EVENTLOG_SEQUENTIAL_READ = 0x1;
constexpr std::uint32_t EVENTLOG_SEEK_READ = 0x2;
constexpr std::uint32_t EVENTLOG_FORWARDS_READ = 0x4;
constexpr std::uint32_t EVENTLOG_BACKWARDS_READ = 0x8;

// The fixed part of a record, 56 bytes, little-endian as on the system.
struct EVENTLOGRECORD {
  std::uint32_t Length;
  std::uint32_t Reserved;  // 0x654c664c, "LfLe"
  std::uint32_t RecordNumber;
  std::uint32_t TimeGenerated;
  std::uint32_t TimeWritten;
  std::uint32_t EventID;
  std::uint16_t EventType;
  std::uint16_t NumStrings;
  std::uint16_t EventCategory;
  std::uint16_t ReservedFlags;
  std::uint32_t ClosingRecordNumber;
  std::uint32_t StringOffset;
  std::uint32_t UserSidLength;
  std::uint32_t UserSidOffset;
  std::uint32_t DataLength;
  std::uint32_t DataOffset;
};
static_assert(sizeof(EVENTLOGRECORD) == 56);
constexpr std::uint32_t kEventLogSignature = 0x654c664c;

// A log opened for reading, positioned at its oldest record; nullptr (last
// error set) when the name holds a separator or the log cannot be made.
HANDLE OpenEventLog(const wchar_t* server, const std::wstring& log_name);
// Reads whole records into the buffer. Sequential reads go on from the
// handle's position; a seek read starts at the record number offset. Fails
// with ERROR_INSUFFICIENT_BUFFER (needed set to the first record's size),
// ERROR_HANDLE_EOF (no record there), or ERROR_EVENTLOG_FILE_CHANGED when the
// records the handle was at have been dropped to keep the log within bounds
// (the handle then stands at the oldest record).
bool ReadEventLog(HANDLE log, std::uint32_t flags, std::uint32_t offset, void* buffer, std::uint32_t size,
                  std::uint32_t* read, std::uint32_t* needed);
bool GetOldestEventLogRecord(HANDLE log, std::uint32_t* number);
bool GetNumberOfEventLogRecords(HANDLE log, std::uint32_t* count);
// Signals the event each time records are written to the log, until the log
// handle is closed.
bool NotifyChangeEventLog(HANDLE log, HANDLE event);
// How many change notifications are set now (a monitor has begun to wait
// once its notification is set).
std::size_t active_change_notifications();
bool CloseEventLog(HANDLE log);

// Writers. A source writes to the log under whose registry key
// (SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>) it is found,
// Application when none.
HANDLE RegisterEventSource(const wchar_t* server, const std::wstring& source_name);
bool ReportEvent(HANDLE source, std::uint16_t type, std::uint16_t category, std::uint32_t event_id, const void* sid,
                 const std::vector<std::wstring>& strings, const void* data, std::uint32_t data_size);
bool DeregisterEventSource(HANDLE source);

// The largest a log file grows before its oldest records are dropped (a
// quarter of it at a time); tests make it small.
void set_event_log_limit(std::uint64_t bytes);

// Message modules.
constexpr std::uint32_t LOAD_LIBRARY_AS_DATAFILE = 0x2;
constexpr std::uint32_t LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x20;
HMODULE LoadLibraryEx(const std::wstring& path, void* file, std::uint32_t flags);
bool FreeLibrary(HMODULE module);

constexpr std::uint32_t FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
constexpr std::uint32_t FORMAT_MESSAGE_FROM_HMODULE = 0x800;
constexpr std::uint32_t FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr std::uint32_t FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;
// The message id's text from the module (then, with FROM_SYSTEM, from the
// system's table), its inserts %1 ... %99 replaced by the arguments; its
// length, 0 (last error set) when no text was found. The text is returned in
// out (the system's allocated buffer).
std::uint32_t FormatMessage(std::uint32_t flags, HMODULE module, std::uint32_t message_id, std::uint32_t language,
                            std::wstring& out, const std::vector<std::wstring>* arguments);

// %NAME% replaced from the environment (unknown names stay as written).
std::wstring ExpandEnvironmentStrings(const std::wstring& text);

}  // namespace winsys
