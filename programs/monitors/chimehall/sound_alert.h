#pragma once
// chimehall_svc: the sound-alert service QEL_ALERT. Run by the service
// manager it hosts the product's main in its own process and links to the
// master as the sound-alert program; with --play it plays one sound file
// through SDL2_mixer and stops.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helper_kernel.h"
#include "vorn/global_cls.h"
#include "vorn/utility.h"

class CIpcLink;

namespace vorn::chimehall {

class CSoundAlertKernel : public std::enable_shared_from_this<CSoundAlertKernel> {
 public:
  CSoundAlertKernel() = default;
  ~CSoundAlertKernel();
  CSoundAlertKernel(const CSoundAlertKernel&) = delete;
  CSoundAlertKernel& operator=(const CSoundAlertKernel&) = delete;

  // argv[0] is the program's path.
  void start(const std::vector<std::wstring>& argv);
  void run();
  void wait_for_main();
  void host_main();
  std::wstring resolve_play_path(const std::string& value);
  void play_sound(const std::wstring& path);
  void open_audio();
  void play_music(const std::wstring& path);
  void close_audio();
  void on_message(std::uint32_t code);
  void on_connection(bool disconnected, const std::shared_ptr<CIpcLink>& link);
  void wait_exit();
  void signal_exit();
  bool exit_requested();
  void log_line(const std::string& text, std::uint32_t level);

 private:
  CGlobalClsPtr registry_;  // filled by main's init (atomically)
  std::shared_ptr<CUtility> utility_;
  std::wstring program_path_;
  std::mutex audio_mutex_;
  bool sdl_started_ = false, audio_open_ = false;
  std::string remote_address_ = "127.0.0.1";
  std::uint16_t remote_port_ = 44311;
  std::mutex link_mutex_;
  std::shared_ptr<CIpcLink> link_;
  vorn::helper::ExitFlag exit_;
};

// The service side.
void service_main(std::uint32_t argc, wchar_t** argv);
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type, void* data, void* context);
void report_service_status(std::uint32_t state, std::uint32_t wait_hint);
void service_worker(bool stop_when_done);
// Whether the arguments (argv[0] first) hold --play=<file>.
bool asks_to_play(const std::vector<std::wstring>& argv);
// Before anything runs: -1 for a command line to run, else the status to end
// with (0 once --help printed the options, 2 for one it cannot take).
int check_command_line(const std::vector<std::wstring>& argv);
// The program's arguments as the entry recorded them.
void set_program_arguments(std::vector<std::wstring> args);

}  // namespace vorn::chimehall
