#include "auto_update_kernel.h"

#include <filesystem>
#include <iostream>

#include "print_message.h"
#include "vorn/exc_text.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
using vorn::patchrunner::kProgramMode;

namespace {
constexpr int kAttempts = 20;
constexpr int kCommandAttempts = 60;
// The driver stand-in's program, which takes the place of a kernel module here.
constexpr const char* kDriverModule = "vornshield";
constexpr const char* kSelectScript = "auto_select_driver.sh";

std::wstring parent_of(const std::wstring& path) {
  return vorn::from_fs_path(vorn::to_fs_path(path).parent_path());
}
std::string file_name_of(const std::wstring& path) {
  return vorn::to_fs_path(path).filename().string();
}
}  // namespace

CAutoUpdateKernel::CAutoUpdateKernel(const CGlobalClsPtr& registry, const std::wstring& program_path)
    : CUpdateXMLParser(registry), CLanguage(registry) {
  native_log_ = registry->get_native_log();
  utility_ = vorn::required(registry->get_utility(), "[auk]Bad util init!");
  crypto_ = vorn::required(registry->get_crypto(), "[auk]Bad crypto init!");
  compress_ = vorn::required(registry->get_compress(), "[auk]Bad compress init!");
  if (utility_->util_is_windows()) winchore_ = vorn::required(registry->get_winchore(), "[auk]Bad winchore init!");
  // update.xml.bin without its last extension, in the parent of our directory.
  const std::wstring own_dir = parent_of(program_path);
  list_path_ = utility_->util_join_path(parent_of(own_dir), L"update.xml");
  list_dir_ = parent_of(list_path_);
  module_path_ = utility_->util_join_path(list_dir_, vorn::from_utf8(kDriverModule));
  script_path_ = utility_->util_join_path(list_dir_, vorn::from_utf8(kSelectScript));
}

void CAutoUpdateKernel::write(const std::string& text) {
  if (native_log_) native_log_->write(text);
}

void CAutoUpdateKernel::print(const std::string& text) {
  vorn::patchrunner::print_message(utility_, native_log_, text);
}

// ---- the list

bool CAutoUpdateKernel::match_list(const std::wstring& file, bool existence_only, const std::wstring& content) {
  existence_only_ = existence_only;
  if (!existence_only) file_hash_ = crypto_->crypto_hash_file(content.empty() ? file : content, 4);
  file_name_ = file_name_of(file);
  utility_->util_relative_path(file_rel_dir_, list_dir_, parent_of(file));
  found_ = false;
  parse_update_list(list_path_);
  return found_;
}

bool CAutoUpdateKernel::on_entry(const CXMLValPtr& entry) {
  if (!utility_->util_iequals(entry->name, file_name_)) return false;
  std::string sub_form;
  utility_->util_local_path_form(sub_form, entry->sub_dir, true);  // op118
  if (!utility_->util_same_place(utility_->util_utf8_to_wide(sub_form), file_rel_dir_, 0)) return false;
  matched_ = *entry;
  found_ = existence_only_ || utility_->util_iequals(entry->hash, file_hash_);
  return true;
}

// ---- one package

void CAutoUpdateKernel::replace_file(const std::wstring& package) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    bool driver_stopped = false;
    std::string failure;
    try {
      if (replace_once(package, driver_stopped)) return;
    } catch (const std::exception& e) {
      failure = "[auk,b,STDE] while processing file: " + utf8(package) + ",info=" + e.what();
    } catch (...) {
      failure = "[auk,b,OTHE] while processing file: " + utf8(package);
    }
    // A driver stopped for this attempt runs again while the next one waits.
    if (driver_stopped) {
      try {
        driver_step(vorn::from_fs_path(vorn::to_fs_path(package).replace_extension()), false);
      } catch (...) {
        write(vorn::current_exception_text("auk,b,restart"));
      }
    }
    print(failure + translate(" We can retry ") + std::to_string(kAttempts - attempt) +
          translate(" times after sleep ") + "3" + translate(" seconds"));
    if (attempt < kAttempts) vorn::patchrunner::pause(utility_, std::chrono::seconds(3));
  }
}

bool CAutoUpdateKernel::replace_once(const std::wstring& package, bool& driver_stopped) {
  const std::wstring target = vorn::from_fs_path(vorn::to_fs_path(package).replace_extension());
  if (!match_list(target, true)) return true;  // not part of the release: left alone
  if (utility_->util_path_exists(target, 1) && match_list(target, false)) {
    utility_->util_set_file_mode(target, true, kProgramMode);
    write(translate("[Skip] Already the same.") + utf8(target));
    return true;
  }
  const std::uint64_t limit = matched_.size ? matched_.size : kDefaultUnpackLimit;
  driver_step(target, true);
  driver_stopped = true;

  // Unpacked beside the file, so that the rename onto it stays on one file system.
  const std::wstring unpacked = target + L".unpack";
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      if (!p.empty()) fs::remove(p, ec);
    }
  } cleanup{vorn::to_fs_path(unpacked)};
  compress_->compress_unpack_file(package, unpacked, limit);

  if (!match_list(target, false, unpacked)) {
    write(translate("[Failed] hash NOT the same with index record. File=") + utf8(target));
    // The file in place was never touched; its driver runs again.
    driver_stopped = false;
    driver_step(target, false);
    return true;
  }
  utility_->util_set_file_mode(unpacked, true, kProgramMode);
  utility_->util_backup_file(target, L".old");
  if (!utility_->util_move_path(unpacked, target, false, true, false))
    throw std::runtime_error("cannot move " + utf8(unpacked) + " onto " + utf8(target));
  cleanup.p.clear();
  driver_stopped = false;
  driver_step(target, false);
  utility_->util_remove_path(package);
  ++upgraded_;
  const std::string line = "[Upgraded][" + std::to_string(upgraded_) + "]" + utf8(target);
  std::cout << line << std::endl;
  write(line);
  return true;
}

