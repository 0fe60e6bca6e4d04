#include <cstring>
#include <utility>

#include "winsys/message_text.h"

namespace winsys {

namespace {

constexpr std::pair<std::uint32_t, const char*> kSystemTexts[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {21, "The device is not ready."},
    {31, "A device attached to the system is not functioning."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {1008, "An attempt was made to reference a token that does not exist."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1054, "A thread could not be created for the service."},
    {1056, "An instance of the service is already running."},
    {1057,
     "The account name is invalid or does not exist, or the password is invalid for the account name "
     "specified."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1073, "The specified service already exists."},
    {1117, "The request could not be performed because of an I/O device error."},
    {0x80070057u, "The parameter is incorrect."},
};

// The texts are ASCII: each byte is one unit.
bool copy_with_line_end(const char* text, char16_t* buf, std::size_t units) {
  if (!buf || units == 0) return true;
  std::size_t n = 0;
  for (const char* parts[] = {text, "\r\n"}; const char* p : parts)
    for (; *p && n + 1 < units; ++p) buf[n++] = static_cast<unsigned char>(*p);
  buf[n] = u'\0';
  return true;
}

}  // namespace

bool system_message_text(std::uint32_t code, char16_t* buf, std::size_t units) {
  for (const auto& [c, text] : kSystemTexts)
    if (c == code) return copy_with_line_end(text, buf, units);
  return false;
}

bool errno_message_text(std::uint32_t code, char16_t* buf, std::size_t units) {
  if (code & kErrnoMark) code &= ~kErrnoMark;
  if (code > 4095) return false;
  const char* text = strerrordesc_np(static_cast<int>(code));
  return text && copy_with_line_end(text, buf, units);
}

}  // namespace winsys
