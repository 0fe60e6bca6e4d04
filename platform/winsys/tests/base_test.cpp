#include "winsys/base.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "vorn/text.h"
#include "winsys/message_text.h"

// A file name read from disk may hold bytes that are not UTF-8; the port
// carries names as UTF-16, and the name must still name its file afterwards.
TEST(PortNames, FileNamesSurviveTheUtf16Trip) {
  const std::string names[] = {"index.html", "stäge/页面.php", "emoji-\xF0\x9F\x98\x80", "raw-\xFF\x80-byte"};
  for (const auto& name : names) {
    const std::wstring wide = vorn::from_utf8(name);
    EXPECT_EQ(vorn::to_utf8(winsys::from_u16(winsys::to_u16(wide))), name) << name;
  }
}

namespace {
// What the product prints for an error word: the system table's text, else the C library's.
std::string text_of(std::uint32_t code) {
  char16_t buf[512];
  if (!winsys::system_message_text(code, buf, std::size(buf)) && !winsys::errno_message_text(code, buf, std::size(buf)))
    return {};
  std::string out;
  for (const char16_t* p = buf; *p; ++p) out += static_cast<char>(*p);
  return out;
}
}  // namespace

// Every errno becomes a word whose text says what the errno meant: a full disk
// never reads as a host that is down, a missing process never as a missing path.
TEST(ErrorTexts, EveryErrnoReadsAsItself) {
  const std::pair<int, const char*> cases[] = {
      {ENOSPC, "not enough space on the disk"}, {EDQUOT, "not enough space on the disk"},
      {EIO, "I/O device error"},                {ENOENT, "cannot find the file"},
      {EACCES, "Access is denied"},             {EEXIST, "already exists"},
      {EHOSTDOWN, "Host is down"},              {ESRCH, "No such process"},
      {ENOEXEC, "Exec format error"},           {EISDIR, "Is a directory"},
      {ENOMEDIUM, "No medium found"},           {EMLINK, "Too many links"},
      {ENXIO, "No such device or address"},     {ENOTEMPTY, "Directory not empty"},
  };
  for (const auto& [err, want] : cases)
    EXPECT_NE(text_of(winsys::win32_from_errno(err)).find(want), std::string::npos)
        << strerrorname_np(err) << " reads \"" << text_of(winsys::win32_from_errno(err)) << "\"";
  // Any other: a word of its own, read as the C library reads the errno.
  for (int err = 1; err < 134; ++err) {
    if (!strerrordesc_np(err)) continue;  // no such errno
    const std::uint32_t code = winsys::win32_from_errno(err);
    const std::string text = text_of(code);
    EXPECT_FALSE(text.empty()) << "errno " << err << " as " << code << " has no text";
    // Passed on (not mapped to a word of the system table): the C library's text.
    if ((code & winsys::kErrnoMark) || !winsys::system_message_text(code, nullptr, 0)) {
      EXPECT_EQ(text, std::string(strerrordesc_np(err)) + "\r\n") << "errno " << err << " as " << code;
    }
  }
}