// ---- the driver

bool CAutoUpdateKernel::is_driver_module(const std::wstring& target) {
  return file_name_of(target) == kDriverModule;
}

void CAutoUpdateKernel::driver_step(const std::wstring& target, bool stopping) {
  if (!utility_->util_is_windows()) {
    if (!is_driver_module(target)) return;
    if (!utility_->util_path_exists(module_path_, 1)) {
      driver_pending_ = true;
      write(translate("[warning] Driver file NOT exist: ") + utf8(module_path_) +
            translate(stopping ? " , skip stopping driver." : " , skip starting driver."));
      return;
    }
    if (!utility_->util_driver_replaceable(module_path_)) {
      driver_pending_ = true;
      write(translate("Current driver is too old,it will be updated after all file updated."));
      return;
    }
    const std::wstring selected = utility_->util_selected_driver(module_path_);
    const bool is_target = vorn::to_fs_path(selected).has_root_path()
                               ? utility_->util_same_place(selected, target, 1)
                               : file_name_of(selected) == file_name_of(target);
    if (is_target) module_op(stopping);
    return;
  }
  try {
    if (utility_->util_file_extension(target) != "sys") return;
    std::string name = vorn::to_fs_path(target).stem().string();
    const bool xp_build = name.find("xp2003") != std::string::npos;
    if (xp_build) name = name.substr(0, name.rfind('_'));
    const bool xp = winchore_->winchore_is_xp2003();
    if (xp != xp_build) return;
    if (stopping) {
      stop_and_delete_driver(name + ".sys");
      if (xp)
        write(translate("[NOTICE] ***The driver can NOT unload under XP/2003!*** Please reboot XP/2003 OS if you "
                        "want to load the latest driver."));
      else
        winchore_->winchore_driver_op(1, name);
    } else {
      const std::wstring installed = utility_->util_join_path(winchore_->winchore_system_path("system32\\drivers"),
                                                              vorn::from_utf8(name + ".sys"));
      if (!utility_->util_copy_path(target, installed, true, 0))
        throw std::runtime_error("cannot copy the driver to " + utf8(installed));
      write(translate("New driver file copy to: ") + utf8(installed));
      if (xp) {
        write(translate("[NOTICE] Please reboot XP/2003 OS to load new driver."));
      } else {
        winchore_->winchore_driver_op(0, name);
        write(translate("New driver loaded."));
      }
    }
  } catch (const std::exception& e) {
    write("[auk,dfuo,STDE] while processing file: " + utf8(target) + ",info=" + e.what());
  } catch (...) {
    write("[auk,dfuo,OTHE] while processing file: " + utf8(target));
  }
}

void CAutoUpdateKernel::stop_and_delete_driver(const std::string& file_name) {
  const std::wstring installed = utility_->util_join_path(winchore_->winchore_system_path("system32\\drivers"),
                                                          vorn::from_utf8(file_name));
  if (!utility_->util_path_exists(installed, 1)) return;
  const std::string service = vorn::to_fs_path(vorn::from_utf8(file_name)).stem().string();
  write("Try stopping old product driver: net stop " + service);
  run({"net", "stop", service});
  write("Try delete old product driver: " + utf8(installed));
  utility_->util_remove_path(installed);
}

int CAutoUpdateKernel::run(const std::vector<std::string>& argv) {
  return utility_->util_run_command(argv, 1);
}

std::string CAutoUpdateKernel::command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// The module tools of a kernel module become the verbs of the selection
// script, which knows how the daemon runs here (systemd or on its own).
void CAutoUpdateKernel::module_op(bool stopping) {
  if (run({}) == 0) {
    write(translate("[Attention] Command processor is NOT available. Latest driver file may NOT take effect!"));
    return;
  }
  write(translate("[Driver OP]Command processor is available."));
  const std::string script = utf8(script_path_);
  const std::vector<std::string> listing = {script, "status"};
  write(translate("Listing module... [command]=") + command_text(listing));
  const int listed = run(listing);
  write(translate("Listing module command execute result=") + std::to_string(listed));
  const bool loaded = listed == 0;
  if (stopping != loaded) {
    write(translate("Module already") + translate(stopping ? " unloaded." : " loaded."));
    return;
  }
  const std::vector<std::string> command = {script, stopping ? "stop" : "start"};
  write(translate(stopping ? "Now we try stopping driver." : "Now we try starting driver.") + "[command]=" +
        command_text(command));
  for (int n = 1; n <= kCommandAttempts; ++n) {
    const int rc = run(command);
    write(command_text(command) + translate(" [command execute result]=") + std::to_string(rc));
    if (rc == 0) return;
    if (n < kCommandAttempts) {
      write(translate("We will retry after 1s. We can still retry times: ") + std::to_string(kCommandAttempts - n));
      vorn::patchrunner::pause(utility_, std::chrono::seconds(1));
    } else {
      write(translate("After maximum retry we still failed. Abort!"));
    }
  }
}

void CAutoUpdateKernel::finish() {
  if (!driver_pending_) return;
  if (run({}) == 0) {
    write(translate("[Attention] Command processor is NOT available. Run auto select driver will be ignored!"));
    return;
  }
  write("[run auto select driver] Command processor is available.");
  module_op(true);
  const std::string script = utf8(script_path_);
  write(translate("Run auto select driver... [command]=") + script);
  const int rc = run({script});
  write(translate("[run auto select driver] command execute result=") + std::to_string(rc));
  if (rc == 0)
    module_op(false);
  else
    write(translate("Run auto select driver failed! [command]=") + script);
}
