// Console launcher: loads main beside itself and runs the product until exit.
#include <Poco/Exception.h>

#include <boost/program_options.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "launch_until_exit.h"
#include "vorn/command_line.h"
#include "vorn/exc_text.h"
#include "vorn/text.h"

namespace po = boost::program_options;

namespace {

constexpr unsigned kBuild = 19080102;

}  // namespace

int main(int argc, char** argv) {
  std::wstring program_path = vorn::from_utf8(argc > 0 ? argv[0] : "deskhand");
  std::ostringstream err;
  int status = 0;
  po::options_description desc("VORN Options", 256);
  desc.add_options()("help", "Show all help info.")("v", "Show current product version info.")(
      "d", "Do NOT update program.");
  std::ostringstream usage;
  usage << "usage: deskhand [--d] [--v] [--help]\n" << desc;
  try {
    po::variables_map vm;
    try {
      po::store(po::parse_command_line(argc, argv, desc), vm);
      po::notify(vm);
    } catch (const po::error& e) {
      // Wrong options end the program here, before anything of the product is loaded.
      return vorn::command_line::usage_error("deskhand", e.what(), usage.str());
    }

    if (vm.count("d")) {
      // Set before the launch, so that the product, which is loaded into this process, finds it in
      // the environment. A new program run in this one's place inherits it too.
      setenv("QEL_PGM_DO_NOT_UPDATE", "1", 1);
      std::cout << "[Attention]User force NOT update program when start!" << std::endl;
    }
    // Either of --v and --help keeps the product from starting, and --v wins when both are given.
    // --d can be combined with them but matters only for a start.
    if (vm.count("v")) {
      std::cout << "Current product version: V2.0 (" << kBuild << ")" << std::endl;
    } else if (vm.count("help")) {
      std::cout << usage.str() << std::endl;
    } else if (!launch_until_exit(program_path)) {
      // The reason is in log/vorn.log or log/native_err.log.
      status = 1;
    }
  } catch (...) {
    err.str("");
    err << vorn::current_exception_text("console", vorn::PceStyle::info_only);
    status = 1;
  }
  if (!err.str().empty()) std::cout << err.str() << std::endl;
  // The product's threads may still run; leave without waiting for them.
  std::cout.flush();
  // _Exit runs no destructors or exit handlers and need not flush streams, hence the flush just
  // before.
  std::_Exit(status);
}
