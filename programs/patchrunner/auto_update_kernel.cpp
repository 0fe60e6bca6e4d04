/*
 * Replaces the files of an installation with those of a set of packages, so that it ends wholly
 * new or wholly old, or is reported as mixed. add_package collects the paths; apply unpacks and
 * checks every package beside its target before the first file is replaced, then stores a journal
 * and moves the files into place. A failed move sends the finished ones through roll_back. resume
 * finishes what a journal from an interrupted run describes and has to come before apply, which
 * would store its own journal over it. match_list and on_entry work together through shared
 * members, so one lookup must end before the next begins. finish comes last and handles the driver
 * if driver_step had to put it off.
 */
#include "auto_update_kernel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "print_message.h"
#include "vorn/exc_text.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
using vorn::patchrunner::kProgramMode;

namespace {
// With a pause of one second between attempts, a command that keeps failing holds the upgrade for
// 59 pauses plus its own running time.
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
  // The log is optional: it is taken without required(), and write() tests the pointer.
  native_log_ = registry->get_native_log();
  utility_ = vorn::required(registry->get_utility(), "[auk]Bad util init!");
  crypto_ = vorn::required(registry->get_crypto(), "[auk]Bad crypto init!");
  compress_ = vorn::required(registry->get_compress(), "[auk]Bad compress init!");
  // Stays null on other systems, so winchore_ may be used only on the Windows branch of
  // driver_step and in what that branch calls.
  if (utility_->util_is_windows()) winchore_ = vorn::required(registry->get_winchore(), "[auk]Bad winchore init!");
  // update.xml.bin without its last extension, in the parent of our directory.
  const std::wstring own_dir = parent_of(program_path);
  // For a program /opt/p/bin/run the list is /opt/p/update.xml and list_dir_ is /opt/p, while the
  // journal lies in /opt/p/bin.
  list_path_ = utility_->util_join_path(parent_of(own_dir), L"update.xml");
  list_dir_ = parent_of(list_path_);
  module_path_ = utility_->util_join_path(list_dir_, vorn::from_utf8(kDriverModule));
  script_path_ = utility_->util_join_path(list_dir_, vorn::from_utf8(kSelectScript));
  journal_path_ = utility_->util_join_path(own_dir, L"upgrade.journal");
}

void CAutoUpdateKernel::write(const std::string& text) {
  if (native_log_) native_log_->write(text);
}

void CAutoUpdateKernel::print(const std::string& text) {
  vorn::patchrunner::print_message(utility_, native_log_, text);
}

// ---- the list

bool CAutoUpdateKernel::match_list(const std::wstring& file, bool existence_only, const std::wstring& content) {
  // Sets up what on_entry compares with, then parses the list. Name and directory always come from
  // file, while the hash is taken from content if that is given: this is how tool.unpack is
  // checked against the entry for tool.
  existence_only_ = existence_only;
  if (!existence_only) file_hash_ = crypto_->crypto_hash_file(content.empty() ? file : content, 4);
  file_name_ = file_name_of(file);
  utility_->util_relative_path(file_rel_dir_, list_dir_, parent_of(file));
  // Without this reset a file that has no entry would inherit the answer of the lookup before it.
  found_ = false;
  parse_update_list(list_path_);
  return found_;
}

// Returns true as soon as name and directory fit, even if the hash differs; the verdict is in
// found_. matched_ is filled in both cases, so prepare can use the listed size after a hash
// mismatch.
bool CAutoUpdateKernel::on_entry(const CXMLValPtr& entry) {
  if (!utility_->util_iequals(entry->name, file_name_)) return false;
  std::string sub_form;
  utility_->util_local_path_form(sub_form, entry->sub_dir, true);  // op118
  if (!utility_->util_same_place(utility_->util_utf8_to_wide(sub_form), file_rel_dir_, 0)) return false;
  matched_ = *entry;
  found_ = existence_only_ || utility_->util_iequals(entry->hash, file_hash_);
  return true;
}

