// The wicket program: opens the wicket of a protected directory by an attempt
// to open, for reading, the file named by the pass phrase directly under the
// directory's monitored root. It sends nothing and learns nothing of the
// outcome. --wk_p=? asks for the pass phrase in a masked dialog.
#include <fcntl.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "admin_kit.h"
#include "vorn/command_line.h"
#include "vorn/exc_text.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/dialogs.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace {

// At most this many characters of a typed pass phrase are taken.
constexpr std::size_t kMaxPassPhrase = 259;

std::string help_text() {
  po::options_description options("Wicket Options", 256);
  options.add_options()("help", "Show wicket helper tool help.\r\n")(
      "wk_r", po::value<std::string>(), "Wicket monitor root path.\r\nexample: --wk_r=/wwwroot\r\n")(
      "wk_p", po::value<std::string>(),
      "Wicket password.\r\n'?' means input by user self.\r\nexample:\r\n--wk_p=?\r\n--wk_p=the_open_sesame_now");
  std::ostringstream os;
  os << options;
  return os.str();
}

std::string quoted_path(const std::string& text) {
  std::ostringstream os;
  os << std::quoted(text, '"', '&');
  return os.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: wicketmate --wk_r=ROOT --wk_p=PASS_PHRASE|?\n" + help_text();
  try {
    po::options_description options("Wicket Options", 256);
    options.add_options()("help", "")("wk_r", po::value<std::string>(), "")("wk_p", po::value<std::string>(), "");
    po::variables_map vm;
    try {
      po::store(po::parse_command_line(argc, argv, options), vm);
      po::notify(vm);
    } catch (const po::error& e) {
      return vorn::command_line::usage_error("wicketmate", e.what(), usage);
    }
    if (vm.count("help")) return vorn::command_line::print_help(usage);
    if (!vm.count("wk_r") || !vm.count("wk_p")) {
      winsys::MessageBox(nullptr, vorn::from_utf8(help_text()), L"Tips", winsys::MB_ICONINFORMATION);
      return vorn::command_line::kUsageStatus;
    }
    std::string root = vm["wk_r"].as<std::string>();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::cout << "Wicket root dir=" << quoted_path(root) << std::endl;

    std::wstring phrase = vorn::from_utf8(vm["wk_p"].as<std::string>());
    if (phrase == L"?") {
      phrase = winsys::masked_text_dialog(vorn::to_utf8(vorn::admin::text("Notice")), kMaxPassPhrase);
      if (phrase.empty()) return 0;
    }
    // The attempt is the signal; a missing file (the normal case) is no
    // failure. Not blocking: the name may be a FIFO.
    const std::string joined = (root == "/" ? root : root + "/") + vorn::to_utf8(phrase);
    const fs::path attempt = vorn::to_fs_path(vorn::from_utf8(joined));
    std::fill(phrase.begin(), phrase.end(), L'\0');
    const int fd = ::open(attempt.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) ::close(fd);
  } catch (...) {
    winsys::MessageBox(nullptr, vorn::from_utf8(vorn::current_exception_text("mgh")), vorn::admin::text("Exception").c_str(),
                       winsys::MB_ICONERROR);
  }
  return 0;
}
