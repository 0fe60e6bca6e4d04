/*
 * Turns the command line into one run of the upgrade program and its exit status. The line is
 * parsed once to answer help and usage errors, and again inside Routine, which opens the log,
 * fills the registry, loads the plug-ins and then carries out a single mode. The order matters:
 * the log and the program's paths are in the registry before the first plug-in loads, and the
 * modes rely on the plug-ins. Errors thrown on the way are caught in Routine::run and printed.
 */
#include "patchrunner_main.h"

#include <boost/program_options.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "check_report.h"
#include "print_message.h"
#include "upgrade_run.h"
#include "vorn/cfg.h"
#include "vorn/command_line.h"
#include "vorn/exc_text.h"
#include "vorn/native_log.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/update.h"
#include "vorn/winchore.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace vorn::patchrunner {

namespace {

const std::string kDashes = "------------------------------------";

// Both parses use this one table, so a line accepted by check_command_line is read the same way in
// steps.
po::options_description make_description() {
  po::options_description d("Update Program Options", 256);
  d.add_options()("help", "Show all help info.")(
      "auto", "Auto check and download bin-files which need to be upgraded. Example: --auto")(
      "avdb", "Auto check and download AV-DB-files which need to be upgraded. Example: --avdb")(
      "check", "Check which files need to be upgraded, no download. Example: --check")(
      "restart", "Restart program operation. Example: --restart")("u", "Update operation. Example: --u")(
      "p", po::wvalue<std::wstring>(), "Directory or file path.\r\n --p=.\r\n Example: --p=/product_dir")(
      "e", po::wvalue<std::wstring>(),
      "A executable file which will be launch before\r\n current program exit.\r\n Example: "
      "--e=/product_dir/product.exe")("l", po::wvalue<std::wstring>(),
                                      "lock file.\r\n Example: --l=/product_dir/b_mtx.lck")(
      "r", "Do recursive. Example: --r");
  return d;
}

// The option must be present, as reading an absent value throws; callers test count first.
std::wstring option_path(const po::variables_map& vm, const char* name) {
  return option_path_text(vm[name].as<std::wstring>());
}

// The walk names each package by the root it was given, and a package is
// matched to the list by its place under the program directory: a relative
// root (the usage's own "--p=.") must name its place in full.
std::wstring absolute_root(const std::wstring& root) {
  std::error_code ec;
  fs::path p = fs::absolute(vorn::to_fs_path(root), ec);
  if (ec) return root;
  // With /opt/p as the current directory, "." becomes "/opt/p/." and then "/opt/p/". The empty
  // file name after the last slash is dropped by parent_path, giving "/opt/p". For "/" there is no
  // relative part, so it is kept.
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return vorn::from_fs_path(p);
}

class Routine {
 public:
  Routine(const std::vector<std::wstring>& args, const Hooks& hooks) : args_(args), hooks_(hooks) {}

  // A throw leaves status_ at the value it had by then, which is why a mode that must report
  // failure sets it beforehand, as the check does.
  int run() {
    auto description = make_description();
    make_native_log();
    std::string failure;
    try {
      steps(description);
    } catch (...) {
      failure = vorn::current_exception_text("upgk", vorn::PceStyle::info_only);
    }
    if (!failure.empty()) print(failure);
    return status_;
  }

 private:
  // This is called before the log or the utility plug-in exists, so print_message has to cope with
  // both pointers being null.
  void print(const std::string& text) { print_message(utility_, native_log_, text); }

  // Without "." or ".." elements, so that it names its directory the way the walk does.
  std::wstring own_path() const {
    if (args_.empty()) return {};
    std::error_code ec;
    const fs::path absolute = fs::absolute(vorn::to_fs_path(args_[0]));
    const fs::path canonical = fs::weakly_canonical(absolute, ec);
    return vorn::from_fs_path(ec ? absolute.lexically_normal() : canonical);
  }