// ---- the set

void CAutoUpdateKernel::add_package(const std::wstring& package) {
  std::string text = utf8(package);
  // The journal holds one path a line.
  if (text.find_first_of("\r\n") != std::string::npos) {
    // Only the printed text is changed, so that "a\nb.bin" appears as a?b.bin on one line. The
    // package itself is not queued.
    std::replace(text.begin(), text.end(), '\n', '?');
    std::replace(text.begin(), text.end(), '\r', '?');
    print(translate("[Skip] A package whose path holds a line break: ") + text);
    return;
  }
  packages_.push_back(package);
}

// Turns a package into a checked file waiting beside its target: /opt/p/tool.bin gives the target
// /opt/p/tool and the waiting file /opt/p/tool.unpack. True with skip set means nothing is to be
// done, true without it means the file is ready, and false makes apply refuse the whole set. The
// target is stored first, so the caller can clean up after any failure.
bool CAutoUpdateKernel::prepare(const std::wstring& package, Item& item, bool& skip) {
  const std::wstring target = vorn::from_fs_path(vorn::to_fs_path(package).replace_extension());
  item.target = target;
  skip = false;
  try {
    if (!match_list(target, true)) {  // not part of the release: left alone
      skip = true;
      return true;
    }
    // Recorded before anything is replaced, because roll_back relies on it: a file that existed is
    // put back from its .old, one that did not is removed.
    item.existed = utility_->util_path_exists(target, 1);
    if (item.existed && match_list(target, false)) {
      // The mode is set even though the content is right, so an installed file with a wrong mode
      // is corrected without being replaced.
      utility_->util_set_file_mode(target, true, kProgramMode);
      write(translate("[Skip] Already the same.") + utf8(target));
      skip = true;
      return true;
    }
    // matched_ comes from the lookup above. A listed size of 0 counts as no size, and the default
    // limit applies.
    const std::uint64_t limit = matched_.size ? matched_.size : kDefaultUnpackLimit;
    // Unpacked beside the file, so that the rename onto it stays on one file system.
    const std::wstring unpacked = target + L".unpack";
    compress_->compress_unpack_file(package, unpacked, limit);
    if (!match_list(target, false, unpacked)) {
      write(translate("[Failed] hash NOT the same with index record. File=") + utf8(target));
      print(translate("[Failed] The package does not hold the listed file: ") + utf8(package));
      return false;
    }
    // Set before the move, so the file already has its mode when it appears under its final name.
    utility_->util_set_file_mode(unpacked, true, kProgramMode);
    return true;
  } catch (const std::exception& e) {
    print("[auk,b,STDE] while processing file: " + utf8(package) + ",info=" + e.what());
  } catch (...) {
    print("[auk,b,OTHE] while processing file: " + utf8(package));
  }
  return false;
}

CAutoUpdateKernel::Outcome CAutoUpdateKernel::apply() {
  // The order of replacement then depends on the paths alone and not on the order in which
  // packages were added.
  std::sort(packages_.begin(), packages_.end());
  std::vector<Item> items;
  bool refused = false;
  for (const auto& package : packages_) {
    Item item;
    bool skip = false;
    if (!prepare(package, item, skip)) {
      items.push_back(item);  // its unpacked file, if any, goes with the others
      refused = true;
      break;
    }
    if (!skip) items.push_back(item);
  }
  if (refused) {
    remove_unpacked(items);
    print(translate("[Upgrade Refused] A package failed its check: nothing was replaced, the installation is the "
                    "old one."));
    return Outcome::kept_old;
  }
  if (items.empty()) return Outcome::unchanged;
  // The journal has to be stored before the first replacement, or an interrupted run would leave
  // nothing to resume from. If storing it throws, no file has been replaced yet.
  write_journal("forward", items);
  return replace_all(items);
}

