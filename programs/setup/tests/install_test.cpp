// The install as an operator runs it, into throw-away prefixes: configuration
// files are kept across re-installs, the units name the prefix installed to,
// and the README's recipe for a further host works as written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fakes/program_dir.h"

namespace fs = std::filesystem;
using vorn::testing::read_file;
using vorn::testing::RunResult;
using vorn::testing::run_program;
using vorn::testing::TempDir;

namespace {

// As root the install records the services and the install key in the state
// directory: each installation of a test gets one of its own beside it, never
// the machine's /var/lib/vorn.
fs::path state_of(const fs::path& prefix) {
  return prefix.parent_path() / (prefix.filename().string() + "-state");
}

RunResult install(const fs::path& prefix, bool skip_setup = false) {
  std::vector<std::string> args = {"VORN_STATE_DIR=" + state_of(prefix).string()};
  if (skip_setup) args.push_back("VORN_SKIP_SETUP=1");
  args.insert(args.end(), {VORN_CMAKE, "--install", VORN_BUILD_DIR, "--prefix", prefix.string()});
  return run_program("/usr/bin/env", args);
}

RunResult openssl(const std::vector<std::string>& args) { return run_program("/usr/bin/openssl", args); }

}  // namespace

TEST(Install, KeepsConfigurationAndFollowsThePrefix) {
  TempDir tmp;
  const fs::path a = tmp.path() / "vorn";
  RunResult first = install(a);
  ASSERT_EQ(first.exit_code, 0) << first.out;
  for (const char* f : {"vorn_svc", "cfg/a_cfg.xml", "cfg/a_cfg.xml.default", "cfg/tunables.xml.default",
                        "cfg/ssl/host.pem"})
    EXPECT_TRUE(fs::exists(a / f)) << f;
  for (const char* unit : {"vorn.service", "vornshield.service"}) {
    std::string text = read_file(a / unit);
    EXPECT_NE(text.find("ExecStart=" + a.string() + "/"), std::string::npos) << unit << ":\n" << text;
    EXPECT_EQ(text.find("=/vorn/"), std::string::npos) << unit << " names another prefix:\n" << text;
    EXPECT_NE(text.find("VORN_STATE_DIR=" + state_of(a).string() + "\n"), std::string::npos) << unit << ":\n"
                                                                                             << text;
  }
  // The records went to the installation's own state directory.
  if (::geteuid() == 0)
    EXPECT_NE(
        read_file(state_of(a) / "services" / "qel_vorn.svc").find("executable=" + (a / "vorn_svc").string()),
        std::string::npos);

  // An operator's edits survive a second install; the template is refreshed.
  std::ofstream(a / "cfg/a_cfg.xml", std::ios::app) << "<!-- edited by the operator -->\n";
  const std::string edited = read_file(a / "cfg/a_cfg.xml");
  std::ofstream(a / "cfg/a_cfg.xml.default", std::ios::trunc) << "stale";
  RunResult second = install(a);
  ASSERT_EQ(second.exit_code, 0) << second.out;
  EXPECT_EQ(read_file(a / "cfg/a_cfg.xml"), edited);
  EXPECT_NE(read_file(a / "cfg/a_cfg.xml.default"), "stale");

  // A host that plays B only keeps being B.
  fs::rename(a / "cfg/a_cfg.xml", a / "cfg/b_cfg.xml");
  ASSERT_EQ(install(a).exit_code, 0);
  EXPECT_FALSE(fs::exists(a / "cfg/a_cfg.xml"));
}

// README, "First-run set-up": a further host of the same installation.
TEST(Install, ReadmeRecipeForAFurtherHost) {
  TempDir tmp;
  const fs::path a = tmp.path() / "vorn", b = tmp.path() / "vorn-b";
  ASSERT_EQ(install(a).exit_code, 0);
  RunResult rb = install(b, true);
  ASSERT_EQ(rb.exit_code, 0) << rb.out;
  EXPECT_FALSE(fs::exists(b / "cfg/ca")) << rb.out;
  RunResult setup = run_program(b / "vornsetup", {"--host-name", "web-b", "--ca-dir", (a / "cfg/ca").string()});
  ASSERT_EQ(setup.exit_code, 0) << setup.out;
  RunResult subject = openssl({"x509", "-in", (b / "cfg/ssl/host.pem").string(), "-noout", "-subject"});
  EXPECT_NE(subject.out.find("CN = web-b"), std::string::npos) << subject.out;
  RunResult chain = openssl({"verify", "-CAfile", (a / "cfg/ca/ca.pem").string(), (b / "cfg/ssl/host.pem").string()});
  EXPECT_EQ(chain.exit_code, 0) << chain.out;
}