  // Without its log the program does nothing: it tries until it has one.
  void make_native_log() {
    // There is no limit on the tries, one second apart. The text is built inside the handler,
    // while the exception is still current, and printed after it.
    for (;;) {
      std::string failure;
      try {
        native_log_ = std::make_shared<CNativeLog>(own_path(), "patchrunner.log");
        return;
      } catch (...) {
        failure = vorn::current_exception_text("upk,small");
      }
      print(failure);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  void steps(const po::options_description& description) {
    po::variables_map vm;
    // The program's own name is left out, since the parser would take it for an argument.
    std::vector<std::wstring> rest(args_.empty() ? args_.end() : args_.begin() + 1, args_.end());
    po::store(po::wcommand_line_parser(rest).options(description).run(), vm);
    po::notify(vm);

    registry_ = create_global_object();
    const std::wstring path = own_path();
    registry_->get_program_dir() = program_dir_of(path);
    registry_->get_program_path() =
        join_path(registry_->get_program_dir(), vorn::from_fs_path(vorn::to_fs_path(path).filename()));
    registry_->set_native_log(native_log_);

    const bool download_mode = vm.count("auto") || vm.count("avdb");
    for (const char* name : {"utility", "winchore", "crypto", "compress"}) {
      registry_->load_plugin(name);
      // The utility is taken as soon as it is loaded, so that a failure of a later plug-in is
      // already printed with it. The hook therefore runs before winchore, crypto and compress are
      // loaded.
      if (std::string(name) == "utility") {
        utility_ = registry_->get_utility();
        if (hooks_.utility_loaded) hooks_.utility_loaded(registry_);
      }
    }
    try {
      registry_->load_plugin("locale");
    } catch (...) {
      // The texts stay untranslated.
    }
    if (download_mode)
      for (const char* name : {"sql", "cfg", "log", "timewheel", "ssl", "update"})
        registry_->load_plugin(name);

    utility_ = registry_->get_utility();
    // The cfg plug-in is loaded above only for the download modes, so null is normal here;
    // download turns it into an error.
    auto cfg = registry_->get_cfg();
    if (cfg) cfg->cfg_start();

    std::wstring program, lock, root;
    if (vm.count("e")) {
      program = option_path(vm, "e");
      // A missing program is only reported: the run goes on and still passes the path to the
      // launch step.
      std::error_code ec;
      if (!fs::exists(vorn::to_fs_path(program), ec) || ec)
        print("[Not Found] Execute file=" + vorn::to_utf8(program));
    }
    if (vm.count("l")) lock = option_path(vm, "l");
    if (vm.count("p")) root = absolute_root(option_path(vm, "p"));
    const bool recursive = vm.count("r") > 0;

    // The first match wins, so "--check --u" only checks and "--auto --u" only downloads. With no
    // mode given the options are printed and the status stays 0.
    if (download_mode) {
      download(vm.count("auto") > 0, vm.count("avdb") > 0, cfg);
    } else if (vm.count("check")) {
      // A report that could not be made is a failure to a script that asked for it.
      status_ = 1;
      CCheckWhichNeedUpdate check(registry_, registry_->get_program_path());
      if (check.run()) status_ = 0;
    } else if (vm.count("restart")) {
      CUpgradeRun flow(registry_, lock, program);
      if (!flow.wait_product_exit()) {
        flow.report_product_running();
        return;
      }
      flow.launch_main_program();
    } else if (vm.count("u")) {
      CUpgradeRun flow(registry_, lock, program);
      flow.before_replace = hooks_.before_replace;
      flow.check_admin();
      flow.lock_single_instance();
      // From here on a kill leaves the product stopped: the guard starts it.
      flow.guard_the_start();
      // Nothing has been replaced at this point, so the status says the old installation stands.
      // The product is still running, so the guard is released without a launch.
      if (!flow.wait_product_exit()) {
        flow.report_product_running();
        flow.drop_handover_mark();
        flow.release_guard();
        status_ = kOldInstallation;
        return;
      }
      const auto outcome = flow.auto_update(root, recursive);
      flow.drop_handover_mark();
      // Both updated and unchanged fall to the default and leave status 0.
      switch (outcome) {
        case CAutoUpdateKernel::Outcome::kept_old:
          status_ = kOldInstallation;
          break;
        case CAutoUpdateKernel::Outcome::mixed:
          status_ = kMixedInstallation;
          break;
        default:
          break;
      }
      // The product is started whatever the outcome, even after a failed roll-back. The guard is
      // released only afterwards, so a kill before the launch is still covered.
      flow.launch_main_program();
      flow.release_guard();
    } else {
      std::cout << description << std::endl;
    }
  }

  // Errors are thrown rather than printed here; run prints them.
  void download(bool bin_files, bool avdb, const std::shared_ptr<CCfg>& cfg) {
    print(kDashes);
    if (bin_files) print("Auto check and download bin file(s)...");
    if (avdb) print("Auto check and download AV-DB file(s)...");
    print(kDashes);
    auto winchore = registry_->get_winchore();
    if (winchore && !winchore->winchore_is_admin())
      throw std::runtime_error("You must run current program as administrators!");
    if (!cfg) throw std::runtime_error("cfg module NOT init!");
    print("[Notice] Current function MUST be run under product main directory,NOT update directory.");
    registry_->set_log(nullptr);
    auto update = vorn::required(registry_->get_update(), "bad update init!");
    update->update(false, true, avdb);
  }

  std::vector<std::wstring> args_;
  Hooks hooks_;
  int status_ = 0;
  std::shared_ptr<CNativeLog> native_log_;
  std::shared_ptr<CGlobalClsImp> registry_;
  // Null until steps has loaded the utility plug-in.
  std::shared_ptr<CUtility> utility_;
};

}  // namespace

// Quotes go before the slash, so a quoted "/opt/p/" ends as /opt/p. The size tests keep a lone
// quote character and the root "/" intact, and an empty value passes through.
std::wstring option_path_text(std::wstring value) {
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
    value = value.substr(1, value.size() - 2);
  // A value ending in a separator names the directory itself.
  if (value.size() > 1 && value.back() == L'/') value.pop_back();
  return value;
}

// Returns -1 when the run should go on; any other value is the exit status. Help is looked at
// after the whole line has parsed, so an unknown option beside --help is still a usage error.
int check_command_line(const std::vector<std::wstring>& args) {
  const po::options_description description = make_description();
  const std::string program =
      args.empty() ? std::string("patchrunner") : vorn::to_fs_path(args[0]).filename().string();
  std::ostringstream usage;
  usage << "usage: " << program
        << " --auto|--avdb|--check|--restart|--u [--p=PATH] [--e=PROGRAM] [--l=LOCK] [--r]\n"
        << description;
  std::vector<std::wstring> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  try {
    po::variables_map vm;
    po::store(po::wcommand_line_parser(rest).options(description).run(), vm);
    po::notify(vm);
    if (vm.count("help")) return vorn::command_line::print_help(usage.str());
  } catch (const po::error& e) {
    return vorn::command_line::usage_error(program, e.what(), usage.str());
  }
  return -1;
}

int patchrunner_main(const std::vector<std::wstring>& args, const Hooks& hooks) {
  // This comes first so that help and usage errors need neither a log nor plug-ins; Routine would
  // wait for its log without end.
  if (const int status = check_command_line(args); status >= 0) return status;
  return Routine(args, hooks).run();
}

}  // namespace vorn::patchrunner
