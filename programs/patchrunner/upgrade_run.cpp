/*
 * Carries out the steps of an update that a caller puts in order: take the upgrade's own lock,
 * wait until the product gives up its lock file, apply the packages, start the product. The guard
 * is a forked child tied to this object by a pipe. A byte on the pipe tells it to end quietly,
 * while a closed pipe makes it start the product itself. Both ways of starting take their
 * arguments from main_program_args. Messages go through print, which needs the utility and log set
 * in the constructor.
 */
#include "upgrade_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "print_message.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/winchore.h"
#include "walk_policy.h"

namespace {
// With a one-second pause between tries, 30 tries wait about 29 seconds before the throw.
constexpr int kInstanceAttempts = 30;
// Tries are three seconds apart, so about 180 seconds in all. The guard covers the same time with
// 60 * 3 tries one second apart.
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
  // Must come last: it prints the members set above.
  announce();
}

CUpgradeRun::~CUpgradeRun() {
  // Unreleased, the guard starts the product: the flow did not come to its end.
  if (guard_fd_ >= 0) ::close(guard_fd_);
  // auto_update makes the stopwatch before it sets this flag, so the pointer is filled whenever
  // the flag is true. What print or translate throws is swallowed, because an exception leaving a
  // destructor ends the process.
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
  // Kept in a member, unlike the local lock in wait_product_lock, so that the lock object lives as
  // long as this run.
  instance_lock_ = utility_->util_make_file_lock();
  const std::wstring path = utility_->util_join_path(resolve_program_dir(registry_->get_program_dir()),
                                                     vorn::from_utf8(kInstanceLock));
  for (int attempt = 1; attempt <= kInstanceAttempts; ++attempt) {
    bool taken = false;
    try {
      taken = instance_lock_->file_lock_try(path);
    } catch (...) {
      // An exception counts as a failed try: it is printed and the loop goes on to the pause or,
      // at the last try, to the throw.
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
  // Waits two seconds more whatever the result. After an exception exited is still false, so the
  // caller treats the product as running.
  vorn::patchrunner::pause(utility_, std::chrono::seconds(2));
  return exited;
}

bool CUpgradeRun::wait_product_lock(const std::wstring& lock_file) {
  const std::string title = translate("Single instance checking(") + utf8(lock_file) + ")";
  print(title + "...");
  // No lock name or no lock file counts as an exited product, so the flow goes on at once.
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
      // The number printed is the tries left: 59 after the first failure, 0 after the sixtieth. An
      // exception uses up a try as well but prints its own text.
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
  // remove also returns false when there was no mark, but then leaves ec clear. Only a real
  // failure is printed, and the run goes on.
  if (!std::filesystem::remove(mark, ec) && ec) print("cannot remove " + mark.string() + ": " + ec.message());
}

void CUpgradeRun::report_product_running() {
  print(translate("[Abort] The product still holds its lock file ") + lock_file_u8_ +
        translate(": nothing is replaced and it is not started again."));
}

CAutoUpdateKernel::Outcome CUpgradeRun::auto_update(const std::wstring& path, bool recursive) {
  using Outcome = CAutoUpdateKernel::Outcome;
  // Made before the flag is set, since the destructor reads the stopwatch once the flag is true.
  stopwatch_ = utility_->util_make_stopwatch();
  walk_started_ = true;
  if (utility_->util_is_directory(path)) {
    print(translate("Begin auto update, dir=") + utf8(path) +
          translate(recursive ? ", with recursive." : ", without recursive."));
  } else {
    print(translate("Begin auto update, file=") + utf8(path));
    // The comparison is exact, as in the walk policy: "a.BIN" is refused and nothing changes.
    if (vorn::to_fs_path(path).extension() != ".bin") {
      print(translate("[Para Error] Only accept file with extension=") + ".bin");
      return Outcome::unchanged;
    }
  }
  try {
    // The policy owns the kernel that collects the packages. One kernel thus resumes the earlier
    // set, receives the files found by the walk and applies them.
    auto policy = std::make_shared<CEnumObjectPLCImpl>(registry_, registry_->get_program_path(), path,
                                                       recursive, false);
    CAutoUpdateKernel& kernel = policy->kernel();
    kernel.before_replace = before_replace;
    // Comes before the walk, so that an earlier set is settled before new packages are gathered.
    const Outcome resumed = kernel.resume();
    // A set that could be neither finished nor rolled back is left for a person to look at.
    if (resumed == Outcome::mixed) return resumed;
    std::vector<std::string> errors;
    utility_->util_walk_tree(errors, policy);
    for (const auto& e : errors) print(e);
    print(translate(errors.empty() ? "Enum finished." : "Enum finished(with errors)."));
    // Runs once, after the whole walk, because the packages form one set. Errors of the walk are
    // printed above and do not stop this step.
    const Outcome applied = kernel.apply();
    kernel.finish();
    // When the walk brought nothing new, the result of the resumed set is returned, so a set
    // finished just now is not reported as unchanged.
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
  // Starting while the old product holds its lock would give two products, so the launch is given
  // up.
  if (!wait_product_exit()) {
    report_product_running();
    return;
  }
  print(translate("Launching main program..."));
  // The log is closed before the launch; the line after it goes straight to std::cout instead of
  // through print.
  if (native_log_) native_log_->close();
  const std::uint32_t pid = utility_->util_make_launcher()->launch(program_file_u8_, main_program_args());
  std::cout << "Launch program OK. [PID]=" << pid << " [path]=" << program_file_u8_ << std::endl;
}

std::vector<std::string> CUpgradeRun::main_program_args() const {
  // The service program is started with its start command.
  const std::string name = vorn::to_fs_path(program_file_).filename().string();
  // On Windows "_svc.exe" may stand anywhere in the path. Elsewhere the file name must end in
  // "_svc" with something before it: "a_svc" counts, "_svc" alone does not.
  const bool service = utility_->util_is_windows()
                           ? program_file_u8_.find("_svc.exe") != std::string::npos
                           : name.size() > 4 && name.compare(name.size() - 4, 4, "_svc") == 0;
  if (service) return {"start_svc"};
  return {};
}

void CUpgradeRun::guard_the_start() {
  // A second call while a guard is waiting does nothing, so there is at most one guard at a time.
  if (program_file_.empty() || guard_fd_ >= 0 || utility_->util_is_windows()) return;
  // Everything the guard needs is made before the fork: the child of a
  // process with threads may only make system calls.
  std::vector<std::string> args{program_file_u8_};
  for (auto& a : main_program_args()) args.push_back(a);
  // These pointers lead into the strings of args, so args must be complete first: adding to it
  // later could move them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string lock = lock_file_u8_;
  int ends[2];
  // Close-on-exec keeps the write end out of programs started from here. If the product inherited
  // it, the guard would not see the pipe close when this process ends.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    print(std::string("[Guard] no guard of the product's start: ") + std::strerror(errno));
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    print(std::string("[Guard] no guard of the product's start: ") + std::strerror(errno));
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  if (pid == 0) {
    // A session of its own, and of this process's descriptors only its end
    // of the pipe: not the upgrade's own lock, which the start's resume takes.
    ::setsid();
    // With keep 5, the calls close 3 to 4 and then everything from 6 up. That includes the child's
    // own copy of the write end, without which read could never report the end of the pipe.
    const int keep = ends[0];
    ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
    ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd) ::dup2(null, fd);
    char said = 0;
    ssize_t n;
    // Blocks until release_guard writes its byte (n is 1) or the last write end closes (n is 0).
    // An interrupting signal only repeats the read.
    while ((n = ::read(keep, &said, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) ::_exit(0);
    // Ended before its end: the product is started once its lock is free
    // (within the time the flow itself waits for it).
    for (int i = 0; !lock.empty() && i < kProductAttempts * 3; ++i) {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
      // No lock file to open means nothing to wait for.
      if (fd < 0) break;
      // Only a probe: closing the descriptor gives the lock back, so the product can take it after
      // the exec.
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      if (free) break;
      const timespec second{1, 0};
      ::nanosleep(&second, nullptr);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ends[0]);
  // The parent keeps only the write end. The system closes it however this process ends, even by a
  // kill, and that wakes the guard.
  guard_fd_ = ends[1];
}

void CUpgradeRun::release_guard() {
  if (guard_fd_ < 0) return;
  (void)!::write(guard_fd_, "d", 1);
  ::close(guard_fd_);
  // Keeps the destructor from closing the same number again, which might by then belong to another
  // file.
  guard_fd_ = -1;
}
