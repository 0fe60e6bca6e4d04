/*
 * Runs the sound alert as a service or plays a single file. service_main() starts service_worker()
 * on a thread, which builds a CSoundAlertKernel and calls start(); that plays the file given by
 * --play or enters run(). run() loads the hosted program on another thread, waits for its
 * registry, connects a link and blocks until an exit message or the end of the hosted program sets
 * exit_. The worker then raises the stop flag that service_main() polls. set_program_arguments()
 * has to come first, because the worker takes its arguments from the shared state.
 */
#include "sound_alert.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <SDL.h>
#include <SDL_mixer.h>

#include <boost/program_options.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "helper_kernel.h"
#include "helper_link.h"
#include "helper_messages.h"
#include "vorn/exc_text.h"
#include "vorn/load_main.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "winsys/service_manager.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vorn::chimehall {

namespace {

constexpr std::uint32_t kLogSource = 43;
constexpr std::uint32_t kLevelFailure = 2, kLevelExit = 4, kLevelProgress = 5;
constexpr std::uint32_t kMaxArguments = 260;

// State shared by the control handler, the worker and service_main(). The two flags are atomic
// because they are read and set without the mutex.
struct ServiceState {
  std::mutex mutex;
  winsys::SERVICE_STATUS status{};
  winsys::SERVICE_STATUS_HANDLE handle = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  std::uint32_t check_point = 0;
  std::vector<std::wstring> arguments;
  std::shared_ptr<CSoundAlertKernel> kernel;
};

// Created on first use and never deleted, so detached threads can still reach it while the process
// ends.
ServiceState& service() {
  static auto* s = new ServiceState;
  return *s;
}

// The caller holds the mutex. With count the check point goes up by one, which tells the service
// manager that a pending state is making progress.
void set_status_locked(ServiceState& s, std::uint32_t state, std::uint32_t wait_hint, bool count) {
  s.status.dwCurrentState = state;
  s.status.dwWaitHint = wait_hint;
  s.status.dwWin32ExitCode = 0;
  if (count) s.status.dwCheckPoint = ++s.check_point;
}

}  // namespace

// Entry 0 is the program itself and is skipped. Only the form with an equals sign counts:
// --play=a.mid is found, --play followed by a separate a.mid is not.
bool asks_to_play(const std::vector<std::wstring>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i].rfind(L"--play=", 0) == 0) return true;
  return false;
}

void set_program_arguments(std::vector<std::wstring> args) {
  if (args.size() > kMaxArguments) args.resize(kMaxArguments);
  std::lock_guard<std::mutex> lock(service().mutex);
  service().arguments = std::move(args);
}

// ---- the kernel

CSoundAlertKernel::~CSoundAlertKernel() {
  close_audio();
  // The link is taken out under the lock and closed after it, so a callback that needs link_mutex_
  // during the close does not block on this thread.
  std::shared_ptr<CIpcLink> link;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    link.swap(link_);
  }
  vorn::helper::link_close(link);
}

void CSoundAlertKernel::log_line(const std::string& text, std::uint32_t level) {
  const std::string out = text + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // utility_ is stored by one thread while others may be logging, hence the atomic load. Until it
  // is there, the text goes to the debug output in place of the event log.
  if (auto u = std::atomic_load(&utility_))
    u->util_log_event(kLogSource, text, level);
  else
    winsys::OutputDebugStringUtf8(text);
}

namespace {
// Used by both check_command_line() and start(), so the early check and the real start accept the
// same options.
po::options_description play_options() {
  po::options_description desc("Play Sound Program Options", 256);
  desc.add_options()("help", "Show all help info.")("update", "Update program now.")(
      "play", po::value<std::string>(), "Play sound only. Example: --play=test.mid")(
      "remote", po::value<std::string>(), "[Optional] Remote addr. Example: --remote=127.0.0.1")(
      "port", po::value<std::uint16_t>(), "[Optional] Remote port. Example: --port=44311");
  return desc;
}
}  // namespace

// A result of -1 means that the program may go on; main() returns at once with any value from 0
// up.
int check_command_line(const std::vector<std::wstring>& argv) {
  po::variables_map vm;
  if (vorn::helper::parse_options(play_options(), argv, vm)) return -1;
  return vorn::helper::exit_status();
}

