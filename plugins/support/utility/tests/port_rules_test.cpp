// Truth texts, path patterns, expressions, timing and process contexts of the
// loaded plug-in.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/regex.hpp>

#include "fakes/support_registry.h"

using namespace vorn::testing;

namespace {

CUtility& u() {
  return *support_registry().registry->get_utility();
}

TEST(PortRuleOps, TruthTexts) {
  // Case and outer white space do not matter, and a number is true unless it is zero: "12" passes
  // here, "00" counts as false below.
  for (const char* yes : {"1", "true", " TRUE ", "yes", "On", "12"})
    EXPECT_TRUE(u().util_text_to_bool(yes, 0)) << yes;
  for (const char* no : {"0", "false", "No", "off", "00"}) EXPECT_FALSE(u().util_text_to_bool(no, 0)) << no;
  // Anything else throws, so a misspelt setting is not silently taken as false.
  for (const char* bad : {"", "maybe", "-1", "1x"})
    EXPECT_THROW(u().util_text_to_bool(bad, 0), std::invalid_argument) << bad;
}

TEST(PortRuleOps, PatternsAndExpressions) {
  std::string text = "/a/*/b*";
  // Both stars go and the doubled slash stays; folding it is the work of util_pattern_path_form.
  EXPECT_EQ(u().util_replace_all(text, "*", ""), "/a//b");
  std::wstring normal;
  EXPECT_EQ(u().util_pattern_path_form(normal, L"/a//b/./c/"), L"/a/b/c");
  // The holding directory comes first. The cs form compares case, the ci form ignores it, but
  // different names still fail.
  EXPECT_TRUE(u().util_path_holds_cs("/opt/app", "/opt/app/bin/x"));
  EXPECT_FALSE(u().util_path_holds_cs("/OPT/app", "/opt/app/bin/x"));
  EXPECT_TRUE(u().util_path_holds_ci("/OPT/app", "/opt/app/bin/x"));
  EXPECT_FALSE(u().util_path_holds_ci("/opt/web", "/opt/app/bin/x"));

  // The pattern ends after the version digits, and regex_match needs the whole text to fit, so the
  // trailing " --x" fails.
  auto exact = u().util_make_regex(true, ".*/php-fpm[0-9.]*");
  EXPECT_TRUE(boost::regex_match("/usr/sbin/php-fpm8.2", *exact));
  EXPECT_FALSE(boost::regex_match("/usr/sbin/PHP-FPM8.2", *exact));
  EXPECT_FALSE(boost::regex_match("/usr/sbin/php-fpm8.2 --x", *exact));
  EXPECT_TRUE(boost::regex_match("/usr/sbin/PHP-FPM8.2", *u().util_make_regex(false, ".*/php-fpm[0-9.]*")));
  EXPECT_ANY_THROW(u().util_make_regex(true, "(unclosed"));
  EXPECT_LT(u().util_record_day_seconds(nullptr), 86400u);
}

TEST(PortRuleOps, SpansOnTheClockService) {
  auto clock = std::make_shared<ManualClock>();
  // The plug-in's clock is shared by the tests of this process, so it is kept here and put back at
  // the end.
  const CClockPtr before = u().util_clock();
  u().util_set_clock(clock);
  auto since = clock->steady_now();
  clock->advance(std::chrono::milliseconds(999));
  // The last argument asks for a reset, but only a passed span may do it. Had this call moved the
  // start, just 1 ms would have gone by at the next check instead of 1000.
  EXPECT_FALSE(u().util_span_passed(since, 1000, 1));
  clock->advance(std::chrono::milliseconds(1));
  // Flag 0 leaves the start alone, so the same span still counts as passed on the next line.
  EXPECT_TRUE(u().util_span_passed(since, 1000, 0));
  EXPECT_TRUE(u().util_span_passed(since, 1000, 1));
  // The reset moved the start to now.
  EXPECT_FALSE(u().util_span_passed(since, 1000, 0));
  u().util_set_clock(before);
}

TEST(PortRuleOps, ProcessContextsFromProc) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  auto context = u().util_make_process_context(pid, tid);
  EXPECT_EQ(context->context_get_pid(), pid);
  EXPECT_EQ(context->context_get_session_id(), static_cast<std::uint32_t>(::getsid(0)));
  EXPECT_NE(context->context_text().find("[pid]=" + std::to_string(pid)), std::string::npos);

  // The number is above the highest pid Linux hands out, so no such process can exist; the context
  // is still made, with pid 0 and an empty user.
  auto gone = u().util_make_process_context(0x7FFFFFF0u, 0);
  EXPECT_EQ(gone->context_get_pid(), 0u);
  EXPECT_EQ(gone->context_get_process_user(), "");
  EXPECT_EQ(u().util_make_context()->context_get_pid(), 0u);

  const passwd* entry = ::getpwuid(::geteuid());
  // Stands last among the checks that need no name, so those have run even where the skip applies,
  // as in a container with a bare uid.
  if (!entry)
    GTEST_SKIP() << "uid " << ::geteuid() << " has no passwd entry: the user names cannot be checked";
  const std::string me = entry->pw_name;
  EXPECT_EQ(context->context_get_process_user(), me);
  EXPECT_EQ(context->context_get_thread_user(), me);
  // The user the driver names for the acting thread replaces the one from /proc.
  context->context_set_value(7);
  context->context_set_text("cmd");
  // Changes the thread's user only; the process keeps the one found earlier.
  context->context_set_user_name("www-data");
  EXPECT_EQ(context->context_get_thread_user(), "www-data");
  EXPECT_EQ(context->context_get_process_user(), me);
}

}  // namespace
