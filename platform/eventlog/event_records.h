#pragma once
// The bytes of the event-log stand-in: records in the EVENTLOGRECORD layout
// (event_log_store.md), message modules, and the inserts of a message. Every
// read is bounds-checked: a record that does not hold together ends a file
// there, and its fields are never read past its length.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace winsys::eventlog {

struct RecordInput {
  std::uint32_t time_generated = 0;
  std::uint32_t event_id = 0;
  std::uint16_t type = 4;
  std::uint16_t category = 0;
  std::wstring source;
  std::wstring computer;
  std::vector<std::wstring> strings;
  std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> encode_record(const RecordInput& in, std::uint32_t number, std::uint32_t time_written);

// Where each whole record of a log file lies, in file order; a damaged
// record and everything after it are left out.
struct RecordSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::uint32_t number = 0;
};
std::vector<RecordSpan> split_records(const std::uint8_t* bytes, std::size_t size);

// One record's fields, read from its bytes; nothing when they do not hold together.
struct RecordView {
  std::uint32_t number = 0, time_generated = 0, time_written = 0, event_id = 0;
  std::uint16_t type = 0, category = 0;
  std::wstring source, computer;
  std::vector<std::wstring> strings;
};
std::optional<RecordView> parse_record(const std::uint8_t* bytes, std::size_t size);

// Appends one record to a log (the writers' way in; ReportEvent stamps the
// time itself, tests give their own).
bool append_record(const std::wstring& log, const RecordInput& in);

// "MessageId=<n>" lines, each followed by the message's lines and a line of
// one "."; ';' starts a comment line. False when the text breaks that form.
bool parse_message_module(const std::string& utf8, std::map<std::uint32_t, std::wstring>& out);

// The message with %1 ... %99 (each perhaps followed by !format!) replaced by
// the arguments, %% %n %r %t %b %. %! by their characters, and the rest of the
// text dropped at %0. Without arguments, inserts stay as written.
std::wstring insert_arguments(const std::wstring& text, const std::vector<std::wstring>* arguments);

}  // namespace winsys::eventlog