void CSoundAlertKernel::start(const std::vector<std::wstring>& argv) {
  std::string failure;
  try {
    const fs::path self = vorn::to_fs_path(argv.empty() ? std::wstring() : argv[0]);
    program_path_ = vorn::from_fs_path(fs::absolute(self).lexically_normal());
    const po::options_description desc = play_options();
    po::variables_map vm;
    if (!vorn::helper::parse_options(desc, argv, vm)) return;
    // Hosted here, the product does not update itself at start unless asked to.
    if (!vm.count("update")) Poco::Environment::set("QEL_PGM_DO_NOT_UPDATE", "1");
    // Playing needs neither the hosted program nor the link, so this branch ends before run().
    if (vm.count("play")) {
      play_sound(resolve_play_path(vm["play"].as<std::string>()));
      return;
    }
    if (vm.count("remote")) remote_address_ = vm["remote"].as<std::string>();
    remote_port_ = vm.count("port") ? vm["port"].as<std::uint16_t>() : vorn::helper::kMasterPort;
    run();
  } catch (...) {
    failure = vorn::helper::start_failure_text("sak");
  }
  if (!failure.empty()) log_line(failure, kLevelFailure);
}

// A relative value is taken from the current directory. Normalizing keeps a trailing slash: in
// /home, the value sounds/ becomes /home/sounds/ and loses its last character here, while a lone /
// stays as it is.
std::wstring CSoundAlertKernel::resolve_play_path(const std::string& value) {
  std::string p = fs::absolute(fs::path(value)).lexically_normal().string();
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.size() > 2 && p.compare(p.size() - 2, 2, "/.") == 0) p.erase(p.size() - 2);
  return vorn::from_utf8(p);
}

void CSoundAlertKernel::run() {
  wait_for_main();
  if (exit_requested()) {
    log_line("Sound alert program need exit.", kLevelProgress);
    return;
  }
  auto registry = std::atomic_load(&registry_);
  // The callbacks hold the kernel weakly. A strong reference inside a link that the kernel itself
  // owns could keep both alive for good; this way a callback that comes too late finds nothing and
  // returns.
  std::weak_ptr<CSoundAlertKernel> weak = shared_from_this();
  vorn::helper::LinkCallbacks callbacks;
  callbacks.message = [weak](std::uint32_t code, const CBufPtr&) {
    if (auto k = weak.lock()) k->on_message(code);
  };
  callbacks.connection = [weak](bool disconnected, const std::shared_ptr<CIpcLink>& link) {
    if (auto k = weak.lock()) k->on_connection(disconnected, link);
  };
  callbacks.refused = [weak](const std::string& text) {
    if (auto k = weak.lock()) k->log_line(text, kLevelFailure);
  };
  if (!registry || !registry->get_ipc()) throw std::runtime_error("[sak,wgn]bad ipc init!");
  log_line("Sound alert program: remote_addr=" + remote_address_ + ",remote_port=" + std::to_string(remote_port_),
           kLevelProgress);
  auto link = vorn::helper::create_client_link(registry, "[sak,wgn]bad ipc init!", remote_address_, remote_port_,
                                               callbacks);
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    link_ = link;
  }
  log_line("Sound alert program is working.", kLevelProgress);
  wait_exit();
  log_line("Sound alert program exit.", kLevelProgress);
}

// Polls once a second until the hosted program has published its registry and the registry hands
// out a utility. An exception from get_utility() counts as not ready yet and leads to another
// round. It also returns on an exit request, perhaps with nothing set, so run() checks for that
// before it uses the registry.
void CSoundAlertKernel::wait_for_main() {
  auto self = shared_from_this();
  // The thread owns a share of the kernel, so registry_, whose address is given to load_main,
  // stays valid even when run() has already returned.
  std::thread([self] { self->host_main(); }).detach();
  while (true) {
    if (exit_requested()) return;
    std::this_thread::sleep_for(1s);
    if (auto registry = std::atomic_load(&registry_)) {
      try {
        std::atomic_store(&utility_, registry->get_utility());
        return;
      } catch (...) {
      }
    }
  }
}

