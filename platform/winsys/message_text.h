#pragma once
// The message tables: texts of the error numbers. The system table holds the
// Win32 numbers the stand-ins produce; the C library's table (strerror) is
// asked next, for numbers that came straight from errno.
#include <cstdint>
#include <string>

namespace winsys {

// Each returns false when its table has no text for the code. Texts end in
// CR LF, as the system's message tables give them.
bool system_message_text(std::uint32_t code, std::u16string& out);
bool errno_message_text(std::uint32_t code, std::u16string& out);

}  // namespace winsys
