/*
 * Carries a helper process of the master from its command line to its end. The entry function
 * makes the kernel and starts it; the start reads the options, opens the log and goes on to load
 * plugins, take the instance lock, open the link and wait for the exit signal. That signal comes
 * from a failed plugin load, from the master's exit message or from the watchdog when the link
 * stays away too long. Exceptions on the way are turned into a line of text, and the process then
 * ends without waiting for its detached threads.
 */
#include "helper_kernel.h"

#include <Poco/Exception.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "vorn/byte_order.h"
#include "vorn/command_line.h"
#include "vorn/exc_text.h"
#include "vorn/real_clock.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vorn::helper {

namespace {

// The mutex and the source below are statics inside functions, so they are built at first use and
// can be called during the static initialization of another file.
std::mutex& registry_source_mutex() {
  static std::mutex m;
  return m;
}
std::function<CGlobalClsPtr()>& registry_source() {
  static std::function<CGlobalClsPtr()> source;
  return source;
}

// The lock file's path as the lock message quotes it.
std::string quoted_path(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Quotes and ampersands get an ampersand in front, so a&b is quoted as "a&&b".
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  return out + "\"";
}

constexpr int kWatchdogLooks = 31;

}  // namespace

// Must be called from a catch handler, since it rethrows the exception being handled to find its
// type. Poco::Exception comes first because it derives from std::exception, whose handler would
// otherwise take it and lose displayText.
std::string start_failure_text(const std::string& tag) {
  try {
    throw;
  } catch (const Poco::Exception& e) {
    return "[" + tag + ",PCE] info=" + e.displayText();
  } catch (const std::exception& e) {
    return "[" + tag + ",STDE] info=" + e.what();
  } catch (...) {
    return "[" + tag + ",OTHE]";
  }
}

void CHelperKernel::set_registry_source(std::function<CGlobalClsPtr()> source) {
  std::lock_guard<std::mutex> lock(registry_source_mutex());
  registry_source() = std::move(source);
}

CHelperKernel::CHelperKernel(HelperProfile profile) : profile_(std::move(profile)) {}

CHelperKernel::~CHelperKernel() { close_link(); }

std::wstring CHelperKernel::program_dir() const { return program_dir_of(program_path_); }

// The utility's clock is used once there is a utility; before that, callers share one real clock.
CClockPtr CHelperKernel::clock() const {
  if (auto u = utility()) return u->util_clock();
  static auto real = std::make_shared<CRealClock>();
  return real;
}

// Needs the utility, so it can be used only after load_helper_plugins has succeeded.
CBufPtr CHelperKernel::make_buf(std::size_t size) { return utility()->util_make_buf(size); }

bool CHelperKernel::send(IpcCode code, const CBufPtr& buf) {
  return send(code, buf ? buf->cbuf_data() : nullptr, buf ? buf->cbuf_size() : 0);
}

void CHelperKernel::start(const std::vector<std::wstring>& argv) {
  std::string failure;
  try {
    // The program's path, absolute against the current directory; a bare
    // name (found through PATH) is the running program's own file.
    std::wstring self_path = argv.empty() ? std::wstring() : argv[0];
    if (self_path.find(L'/') == std::wstring::npos) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (!ec) self_path = vorn::from_fs_path(exe);
    }
    program_path_ = vorn::from_fs_path(fs::absolute(vorn::to_fs_path(self_path)).lexically_normal());

    po::options_description desc(profile_.caption, 256);
    desc.add_options()("help", "Show all help info.")(
        "remote", po::value<std::string>(), "[Optional] Remote addr. Example: --remote=127.0.0.1")(
        "port", po::value<std::uint16_t>(), "[Optional] Remote port. Example: --port=44311")(
        "prefix", po::value<std::string>(), "[Optional] Mutex and log prefix. Example: --prefix=abcd");
    add_options(desc);

    po::variables_map vm;
    // A request for help and a bad option both end the start here, before a log or a lock has been
    // made.
    if (!parse_options(desc, argv, vm)) return;
    // The prefix has to be known before the log is made, as it becomes part of the log file's
    // name.
    if (vm.count("prefix")) prefix_ = vm["prefix"].as<std::string>();
    make_native_log();
    if (vm.count("remote")) remote_address_ = vm["remote"].as<std::string>();
    remote_port_ = vm.count("port") ? vm["port"].as<std::uint16_t>() : default_port();
    apply_options(vm);
    run();
  } catch (...) {
    failure = start_failure_text(profile_.start_tag);
  }
  if (!failure.empty()) status_line(failure);
  // The program is about to end: its link goes now, not with the last thread.
  close_link();
}