void CSoundAlertKernel::host_main() {
  std::string failure;
  try {
    load_main(program_path_, &registry_);
  } catch (...) {
    // Loading can fail before wait_for_main() has stored a utility, so there is a second way to
    // form the text that does without one.
    auto u = std::atomic_load(&utility_);
    failure = u ? vorn::failure_text(*u, "sak,tpgc") : vorn::current_exception_text("sak,tpgc");
  }
  if (!failure.empty()) log_line(failure, kLevelFailure);
  // Reached after a normal end as well as after a failure, so run() never keeps waiting for a
  // hosted program that is gone.
  signal_exit();
}

void CSoundAlertKernel::on_connection(bool disconnected, const std::shared_ptr<CIpcLink>& from) {
  // This callback may come before run() has stored the link it is creating. The link handed in is
  // then kept, so that the hello below has something to go out on.
  if (from) {
    std::lock_guard<std::mutex> lock(link_mutex_);
    if (!link_) link_ = from;
  }
  if (disconnected) {
    log_line("Sound alert program is disconnected.", kLevelProgress);
    return;
  }
  auto u = std::atomic_load(&utility_);
  // Without a utility the process id is sent as 0.
  const auto hello = vorn::helper::encode_hello(u ? u->util_current_pid() : 0);
  // The pointer is copied under the lock and used after it, so a slow send does not hold up other
  // users of link_.
  std::shared_ptr<CIpcLink> link;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    link = link_;
  }
  vorn::helper::link_send(link, vorn::helper::code_of(vorn::helper::IpcCode::hello_alert), hello.data(), hello.size());
  log_line("Sound alert program is connected.", kLevelProgress);
}

void CSoundAlertKernel::on_message(std::uint32_t code) {
  if (code == vorn::helper::code_of(vorn::helper::IpcCode::exit)) signal_exit();
}

void CSoundAlertKernel::signal_exit() {
  log_line("We should exit now...", kLevelExit);
  exit_.set();
}

void CSoundAlertKernel::wait_exit() { exit_.wait(); }

bool CSoundAlertKernel::exit_requested() { return exit_.is_set(); }

// ---- sound

void CSoundAlertKernel::open_audio() {
  // Each flag is set only after its step has succeeded. A later call resumes at the step that
  // failed, and close_audio() undoes just what was done.
  std::lock_guard<std::mutex> lock(audio_mutex_);
  if (!sdl_started_) {
    if (SDL_Init(SDL_INIT_AUDIO) != 0) throw std::runtime_error(std::string("Couldn't initialize SDL:") + SDL_GetError());
    sdl_started_ = true;
  }
  if (!audio_open_) {
    if (Mix_OpenAudio(22050, AUDIO_S16LSB, 2, 4096) != 0)
      throw std::runtime_error(std::string("Couldn't open audio:") + SDL_GetError());
    audio_open_ = true;
  }
}

void CSoundAlertKernel::play_music(const std::wstring& path) {
  Mix_Music* music = Mix_LoadMUS(vorn::to_utf8(path).c_str());
  if (!music) {
    log_line(std::string("Couldn't load music file:") + SDL_GetError(), kLevelFailure);
    return;
  }
  // Mix_PlayMusic only starts the playback, so the loop waits for its end; freeing the music
  // earlier would cut the sound off. The check runs once a second, so the return can lag behind
  // the end by about that much.
  if (Mix_PlayMusic(music, 1) == -1) {
    log_line(std::string("Couldn't play music file:") + SDL_GetError(), kLevelFailure);
  } else {
    while (Mix_PlayingMusic()) std::this_thread::sleep_for(1s);
    log_line("Sound played: \"" + vorn::to_utf8(path) + "\"", kLevelProgress);
  }
  Mix_FreeMusic(music);
}

void CSoundAlertKernel::play_sound(const std::wstring& path) {
  std::string failure;
  try {
    open_audio();
    std::error_code ec;
    // The audio device is opened before the file is looked up, so when both fail, only the audio
    // failure is reported.
    const auto st = fs::status(vorn::to_fs_path(path), ec);
    if (ec || st.type() == fs::file_type::not_found)
      throw std::runtime_error("File NOT exist: \"" + vorn::to_utf8(path) + "\"");
    play_music(path);
  } catch (const std::exception& e) {
    failure = std::string("[sak,ps,STDE] info=") + e.what();
  } catch (...) {
    failure = "[sak,ps,OTHE]";
  }
  if (!failure.empty()) log_line(failure, kLevelFailure);
}

