#include "call_intent.h"

#include <fcntl.h>
#include <sys/syscall.h>

#include <cstdio>
#include <string>

namespace vorn::shield {

namespace {
// Where an opening call keeps its flags.
enum class Kind { flags_at_1, flags_at_2, how_at_2, creat, exec, none };

// An open event comes only from a call that opens a file, so a number is
// read in whichever table names an opening call by it: the native table
// first, then the 32-bit gate's (a 32-bit program, or int 0x80 from a
// 64-bit one). No number opens a file in both tables with another meaning;
// a call of another kind in either table means the intent cannot be read.
Kind kind_of(long nr) {
#ifdef __X32_SYSCALL_BIT
  nr &= ~static_cast<long>(__X32_SYSCALL_BIT);
#endif
  switch (nr) {
#ifdef SYS_open
    case SYS_open:
      return Kind::flags_at_1;
#endif
#ifdef SYS_creat
    case SYS_creat:
      return Kind::creat;
#endif
#ifdef SYS_uselib
    case SYS_uselib:
      return Kind::exec;
#endif
    case SYS_openat:
      return Kind::flags_at_2;
    case SYS_openat2:
      return Kind::how_at_2;
    case SYS_open_by_handle_at:
      return Kind::flags_at_2;
    case SYS_execve:
    case SYS_execveat:
      return Kind::exec;
    default:
      break;
  }
  if (const CompatOpenCalls* c = compat_open_calls()) {
    if (nr == c->open) return Kind::flags_at_1;
    if (nr == c->openat || nr == c->open_by_handle_at) return Kind::flags_at_2;
    if (nr == c->openat2) return Kind::how_at_2;
    if (nr == c->creat) return Kind::creat;
    if (nr == c->execve || nr == c->execveat || nr == c->uselib) return Kind::exec;
  }
  return Kind::none;
}
}  // namespace

OpenIntent intent_of_flags(std::uint64_t flags) {
  // O_TRUNC truncates even with O_RDONLY; an access mode of 3 asks for both.
  if (flags & O_TRUNC) return OpenIntent::write_truncate;
  return (flags & O_ACCMODE) == O_RDONLY ? OpenIntent::read : OpenIntent::write;
}

OpenIntent open_intent(const std::optional<std::string_view>& text, const HowReader& read_how,
                       const WritersCheck& writers) {
  if (!text) return OpenIntent::unknown;
  // "running": the thread has not gone to sleep for the answer yet.
  if (text->substr(0, 7) == "running") return OpenIntent::not_yet;
  const std::string line(text->substr(0, 255));
  long nr = -1;
  unsigned long a[6] = {};
  const int got = std::sscanf(line.c_str(), "%ld %lx %lx %lx %lx %lx %lx", &nr, &a[0], &a[1], &a[2], &a[3],
                              &a[4], &a[5]);
  // "-1 sp pc": not in a call (a kernel thread working for the process).
  if (got != 7) return OpenIntent::unknown;
  switch (kind_of(nr)) {
    case Kind::flags_at_1:
      return intent_of_flags(a[1]);
    case Kind::flags_at_2:
      return intent_of_flags(a[2]);
    case Kind::how_at_2: {
      // openat2 keeps its flags in the caller's memory (`how`), which the
      // kernel copied when the call began: another thread of the caller may
      // have changed them since, so what is read there now need not be what
      // the kernel opens with. Nor does the event tell: fanotify opens the
      // event's descriptor itself, with the group's flags, not the opener's;
      // FAN_OPEN_EXEC_PERM tells an exec apart and nothing more; the
      // opener's own descriptor is installed only after the answer, so no
      // fdinfo shows it; and the BPF programs that could read the open's
      // file (fentry, LSM) are refused by this kernel. What the kernel does
      // show: an open for writing takes the file's write access before it
      // asks and holds it while it waits, and a file some process holds
      // open for writing gets no read lease. No writer at all: the open
      // cannot write, whatever its memory says now; a writer: it may be
      // this open, a possible write. A truncate takes no write access before
      // the answer: O_TRUNC alone is taken from the caller's memory, and one
      // changed away after the copy truncates the file as a truncate by path
      // would, which its notice tells at once and the product puts back.
      const auto writing = writers ? writers() : std::nullopt;
      if (!writing || *writing) return OpenIntent::unknown;
      const auto flags = read_how ? read_how(a[2]) : std::nullopt;
      if (!flags) return OpenIntent::unknown;
      return (*flags & O_TRUNC) ? OpenIntent::write_truncate : OpenIntent::read;
    }
    case Kind::creat:
      return OpenIntent::write_truncate;
    case Kind::exec:
      return OpenIntent::read;
    case Kind::none:
      break;
  }
  return OpenIntent::unknown;
}

}  // namespace vorn::shield
