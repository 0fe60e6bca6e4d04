// The staged set-up program run on throw-away program directories; its
// results checked with the openssl command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fakes/program_dir.h"

namespace fs = std::filesystem;
using vorn::testing::RunResult;
using vorn::testing::TempProgramDir;

namespace {

const char* const kSslPass = "tls-pass-4711";
const char* const kSignPass = "sign-pass-0815";

RunResult openssl(const std::vector<std::string>& args) {
  return vorn::testing::run_program("/usr/bin/openssl", args);
}

RunResult setup(const TempProgramDir& dir, std::vector<std::string> args = {}) {
  return vorn::testing::run_program(dir / "vornsetup", args, dir.path());
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every file set-up writes, relative to the program directory, by the
// default settings.
const std::vector<std::string> kDefaultFiles = {
    "cfg/ca/ca.pem",    "cfg/ca/ca.key",       "cfg/ssl/ca.pem",        "cfg/ssl/host.pem",
    "cfg/ssl/host.key", "cfg/hdb_sign/ca.pem", "cfg/hdb_sign/cert.pem", "cfg/hdb_sign/key.pem"};

std::map<std::string, std::string> snapshot(const TempProgramDir& dir,
                                            const std::vector<std::string>& files) {
  std::map<std::string, std::string> out;
  for (auto& f : files) out[f] = dir.read(f);
  return out;
}

std::string subject_of(const fs::path& cert) {
  return openssl({"x509", "-in", cert.string(), "-noout", "-subject", "-nameopt", "RFC2253"}).out;
}

}  // namespace

TEST(VornSetup, FreshDirectoryGetsPrivateMaterialThatChainsToOneCa) {
  TempProgramDir dir;
  dir.write_cfg("<host_name>web-a</host_name><net><key_pass>" + std::string(kSslPass) +
                "</key_pass></net><hdb_sign><key_pass>" + kSignPass + "</key_pass></hdb_sign>");
  RunResult r = setup(dir);
  ASSERT_EQ(r.exit_code, 0) << r.out;

  for (auto& f : kDefaultFiles) {
    ASSERT_TRUE(fs::is_regular_file(dir / f)) << f << "\n" << r.out;
    EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  }
  for (const char* d : {"cfg/ca", "cfg/ssl", "cfg/hdb_sign"}) EXPECT_EQ(mode_of(dir / d), 0700u) << d;

  // Neither a key nor a pass phrase reaches the output.
  EXPECT_EQ(r.out.find("PRIVATE KEY"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kSslPass), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kSignPass), std::string::npos) << r.out;
  // Keys with a configured pass phrase are stored encrypted.
  EXPECT_EQ(dir.read("cfg/ssl/host.key").rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(dir.read("cfg/hdb_sign/key.pem").rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);

  // The host certificate names the host and serves both ends of a link.
  EXPECT_NE(subject_of(dir / "cfg/ssl/host.pem").find("CN=web-a"), std::string::npos);
  for (const char* purpose : {"sslserver", "sslclient"}) {
    RunResult v = openssl({"verify", "-CAfile", (dir / "cfg/ssl/ca.pem").string(), "-purpose", purpose,
                           (dir / "cfg/ssl/host.pem").string()});
    EXPECT_EQ(v.exit_code, 0) << purpose << ": " << v.out;
  }
  RunResult key_fits = openssl({"pkey", "-in", (dir / "cfg/ssl/host.key").string(), "-passin",
                                std::string("pass:") + kSslPass, "-pubout"});
  RunResult cert_key = openssl({"x509", "-in", (dir / "cfg/ssl/host.pem").string(), "-noout", "-pubkey"});
  EXPECT_EQ(key_fits.out, cert_key.out);

  // A file signed with the HDB signing key verifies against the trusted CA
  // the way signed HDB files are checked.
  fs::path data = dir / "web.hdb";
  std::ofstream(data) << "hash tree bytes";
  RunResult sign = openssl(
      {"cms", "-sign", "-binary", "-in", data.string(), "-signer", (dir / "cfg/hdb_sign/cert.pem").string(),
       "-inkey", (dir / "cfg/hdb_sign/key.pem").string(), "-passin", std::string("pass:") + kSignPass,
       "-outform", "DER", "-out", data.string() + ".p7s"});
  ASSERT_EQ(sign.exit_code, 0) << sign.out;
  RunResult verify =
      openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", data.string() + ".p7s", "-content",
               data.string(), "-CAfile", (dir / "cfg/hdb_sign/ca.pem").string(), "-out", "/dev/null"});
  EXPECT_EQ(verify.exit_code, 0) << verify.out;
  // The signing certificate is no TLS certificate.
  RunResult as_tls = openssl({"verify", "-CAfile", (dir / "cfg/ssl/ca.pem").string(), "-purpose", "sslserver",
                              (dir / "cfg/hdb_sign/cert.pem").string()});
  EXPECT_NE(as_tls.exit_code, 0) << as_tls.out;
}

