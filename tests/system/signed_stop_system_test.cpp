// The assistant tool's signed stop against a running product of its own
// program directory with its real helper programs: a request signed under a
// CA the product does not trust leaves it running; one signed under its CA
// ends it, and its helpers with it. The tool acts only from /vorn: it runs
// in a mount namespace of its own whose root has the program directory
// mounted there, so the machine's / stays untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "fakes/signals.h"
#include "fakes/support_registry.h"
#include "fakes/test_pki.h"
#include "staged_programs.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;
using namespace vorn::system_test;
using vorn::testing::RunResult;
using vorn::testing::TempProgramDir;
using vorn::testing::TestPki;

namespace {

const std::vector<std::string> kHelpers = {"masterwatch", "eventglass", "sysglean", "shellsift"};

// Runs a program of the program directory as /vorn/<program> in a root of
// its own: the machine's /usr, /etc, /dev and /proc bound in, the stage
// directory (which the program directory's libraries link into) bound at its
// own path, the program directory bound at /vorn; the namespace (and its
// mounts) ends with the program.
class AsInstalled {
 public:
  explicit AsInstalled(const fs::path& program_dir) : program_dir_(program_dir) {
    std::string tmpl = (fs::temp_directory_path() / "vorn-root-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~AsInstalled() {
    // Nothing is removed recursively: a mount point still mounted (which the
    // namespace's end rules out) stays rather than being emptied.
    std::error_code ec;
    for (const char* d : kBound) fs::remove(root_ / d, ec);
    for (fs::path p = root_ / fs::path(kStage).relative_path(); p != root_; p = p.parent_path()) fs::remove(p, ec);
    fs::remove(root_ / "vorn", ec);
    for (const char* l : kLinks) fs::remove(root_ / l, ec);
    fs::remove(root_, ec);
  }

  // Why it cannot run here, or empty.
  static std::string missing() {
    if (::geteuid() != 0) return "needs root: a mount namespace with /vorn in it";
    for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/chroot", "/usr/bin/mount"})
      if (::access(tool, X_OK) != 0) return std::string(tool) + " not installed";
    auto r = vorn::testing::run_program("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/true"});
    if (r.exit_code != 0) return "no mount namespaces here: " + r.out;
    return "";
  }

  RunResult run(const std::string& program, const std::vector<std::string>& args) {
    static const char* kScript =
        "set -e; root=$1; dir=$2; stage=$3; shift 3\n"
        "for d in usr etc dev proc; do mkdir -p \"$root/$d\"; mount --rbind \"/$d\" \"$root/$d\"; done\n"
        "for l in bin sbin lib lib64 lib32; do [ -L \"/$l\" ] && ln -sfn \"$(readlink \"/$l\")\" \"$root/$l\"; done\n"
        "mkdir -p \"$root$stage\"; mount --bind \"$stage\" \"$root$stage\"\n"
        "mkdir -p \"$root/vorn\"; mount --bind \"$dir\" \"$root/vorn\"\n"
        "exec chroot \"$root\" \"$@\"\n";
    std::vector<std::string> all = {"-m", "--propagation", "private", "/bin/bash", "-c", kScript, "as-installed",
                                    root_.string(), program_dir_.string(), kStage, "/vorn/" + program};
    all.insert(all.end(), args.begin(), args.end());
    return vorn::testing::run_program("/usr/bin/unshare", all);
  }

