// First-run set-up of a program directory: the installation CA, this host's
// certificate and its HDB signing certificate, where the main configuration
// expects them. Safe to run again: what is there already is kept.
#include <Poco/Exception.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <boost/system/system_error.hpp>
#include <climits>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "installation_keys.h"
#include "vorn/command_line.h"
#include "vorn/cfg.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
namespace po = boost::program_options;

namespace {

std::string machine_host_name() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  return buf;
}

int run(int argc, char** argv) {
  po::options_description desc("vornsetup: creates the keys and certificates of this installation", 100);
  desc.add_options()("help", "Show this help.")(
      "program-dir", po::value<std::string>(),
      "The program directory to set up; by default the one this program lies in.")(
      "host-name", po::value<std::string>(),
      "This host's name, the common name of its certificates; by default the setting "
      "product.program.host_name, else the machine's host name.")(
      "ca-dir", po::value<std::string>(),
      "Where the installation CA (ca.pem, ca.key) is kept or made; by default cfg/ca in the program "
      "directory. Give the first host's CA directory when setting up a further host.");
  std::ostringstream usage;
  usage << "usage: vornsetup [--program-dir DIR] [--host-name NAME] [--ca-dir DIR]\n" << desc;
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    return vorn::command_line::usage_error("vornsetup", e.what(), usage.str());
  }
  if (vm.count("help")) return vorn::command_line::print_help(usage.str());

  // Nothing this program creates is meant for anyone but its owner.
  ::umask(077);

  std::wstring dir = vm.count("program-dir") ? vorn::from_utf8(vm["program-dir"].as<std::string>())
                                             : resolve_program_dir(program_dir_of(vorn::from_utf8(argv[0])));
  fs::path program_dir = fs::absolute(vorn::to_fs_path(dir));
  auto registry = create_global_object();
  registry->get_program_dir() = vorn::from_fs_path(program_dir);
  registry->load_plugin("cfg");
  auto cfg = registry->get_cfg();
  if (!cfg) throw std::runtime_error("bad cfg init!");

  vorn::setup::SetupPlan plan;
  plan.ca_dir =
      vm.count("ca-dir") ? fs::absolute(vm["ca-dir"].as<std::string>()) : program_dir / "cfg" / "ca";
  plan.host_name = vm.count("host-name") ? vm["host-name"].as<std::string>()
                                         : cfg->cfg_get_text("product.program.host_name", "");
  if (plan.host_name.empty()) plan.host_name = machine_host_name();
  plan.host_name_asked = vm.count("host-name") != 0;
  plan.ca_dir_asked = vm.count("ca-dir") != 0;
  plan.tls = {vorn::to_fs_path(cfg->cfg_get_ssl_ca_file()), vorn::to_fs_path(cfg->cfg_get_ssl_cert_file()),
              vorn::to_fs_path(cfg->cfg_get_ssl_key_file()), cfg->cfg_get_ssl_key_pass()};
  plan.hdb_sign = {vorn::to_fs_path(cfg->cfg_get_hdb_sign_ca_path()), vorn::to_fs_path(cfg->cfg_hdb_sign_cert_path()),
                   vorn::to_fs_path(cfg->cfg_hdb_sign_key_path()), cfg->cfg_hdb_sign_key_pass()};
  plan.data_key = program_dir / "cfg" / "data.key";

  std::cout << "setting up " << program_dir.string() << " as host \"" << plan.host_name << "\"" << std::endl;
  vorn::setup::run_setup(plan, std::cout);
  std::cout << "set-up done" << std::endl;
  return 0;
}

}  // namespace

// A file-system call that failed, told as its path and the system's reason
// (the operation in brackets); a user without the rights is also told that
// the set-up is root's, as the install runs it.
std::string file_system_failure(const fs::filesystem_error& e) {
  std::string op = e.what();
  const std::string prefix = "filesystem error: ";
  if (op.rfind(prefix, 0) == 0) op.erase(0, prefix.size());
  if (const auto colon = op.find(": "); colon != std::string::npos) op.erase(colon);
  std::ostringstream text;
  text << std::quoted(e.path1().string());
  if (!e.path2().empty()) text << " " << std::quoted(e.path2().string());
  text << ": " << e.code().message() << " (" << op << ")";
  if ((e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted) &&
      ::geteuid() != 0)
    text << "; vornsetup sets up the installation as root, as the install runs it";
  return text.str();
}

int main(int argc, char** argv) {
  std::ostringstream err;
  try {
    return run(argc, argv);
  } catch (const fs::filesystem_error& e) {
    err << "[vornsetup,STDE] info=" << file_system_failure(e);
  } catch (const Poco::Exception& e) {
    err << "[vornsetup,PCE] info=" << e.displayText();
  } catch (const boost::system::system_error& e) {
    err << "[vornsetup,BSTE] code=" << e.code().category().name() << ":" << e.code().value()
        << ",info=" << e.what();
  } catch (const std::exception& e) {
    err << "[vornsetup,STDE] info=" << e.what();
  } catch (...) {
    err << "[vornsetup,OTHE]";
  }
  std::cerr << err.str() << std::endl;
  return 1;
}
