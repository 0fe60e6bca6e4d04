// The one relative-path check: what each form refuses, and the paths on
// which the former checks of transfers and of records disagreed.
#include <gtest/gtest.h>

#include <string>

#include "vorn/path_confine.h"

namespace {

using vorn::PathForm;

struct Case {
  std::string path;
  PathForm form;
  bool base_allowed;
  std::string fault;  // empty: accepted
};

TEST(PathConfine, RefusesWhatCouldLeaveTheBase) {
  const Case cases[] = {
      {"a/b.txt", PathForm::portable, false, ""},
      {"./a//b", PathForm::portable, false, ""},
      {"a\\b", PathForm::linux_form, false, ""},  // a name byte on this system
      {"a:b", PathForm::linux_form, false, ""},
      {"", PathForm::portable, false, "empty path"},
      {"./.", PathForm::linux_form, false, "empty path"},
      {"", PathForm::linux_form, true, ""},  // the root record names its base
      {std::string("a\0b", 3), PathForm::linux_form, true, "path holds NUL"},
      {"caf\xE9", PathForm::portable, false, "path is not UTF-8"},
      {"caf\xE9", PathForm::linux_form, true, "path is not UTF-8"},
      {"/etc/passwd", PathForm::linux_form, false, "absolute or rooted path"},
      {"\\etc", PathForm::portable, false, "absolute or rooted path"},
      {"\\\\server\\share", PathForm::windows_form, false, "absolute or rooted path"},
      {"C:x", PathForm::windows_form, false, "drive prefix"},
      {"C:x", PathForm::portable, false, "drive prefix"},
      {"a\\b", PathForm::portable, false, "backslash in path"},
      {"a/../../b", PathForm::linux_form, true, "\"..\" element"},
      {"..", PathForm::portable, false, "\"..\" element"},
      {"a\\..\\b", PathForm::windows_form, false, "\"..\" element"},
      {"a\\..\\b", PathForm::linux_form, false, ""},  // one name "a\..\b" here
      {"a/..b/c..", PathForm::portable, false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vorn::relative_path_fault(c.path, c.form, c.base_allowed), c.fault)
        << "path \"" << c.path << "\" form " << static_cast<int>(c.form);
}

}  // namespace
