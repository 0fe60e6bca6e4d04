#include "dirchange/inotify_events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vorn::platform;

namespace {

// One event as the kernel lays it out: the header, then len bytes of name
// padded with NULs.
std::string event(int wd, std::uint32_t mask, const std::string& name, std::uint32_t len) {
  inotify_event h{};
  h.wd = wd;
  h.mask = mask;
  h.len = len;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  std::string padded = name.substr(0, len);
  padded.resize(len, '\0');
  return out + padded;
}

struct Walk {
  bool whole;
  std::vector<std::string> names;
};

Walk walk(const std::string& bytes) {
  Walk w{};
  w.whole = for_each_inotify_event(bytes.data(), bytes.size(),
                                   [&](const InotifyEvent& ev) { w.names.emplace_back(ev.name); });
  return w;
}

}  // namespace

TEST(InotifyEvents, NamesEndAtTheirNulOrTheirLengthAndShortReadsStop) {
  const std::string stage = "st\xC3\xA4ge";
  const std::string two = event(1, IN_CREATE, stage, 16) + event(2, IN_DELETE, "", 0);
  struct Case {
    const char* what;
    std::string bytes;
    bool whole;
    std::vector<std::string> names;
  } cases[] = {
      {"nothing", "", true, {}},
      {"two events", two, true, {stage, ""}},
      {"a name filling its length without a NUL", event(1, IN_MODIFY, "abcd", 4), true, {"abcd"}},
      {"a header cut short", two + two.substr(0, 10), false, {stage, ""}},
      // The length claims more name than was read: nothing past the bytes is used.
      {"a name cut short",
       two + event(3, IN_CREATE, "x", 64).substr(0, sizeof(inotify_event) + 8),
       false,
       {stage, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Walk w = walk(c.bytes);
    EXPECT_EQ(w.whole, c.whole);
    EXPECT_EQ(w.names, c.names);
  }
}
