#include "upgrade_run.h"

#include <filesystem>
#include <iostream>

#include "print_message.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/winchore.h"
#include "walk_policy.h"

namespace {
constexpr int kInstanceAttempts = 30;
constexpr int kProductAttempts = 60;
constexpr const char* kInstanceLock = "update_mtx.lck";
constexpr const char* kHandoverMark = "upgrade.handover";
}  // namespace

CUpgradeRun::CUpgradeRun(const CGlobalClsPtr& registry, const std::wstring& lock_file,
                         const std::wstring& program_file)
    : CLanguage(registry) {
  utility_ = vorn::required(registry_->get_utility(), "bad util init!");
  native_log_ = registry_->get_native_log();
  lock_file_ = lock_file;
  lock_file_u8_ = utf8(lock_file);
  program_file_ = program_file;
  program_file_u8_ = utf8(program_file);
  announce();
}

CUpgradeRun::~CUpgradeRun() {
  if (!walk_started_) return;
  try {
    print(translate("Update finished.[Use Time]=") + stopwatch_->stopwatch_elapsed_text());
  } catch (...) {
  }
}

void CUpgradeRun::print(const std::string& text) {
  vorn::patchrunner::print_message(utility_, native_log_, text);
}

void CUpgradeRun::announce() {
  print(translate("Begin update product ..."));
  print(translate("[self file]=") + utf8(registry_->get_program_path()));
  print(translate("[program file]=") + program_file_u8_);
  print(translate("[lck file]=") + lock_file_u8_);
}

void CUpgradeRun::check_admin() {
  if (!utility_->util_is_windows()) return;
  auto winchore = registry_->get_winchore();
  if (winchore && !winchore->winchore_is_admin())
    throw std::runtime_error(translate("You must run current program as administrator!"));
}

void CUpgradeRun::lock_single_instance() {
  instance_lock_ = utility_->util_make_file_lock();
  const std::wstring path = utility_->util_join_path(resolve_program_dir(registry_->get_program_dir()),
                                                     vorn::from_utf8(kInstanceLock));
  for (int attempt = 1; attempt <= kInstanceAttempts; ++attempt) {
    bool taken = false;
    try {
      taken = instance_lock_->file_lock_try(path);
    } catch (...) {
      print(vorn::current_exception_text("au,mscupisi"));
    }
    if (taken) return;
    if (attempt == kInstanceAttempts)
      throw std::runtime_error(
          translate("[patchrunner]Only one instance can be run at a time. We must abort and exit."));
    print(translate("[patchrunner]Only one instance can be run at a time. We retry 1s later..."));
    vorn::patchrunner::pause(utility_, std::chrono::seconds(1));
  }
}

bool CUpgradeRun::wait_product_exit() {
  bool exited = false;
  try {
    exited = wait_product_lock(lock_file_);
  } catch (...) {
    print(vorn::failure_text(*utility_, "au,mspee"));
  }
  vorn::patchrunner::pause(utility_, std::chrono::seconds(2));
  return exited;
}

bool CUpgradeRun::wait_product_lock(const std::wstring& lock_file) {
  const std::string title = translate("Single instance checking(") + utf8(lock_file) + ")";
  print(title + "...");
  if (lock_file.empty() || !utility_->util_path_exists(lock_file, 1)) {
    print(translate("Lock file NOT exist!"));
    return true;
  }
  // Held only while we look: the product's lock file is not kept.
  auto lock = utility_->util_make_file_lock();
  bool taken = false;
  for (int attempt = 0; attempt < kProductAttempts && !taken; ++attempt) {
    try {
      taken = lock->file_lock_try(lock_file);
      if (!taken)
        print(translate("Program still running,we can retry ") +
              std::to_string(kProductAttempts - 1 - attempt) + translate(" time(s),we will retry after ") +
              "3" + translate(" second(s)."));
    } catch (...) {
      print(vorn::current_exception_text("au,mspee-1"));
    }
    if (!taken) vorn::patchrunner::pause(utility_, std::chrono::seconds(3));
  }
  print(title + " finished.");
  return taken;
}

void CUpgradeRun::drop_handover_mark() {
  const std::filesystem::path mark =
      vorn::to_fs_path(resolve_program_dir(registry_->get_program_dir())) / kHandoverMark;
  std::error_code ec;
  if (!std::filesystem::remove(mark, ec) && ec) print("cannot remove " + mark.string() + ": " + ec.message());
}

void CUpgradeRun::report_product_running() {
  print(translate("[Abort] The product still holds its lock file ") + lock_file_u8_ +
        translate(": nothing is replaced and it is not started again."));
}

CAutoUpdateKernel::Outcome CUpgradeRun::auto_update(const std::wstring& path, bool recursive) {
  using Outcome = CAutoUpdateKernel::Outcome;
  stopwatch_ = utility_->util_make_stopwatch();
  walk_started_ = true;
  if (utility_->util_is_directory(path)) {
    print(translate("Begin auto update, dir=") + utf8(path) +
          translate(recursive ? ", with recursive." : ", without recursive."));
  } else {
    print(translate("Begin auto update, file=") + utf8(path));
    if (vorn::to_fs_path(path).extension() != ".bin") {
      print(translate("[Para Error] Only accept file with extension=") + ".bin");
      return Outcome::unchanged;
    }
  }
  try {
    auto policy = std::make_shared<CEnumObjectPLCImpl>(registry_, registry_->get_program_path(), path,
                                                       recursive, false);
    CAutoUpdateKernel& kernel = policy->kernel();
    kernel.before_replace = before_replace;
    const Outcome resumed = kernel.resume();
    // A set that could be neither finished nor rolled back is left for a person to look at.
    if (resumed == Outcome::mixed) return resumed;
    std::vector<std::string> errors;
    utility_->util_walk_tree(errors, policy);
    for (const auto& e : errors) print(e);
    print(translate(errors.empty() ? "Enum finished." : "Enum finished(with errors)."));
    const Outcome applied = kernel.apply();
    kernel.finish();
    return applied == Outcome::unchanged ? resumed : applied;
  } catch (...) {
    print(vorn::failure_text(*utility_, "au,b"));
  }
  return Outcome::kept_old;
}

void CUpgradeRun::launch_main_program() {
  if (program_file_.empty() || !utility_->util_path_exists(program_file_, 1)) {
    print(translate("Main program NOT exist!"));
    return;
  }
  if (!wait_product_exit()) {
    report_product_running();
    return;
  }
  print(translate("Launching main program..."));
  if (native_log_) native_log_->close();
  // The service program is started with its start command.
  const std::string name = vorn::to_fs_path(program_file_).filename().string();
  const bool service = utility_->util_is_windows()
                           ? program_file_u8_.find("_svc.exe") != std::string::npos
                           : name.size() > 4 && name.compare(name.size() - 4, 4, "_svc") == 0;
  std::vector<std::string> args;
  if (service) args.push_back("start_svc");
  const std::uint32_t pid = utility_->util_make_launcher()->launch(program_file_u8_, args);
  std::cout << "Launch program OK. [PID]=" << pid << " [path]=" << program_file_u8_ << std::endl;
}