// Puts the prefix between the name and its extension: "x.log" with the prefix "abcd" becomes
// "x_abcd", then "x_abcd.log". Without a prefix the profile's name is used as it stands.
void CHelperKernel::make_native_log() {
  std::string name = profile_.log_file;
  if (!prefix_.empty()) {
    const auto dot = name.find_last_of('.');
    name = (dot == std::string::npos ? name : name.substr(0, dot)) + "_" + prefix_;
    const auto last = name.find_last_of('.');
    name = (last == std::string::npos ? name : name.substr(0, last)) + ".log";
  }
  native_log_ = std::make_shared<CNativeLog>(program_path_, name);
}

// The B instance's helpers live in a program directory configured for role B
// alone (cfg/b_cfg.xml without cfg/a_cfg.xml); the master passes --port anyway.
std::uint16_t CHelperKernel::default_port() const {
  const fs::path cfg = vorn::to_fs_path(resolve_program_dir(program_dir())) / "cfg";
  std::error_code ec;
  if (!fs::exists(cfg / "a_cfg.xml", ec) && fs::exists(cfg / "b_cfg.xml", ec)) return kMasterPortB;
  return kMasterPort;
}

bool CHelperKernel::load_helper_plugins() {
  std::string failure;
  try {
    CGlobalClsPtr registry;
    {
      std::lock_guard<std::mutex> lock(registry_source_mutex());
      if (registry_source()) registry = registry_source()();
    }
    if (!registry) registry = create_global_object();
    registry->get_program_dir() = program_dir();
    registry->get_program_path() =
        join_path(program_dir(), vorn::from_fs_path(vorn::to_fs_path(program_path_).filename()));
    registry_ = registry;
    registry_->set_native_log(native_log_);
    for (const auto& name : profile_.plugins) registry_->load_plugin(name);
    // Published only when all plugins are loaded. Until then status_line leaves out the pid.
    std::atomic_store(&utility_, registry_->get_utility());
    after_plugins_loaded();
  } catch (...) {
    failure = vorn::current_exception_text(profile_.plugin_tag);
  }
  if (failure.empty()) return true;
  // Set directly and not through signal_exit, which would write the exit text as well. run does
  // not use the return value but asks exit_requested.
  exit_.set();
  status_line(failure);
  return false;
}

// The prefix is part of the name, so helpers with different prefixes can run side by side from one
// directory.
std::wstring CHelperKernel::lock_file_path() {
  return join_path(program_dir(), vorn::from_utf8(profile_.lock_prefix + prefix_ + ".lck"));
}

void CHelperKernel::take_instance_lock() {
  auto u = utility();
  if (!u) throw std::runtime_error("util NOT init!");
  // Kept in a member, so that the lock lasts beyond this call.
  instance_lock_ = u->util_make_file_lock();
  const std::wstring path = lock_file_path();
  if (!instance_lock_ || !instance_lock_->file_lock_try(path))
    throw std::runtime_error(profile_.lock_message + quoted_path(vorn::to_utf8(path)));
}

// The order matters: the lock is made by the utility, which comes with the plugins, and it is
// taken before the link is opened, so that a second instance fails without reaching the master.
void CHelperKernel::run() {
  status_line(std::string(44, '='));
  load_helper_plugins();
  if (exit_requested()) {
    status_line(profile_.need_exit_text);
    return;
  }
  take_instance_lock();
  prepare();
  open_link();
  start_own_threads();
  wait_exit();
  status_line(profile_.exited_text);
}

void CHelperKernel::start_own_threads() {
  status_line(profile_.working_text);
  if (profile_.connect_watchdog) start_watchdog();
}

void CHelperKernel::start_watchdog() {
  // The thread holds a shared pointer, which keeps the kernel alive as long as the watchdog runs.
  // The kernel must therefore be owned by a shared_ptr, as run_helper does.
  std::thread([self = shared_from_this()] { self->connect_watchdog(); }).detach();
}

void CHelperKernel::connect_watchdog() {
  try {
    auto c = clock();
    int clear_looks = 0;
    while (!exit_requested()) {
      c->sleep_for(1s);
      if (linked_.load()) {
        clear_looks = 0;
        continue;
      }
      // Looks are a second apart and only those without a link in a row count. After 30 of them a
      // single look with a link starts again from 0; the 31st, after about 31 seconds, ends the
      // helper.
      if (++clear_looks >= kWatchdogLooks) {
        status_line("Connect to master process time out,we should exit.");
        signal_exit();
        return;
      }
    }
  } catch (...) {
    status_line(vorn::current_exception_text("helper,cw"));
  }
}