CAutoUpdateKernel::Outcome CAutoUpdateKernel::resume() {
  std::string mode;
  std::vector<Item> items;
  try {
    if (!read_journal(mode, items)) return Outcome::unchanged;
  } catch (...) {
    // A journal that cannot be read says nothing certain about the files, so the result is mixed,
    // nothing is changed and the journal stays.
    print(vorn::current_exception_text("auk,rj"));
    return Outcome::mixed;
  }
  print(translate("[Resume] An earlier upgrade ended midway; its journal: ") + utf8(journal_path_));
  // A roll-back journal lists just the files to be put back, so it serves as both lists. A forward
  // journal is run again from its start: replace_one passes over files whose .unpack is gone.
  if (mode == "rollback") return roll_back(items, items);
  return replace_all(items);
}

CAutoUpdateKernel::Outcome CAutoUpdateKernel::replace_all(const std::vector<Item>& items) {
  std::vector<Item> done;
  for (const auto& item : items) {
    std::string failure;
    try {
      // The hook is optional. If it throws, that counts as a failed replacement and starts the
      // roll-back.
      if (before_replace) before_replace(item.target);
      replace_one(item);
      // Files an earlier run had replaced are added as well, since replace_one returns normally
      // for them. If A was replaced before the interruption and B fails now, A is rolled back too.
      done.push_back(item);
      continue;
    } catch (const std::exception& e) {
      failure = "[auk,b,STDE] while replacing file: " + utf8(item.target) + ",info=" + e.what();
    } catch (...) {
      failure = "[auk,b,OTHE] while replacing file: " + utf8(item.target);
    }
    print(failure);
    // The one that failed may have been replaced before the failure showed.
    if (!utility_->util_path_exists(item.target + L".unpack", 1)) done.push_back(item);
    return roll_back(done, items);
  }
  // The set is in place: its packages are spent.
  for (const auto& item : items) {
    try {
      // The journal does not hold the package's path, so it is rebuilt from the target. A package
      // that cannot be removed is only logged, because the new files are already in place.
      utility_->util_remove_path(item.target + L".bin");
    } catch (...) {
      write(vorn::current_exception_text("auk,rp"));
    }
  }
  // Removed last: a run that ends during the clean-up finds the journal again, skips every
  // replacement and repeats only the clean-up.
  remove_journal();
  print(translate("[Upgrade Complete] Every file of the set was replaced: the installation is the new one."));
  return Outcome::updated;
}

void CAutoUpdateKernel::replace_one(const Item& item) {
  const std::wstring unpacked = item.target + L".unpack";
  // Gone: an earlier run replaced this file already.
  if (!utility_->util_path_exists(unpacked, 1)) return;
  driver_step(item.target, true);
  try {
    // The backup has to come before the move, because roll_back takes the old file from .old.
    utility_->util_backup_file(item.target, L".old");
    if (!utility_->util_move_path(unpacked, item.target, false, true, false))
      throw std::runtime_error("cannot move " + utf8(unpacked) + " onto " + utf8(item.target));
  } catch (...) {
    // The driver was stopped above and is started again before the error goes on to replace_all,
    // which then rolls back.
    driver_step(item.target, false);
    throw;
  }
  driver_step(item.target, false);
  // Counts the files moved in this run only; those an earlier run had replaced return before this
  // point.
  ++upgraded_;
  const std::string line = "[Upgraded][" + std::to_string(upgraded_) + "]" + utf8(item.target);
  std::cout << line << std::endl;
  write(line);
}

