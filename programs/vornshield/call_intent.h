#pragma once
// What a held open means to do, read from the call its thread waits in
// (/proc/<tid>/syscall). Only the calls that open a file by themselves say
// so through their flags; anything else that raises an open event (io_uring,
// a kernel thread working for a process, a call not known here) is taken as
// a possible write, never as a read. openat2's flags lie in the caller's
// memory, which it may change once the kernel has copied them: its write
// access is taken from what the kernel counts instead.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vorn::shield {

enum class OpenIntent {
  read,
  write,
  write_truncate,  // a write that also truncates (O_TRUNC, creat)
  unknown,         // no call that states its flags: a possible write
  not_yet,         // the thread has queued its event but still runs: read again
};

// Reads the flags field of an openat2 `how` from the caller's memory.
using HowReader = std::function<std::optional<std::uint64_t>(std::uint64_t address)>;
// Whether any process holds the held open's file open for writing now, this
// open included, as the kernel counts the file's writers (nullopt: it cannot
// be told).
using WritersCheck = std::function<std::optional<bool>()>;

// The intent of an open event whose thread shows text in its syscall file
// (nullopt: the file could not be read).
OpenIntent open_intent(const std::optional<std::string_view>& text, const HowReader& read_how,
                       const WritersCheck& writers = nullptr);

// The intent an open's flags state.
OpenIntent intent_of_flags(std::uint64_t flags);

// Whether an intent may change the file (and so is decided as a write).
inline bool may_write(OpenIntent i) { return i != OpenIntent::read; }

// The calls of the 32-bit gate (int 0x80, sysenter) that open a file, by
// their numbers in that gate's own table; the same call may be reached by a
// 64-bit process too.
struct CompatOpenCalls {
  long open, openat, creat, openat2, open_by_handle_at, execve, execveat, uselib;
};
const CompatOpenCalls* compat_open_calls();

}  // namespace vorn::shield
