// Change records of a directory read, as a buffer holds them. Every name read
// is written back by the writer and read again as the same file-system name.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "dirchange/change_records.h"
#include "fuzz_check.h"
#include "vorn/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::platform;
  ChangeRecordReader reader(data, size);
  ChangeRecordRef record;
  try {
    for (int n = 0; reader.next(record); ++n) {
      FUZZ_CHECK(record.name >= data && record.name + record.name_bytes <= data + size);
      FUZZ_CHECK(n < static_cast<int>(size));
      const std::wstring name = change_record_name(record);
      // UTF-16 from outside may hold surrogates that stand for no byte: they have no UTF-8 form.
      bool bytes_only = true;
      for (wchar_t c : name)
        if (c >= 0xD800 && c <= 0xDFFF && !(c >= 0xDC80 && c <= 0xDCFF)) bytes_only = false;
      if (!bytes_only) continue;
      std::vector<std::uint8_t> buffer(kChangeRecordHeader + 4 * name.size() + 8);
      ChangeRecordWriter writer(buffer.data(), buffer.size());
      FUZZ_CHECK(writer.append(record.action, vorn::to_utf8(name)));
      ChangeRecordReader back(buffer.data(), writer.used());
      ChangeRecordRef again;
      FUZZ_CHECK(back.next(again));
      FUZZ_CHECK(again.action == record.action);
      // Stand-ins that happen to spell a valid sequence come back decoded: the
      // bytes, which name the file, are what must not change.
      FUZZ_CHECK(vorn::to_utf8(change_record_name(again)) == vorn::to_utf8(name));
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