// Puts the files in done back, the last one first, and removes the waiting .unpack files of all.
// The result is kept_old only if every file came back; otherwise it is mixed and the journal stays
// for resume.
CAutoUpdateKernel::Outcome CAutoUpdateKernel::roll_back(const std::vector<Item>& done, const std::vector<Item>& all) {
  // Written first: a run killed during the roll-back finishes it, not the upgrade.
  try {
    // Takes the place of the forward journal. If it cannot be stored, that is printed and the
    // roll-back still goes on.
    write_journal("rollback", done);
  } catch (...) {
    print(vorn::current_exception_text("auk,rb,j"));
  }
  bool whole = true;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    const Item& item = *it;
    try {
      driver_step(item.target, true);
      if (item.existed) {
        const std::wstring old = item.target + L".old";
        // Gone: put back by an earlier run of this roll-back.
        if (utility_->util_path_exists(old, 1) && !utility_->util_move_path(old, item.target, false, true, false))
          throw std::runtime_error("cannot move " + utf8(old) + " onto " + utf8(item.target));
      } else if (utility_->util_path_exists(item.target, 1)) {
        utility_->util_remove_path(item.target);
      }
      driver_step(item.target, false);
      print(translate("[Rolled Back] ") + utf8(item.target));
    } catch (...) {
      // One failure does not end the loop, so as many files as possible are put back.
      whole = false;
      print(vorn::current_exception_text("auk,rb"));
    }
  }
  remove_unpacked(all);
  if (!whole) {
    print(translate("[Upgrade Failed] The roll-back did not finish: the installation mixes old and new files. The "
                    "journal stays for the next run: ") +
          utf8(journal_path_));
    return Outcome::mixed;
  }
  remove_journal();
  print(translate("[Upgrade Rolled Back] A replacement failed: the old files are back, the installation is the old "
                  "one."));
  return Outcome::kept_old;
}

// Missing files are normal here, since a file already moved into place has no .unpack any more.
// The error_code form keeps such cases and real failures from throwing.
void CAutoUpdateKernel::remove_unpacked(const std::vector<Item>& items) {
  for (const auto& item : items) {
    std::error_code ec;
    fs::remove(vorn::to_fs_path(item.target + L".unpack"), ec);
  }
}

