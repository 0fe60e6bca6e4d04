// The TCP table from /proc/net/tcp and tcp6 text: a size query followed by a
// read into that size succeeds, and the rows fit the size reported.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "fakes/program_dir.h"
#include "fuzz_check.h"
#include "winsys/base.h"
#include "winsys/tcp_table.h"

namespace {

// Runs one family and table class through the size query and the read; the file must stay
// unchanged between the two calls.
void read_table(std::uint32_t af, std::uint32_t table_class) {
  using namespace winsys;
  std::uint32_t size = 0;
  const std::uint32_t rc = GetExtendedTcpTable(nullptr, &size, false, af, table_class, 0);
  if (rc != ERROR_INSUFFICIENT_BUFFER) return;
  // Keeps the count copy below inside the buffer and the later subtraction from wrapping.
  FUZZ_CHECK(size >= sizeof(std::uint32_t));
  std::vector<std::uint8_t> buf(size);
  // A separate copy, since the call may write to it and size is still needed for comparison.
  std::uint32_t got = size;
  FUZZ_CHECK(GetExtendedTcpTable(buf.data(), &got, false, af, table_class, 0) == NO_ERROR);
  FUZZ_CHECK(got == size);
  std::uint32_t rows = 0;
  std::memcpy(&rows, buf.data(), sizeof rows);
  const std::size_t row = af == TCP_AF_INET ? sizeof(MIB_TCPROW_OWNER_PID) : sizeof(MIB_TCP6ROW_OWNER_PID);
  // Division rounds down, so a tail shorter than one row passes; a size of 4 demands zero rows.
  FUZZ_CHECK(rows == (size - sizeof(std::uint32_t)) / row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vorn::testing::TempDir dir;
  // Initialised once, on the first input, after the directory it points to.
  static const bool pointed = (winsys::set_proc_net_dir(dir.path()), true);
  (void)pointed;
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // any read.
  for (const char* name : {"tcp", "tcp6"})
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  for (std::uint32_t af : {winsys::TCP_AF_INET, winsys::TCP_AF_INET6})
    for (std::uint32_t table_class :
         {winsys::TCP_TABLE_OWNER_PID_CONNECTIONS, winsys::TCP_TABLE_OWNER_PID_ALL})
      read_table(af, table_class);
  return 0;
}
