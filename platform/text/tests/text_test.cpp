/*
 * Checks that text comes back unchanged from trips between UTF-8, wide strings, UTF-16 and file
 * system paths. Well-formed input must also be reported as UTF-8, while malformed input must be
 * reported as not UTF-8 and still return byte for byte. The last test makes the path trip with
 * real files under the C locale.
 */
#include "vorn/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>

#include "fakes/program_dir.h"

namespace {

TEST(TextTest, ValidUtf8DecodesAndEncodesBack) {
  const std::string samples[] = {"",
                                 "plain",
                                 "st\xC3\xA4ge",
                                 "\xE7\xAB\x99\xE7\x82\xB9",
                                 "\xD0\x9A\xD0\xB8\xD1\x80",
                                 "\xF0\x9F\x98\x80",
                                 "\x7F\xC2\x80\xEF\xBF\xBF"};
  for (const std::string& s : samples) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(vorn::is_utf8_bytes(s));
    const std::wstring w = vorn::from_utf8(s);
    EXPECT_TRUE(vorn::is_utf8_text(w));
    EXPECT_EQ(vorn::to_utf8(w), s);
    // Characters past U+FFFF take two UTF-16 units, so this also checks that pairs are split and
    // joined again.
    EXPECT_EQ(vorn::from_utf16(vorn::to_utf16(w)), w);
  }
  EXPECT_EQ(vorn::from_utf8("st\xC3\xA4ge"), L"st\u00E4ge");
  EXPECT_EQ(vorn::to_utf16(L"\U0001F600"), u"\U0001F600");
}

// Each byte that starts no well-formed sequence becomes one stand-in, and the
// bytes after it are decoded afresh: nothing is swallowed, nothing changes.
TEST(TextTest, InvalidUtf8KeepsEveryByte) {
  struct Case {
    const char* what;
    std::string bytes;
    std::wstring wide;
  };
  // Some literals are split after a \x escape because the escape takes in each hex digit that
  // follows: "\xC3A" would be read as one number.
  const Case cases[] = {
      {"lead byte before ASCII",
       "\xC3"
       "A:x",
       L"\xDCC3"
       L"A:x"},
      {"stray continuation",
       "a\x80"
       "b",
       L"a\xDC80"
       L"b"},
      {"overlong slash", "\xC0\xAF", L"\xDCC0\xDCAF"},
      {"overlong three bytes", "\xE0\x80\xAF", L"\xDCE0\xDC80\xDCAF"},
      {"encoded surrogate", "\xED\xA0\x80", L"\xDCED\xDCA0\xDC80"},
      {"encoded stand-in", "\xED\xB2\x80", L"\xDCED\xDCB2\xDC80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", L"\xDCF4\xDC90\xDC80\xDC80"},
      {"F5 lead", "\xF5\x80", L"\xDCF5\xDC80"},
      {"truncated at the end", "ok\xE7\xAB", L"ok\xDCE7\xDCAB"},
      {"Latin-1 name", "caf\xE9", L"caf\xDCE9"},
      {"FF byte", "\xFF", L"\xDCFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(vorn::is_utf8_bytes(c.bytes));
    const std::wstring w = vorn::from_utf8(c.bytes);
    EXPECT_EQ(w, c.wide);
    EXPECT_FALSE(vorn::is_utf8_text(w));
    EXPECT_EQ(vorn::to_utf8(w), c.bytes);
    EXPECT_EQ(vorn::from_utf16(vorn::to_utf16(w)), w);
  }
  // Surrogates that stand for no byte have no UTF-8 form.
  EXPECT_EQ(vorn::to_utf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
  EXPECT_FALSE(vorn::is_utf8_text(std::wstring(1, static_cast<wchar_t>(0xD800))));
}

// Under the C locale, paths outside ASCII and names that are not UTF-8 reach
// the file system unchanged and name the file they came from.
TEST(TextTest, PathsRoundTripUnderTheCLocale) {
  std::setlocale(LC_ALL, "C");
  vorn::testing::TempDir tmp;
  const std::string names[] = {"\xE7\xAB\x99\xE7\x82\xB9-st\xC3\xA4ge", "caf\xE9", "caf\xC3\xA9",
                               "\xC3"
                               "A"};
  // Each file holds its own name, so a path that came back can be checked against the content it
  // opens, whatever order the directory is listed in.
  for (const std::string& name : names) {
    std::ofstream(tmp.path() / name) << name;
  }
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    const std::wstring wide = vorn::from_fs_path(entry.path());
    const std::filesystem::path back = vorn::to_fs_path(wide);
    EXPECT_EQ(back, entry.path());
    std::ifstream in(back);
    std::string content;
    std::getline(in, content);
    // Compares native bytes, so a name that was re-encoded on the way does not pass.
    EXPECT_EQ(content, back.filename().native());
    ++seen;
  }
  // Fails if two names ended up as one file, or if the loop saw none.
  EXPECT_EQ(seen, std::size(names));
}

}  // namespace
