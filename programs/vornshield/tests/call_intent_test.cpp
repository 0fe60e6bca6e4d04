// The intent of a held open, read from its thread's call as the kernel shows
// it: each opening call of the native table and of the 32-bit gate's, and
// what cannot be read as read-only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cstdio>
#include <optional>
#include <string>

#include "call_intent.h"

using vorn::shield::OpenIntent;

namespace {

// The text of /proc/<tid>/syscall for a call and its first three arguments.
std::string call(long nr, unsigned long a0, unsigned long a1, unsigned long a2) {
  char text[160];
  std::snprintf(text, sizeof text, "%ld 0x%lx 0x%lx 0x%lx 0x0 0x0 0x0 0x7ffc0000 0x7f000000\n", nr, a0, a1, a2);
  return text;
}

constexpr unsigned long kPath = 0x5000, kHow = 0x6000, kDir = AT_FDCWD & 0xffffffff;

TEST(OpenIntent, EachOpeningCallOfEitherTable) {
  const auto* compat = vorn::shield::compat_open_calls();
  ASSERT_NE(compat, nullptr);
  struct Case {
    const char* what;
    std::optional<std::string> text;
    OpenIntent want;
  };
  const Case cases[] = {
      {"open read-only", call(SYS_open, kPath, O_RDONLY, 0), OpenIntent::read},
      {"open for writing", call(SYS_open, kPath, O_WRONLY | O_APPEND, 0), OpenIntent::write},
      {"open read-write", call(SYS_open, kPath, O_RDWR, 0), OpenIntent::write},
      {"open read-only with O_TRUNC", call(SYS_open, kPath, O_RDONLY | O_TRUNC, 0),
       OpenIntent::write_truncate},
      {"open with access mode 3", call(SYS_open, kPath, 3, 0), OpenIntent::write},
      {"openat read-only", call(SYS_openat, kDir, kPath, O_RDONLY | O_CLOEXEC), OpenIntent::read},
      {"openat for writing", call(SYS_openat, kDir, kPath, O_WRONLY), OpenIntent::write},
      {"creat", call(SYS_creat, kPath, 0644, 0), OpenIntent::write_truncate},
      {"open_by_handle_at for writing", call(SYS_open_by_handle_at, 3, kPath, O_RDWR), OpenIntent::write},
      {"execve", call(SYS_execve, kPath, 0, 0), OpenIntent::read},
      {"32-bit open for writing", call(compat->open, kPath, O_WRONLY, 0), OpenIntent::write},
      {"32-bit open read-only", call(compat->open, kPath, O_RDONLY, 0), OpenIntent::read},
      {"32-bit openat for writing", call(compat->openat, kDir, kPath, O_RDWR), OpenIntent::write},
      {"32-bit creat", call(compat->creat, kPath, 0644, 0), OpenIntent::write_truncate},
      {"io_uring_enter", call(SYS_io_uring_enter, 4, 1, 0), OpenIntent::unknown},
      {"another call (read)", call(SYS_read, 3, kPath, 64), OpenIntent::unknown},
      {"not in a call", std::string("-1 0x7ffc0000 0x7f000000\n"), OpenIntent::unknown},
      {"still running", std::string("running\n"), OpenIntent::not_yet},
      {"garbage", std::string("x y z\n"), OpenIntent::unknown},
      {"unreadable", std::nullopt, OpenIntent::unknown},
  };
  // openat2's flags come from the caller's memory: read-only at kHow.
  const auto how = [](std::uint64_t address) -> std::optional<std::uint64_t> {
    if (address == kHow) return O_RDONLY;
    return std::nullopt;
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> text;
    if (c.text) text = *c.text;
    EXPECT_EQ(vorn::shield::open_intent(text, how), c.want) << c.what;
  }
}

// openat2's flags lie in the caller's memory, which another thread may change
// once the kernel has copied them: whether the open writes is what the
// kernel counts of the file's writers; only O_TRUNC, which takes no write
// access before the answer, is read from memory.
TEST(OpenIntent, AnOpenat2WritesAsTheKernelCountsItsWriters) {
  constexpr unsigned long kUnreadable = 0x1234;
  struct Case {
    const char* what;
    std::optional<bool> writers;  // nullopt: cannot be told
    unsigned long how;            // where the flags are read (kUnreadable: nowhere)
    std::uint64_t flags;
    OpenIntent want;
  };
  const Case cases[] = {
      {"no writer, read-only in memory", false, kHow, O_RDONLY, OpenIntent::read},
      {"no writer, memory changed to read-write", false, kHow, O_RDWR, OpenIntent::read},
      {"no writer, O_TRUNC in memory", false, kHow, O_RDONLY | O_TRUNC, OpenIntent::write_truncate},
      {"a writer, memory changed to read-only", true, kHow, O_RDONLY, OpenIntent::unknown},
      {"a writer, read-write in memory", true, kHow, O_RDWR, OpenIntent::unknown},
      {"writers cannot be told", std::nullopt, kHow, O_RDONLY, OpenIntent::unknown},
      {"no writer, memory unreadable", false, kUnreadable, O_RDONLY, OpenIntent::unknown},
  };
  for (const Case& c : cases) {
    const std::string text = call(SYS_openat2, kDir, kPath, c.how);
    const auto how = [&](std::uint64_t address) -> std::optional<std::uint64_t> {
      if (address == kHow) return c.flags;
      return std::nullopt;
    };
    EXPECT_EQ(vorn::shield::open_intent(std::string_view(text), how, [&] { return c.writers; }), c.want)
        << c.what;
  }
  // Without a count of writers at all: a possible write.
  const std::string text = call(SYS_openat2, kDir, kPath, kHow);
  EXPECT_EQ(vorn::shield::open_intent(std::string_view(text), [](std::uint64_t) { return O_RDONLY; }),
            OpenIntent::unknown);
}

}  // namespace
