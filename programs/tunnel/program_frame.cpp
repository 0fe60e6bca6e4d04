// The main routine both redirector programs run on a fresh engine.
#include <Poco/Exception.h>

#include <boost/program_options.hpp>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <vector>

#include "redirector_kernel.h"
#include "vorn/command_line.h"
#include "vorn/log_rotation.h"
#include "vorn/native_log.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "vorn/time_text.h"

namespace po = boost::program_options;

namespace {

// Element 0 made absolute against the current directory; a bare program
// name (found through PATH) stands for the running program file itself.
std::wstring absolute_program_path(const std::wstring& arg0) {
  // An empty name, which program_main passes when there is no argv[0], has no slash either and
  // takes this way. If the module name cannot be had, the bare name is resolved against the
  // current directory below.
  if (arg0.find(L'/') == std::wstring::npos) {
    std::wstring module;
    if (winsys::GetModuleFileName(nullptr, module) != 0) return module;
  }
  return vorn::from_fs_path(std::filesystem::absolute(vorn::to_fs_path(arg0)));
}

// "%Y-%m-%d_%H-%M-%S_tunnelrun.log" of the local time now.
std::string run_log_name() {
  // prune_run_logs finds its files by this same ending, so a change to it here has to be made
  // there too.
  return vorn::local_time_text(std::time(nullptr), "%Y-%m-%d_%H-%M-%S_tunnelrun.log");
}

// Without a slash the whole text is the name: "/opt/relay/tunnelrun" gives "tunnelrun", and so
// does "tunnelrun".
std::wstring file_name_of(const std::wstring& path) {
  const auto slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Each run logs to a file of its own: a start keeps the newest runs' files
// (as many as the logs' rotation keeps) and removes the older ones with their
// rotated parts. The names sort by their start time.
void prune_run_logs(const std::filesystem::path& log_dir, const std::string& current) {
  namespace fs = std::filesystem;
  // The rotation settings are looked up for the folder above the log folder.
  const unsigned keep = vorn::log_rotation_of(log_dir.parent_path()).keep;
  const std::string suffix = "_tunnelrun.log";
  std::vector<std::string> runs;
  std::error_code ec;
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The running log is left out of the list, so it is neither counted nor removed. The size test
    // also keeps the subtraction in the compare from wrapping round on short names.
    if (name != current && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      runs.push_back(name);
  }
  std::sort(runs.begin(), runs.end());
  if (runs.size() <= keep) return;
  // After the sort the oldest names stand first, so cutting the tail leaves just those to delete:
  // with 7 runs and keep 5, the first 2 remain in the list. The return above keeps this
  // subtraction from going below zero.
  runs.resize(runs.size() - keep);
  // A second pass over the folder catches the rotated parts too, as any name made of an old log's
  // name, a dot and more belongs to that run.
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const auto& old : runs)
      if (name == old || name.rfind(old + ".", 0) == 0) fs::remove(it->path(), ec);
  }
}

po::options_description program_options() {
  po::options_description options("Net Data Redirector Program Options", 256);
  options.add_options()("help", "Show all help info.");
  return options;
}

}  // namespace

// Returns -1 when the program should go on; program_main takes a result of 0 or more as the exit
// status and ends with it.
int CNetDataRedirectorKernel::check_command_line(std::uint32_t argc, const wchar_t* const* argv) {
  const po::options_description options = program_options();
  std::ostringstream usage;
  usage << "usage: " << (argc > 0 && argv && argv[0] ? vorn::to_utf8(file_name_of(argv[0])) : "tunnelrun")
        << " [--help]\n  the TCP relay, configured by tunnelrun.xml beside the program\n"
        << options;
  const std::string program = argc > 0 && argv && argv[0] ? vorn::to_utf8(file_name_of(argv[0])) : "tunnelrun";
  std::vector<std::string> words;
  for (std::uint32_t i = 1; i < argc; ++i) words.push_back(vorn::to_utf8(argv[i] ? argv[i] : L""));
  try {
    // Unknown options are let through here so that the loop can tell them from plain words:
    // "tunnelrun foo" starts the relay, while "tunnelrun --foo" ends in a usage error quoting the
    // option as it was typed.
    const po::parsed_options parsed = po::command_line_parser(words).options(options).allow_unregistered().run();
    // Words that are no options are ignored; an option the program does not know is an error.
    for (const auto& option : parsed.options)
      if (option.unregistered && option.position_key < 0)
        throw po::unknown_option(option.original_tokens.empty() ? option.string_key : option.original_tokens.front());
    po::variables_map values;
    po::store(parsed, values);
    po::notify(values);
    if (values.count("help")) return vorn::command_line::print_help(usage.str());
  } catch (const po::error& e) {
    return vorn::command_line::usage_error(program, e.what(), usage.str());
  }
  return -1;
}

int CNetDataRedirectorKernel::program_main(std::uint32_t argc, const wchar_t* const* argv) {
  std::string message;
  // Checked before the log is created, so a run that only prints help or a usage error neither
  // leaves a log file nor prunes the old ones.
  if (const int status = check_command_line(argc, argv); status >= 0) return status;
  try {
    program_path_ = absolute_program_path(argc > 0 && argv && argv[0] ? argv[0] : L"");

    // Taken once and used twice: a second call could fall in the next second and give a name that
    // prune_run_logs would not recognise as the current log.
    const std::string log_name = run_log_name();
    native_log_ = std::make_shared<CNativeLog>(program_path_, log_name);
    prune_run_logs(native_log_->path().parent_path(), log_name);

    // An instance that exists already is reused; a new one is made only when there is none.
    std::shared_ptr<CGlobalClsImp> registry = global_cls_base<CGlobalClsImp>::instance();
    if (!registry) registry = create_global_object();
    const std::wstring dir = program_dir_of(program_path_);
    registry->get_program_dir() = dir;
    registry->get_program_path() = join_path(dir, file_name_of(program_path_));
    registry->set_native_log(native_log_);

    for (const char* name : {"utility", "crypto", "compress", "locale", "ipc"}) {
      try {
        registry->load_plugin(name);
      } catch (...) {
        // The texts stay untranslated without it.
        if (std::string(name) != "locale") throw;
      }
    }

    // This comes after the plug-ins because it fetches the utility object from the registry and
    // throws without one.
    set_registry(registry);
    set_switches(switch_file_present(registry, kSwitchDumpRedirectData),
                 switch_file_present(registry, kSwitchLogRedirect),
                 switch_file_present(registry, kSwitchLogHeartBeat));

    // Blocks until an exit is requested. Errors from loading the configuration or from a server
    // item that cannot listen come out here as exceptions.
    run();
  } catch (const Poco::Exception& e) {
    // Poco's exceptions derive from std::exception, so this handler has to stand before the
    // general one for displayText to be used.
    message = "[sak,PCE] info=" + e.displayText();
  } catch (const std::exception& e) {
    message = std::string("[sak,STDE] info=") + e.what();
  } catch (...) {
    message = "[sak,OTHE]";
  }
  if (message.empty()) return 0;
  log_line(message);
  return 1;
}
