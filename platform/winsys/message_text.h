#pragma once
// The message tables: texts of the error numbers. The system table holds the
// Win32 numbers the stand-ins produce; the C library's table (strerror) is
// asked next, for numbers that came straight from errno.
#include <cstddef>
#include <cstdint>

namespace winsys {

// An errno passed on whose number the system table reads otherwise (112 is
// a full disk there, a host that is down to the C library) carries this
// bit, the one Windows leaves to applications' own codes.
constexpr std::uint32_t kErrnoMark = 0x20000000u;

// Each writes the text, ending in CR LF as the system's message tables give
// them, into buf (at most units - 1 units and a terminator), without using
// the heap; false when its table has no text for the code. A null buf only
// asks whether the table has one.
bool system_message_text(std::uint32_t code, char16_t* buf, std::size_t units);
bool errno_message_text(std::uint32_t code, char16_t* buf, std::size_t units);

}  // namespace winsys
