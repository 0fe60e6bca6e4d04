/*
 * Turns an error into one UTF-16 text block and sends it to the debugger, a message box, the
 * console or a file. report_error takes the thread's last error, looks up its system text, formats
 * both into a mapped page and hands that to the output chosen by mode. The file output goes
 * through append_trace_file, which serialises threads with a mutex and processes with a file lock.
 * Failures on the way return to report_error through self_report, in debugger mode, with a
 * thread-local flag stopping further nesting.
 */
#include "vorn/trace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "winsys/base.h"
#include "winsys/message_text.h"
#include "vorn/write_all.h"

// Units are written to the file straight from memory, so the host's byte order becomes the file's.
static_assert(std::endian::native == std::endian::little, "the trace file is UTF-16LE");

namespace {

constexpr std::size_t kBufferBytes = 32768;
constexpr std::size_t kBufferUnits = kBufferBytes / sizeof(char16_t);
// The longest text accepted is one unit less, 2147483646, whose 4294967292 bytes still fit the
// 32-bit byte count.
constexpr std::size_t kMaxAppendUnits = 2147483647;
const char16_t kTipsFailed[] = u"QEL Get System Tips Failed!";

// A failure of the trace itself is reported once more, but never from within
// such a report: a shortage would only meet itself again.
thread_local bool t_in_self_report = false;

void self_report(std::uint32_t place, const wchar_t* append = nullptr) {
  if (t_in_self_report) return;
  t_in_self_report = true;
  // In debugger mode the third argument is the free text, not a path. The code reported is the
  // thread's last error, so a caller stores its own there first.
  report_error(place, TRACE_TO_DEBUGGER, append, nullptr);
  t_in_self_report = false;
}

void debug_line(const char* text) {
  winsys::OutputDebugStringUtf8(text);
}

// Pages straight from the system, so that a report works without the heap of
// a failing component.
char16_t* page_alloc() {
  void* p = ::mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char16_t*>(p);
}

bool page_free(char16_t* p) {
  return ::munmap(p, kBufferBytes) == 0;
}

std::mutex& append_mutex() {
  // Made once, never destroyed: any thread may append while the process ends.
  static std::once_flag once;
  static std::mutex* m = nullptr;
  std::call_once(once, [] { m = new std::mutex; });
  return *m;
}

// Returns limit itself when no terminator lies within the first limit units; append_trace_file
// refuses such a text.
std::size_t measure(const char16_t* text, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && text[n]) ++n;
  return n;
}

struct TimeFields {
  int year, month, day, hour, minute, second, ms, weekday;
};

TimeFields fields_of(const std::tm& tm, long ms) {
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,           tm.tm_hour,
          tm.tm_min,         tm.tm_sec,     static_cast<int>(ms), tm.tm_wday};
}

// Writes UTF-16 units into the page buffer, never past its end: the block is
// made without the heap.
class BlockWriter {
 public:
  explicit BlockWriter(char16_t* buf) : buf_(buf) {}
  void put(char16_t c) {
    // The last of the 16384 units stays free for the terminator, so a block holds at most 16383.
    // Units beyond that are dropped and remembered as overflow.
    if (n_ + 1 < kBufferUnits)
      buf_[n_++] = c;
    else
      overflow_ = true;
  }
  void ascii(const char* s) {
    while (*s) put(static_cast<unsigned char>(*s++));
  }
  void utf16(const char16_t* s) {
    while (*s) put(*s++);
  }
  void wide(const wchar_t* s) {
    for (; *s; ++s) {
      auto c = static_cast<std::uint32_t>(*s);
      // Code points above 0xFFFF become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
      // 0xD83D and 0xDE00. Lone surrogates and values past 0x10FFFF become U+FFFD.
      if (c >= 0x10000 && c <= 0x10FFFF) {
        put(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        put(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      } else {
        put(c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? u'\xFFFD' : static_cast<char16_t>(c));
      }
    }
  }
  void time_line(const char* label, const TimeFields& t) {
    char line[96];
    std::snprintf(line, sizeof line, "%s: %04d-%02d-%02d %02d:%02d:%02d.%03d,Weekday:%d\r\n", label, t.year,
                  t.month, t.day, t.hour, t.minute, t.second, t.ms, t.weekday);
    ascii(line);
  }
  // False when the block did not fit.
  bool finish() {
    // In range even after an overflow, because n_ stops at 16383.
    buf_[n_] = u'\0';
    return !overflow_;
  }

 private:
  char16_t* buf_;
  std::size_t n_ = 0;
  bool overflow_ = false;
};

// Formats the block into buf (kBufferUnits with the terminator); false when it does not fit.
bool format_block(char16_t* buf, std::uint32_t place, std::uint32_t error, const char16_t* tips,
                  const wchar_t* append) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Both time lines come from one clock reading, so they describe the same instant.
  std::tm utc{}, local{};
  ::gmtime_r(&now.tv_sec, &utc);
  ::localtime_r(&now.tv_sec, &local);
  long ms = now.tv_nsec / 1000000;

  BlockWriter w(buf);
  w.ascii("==============================================================\r\n");
  w.time_line("GMT", fields_of(utc, ms));
  w.time_line("LTZ", fields_of(local, ms));
  char line[128];
  std::snprintf(line, sizeof line, "Error occoured at: %d\r\n", static_cast<int>(place));
  w.ascii(line);
  // The decimal form is signed: code 0x80070057 prints as -2147024809 beside its hex digits.
  std::snprintf(line, sizeof line, "Error Code= %d(DEC),0x%08x h(HEX)\r\n", static_cast<int>(error), error);
  w.ascii(line);
  w.ascii("System Tips: ");
  w.utf16(tips);
  w.ascii("\r\nAppendData: ");
  if (append)
    w.wide(append);
  else
    w.ascii("(null)");
  w.ascii("\r\n\r\n");
  return w.finish();
}

std::string utf8_of(const char16_t* text, std::size_t units) {
  return winsys::narrow(winsys::from_u16(std::u16string_view(text, units)));
}

}  // namespace