TEST(VornSetup, SecondRunAndASecondHostKeepWhatIsThere) {
  TempProgramDir a;
  a.write_cfg("<host_name>web-a</host_name>");
  ASSERT_EQ(setup(a).exit_code, 0);
  auto before = snapshot(a, kDefaultFiles);

  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--host-name", "web-a"}}) {
    RunResult again = setup(a, args);
    ASSERT_EQ(again.exit_code, 0) << again.out;
    EXPECT_EQ(snapshot(a, kDefaultFiles), before);
    EXPECT_NE(again.out.find("kept"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("created"), std::string::npos) << again.out;
  }

  // A further host of the same installation takes the first host's CA.
  TempProgramDir b;
  RunResult rb = setup(b, {"--host-name", "web-b", "--ca-dir", (a / "cfg/ca").string()});
  ASSERT_EQ(rb.exit_code, 0) << rb.out;
  EXPECT_FALSE(fs::exists(b / "cfg/ca"));
  EXPECT_EQ(b.read("cfg/ssl/ca.pem"), a.read("cfg/ca/ca.pem"));
  EXPECT_EQ(b.read("cfg/hdb_sign/ca.pem"), a.read("cfg/ca/ca.pem"));
  EXPECT_NE(subject_of(b / "cfg/ssl/host.pem").find("CN=web-b"), std::string::npos);
  RunResult v = openssl({"verify", "-CAfile", (a / "cfg/ssl/ca.pem").string(), "-purpose", "sslclient",
                         (b / "cfg/ssl/host.pem").string()});
  EXPECT_EQ(v.exit_code, 0) << v.out;
  EXPECT_EQ(snapshot(a, kDefaultFiles), before);
  // The same options again agree with what is there.
  EXPECT_EQ(setup(b, {"--host-name", "web-b", "--ca-dir", (a / "cfg/ca").string()}).exit_code, 0);
}

// Options that what is there already contradicts are refused, not ignored:
// the user would believe the host had the name or the CA asked for.
TEST(VornSetup, OptionsThatContradictWhatIsThereAreRefused) {
  TempProgramDir a;
  a.write_cfg("<host_name>web-a</host_name>");
  ASSERT_EQ(setup(a).exit_code, 0);
  TempProgramDir other;  // a host that made a CA of its own
  other.write_cfg("<host_name>web-b</host_name>");
  ASSERT_EQ(setup(other).exit_code, 0);
  auto before = snapshot(other, kDefaultFiles);

  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  for (const Case& c : {Case{{"--host-name", "web-c"}, "was made for the host \"web-b\", not \"web-c\""},
                        Case{{"--ca-dir", (a / "cfg/ca").string()}, "holds another CA than the one asked for"},
                        Case{{"--host-name", "web-b", "--ca-dir", (a / "cfg/ca").string()}, "another CA"}}) {
    RunResult r = setup(other, c.args);
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing was changed"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(other, kDefaultFiles), before);
  }
}

TEST(VornSetup, HalfAPairIsReportedAndLeftAsItIs) {
  struct Case {
    const char* removed;
    const char* kept;
  };
  for (const Case& c :
       {Case{"cfg/ssl/host.pem", "cfg/ssl/host.key"}, Case{"cfg/hdb_sign/key.pem", "cfg/hdb_sign/cert.pem"},
        Case{"cfg/ca/ca.key", "cfg/ca/ca.pem"}}) {
    TempProgramDir dir;
    dir.write_cfg("<host_name>web-a</host_name>");
    ASSERT_EQ(setup(dir).exit_code, 0);
    fs::remove(dir / c.removed);
    std::string kept = dir.read(c.kept);

    RunResult r = setup(dir);
    EXPECT_NE(r.exit_code, 0) << c.removed << ": " << r.out;
    EXPECT_NE(r.out.find((dir / c.removed).string() + " is missing"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / c.removed)) << c.removed;
    EXPECT_EQ(dir.read(c.kept), kept) << c.kept;
  }
}

TEST(VornSetup, MaterialGoesWhereTheConfigurationSaysAndRefusesABadHostName) {
  TempProgramDir dir;
  dir.write_cfg(
      "<host_name>web-a</host_name><net><cert_file>keys/tls/me.pem</cert_file>"
      "<key_file>keys/tls/me.key</key_file></net><hdb_sign><ca>keys/trust.pem</ca></hdb_sign>");
  RunResult r = setup(dir);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  for (const char* f : {"keys/tls/me.pem", "keys/tls/me.key", "keys/trust.pem"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
    EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  }
  EXPECT_EQ(mode_of(dir / "keys"), 0700u);
  EXPECT_EQ(mode_of(dir / "keys/tls"), 0700u);
  EXPECT_FALSE(fs::exists(dir / "cfg/ssl/host.pem"));
  EXPECT_FALSE(fs::exists(dir / "cfg/hdb_sign/ca.pem"));

  TempProgramDir bad;
  RunResult refused = setup(bad, {"--host-name", std::string(65, 'x')});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.out.find("cannot name a certificate"), std::string::npos) << refused.out;
  EXPECT_FALSE(fs::exists(bad / "cfg/ca"));
}
