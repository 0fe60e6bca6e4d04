#include "winsys/base.h"

#include <gtest/gtest.h>

#include "vorn/text.h"

// A file name read from disk may hold bytes that are not UTF-8; the port
// carries names as UTF-16, and the name must still name its file afterwards.
TEST(PortNames, FileNamesSurviveTheUtf16Trip) {
  const std::string names[] = {"index.html", "stäge/页面.php", "emoji-\xF0\x9F\x98\x80", "raw-\xFF\x80-byte"};
  for (const auto& name : names) {
    const std::wstring wide = vorn::from_utf8(name);
    EXPECT_EQ(vorn::to_utf8(winsys::from_u16(winsys::to_u16(wide))), name) << name;
  }
}