CBufPtr CHelperKernel::make_hello() {
  auto buf = make_buf(8);
  // The pid goes out as 8 bytes, highest first: 4660 (0x1234) is sent as six zero bytes, 0x12 and
  // 0x34.
  vorn::write_be(buf->cbuf_data(), utility()->util_current_pid(), 8);
  return buf;
}

void CHelperKernel::on_connected() { set_linked(true); }

void CHelperKernel::on_message(std::uint32_t, const CBufPtr&) {}

void CHelperKernel::handle_message(std::uint32_t code, const CBufPtr& payload) {
  // The exit code is dealt with here and is not passed on to on_message.
  if (code == code_of(IpcCode::exit)) {
    signal_exit();
    return;
  }
  on_message(code, payload);
}

void CHelperKernel::handle_connection(bool disconnected, const std::shared_ptr<CIpcLink>& link) {
  // The link is kept first, because the send of the hello below is not given one.
  keep_link(link);
  if (disconnected) {
    // With the flag cleared the watchdog starts counting, so the helper has about half a minute to
    // be linked again.
    linked_.store(false);
    on_disconnected();
    status_line(profile_.disconnected_text);
    after_disconnect_line();
    return;
  }
  send(profile_.hello, make_hello());
  on_connected();
  status_line(profile_.connected_text);
}

void CHelperKernel::status_line(const std::string& text) {
  std::string line;
  if (auto u = utility()) line = "[pid]=" + std::to_string(u->util_current_pid()) + " ";
  line += "[info]=" + text;
  if (profile_.status_to_stdout) {
    const std::string out = line + "\n";
    // The line and its newline go out in one call, so that lines of different threads do not mix.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (native_log_) native_log_->write(line);
    return;
  }
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (native_log_) {
    native_log_->write(line);
  } else {
    // Before the native log exists (a bad option) the line can only go here.
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
}

void CHelperKernel::signal_exit() {
  // The text is written before the signal: once exit_ is set, the main thread can go on to end the
  // process, and the line might be lost.
  status_line(profile_.exit_text);
  exit_.set();
}

void CHelperKernel::wait_exit() { exit_.wait(); }

bool CHelperKernel::exit_requested() { return exit_.is_set(); }

namespace {
// Stays 0 unless parse_options meets a bad option; failures caught in start or run_helper leave it
// as it is.
std::atomic<int> g_exit_status{0};
}

int exit_status() { return g_exit_status.load(); }

// Returns true only when the program should go on. Help and a bad option both return false and
// differ in the exit status, which only the latter sets.
bool parse_options(const po::options_description& desc, const std::vector<std::wstring>& argv,
                   po::variables_map& vm) {
  std::vector<std::string> args;
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(vorn::to_utf8(argv[i]));
  std::ostringstream os;
  os << desc << "\n";
  try {
    po::store(po::command_line_parser(args).options(desc).run(), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    const std::string program = argv.empty() ? "" : vorn::to_fs_path(argv[0]).filename().string();
    g_exit_status = vorn::command_line::usage_error(program, e.what(), os.str());
    return false;
  }
  if (!vm.count("help")) return true;
  std::cout << os.str() << std::flush;
  return false;
}

int run_helper(int argc, char** argv, const std::function<std::shared_ptr<CHelperKernel>()>& make,
               const std::string& entry_tag, bool full_tags) {
  std::string failure;
  try {
    std::vector<std::wstring> args;
    for (int i = 0; i < argc; ++i) args.push_back(vorn::from_utf8(argv[i]));
    auto kernel = make();
    kernel->start(args);
  } catch (...) {
    // Both forms work on the exception in flight, so the lambda is called at once, inside the
    // handler.
    failure = full_tags ? vorn::current_exception_text(entry_tag, vorn::PceStyle::info_only) : [&] {
      try {
        throw;
      } catch (const std::exception& e) {
        return "[" + entry_tag + ",STDE] info=" + e.what();
      } catch (...) {
        return "[" + entry_tag + ",OTHE]";
      }
    }();
  }
  if (!failure.empty()) std::cout << failure << std::endl;
  // _Exit does not flush any stream, so the C++ and C output is flushed by hand first.
  std::cout.flush();
  std::fflush(nullptr);
  // Detached threads of the program end with the process.
  std::_Exit(exit_status());
}

}  // namespace vorn::helper