// Closes in the reverse order of open_audio(), the mixer before SDL. With the flags cleared, a
// second call does nothing.
void CSoundAlertKernel::close_audio() {
  std::lock_guard<std::mutex> lock(audio_mutex_);
  if (audio_open_) Mix_CloseAudio();
  if (sdl_started_) SDL_Quit();
  audio_open_ = sdl_started_ = false;
}

// ---- the service

void report_service_status(std::uint32_t state, std::uint32_t wait_hint) {
  auto& s = service();
  winsys::SERVICE_STATUS copy;
  winsys::SERVICE_STATUS_HANDLE handle;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Running and stopped are settled and set the check point back to 0, while each pending report
    // raises it: two pending reports and then running give 1, 2, 0.
    const bool settled = state == winsys::SERVICE_RUNNING || state == winsys::SERVICE_STOPPED;
    set_status_locked(s, state, wait_hint, !settled);
    if (settled) s.status.dwCheckPoint = s.check_point = 0;
    copy = s.status;
    handle = s.handle;
  }
  // Sent from a copy after the lock is released. Before the handler is registered there is no
  // handle, and only the stored status changes.
  if (handle) winsys::SetServiceStatus(handle, &copy);
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*, void*) {
  auto& s = service();
  if (control == winsys::SERVICE_CONTROL_SHUTDOWN) {
    // The handler only raises the flag and returns quickly; the loop in service_main() sees it
    // within about a second and ends the service.
    s.stop.store(true);
    report_service_status(winsys::SERVICE_STOP_PENDING, 100);
  } else if (control == winsys::SERVICE_CONTROL_INTERROGATE) {
    if (s.running.load())
      report_service_status(winsys::SERVICE_RUNNING, 0);
    else
      report_service_status(winsys::SERVICE_START_PENDING, 100);
  }
  return winsys::NO_ERROR;
}

void service_worker(bool stop_when_done) {
  auto& s = service();
  std::string failure;
  try {
    auto kernel = std::make_shared<CSoundAlertKernel>();
    std::vector<std::wstring> args;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // The shared state is never deleted, so the kernel kept in it outlives start(). The
      // arguments are copied because start() can block for the whole run, and holding the mutex
      // that long would block every status report.
      s.kernel = kernel;
      args = s.arguments;
    }
    kernel->start(args);
  } catch (...) {
    failure = vorn::current_exception_text("tdaw");
  }
  if (!failure.empty()) winsys::OutputDebugStringUtf8(failure);
  // With true, the end of the kernel is the end of the service, whether start() finished, failed
  // or was asked to exit.
  if (stop_when_done) {
    s.stop.store(true);
    report_service_status(winsys::SERVICE_STOP_PENDING, 100);
  }
}

void service_main(std::uint32_t, wchar_t**) {
  auto& s = service();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.status.dwServiceType = winsys::SERVICE_WIN32_OWN_PROCESS;
    // A stop from the service manager is not accepted; shutdown and parameter changes are.
    s.status.dwControlsAccepted = winsys::SERVICE_ACCEPT_SHUTDOWN | winsys::SERVICE_ACCEPT_PARAMCHANGE;
  }
  s.handle = winsys::RegisterServiceCtrlHandlerEx(L"QEL_ALERT", service_control_handler, nullptr);
  if (s.handle) {
    report_service_status(winsys::SERVICE_START_PENDING, 0);
    try {
      // Detached because destroying a thread object that is still joinable would terminate the
      // process.
      std::thread([] { service_worker(true); }).detach();
      // A worker that has already finished has set the flag by now; the running state is then
      // skipped.
      if (!s.stop.load()) {
        s.running.store(true);
        report_service_status(winsys::SERVICE_RUNNING, 0);
        while (!s.stop.load()) std::this_thread::sleep_for(1s);
      }
    } catch (...) {
      winsys::OutputDebugStringUtf8("QEL_ALERT -> An Exception Occoured at: 1");
    }
  }
  // Also reached when registration failed; the handle is null then, and both calls change only the
  // stored status.
  report_service_status(winsys::SERVICE_STOP_PENDING, 100);
  report_service_status(winsys::SERVICE_STOPPED, 0);
}

}  // namespace vorn::chimehall
