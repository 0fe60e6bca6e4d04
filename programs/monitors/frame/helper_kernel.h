#pragma once
// The frame every helper program of the master is built on: options, native
// log, its own registry and plug-ins, the single-instance lock, the IPC client
// link to the master with its hello, status lines, the exit flag and the
// connect watchdog. A program derives its kernel from CHelperKernel, gives
// its texts in a HelperProfile and overrides the hooks it needs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "vorn/global_cls.h"
#include "vorn/ipc_codes.h"
#include "vorn/native_log.h"
#include "vorn/utility.h"

class CIpcLink;

namespace vorn::helper {

// IPC codes of the helper programs: the master's set.
using IpcCode = vorn::IpcCmd;
constexpr std::uint32_t code_of(IpcCode c) { return vorn::code(c); }

constexpr std::uint16_t kMasterPort = 44311;
constexpr std::uint16_t kMasterPortB = 44312;

// A program's exit flag: set once (by any thread, any number of times),
// waited for by the main thread.
class ExitFlag {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool is_set() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// What differs between the helper programs.
struct HelperProfile {
  std::string caption;        // options caption
  std::string log_file;       // native log name without a prefix, e.g. "sysglean.log"
  std::string lock_prefix;    // "sygl_": the lock file is <dir>/<lock_prefix><prefix>.lck
  std::string lock_message;
  std::string start_tag;      // "sysgleank,s": start failures "[<tag>,PCE] info=" ...
  std::string plugin_tag;     // "sysgleank,pgc": plug-in failures "[<tag>,PCE] code=" ...
  std::vector<std::string> plugins{"utility", "winchore", "crypto", "compress", "ipc"};
  std::string bad_ipc_text;   // "[sysgleank,dw]bad ipc init!"
  std::string exit_text;      // "We should exit now..."
  std::string need_exit_text, remote_addr_text, working_text, exited_text;
  std::string connected_text, disconnected_text;
  bool status_to_stdout = true;  // false: the native log only, under the status mutex
  IpcCode hello = IpcCode::hello_os_info;
  bool connect_watchdog = false;

  // The six status texts, each the program's name and what happened.
  void name_status_texts(const std::string& program) {
    need_exit_text = program + " need exit.";
    remote_addr_text = program + ": remote_addr=";
    working_text = program + " is working.";
    exited_text = program + " exit.";
    connected_text = program + " is connected.";
    disconnected_text = program + " is disconnected.";
  }
};

// Parses argv (argv[0] is the program) into vm; with --help among them it
// prints the options instead and returns false. A command line it cannot take
// is said on standard error with the options, and the process's exit status
// becomes the usage error's: false too.
bool parse_options(const boost::program_options::options_description& desc, const std::vector<std::wstring>& argv,
                   boost::program_options::variables_map& vm);
// 0, or the usage error's status once parse_options refused a command line.
int exit_status();

class CHelperKernel : public std::enable_shared_from_this<CHelperKernel> {
 public:
  explicit CHelperKernel(HelperProfile profile);
  virtual ~CHelperKernel();
  CHelperKernel(const CHelperKernel&) = delete;
  CHelperKernel& operator=(const CHelperKernel&) = delete;

  // Parses the options, makes the native log and runs the program; every
  // failure becomes a status line. argv[0] is the program's path.
  void start(const std::vector<std::wstring>& argv);

  void status_line(const std::string& text);
  // The exit text, then the exit flag set and every waiter woken.
  void signal_exit();
  void wait_exit();
  bool exit_requested();
  bool is_linked() const { return linked_.load(); }

  std::wstring lock_file_path();
  const std::wstring& program_path() const { return program_path_; }
  std::wstring program_dir() const;
  const std::string& prefix() const { return prefix_; }
  const std::string& remote_address() const { return remote_address_; }
  std::uint16_t remote_port() const { return remote_port_; }
  const CGlobalClsPtr& registry() const { return registry_; }
  std::shared_ptr<CUtility> utility() const { return std::atomic_load(&utility_); }
  CClockPtr clock() const;

  // Sends one message to the master; false when there is no link or the
  // link refused it.
  bool send(IpcCode code, const void* data, std::size_t size);
  bool send(IpcCode code, const CBufPtr& buf);
  // A zero-filled buffer of size bytes.
  CBufPtr make_buf(std::size_t size);

  // Where the program's registry comes from: a fresh registry by default;
  // tests hand in one whose plug-ins they loaded and whose clock they drive.
  static void set_registry_source(std::function<CGlobalClsPtr()> source);

 protected:
  // Options beyond help, remote, port and prefix.
  virtual void add_options(boost::program_options::options_description&) {}
  // Called after remote and port are stored, before run.
  virtual void apply_options(const boost::program_options::variables_map&) {}
  // The start-up sequence; the frame's own unless a program changes it.
  virtual void run();
  // Inside load_helper_plugins' guarded block, after the plug-ins are loaded:
  // a failure here ends the start-up like a failed plug-in.
  virtual void after_plugins_loaded() {}
  // Step 5 of run: the program's preparation before the link.
  virtual void prepare() {}
  // Step 10 of run: the program's own threads, its "is working." line and
  // the watchdog (in the order the program needs).
  virtual void start_own_threads();
  // The hello sent on every connect (its first 8 bytes the process id).
  virtual CBufPtr make_hello();
  // The program's own part of a connect (after the hello, before the
  // "is connected." line; by default the connection sets the linked flag)
  // and of a disconnect (after the linked flag is cleared: before and after
  // the "is disconnected." line).
  virtual void on_connected();
  virtual void on_disconnected() {}
  virtual void after_disconnect_line() {}
  // A message with a code other than 4102.
  virtual void on_message(std::uint32_t code, const CBufPtr& payload);

  // Frame steps a program's run may call.
  bool load_helper_plugins();
  void take_instance_lock();
  void open_link();
  void start_watchdog();
  void connect_watchdog();
  void set_linked(bool on) { linked_.store(on); }

  HelperProfile profile_;
  std::shared_ptr<CNativeLog> native_log_;

 public:
  // What the link's callbacks hand over: one message, one connect or disconnect.
  void handle_message(std::uint32_t code, const CBufPtr& payload);
  void handle_connection(bool disconnected, const std::shared_ptr<CIpcLink>& link = nullptr);

 private:
  void make_native_log();
  void close_link();
  void keep_link(const std::shared_ptr<CIpcLink>& link);
  std::uint16_t default_port() const;

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CFileLock> instance_lock_;
  std::wstring program_path_;
  std::string prefix_;
  std::string remote_address_ = "127.0.0.1";
  std::uint16_t remote_port_ = kMasterPort;
  std::mutex link_mutex_;
  std::shared_ptr<CIpcLink> link_;
  ExitFlag exit_;
  std::atomic<bool> linked_{false};
  std::mutex status_mutex_;
};

// The failure line of the exception in flight for a start-up step: Poco's as
// "[tag,PCE] info=", standard ones as "[tag,STDE] info=", else "[tag,OTHE]".
std::string start_failure_text(const std::string& tag);

// A program's entry: converts the arguments, builds the kernel, runs start
// and prints what escapes it. Programs whose entry names Poco exceptions and
// system errors apart pass full_tags.
int run_helper(int argc, char** argv, const std::function<std::shared_ptr<CHelperKernel>()>& make,
               const std::string& entry_tag, bool full_tags);

}  // namespace vorn::helper
