#include "frame.h"

#include <iostream>
#include <sstream>

#include <Poco/Exception.h>

#include "dispatch.h"
#include "options.h"
#include "vorn/command_line.h"
#include "vorn/native_log.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

void CPrintLine::operator()(const std::string& text) const {
  // The console takes UTF-8 here; a Windows console is switched to wide text
  // for the line, which has no counterpart on this platform.
  std::cout << text << std::endl;
  if (auto& log = registry_->get_native_log()) log->write(text);
}

void CPrintLine::operator()(const std::vector<std::string>& lines) const {
  for (const auto& line : lines) (*this)(line);
}

CRunCondition::CRunCondition(const std::shared_ptr<CUtility>& utility, const std::shared_ptr<CWinchore>& winchore,
                             const std::wstring& program_path, fs::path installed_dir)
    : utility_(utility), winchore_(winchore), program_path_(program_path), installed_dir_(std::move(installed_dir)) {}

void CRunCondition::check_run_condition(bool advisory) const {
  // Acting on the running product takes administrator rights on every
  // platform (effective uid 0 here): for another user that is the cause to
  // tell, wherever the program lies.
  if (!advisory) require_admin();
  if (!utility_->util_is_windows()) {
    const fs::path dir = vorn::to_fs_path(program_dir_of(program_path_));
    if (dir.lexically_normal() != installed_dir_.lexically_normal())
      throw std::runtime_error("You MUST run current program under " + installed_dir_.string() +
                               " directory! [crt]=" + dir.string());
  }
  if (advisory && !winchore_->winchore_is_admin())
    std::cout << "[Tips] If any error occured, please run as root or administrator!" << std::endl;
}

void CRunCondition::require_admin() const {
  if (!winchore_->winchore_is_admin()) throw std::runtime_error("You MUST run as root or administrator!");
}

std::wstring own_program_path(const char* argv0) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.is_absolute()) return vorn::from_fs_path(exe);
  fs::path p = vorn::to_fs_path(vorn::from_utf8(argv0 ? argv0 : "fixwright"));
  return vorn::from_fs_path(fs::absolute(p, ec));
}

namespace {

std::string guarded_failure_text() {
  try {
    throw;
  } catch (const Poco::Exception& e) {
    return "[fxw,PCE] info=" + e.displayText();
  } catch (const std::exception& e) {
    return std::string("[fxw,STDE] info=") + e.what();
  } catch (...) {
    return "[fxw,OTHE]";
  }
}

}  // namespace

int run_fixwright(int argc, char** argv) {
  const std::wstring program_path = own_program_path(argc > 0 ? argv[0] : nullptr);
  // Asked for the help, it makes and writes nothing.
  if (vorn::command_line::asks_help(argc, argv)) {
    std::cout << FixwrightOptions().all() << std::endl;
    return 0;
  }
  std::shared_ptr<CNativeLog> native_log;
  std::unique_ptr<FixwrightOptions> options;
  try {
    native_log = std::make_shared<CNativeLog>(program_path, "fixwright.log");
    options = std::make_unique<FixwrightOptions>();
  } catch (...) {
    // Nothing can be logged yet: the console alone hears of it.
    std::cout << guarded_failure_text() << std::endl;
    return 1;
  }
  std::ostringstream failure;

  auto registry = create_global_object();
  registry->get_program_path() = program_path;
  registry->get_program_dir() = program_dir_of(program_path);
  registry->set_native_log(native_log);
  const CPrintLine print_line(registry);

  try {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(vorn::from_utf8(argv[i]));
    boost::program_options::variables_map vm;
    try {
      vm = options->parse(args);
    } catch (const boost::program_options::error& e) {
      native_log->write(std::string("[fxw,STDE] info=") + e.what());
      std::ostringstream usage;
      usage << "usage: fixwright --<command option> [options]\n" << options->all();
      return vorn::command_line::usage_error("fixwright", e.what(), usage.str());
    }
    // Nothing is loaded before the command line has parsed.
    for (const char* name : {"utility", "winchore", "crypto", "compress", "ipc"}) registry->load_plugin(name);
    auto utility = vorn::required(registry->get_utility(), "bad util init!");
    auto winchore = vorn::required(registry->get_winchore(), "bad winchore init!");
    vorn::required(registry->get_crypto(), "bad crypto init!");
    CRunCondition condition(utility, winchore, program_path);
    CFixwrightDispatch(registry, *options, vm, print_line, condition).dispatch();
  } catch (...) {
    failure.str("");
    failure << guarded_failure_text();
  }
  // A run that failed says so in its status too: a script or another user
  // must not take a refusal for a done command.
  if (failure.str().empty()) return 0;
  print_line(failure.str());
  return 1;
}

}  // namespace vorn::fixwright