// One line for the mode, then one a file: "R path" (a file was there, kept as
// path.old) or "N path" (the file is new). Written whole under another name,
// then renamed into place.
void CAutoUpdateKernel::write_journal(const char* mode, const std::vector<Item>& items) {
  // A set with one replaced and one new file gives the three lines "forward", "R /opt/p/a" and "N
  // /opt/p/b".
  std::string text = std::string(mode) + "\n";
  for (const auto& item : items) text += std::string(item.existed ? "R " : "N ") + utf8(item.target) + "\n";
  const fs::path path = vorn::to_fs_path(journal_path_);
  const fs::path temp = path.string() + ".new";
  ::unlink(temp.c_str());
  // O_EXCL refuses a name that is already taken, which is why a leftover of an earlier run is
  // unlinked first. Mode 0600 leaves the journal to its owner.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temp.string());
  std::size_t at = 0;
  while (at < text.size()) {
    // write may take fewer bytes than offered, so the loop goes on from at. A call interrupted by
    // a signal is simply repeated.
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot write " + temp.string());
    }
    at += static_cast<std::size_t>(n);
  }
  // The content has to be on disk before the rename, or a power cut could leave the journal's name
  // on an empty or partial file.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // rename replaces an existing journal in one step, so a reader finds the old one or the new one
  // and never a mixture.
  if (!synced || ::rename(temp.c_str(), path.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot store " + path.string());
}

// Returns false if there is no journal and throws if there is one it does not understand. The
// whole file is read before resume acts on any of it.
bool CAutoUpdateKernel::read_journal(std::string& mode, std::vector<Item>& items) {
  const fs::path path = vorn::to_fs_path(journal_path_);
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link under this name counts as no journal,
  // just like a missing file.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  std::ifstream in(path);
  if (!std::getline(in, mode) || (mode != "forward" && mode != "rollback"))
    throw std::runtime_error("the upgrade journal " + path.string() + " is not one");
  for (std::string line; std::getline(in, line);) {
    // The shortest valid line has three characters: the letter, a blank and a path of one
    // character.
    if (line.size() < 3 || (line[0] != 'R' && line[0] != 'N') || line[1] != ' ')
      throw std::runtime_error("the upgrade journal " + path.string() + " holds a line that is none of its");
    // "R /opt/p/a" becomes the target /opt/p/a with existed true; with "N" existed is false.
    items.push_back({vorn::from_utf8(line.substr(2)), line[0] == 'R'});
  }
  return true;
}

void CAutoUpdateKernel::remove_journal() {
  std::error_code ec;
  fs::remove(vorn::to_fs_path(journal_path_), ec);
  if (ec) print("cannot remove " + utf8(journal_path_) + ": " + ec.message());
}

// ---- the driver

bool CAutoUpdateKernel::is_driver_module(const std::wstring& target) {
  return file_name_of(target) == kDriverModule;
}

// Called before and after a file is moved, and does nothing for files that are no driver. On
// Windows, errors are logged and swallowed here, so a driver problem does not undo the file's
// replacement; on other systems an exception reaches the caller.
void CAutoUpdateKernel::driver_step(const std::wstring& target, bool stopping) {
  if (!utility_->util_is_windows()) {
    if (!is_driver_module(target)) return;
    if (!utility_->util_path_exists(module_path_, 1)) {
      // The driver cannot be handled at this moment, so finish() is told to do it after the files.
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
    // The selection may be a full path, compared as a place, or a bare name, compared by file name
    // only. A driver that is not the selected one is left alone.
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
    // A file abc_xp2003.sys gives the name abc, so both builds use the same service and the same
    // installed file name.
    if (xp_build) name = name.substr(0, name.rfind('_'));
    const bool xp = winchore_->winchore_is_xp2003();
    // Only the build that fits the running system goes further; the other is replaced on disk
    // without touching any driver.
    if (xp != xp_build) return;
    if (stopping) {
      stop_and_delete_driver(name + ".sys");
      if (xp)
        write(translate("[NOTICE] ***The driver can NOT unload under XP/2003!*** Please reboot XP/2003 OS if you "
                        "want to load the latest driver."));
      else
        winchore_->winchore_driver_op(1, name);
    } else {
      // The driver is loaded from the system directory, so the file now at target is copied there.
      // After a roll-back that is the old file, which brings the old driver back the same way.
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
  // The result is not looked at: the installed file is removed whether or not the service could be
  // stopped.
  run({"net", "stop", service});
  write("Try delete old product driver: " + utf8(installed));
  utility_->util_remove_path(installed);
}

int CAutoUpdateKernel::run(const std::vector<std::string>& argv) {
  return utility_->util_run_command(argv, 1);
}

// For log lines only: arguments are joined by blanks without quoting, so the text does not show
// where an argument with a blank begins or ends.
std::string CAutoUpdateKernel::command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// The module tools of a kernel module become the verbs of the selection
// script, which knows how the daemon runs here (systemd or on its own).
void CAutoUpdateKernel::module_op(bool stopping) {
  // An empty command asks whether a command processor exists. Here 0 means there is none, the
  // reverse of an exit status, where 0 is success.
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
  // The script's status verb exits with 0 when the driver is loaded. Work is needed only if both
  // flags agree: stopping a loaded one or starting one that is not. For stopping = true and loaded
  // = false the wanted state is already there.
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
    // After the first failure 59 attempts remain. The 60th is followed by no pause, and the method
    // then returns without throwing, so its caller goes on.
    if (n < kCommandAttempts) {
      write(translate("We will retry after 1s. We can still retry times: ") + std::to_string(kCommandAttempts - n));
      vorn::patchrunner::pause(utility_, std::chrono::seconds(1));
    } else {
      write(translate("After maximum retry we still failed. Abort!"));
    }
  }
}

// To be called once the files are in place. It does nothing unless driver_step put the driver off.
void CAutoUpdateKernel::finish() {
  if (!driver_pending_) return;
  if (run({}) == 0) {
    write(translate("[Attention] Command processor is NOT available. Run auto select driver will be ignored!"));
    return;
  }
  write("[run auto select driver] Command processor is available.");
  // The running driver is stopped before the script, called without a verb, makes its selection;
  // the start follows only if the script exits with 0.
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
