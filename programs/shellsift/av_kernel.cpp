/*
 * Runs the shell scanner either as a one-shot scan of a --scan target or as a long-running helper
 * that answers scan requests over the link. Both modes load plugins, build the database set and
 * the engine on top of it, take the instance lock, make a pool and start a detached thread that
 * reloads the databases. A one-shot scan walks the target through CEnumObjectPLCImpl, whose
 * callbacks lead back into the kernel, while the helper gets its paths from on_message. The two
 * paths meet in scan_object and then report_finding, which prints and keeps lines in a one-shot
 * scan and sends findings otherwise. The counters, pending_tasks_ and finding_lines_ are shared
 * with pool tasks, so the summary may be read only once wait_scan_idle has returned.
 */
#include "av_kernel.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "scan_messages.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/exc_text.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::helper::IpcCode;

namespace vorn::shellsift {

namespace {

constexpr std::uint32_t kWalkWholeTree = 1;
constexpr std::uint64_t kThrottleMs = 10000;
// Counts looks, not seconds: a look lasts at most one second but ends early when a reload pass
// ends.
constexpr int kLooksBeforeGivingUp = 4;
const std::string kDashes(46, '-');
// Without crypto: its library alone is a good part of a small scan's start,
// and only databases with signatures need digests (crypto() loads it then).
const std::vector<std::string> kScanPlugins = {"utility", "cfg", "taskcrew"};

// Straight to standard output, not as a status line.
void print_line(const std::string& text) {
  const std::string out = text + "\n";
  // Text and newline go out in one write, so output from another thread cannot land between them.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The target as given, absolute, without a trailing separator or "." component.
std::wstring absolute_target(const std::string& value) {
  std::string p = fs::absolute(fs::path(value)).string();
  // Repeats because removing one ending can expose another: "/www/a/./" loses its slash, then
  // "/.", and ends as "/www/a". The size checks keep a lone "/" from being emptied.
  while (true) {
    if (p.size() > 1 && p.back() == '/') {
      p.pop_back();
    } else if (p.size() > 2 && p.compare(p.size() - 2, 2, "/.") == 0) {
      p.erase(p.size() - 2);
      if (p.empty()) p = "/";
    } else {
      break;
    }
  }
  return vorn::from_fs_path(fs::path(p));
}

}  // namespace

vorn::helper::HelperProfile CQEL_ANTI_VIRUS_Kernel::profile() {
  vorn::helper::HelperProfile p;
  p.caption = "QEL Anti-Virus Program Options";
  p.log_file = "shellsift.log";
  p.lock_prefix = "shellsift_";
  p.lock_message = "[shellsift]Only one instance can be run at a time. We must exit.[mtx]=";
  p.start_tag = "savk,s";
  p.plugin_tag = "savk,pgc";
  // The set for the long-running mode; apply_options swaps in kScanPlugins before loading when
  // --scan is given.
  p.plugins = {"utility", "winchore", "crypto", "sql", "compress", "ipc", "cfg", "taskcrew"};
  p.bad_ipc_text = "[savk,dw]bad ipc init!";
  p.exit_text = "We should exit now...";
  p.name_status_texts("QEL Anti-Virus program");
  p.status_to_stdout = true;
  p.hello = IpcCode::hello_scanner;
  p.connect_watchdog = true;
  return p;
}

CQEL_ANTI_VIRUS_Kernel::CQEL_ANTI_VIRUS_Kernel() : CHelperKernel(profile()) {}

void CQEL_ANTI_VIRUS_Kernel::add_options(po::options_description& desc) {
  desc.add_options()("scan", po::value<std::string>(),
                     "[Optional] Scan target file object. Example: --scan=/www/upload_dir")(
      "vbso", "[Optional] Show verbose output. Example: --vbso")(
      "prl", "[Optional] Scanning the specified object in parallel. Example: --prl")(
      "only", po::value<std::string>(), "[Optional] Only scan specified file types.\r\n --only=asp,aspx,php,jsp")(
      "ignore", po::value<std::string>(),
      "[Optional] Ignore specified file types when scanning.\r\n --ignore=txt,md,war,gitignore,htaccess")(
      "st", po::value<std::uint32_t>(), "[Optional] Suspicious threshold. Default is 70% . Example: --st=70");
}

// Takes the interfaces the kernel needs from the registry and builds the database set and the
// engine. It depends on scan_mode_ being set already, since a missing crypto is an error only
// outside a one-shot scan.
void CQEL_ANTI_VIRUS_Kernel::after_plugins_loaded() {
  auto u = utility();
  if (!u) throw std::runtime_error("util NOT init!");
  crypto_ = registry()->get_crypto();
  if (!crypto_ && !scan_mode_) throw std::runtime_error("crypto NOT init!");
  cfg_ = registry()->get_cfg();
  if (!cfg_) throw std::runtime_error("cfg NOT init!");
  taskcrew_ = registry()->get_taskcrew();
  cfg_->cfg_get_av_cfg(av_cfg_);
  // The threshold is kept as a fraction: a configured 70 becomes 0.7. In a one-shot scan, --st
  // replaces it later in apply_options.
  if (av_cfg_) threshold_ = av_cfg_->av_cfg_threshold_percent() / 100.0;
  // Both callbacks hold a bare this, so the set must not call them once the kernel is gone. The
  // crypto callback goes through crypto(), which loads the module on first need.
  dbs_ = std::make_unique<CAvDbSet>(
      u, [this] { return crypto(); }, [this](const std::string& line) { status_line(line); });
  // Has to come before the first reload pass, which is why it is done here and not in run(), where
  // the reload thread starts.
  if (scan_mode_) dbs_->tell_change_by_identity();
  // The engine is given the set itself, not a copy, so dbs_ has to be built first and stay in
  // place while scans run.
  engine_ = std::make_unique<CScanEngine>(u, *dbs_);
}

void CQEL_ANTI_VIRUS_Kernel::apply_options(const po::variables_map& vm) {
  verbose_ = vm.count("vbso") > 0;
  // A one-shot scan makes no link, no archive and no Windows chore: it loads
  // only what a scan uses, since every module loaded is start-up paid before
  // the first file (and all of a small scan's time).
  scan_mode_ = vm.count("scan") > 0;
  if (scan_mode_) profile_.plugins = kScanPlugins;
  // When this returns false, the target, filters and database directory stay unset.
  if (!load_helper_plugins()) return;
  if (scan_mode_) {
    throttle_stamp_ = clock()->steady_now();
    scan_target_ = absolute_target(vm["scan"].as<std::string>());
    std::error_code ec;
    // The error_code form turns a failed look-up, such as a denied directory, into the same "NOT
    // exist" message as a missing target instead of a filesystem exception.
    const auto st = fs::status(vorn::to_fs_path(scan_target_), ec);
    if (ec || st.type() == fs::file_type::not_found)
      throw std::runtime_error("Target object NOT exist: " + vorn::to_utf8(scan_target_));
    parallel_ = vm.count("prl") > 0;
    auto list = [&](const char* name) {
      auto out = std::make_shared<std::vector<std::string>>();
      utility()->util_split(*out, vm[name].as<std::string>(), ",", true);
      return out;
    };
    if (vm.count("only")) only_ = list("only");
    if (vm.count("ignore")) ignore_ = list("ignore");
    // Must stay after the plugin loading, which sets the configured value. The reload thread reads
    // threshold_ without a lock, so it has to be final before run() starts that thread.
    if (vm.count("st")) threshold_ = vm["st"].as<std::uint32_t>() / 100.0;
  }
  av_db_dir_ = join_path(program_dir(), L"qavd");
}

// Returns the crypto interface, loading its module on the first call that finds none. The mutex
// makes concurrent callers wait for one load. A failure leaves crypto_ null, so the next call
// tries again.
std::shared_ptr<CCrypto> CQEL_ANTI_VIRUS_Kernel::crypto() {
  std::lock_guard<std::mutex> lock(crypto_mutex_);
  if (crypto_) return crypto_;
  try {
    registry()->load_plugin("crypto");
    crypto_ = registry()->get_crypto();
    if (!crypto_) throw std::runtime_error("crypto NOT init!");
  } catch (...) {
    // The status line gives the reason here, whatever the caller does with the rethrown exception.
    status_line(vorn::current_exception_text(profile_.plugin_tag));
    throw;
  }
  return crypto_;
}

void CQEL_ANTI_VIRUS_Kernel::make_scan_pool() {
  CPoolCfgPtr settings;
  if (av_cfg_) av_cfg_->av_cfg_pool_cfg(settings);
  if (!settings) {
    // The default settings are cloned before the new name is set, so the rename does not touch the
    // configuration's own object.
    cfg_->cfg_get_default_pool_cfg()->pool_cfg_clone(settings);
    settings->pool_cfg_set_name("AV-SCANNER-DEFAULT");
  }
  if (!taskcrew_) throw std::runtime_error("taskcrew NOT init!");
  pool_ = taskcrew_->create_pool(settings);
}

// The order matters: the instance lock comes before any work, the pool before whatever submits to
// it, and the load helpers before the reload thread, whose first pass may already use them.
void CQEL_ANTI_VIRUS_Kernel::run() {
  status_line(std::string(44, '='));
  if (exit_requested()) {
    status_line(profile_.need_exit_text);
    return;
  }
  take_instance_lock();
  make_scan_pool();
  if (scan_mode_ && parallel_) {
    // A parallel scan's databases compile on its pool too, so that the
    // threads the scan will use start (and loading ends) sooner.
    const std::uint32_t threads = pool_->get_max_threads();
    // One pool thread is left out of the helper count: 8 threads give 7 helpers, and a single
    // thread gives 0. A refused task is turned into false, as RunBeside expects, so an exception
    // does not break the load. The lambda holds its own reference to the pool.
    dbs_->set_load_helpers(
        [pool = pool_](std::function<void()> task) {
          try {
            pool->submit(std::make_shared<std::function<void()>>(std::move(task)));
            return true;
          } catch (...) {
            return false;
          }
        },
        threads > 1 ? threads - 1 : 0);
  }
  // The detached thread owns a reference, so the kernel lives until its loop ends. This needs the
  // kernel to be held by a shared_ptr already.
  auto self = std::static_pointer_cast<CQEL_ANTI_VIRUS_Kernel>(shared_from_this());
  std::thread([self] { self->av_db_reload_thread(); }).detach();
  if (scan_mode_) {
    scan_once();
  } else {
    // Opened only once the pool exists, because an incoming scan request goes straight to
    // pool_->submit.
    open_link();
    status_line(profile_.working_text);
    start_watchdog();
    wait_exit();
  }
  status_line(profile_.exited_text);
}

// The first pass runs at once, and the sleep is counted from the end of a pass, so a slow load
// pushes the next one back instead of overlapping it. The exit request is looked at only between
// passes.
void CQEL_ANTI_VIRUS_Kernel::av_db_reload_thread() {
  auto c = clock();
  while (!exit_requested()) {
    dbs_->reload_pass(av_db_dir_, threshold_);
    c->sleep_for(60s);
  }
}

void CQEL_ANTI_VIRUS_Kernel::on_message(std::uint32_t code, const CBufPtr& payload) {
  if (code == vorn::helper::code_of(IpcCode::scan_request)) on_scan_request(payload);
}

void CQEL_ANTI_VIRUS_Kernel::on_scan_request(const CBufPtr& payload) {
  // Any failure drops the request without an answer, so one bad message cannot throw into the code
  // that delivers it.
  try {
    if (!payload) return;
    // A request whose length field runs past its bytes is dropped.
    auto path = decode_scan_request(payload->cbuf_data(), payload->cbuf_size());
    if (!path) return;
    // Here the running total doubles as the request's sequence number; in a one-shot scan the walk
    // policy numbers the objects instead.
    const std::uint64_t seq = static_cast<std::uint64_t>(++total_scanned_);
    submit_scan(seq, utility()->util_utf8_to_wide(*path));
  } catch (...) {
  }
}

// Queues one scan on the pool. Every count added to pending_tasks_ is taken off exactly once, by
// the task or by the refusal branch, while the kernel lives; otherwise wait_scan_idle would hang
// or return too early.
void CQEL_ANTI_VIRUS_Kernel::submit_scan(std::uint64_t seq, const std::wstring& path) {
  // Counted before the submit: the task could otherwise finish first and take the counter below
  // zero.
  ++pending_tasks_;
  // A weak reference, so tasks still queued do not keep the kernel alive; one that finds it gone
  // has no counter left to update.
  std::weak_ptr<CQEL_ANTI_VIRUS_Kernel> weak = std::static_pointer_cast<CQEL_ANTI_VIRUS_Kernel>(shared_from_this());
  auto task = std::make_shared<std::function<void()>>([weak, seq, path] {
    auto kernel = weak.lock();
    if (!kernel) return;
    // Exceptions stop here so that task_ended is still reached; such a file simply yields no
    // report.
    try {
      kernel->scan_object(seq, path);
    } catch (...) {
    }
    kernel->task_ended();
  });
  try {
    pool_->submit(task);
  } catch (...) {
    // A refused task never runs: it is counted off here, so waiters end.
    task_ended();
    throw;
  }
}

void CQEL_ANTI_VIRUS_Kernel::task_ended() {
  if (--pending_tasks_ != 0) return;
  // Under the lock, so that a waiter between its check and its wait cannot miss it.
  std::lock_guard<std::mutex> lock(idle_mutex_);
  idle_cv_.notify_all();
}

// Blocks until no submitted scan is left. The count can touch zero between two submits, so the
// result means "finished" only after the walk has stopped submitting. A serial scan submits
// nothing and passes straight through.
void CQEL_ANTI_VIRUS_Kernel::wait_scan_idle() {
  std::unique_lock<std::mutex> lock(idle_mutex_);
  idle_cv_.wait(lock, [this] { return pending_tasks_.load() == 0; });
}

void CQEL_ANTI_VIRUS_Kernel::scan_object(std::uint64_t seq, const std::wstring& path) {
  std::error_code ec;
  const auto st = fs::status(vorn::to_fs_path(path), ec);
  // A file that vanished after it was listed or requested gives no report, though it stays in the
  // total.
  if (ec || st.type() == fs::file_type::not_found) return;
  ScanResult r;
  const std::uint32_t kind = engine_->scan_file(path, r);
  report_finding(seq, r.database, r.trigger_line, r.trigger_keyword, r.percent, kind, path);
}

// Handles one result, possibly on several pool threads at once. Kind 1 is treated as no finding:
// it is not counted as suspicious, not kept for the summary and not sent.
void CQEL_ANTI_VIRUS_Kernel::report_finding(std::uint64_t seq, const std::string& db_key,
                                            const std::string& trigger_line, const std::string& trigger_keyword,
                                            double percent, std::uint32_t kind, const std::wstring& path) {
  auto u = utility();
  if (kind != 1) ++suspicious_;
  // Reduces the database's full path to its file name: "/opt/qavd/a.avd" is shown as "a.avd".
  const std::string db_name =
      u->util_wide_to_utf8(vorn::from_fs_path(vorn::to_fs_path(u->util_utf8_to_wide(db_key)).filename()));
  const std::string path_text = u->util_wide_to_utf8(path);
  if (scan_mode_) {
    auto text = [&] {
      std::string kind_text;
      cfg_->cfg_get_av_result_text(kind_text, kind);
      std::ostringstream line;
      // The fraction is cut, not rounded: 0.756 is shown as 75%. The matched line is limited to
      // its first 64 bytes.
      line << "[" << seq << "]" << "[" << static_cast<std::uint64_t>(percent * 100) << "%]" << " [" << kind_text
           << "]" << " [trigger_db]=" << db_name << " [trigger_line]=" << trigger_line.substr(0, 64)
           << " [trigger_kw]=" << trigger_keyword << " [obj_path]=" << path_text;
      return line.str();
    };
    // The line is made only when it is shown or kept: most files of a quiet
    // scan are neither, and the result text is a look-up under the
    // configuration's lock that parallel scans would queue for.
    std::string line;
    if (verbose_) {
      line = text();
      status_line(line);
    } else {
      // throttle_stamp_ is shared by all scan tasks, so it is checked under the lock that also
      // guards finding_lines_.
      std::lock_guard<std::mutex> lock(output_mutex_);
      if (u->util_span_passed(throttle_stamp_, kThrottleMs, 1)) {
        line = text();
        status_line(line);
      }
    }
    // Kept for the closing summary even if already shown, so a finding can appear twice in the
    // output. A line built above is reused, and a new one is built before the lock is taken.
    if (kind != 1) {
      if (line.empty()) line = text();
      std::lock_guard<std::mutex> lock(output_mutex_);
      finding_lines_.push_back(std::move(line));
    }
    return;
  }
  if (kind == 1) return;
  ScanFinding f;
  // Goes through a signed type because converting a negative double directly to an unsigned one is
  // undefined.
  f.percent = static_cast<std::uint32_t>(static_cast<std::int64_t>(percent * 100));
  f.kind = kind;
  f.database = db_name;
  // The whole line is sent as base64, uncut, since bytes from a scanned file need not be valid
  // text.
  f.trigger_line = u->util_base64(reinterpret_cast<const std::uint8_t*>(trigger_line.data()), trigger_line.size(),
                                 false, false);
  f.trigger_keyword = trigger_keyword;
  f.path = path_text;
  const auto bytes = encode_scan_finding(f);
  send(IpcCode::scan_finding, bytes.data(), bytes.size());
}

void CQEL_ANTI_VIRUS_Kernel::on_enum_object(std::uint64_t seq, const std::wstring& path, bool is_dir) {
  // Directories are checked but are not files scanned: the summary's counts are of files.
  if (!is_dir) ++total_scanned_;
  // A serial scan runs on the walking thread, so each object is finished before the next is
  // visited.
  if (!parallel_) {
    scan_object(seq, path);
    return;
  }
  try {
    submit_scan(seq, path);
  } catch (...) {
    // A refused task costs only this file: it is reported and the walk goes on, with the file
    // still in the total.
    status_line(vorn::current_exception_text("savk,oeo") + " [Scan task refused] [path]=" + vorn::to_utf8(path));
  }
}

bool CQEL_ANTI_VIRUS_Kernel::is_scan_idle() { return pending_tasks_.load() == 0; }

// Waits for databases, walks the target, then prints the findings and totals. The counts are
// complete only if the walk ends with the policy's wait_done, which waits for the pool's tasks.
void CQEL_ANTI_VIRUS_Kernel::scan_once() {
  status_line("Initializing... ");
  auto c = clock();
  std::uint64_t seen = 0;
  for (int look = 1;; ++look) {
    // A look after each second, or as soon as a reload pass has ended.
    dbs_->wait_for_pass(*c, seen, 1s);
    seen = dbs_->passes();
    std::shared_lock<std::shared_mutex> lock(dbs_->lock());
    if (!dbs_->dbs().empty()) break;
    // Gives up from the fourth look on, and only while no database file has been listed. Files
    // that are listed but still loading keep the wait going.
    if (look >= kLooksBeforeGivingUp && !dbs_->files_listed()) {
      // Released before printing, so the reload thread is not held up by output.
      lock.unlock();
      status_line(
          "AV-DB file(s) NOT found! Please execute this command first: patchrunner.exe --avdb . Or click update "
          "AVDB from Steerhouse.");
      return;
    }
  }
  status_line(kDashes);
  status_line("Begin scanning");
  status_line(kDashes);

  std::weak_ptr<CQEL_ANTI_VIRUS_Kernel> weak = std::static_pointer_cast<CQEL_ANTI_VIRUS_Kernel>(shared_from_this());
  // The callbacks hold weak references, so a policy that outlives the scan does not keep the
  // kernel alive.
  auto policy = std::make_shared<CEnumObjectPLCImpl>(
      registry(), scan_target_, kWalkWholeTree,
      [weak](std::uint64_t seq, const std::wstring& path, bool is_dir) {
        if (auto k = weak.lock()) k->on_enum_object(seq, path, is_dir);
      },
      [weak] {
        if (auto k = weak.lock()) k->wait_scan_idle();
      },
      only_, ignore_);
  std::vector<std::string> errors;
  utility()->util_walk_tree(errors, policy);
  for (const auto& e : errors) status_line("[Error]=" + e);

  std::ostringstream finished;
  finished << "Scan Finished (Suspicious Threshold)=" << threshold_;
  status_line(kDashes);
  status_line(finished.str());
  status_line(kDashes);
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(output_mutex_);
    // Copied under the lock so that the printing below runs without it.
    lines = finding_lines_;
  }
  for (const auto& l : lines) status_line(l);
  const std::int64_t total = total_scanned_.load(), found = suspicious_.load();
  status_line("[Suspicious Founded]=" + std::to_string(found));
  status_line("[Total Scanned]=" + std::to_string(total));
  std::ostringstream share;
  // An empty target has a total of 0 and reports 0 instead of dividing by it; 3 found in 200 files
  // gives 1.5%.
  share << "[Percentage of Suspicious Files]=" << (total ? static_cast<double>(found) * 100 / total : 0.0) << "%";
  status_line(share.str());
}

CEnumObjectPLCImpl::CEnumObjectPLCImpl(const CGlobalClsPtr& registry, std::wstring root, std::uint32_t walk_mode,
                                       ObjectFn on_object, WaitIdleFn wait_idle,
                                       std::shared_ptr<std::vector<std::string>> only,
                                       std::shared_ptr<std::vector<std::string>> ignore)
    : registry_(registry),
      utility_(registry->get_utility()),
      root_(std::move(root)),
      on_object_(std::move(on_object)),
      wait_idle_(std::move(wait_idle)),
      only_(std::move(only)),
      ignore_(std::move(ignore)),
      walk_mode_(walk_mode) {}

// Belongs before the first object; without a stopwatch, wait_done prints empty time and speed
// texts.
void CEnumObjectPLCImpl::start() { stopwatch_ = utility_->util_make_stopwatch(); }

// Numbers every visited object, directories and skipped ones included, so these numbers can run
// ahead of the kernel's file total.
std::uint32_t CEnumObjectPLCImpl::on_object(const std::wstring& path, bool is_dir) {
  const std::uint64_t seq = static_cast<std::uint64_t>(++object_count_);
  bool skip = false;
  if (only_ || ignore_) {
    const std::string ext = utility_->util_file_extension(path);
    auto holds = [&](const std::vector<std::string>& list) {
      for (const auto& e : list)
        if (e == ext) return true;
      return false;
    };
    // When both lists are given, only_ decides and ignore_ is not consulted. Extensions must match
    // exactly, and directories pass through the same test.
    skip = only_ ? !holds(*only_) : holds(*ignore_);
  }
  if (skip) {
    print_line("[" + std::to_string(seq) + "][Skipped] [path]=" + vorn::to_utf8(path));
    // A skip leaves out just this object; the walk itself goes on.
    return ACTION_GO_ON;
  }
  if (on_object_) on_object_(seq, path, is_dir);
  return ACTION_GO_ON;
}

// To be called after the last on_object, since scans submitted later would not be waited for. The
// speed covers all numbered objects, not just the scanned ones.
void CEnumObjectPLCImpl::wait_done() {
  // The last scan to end wakes this wait: nothing is polled, so a small scan ends as soon as its files are done.
  if (wait_idle_) wait_idle_();
  const std::int64_t count = object_count_.load();
  std::string speed;
  if (stopwatch_) stopwatch_->stopwatch_speed_text(speed, static_cast<std::uint64_t>(count));
  print_line(kDashes);
  print_line("-Scan Virus Finished");
  print_line(kDashes);
  print_line("[Total Use Time]=" + (stopwatch_ ? stopwatch_->stopwatch_elapsed_text() : std::string()));
  print_line("[Total Enum Obj]=" + std::to_string(count));
  print_line("[Avg Enum Obj Speed]=" + speed);
}

}  // namespace vorn::shellsift