int report_error(std::uint32_t place, std::uint32_t mode, const wchar_t* text_or_path,
                 const wchar_t* append) {
  // Read before anything else, since the calls below may change it, and put back on both ways out,
  // so reporting leaves the caller's last error as it was.
  const std::uint32_t saved = winsys::GetLastError();
  char16_t* block = page_alloc();
  if (!block) {
    self_report(635463);
    debug_line("QEL Internal Error 1.\n");
    winsys::SetLastError(saved);
    return 0;
  }
  char16_t* tips = nullptr;
  const char16_t* tips_text = kTipsFailed;
  // Without a page for the tips the fixed text stands in, and tips stays null, which later tells
  // that there is nothing to free.
  if (get_system_tips(saved, &tips)) tips_text = tips;
  // In file mode text_or_path is the path, so the free text comes from append; the other modes
  // ignore append.
  const wchar_t* free_text = mode == TRACE_TO_FILE ? append : text_or_path;
  bool formatted = format_block(block, place, saved, tips_text, free_text);

  int result = 0;
  switch (mode) {
    case TRACE_TO_DEBUGGER:
    case TRACE_TO_MESSAGE_BOX:
      if (!formatted) {
        debug_line("QEL Internal Error 1...\n");
      } else {
        std::wstring text = winsys::from_u16(block);
        if (mode == TRACE_TO_MESSAGE_BOX)
          winsys::MessageBox(nullptr, text, nullptr, winsys::MB_OK | winsys::MB_ICONINFORMATION);
        else
          winsys::OutputDebugString(text);
        result = 1;
      }
      break;
    case TRACE_TO_CONSOLE:
      if (!formatted) {
        debug_line("QEL Internal Error 1...\n");
      } else {
        std::string text = utf8_of(block, measure(block, kBufferUnits));
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        result = 1;
      }
      break;
    case TRACE_TO_FILE: {
      if (!formatted) {
        self_report(623452);
        break;
      }
      std::size_t units = measure(block, kBufferUnits);
      if (units == kBufferUnits) {
        winsys::SetLastError(winsys::E_INVALIDARG);
        self_report(773647);
        break;
      }
      // The count leaves out the terminator and is never zero, as the block has its fixed lines,
      // so the text is not measured again.
      if (!append_trace_file(text_or_path, block, static_cast<std::uint32_t>(units * sizeof(char16_t))))
        self_report(66234);
      else
        result = 1;
      break;
    }
    // An unknown mode emits nothing and counts as success.
    default:
      result = 1;
      break;
  }

  if (!page_free(block)) {
    self_report(2093423);
    debug_line("QEL Internal Error 2.\n");
  }
  if (tips && !page_free(tips)) {
    self_report(2093423);
    debug_line("QEL Internal Error 2.1.\n");
  }
  winsys::SetLastError(saved);
  return result;
}

// Returns 0 only when no page could be had, leaving *text untouched. When neither lookup knows the
// code the result is still 1. The page passes to the caller; report_error releases it with
// page_free.
int get_system_tips(std::uint32_t code, char16_t** text) {
  char16_t* buf = page_alloc();
  if (!buf) {
    self_report(635463);
    debug_line("QEL Internal Error 4...\n");
    return 0;
  }
  buf[0] = u'\0';
  if (!winsys::system_message_text(code, buf, kBufferUnits) &&
      !winsys::errno_message_text(code, buf, kBufferUnits))
    debug_line("QEL Internal Error 63554243...\n");
  *text = buf;
  return 1;
}

int append_trace_file(const wchar_t* path, const char16_t* text, std::uint32_t byte_count) {
  if (!path || !text) {
    self_report(756742, path);
    return 0;
  }
  // Zero means the text is terminated and gets measured here. An empty text still opens the file,
  // creating it if needed.
  if (byte_count == 0) {
    std::size_t units = measure(text, kMaxAppendUnits);
    if (units == kMaxAppendUnits) {
      winsys::SetLastError(winsys::E_INVALIDARG);
      self_report(7476374);
      return 0;
    }
    byte_count = static_cast<std::uint32_t>(units * sizeof(char16_t));
  }
  // Self reports below run with this mutex held; they go to the debugger and never come back here,
  // so they cannot lock it twice.
  std::lock_guard<std::mutex> lock(append_mutex());
  std::string file = winsys::narrow(path);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // errno must become the last error before the report, which reads its code from there.
    winsys::set_last_error_from_errno();
    self_report(563456, path);
    return 0;
  }
  // Other processes appending to the same file wait for this block.
  ::flock(fd, LOCK_EX);
  int result = 0;
  // Sought only after the lock: an end found earlier could lie before a block another process has
  // since added, and would overwrite it.
  if (::lseek(fd, 0, SEEK_END) < 0) {
    winsys::set_last_error_from_errno();
    self_report(463456);
  } else {
    if (!vorn::write_all(fd, text, byte_count)) {
      winsys::set_last_error_from_errno();
      self_report(63535);
    } else {
      result = 1;
    }
  }
  // Closing also gives up the file lock. A failed close is reported but leaves the result as the
  // write set it.
  if (::close(fd) != 0) {
    winsys::set_last_error_from_errno();
    self_report(2345234);
  }
  return result;
}
