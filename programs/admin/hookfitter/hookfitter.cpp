// The web-container module installer: --i installs the modules into
// <path>/wcm_install, --u removes them; --p names the path, else the
// extended configuration file does. Exits 0 when it did all it was asked, 1
// when a step failed or the run could not start (a script or an
// administrator must not go on to load a module that is not there).
#include <Poco/Exception.h>

#include <boost/program_options.hpp>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "vorn/command_line.h"
#include "vorn/text.h"
#include "wcmi_kernel.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace {

std::wstring own_program_path(const char* argv0) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.is_absolute()) return vorn::from_fs_path(exe);
  return vorn::from_fs_path(fs::absolute(vorn::to_fs_path(vorn::from_utf8(argv0 ? argv0 : "hookfitter")), ec));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    po::options_description options("Web Container Module Installer Options", 256);
    options.add_options()("help", "Show all help info.")("i", "Do install WCM operation.")(
        "u", "Do uninstall WCM operation.")(
        "p", po::value<std::string>(), "[Optional] User input WCM install path.\r\n --p=/usr/local/apache2/modules");
    std::ostringstream usage;
    usage << "usage: hookfitter --i|--u [--p=PATH]\n" << options;
    po::variables_map vm;
    try {
      po::store(po::parse_command_line(argc, argv, options), vm);
      po::notify(vm);
    } catch (const po::error& e) {
      return vorn::command_line::usage_error("hookfitter", e.what(), usage.str());
    }
    if (vm.count("help") || (!vm.count("i") && !vm.count("u"))) {
      std::cout << usage.str() << std::endl;
      return 0;
    }
    const std::wstring path = vm.count("p") ? vorn::from_utf8(vm["p"].as<std::string>()) : std::wstring();
    vorn::admin::CWCMI_Kernel kernel(own_program_path(argc > 0 ? argv[0] : nullptr), path);
    return (vm.count("i") ? kernel.install() : kernel.uninstall()) ? 0 : 1;
  } catch (const Poco::Exception& e) {
    std::cout << "[ct,PCE] info=" << e.displayText() << std::endl;
  } catch (const std::exception& e) {
    std::cout << "[ct,STDE] info=" << e.what() << std::endl;
  } catch (...) {
    std::cout << "[ct,OTHE]" << std::endl;
  }
  return 1;
}