 private:
  static constexpr const char* kBound[] = {"usr", "etc", "dev", "proc"};
  static constexpr const char* kStage = VORN_STAGE_DIR;
  static constexpr const char* kLinks[] = {"bin", "sbin", "lib", "lib64", "lib32"};
  fs::path program_dir_;
  fs::path root_;
};

// A detached PKCS#7 signature (DER) of the stop request's text: the
// request number and the installation's instance value, as decimal text.
void sign_stop_request(const vorn::testing::TestCert& signer, std::uint64_t request_no, const fs::path& out) {
  const std::uint64_t instance = vorn::testing::support_registry().registry->get_utility()->util_instance_u64();
  const fs::path text = out.string() + ".txt";
  std::ofstream(text, std::ios::binary) << request_no << instance;
  auto r = vorn::testing::run_program(vorn::testing::openssl_program(),
                                      {"smime", "-sign", "-binary", "-in", text.string(), "-signer", signer.cert,
                                       "-inkey", signer.key, "-outform", "DER", "-out", out.string()});
  fs::remove(text);
  if (r.exit_code != 0) throw std::runtime_error("openssl smime -sign failed: " + r.out);
}

// The lines of text that hold any of the fragments.
std::string lines_with(const std::string& text, const std::vector<std::string>& fragments) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);)
    for (const auto& f : fragments)
      if (line.find(f) != std::string::npos) {
        out += line + "\n";
        break;
      }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SignedStopSystemTest, AssistantToolsSignedStopEndsTheProductAndItsHelpers) {
  if (auto why = AsInstalled::missing(); !why.empty()) GTEST_SKIP() << why;
  TestPki pki;
  const auto ca = pki.make_ca("installation ca");
  const auto operator_cert = pki.make_cert(ca, "operator");
  const auto stranger_ca = pki.make_ca("some other ca");
  const auto stranger = pki.make_cert(stranger_ca, "stranger");

  TempProgramDir dir("product");
  // The scanner's databases sit in a directory the staged layout links.
  fs::create_directory_symlink(fs::path(VORN_STAGE_DIR) / "qavd", dir / "qavd");
  const int ipc_port = free_port();
  dir.write_cfg("<exit_delay_s>0</exit_delay_s><cs_enabled>0</cs_enabled>"
                "<ipc><a_addr>127.0.0.1</a_addr><a_port>" +
                std::to_string(ipc_port) + "</a_port><b_port>" + std::to_string(free_port()) +
                "</b_port><stop_signer_cert>" + operator_cert.cert +
                "</stop_signer_cert></ipc>"
                "<net><server_port>" +
                std::to_string(free_port()) +
                "</server_port></net>"
                "<hdb_sign><ca>" +
                ca.cert +
                "</ca></hdb_sign>"
                "<self_protect><zrp_scp>1</zrp_scp></self_protect><event_monitor><enabled>1</enabled></"
                "event_monitor><anti_virus><enabled>1</enabled></anti_virus>"
                "<cloud><cc><disabled>1</disabled></cc><log><disabled>1</disabled></log></cloud>");
  // The resource monitor, which brings the system-information helper, is a section of its own.
  {
    std::string cfg = dir.read("cfg/a_cfg.xml");
    cfg.replace(cfg.find("</program>"), 10, "</program><loadgauge><enabled>1</enabled></loadgauge>");
    std::ofstream(dir / "cfg" / "a_cfg.xml", std::ios::trunc) << cfg;
  }
  fs::create_directories(dir / "tmp");
  Started product(dir / "deskhand", {"--d"}, dir.path(), dir / "console.out",
                  {"VORN_STATE_DIR=" + (dir / "state").string(), "TMPDIR=" + (dir / "tmp").string()});
  ASSERT_TRUE(wait_until(
      [&] {
        auto running = programs_running_under(dir.path());
        return std::all_of(kHelpers.begin(), kHelpers.end(), [&](const std::string& h) {
          return std::find(running.begin(), running.end(), h) != running.end();
        });
      },
      std::chrono::seconds(120)))
      << "the helpers did not all start: " << ::testing::PrintToString(programs_running_under(dir.path()))
      << product.out() << dir.read("log/vorn.log");

  AsInstalled tool(dir.path());
  auto stop_with = [&](const vorn::testing::TestCert& signer, std::uint64_t request_no, const std::string& name) {
    sign_stop_request(signer, request_no, dir / name);
    return tool.run("fixwright", {"--stop_prdt", "--stop_prdt_p7_file=/vorn/" + name, "--stop_prdt_rma=127.0.0.1",
                                  "--stop_prdt_rmp=" + std::to_string(ipc_port)});
  };

  // A signer the installation's CA did not certify: refused, and the product runs on.
  auto refused = stop_with(stranger, 41, "0x29.p7");
  EXPECT_NE(refused.out.find("Command send OK."), std::string::npos) << refused.out;
  EXPECT_TRUE(wait_until(
      [&] { return dir.read("log/vorn.log").find("PKCS#7 digital signature verify NOT passed") != std::string::npos; },
      std::chrono::seconds(30)))
      << dir.read("log/vorn.log");
  EXPECT_EQ(vorn::testing::signal_process(product.pid(), 0), 0) << "a stop signed by a stranger ended the product";

  auto accepted = stop_with(operator_cert, 42, "0x2a.p7");
  EXPECT_NE(accepted.out.find("Command send OK."), std::string::npos) << accepted.out;
  EXPECT_EQ(product.ended(), 0) << "the signed stop did not end the product\n"
                                << accepted.out << lines_with(dir.read("log/vorn.log"), {"PKCS#7", "[request]"});
  const std::string log = dir.read("log/vorn.log");
  EXPECT_NE(log.find("PKCS#7 digital signature verify passed:  [request]=42"), std::string::npos) << log;
  EXPECT_TRUE(wait_until([&] { return programs_running_under(dir.path()).empty(); }, std::chrono::seconds(30)))
      << "still running: " << ::testing::PrintToString(sorted(programs_running_under(dir.path())));
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the programs left temporary files";
}

}  // namespace
