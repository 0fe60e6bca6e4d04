// An event-log file of the stand-in, as a writer or a disk may have left it:
// reading it never fails on its bytes, every record found lies within the
// file, a read through the API gives exactly those records, and a record
// appended after them reads back whole.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "eventlog/event_log.h"
#include "eventlog/event_records.h"
#include "fakes/program_dir.h"
#include "fuzz_check.h"
#include "winsys/base.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace winsys;
  static vorn::testing::TempDir dir;
  static const bool pointed = (set_state_dir(dir.path()), true);
  (void)pointed;
  std::filesystem::create_directories(dir / "eventlog");
  std::ofstream(dir / "eventlog" / "Fuzz.evt", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const auto spans = eventlog::split_records(data, size);
  for (const auto& s : spans) {
    FUZZ_CHECK(s.offset + s.size <= size);
    auto view = eventlog::parse_record(data + s.offset, s.size);
    if (view) FUZZ_CHECK(view->number == s.number);
  }

  HANDLE log = OpenEventLog(nullptr, L"Fuzz");
  FUZZ_CHECK(log != nullptr);
  std::vector<std::uint8_t> buf(64);
  std::size_t records = 0;
  while (true) {
    std::uint32_t read = 0, needed = 0;
    if (ReadEventLog(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf.data(),
                     static_cast<std::uint32_t>(buf.size()), &read, &needed)) {
      FUZZ_CHECK(read <= buf.size());
      records += eventlog::split_records(buf.data(), read).size();
      continue;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    FUZZ_CHECK(needed > buf.size());
    buf.resize(needed);
  }
  FUZZ_CHECK(records == spans.size());
  CloseEventLog(log);

  eventlog::RecordInput in;
  in.time_generated = 7;
  in.source = L"fuzz";
  in.strings = {L"a", L"\u00e9"};
  FUZZ_CHECK(eventlog::append_record(L"Fuzz", in));
  std::ifstream file(dir / "eventlog" / "Fuzz.evt", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto after = eventlog::split_records(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  FUZZ_CHECK(!after.empty());
  auto last = eventlog::parse_record(reinterpret_cast<const std::uint8_t*>(bytes.data()) + after.back().offset,
                                     after.back().size);
  FUZZ_CHECK(last && last->strings == in.strings && last->time_generated == 7);

  // The same bytes as a message module: parsed or refused, and every message formats.
  std::map<std::uint32_t, std::wstring> messages;
  if (eventlog::parse_message_module(std::string(reinterpret_cast<const char*>(data), size), messages)) {
    const std::vector<std::wstring> args{L"x"};
    for (const auto& [id, text] : messages) (void)eventlog::insert_arguments(text, &args);
  }
  return 0;
}
