#pragma once
// The command messages the driver link sends: monitored paths of the three
// rule lists, net rules and the net rule mode, switches and time-out, process
// registration, the driver version, the debug dump and the port-redirection
// table. The link owns the port; this half keeps the monitored paths and
// builds and sends the messages.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/port_codec.h"
#include "vorn/log.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"

namespace vorn::kernbridge {

// The 52-byte net rules a caller built.
using NetItems = std::vector<std::vector<std::uint8_t>>;

// What the driver stand-in last wrote of its marks (vornshield's
// log/marks.status): the rules whose marks stand and what is left unmarked.
struct MarksState {
  std::size_t unmarked = 0;  // directories and files without their marks
  std::string why;           // why, while unmarked
  std::set<std::string> marked;
};
// The state file's, while the vornshield that wrote it runs; none otherwise.
std::optional<MarksState> read_marks_state(const std::filesystem::path& file);

struct SelfProtection {
  bool unload_guard = true, process_guard = true, thread_guard = true, registry_guard = true;
};

class CDriverPush {
 public:
  struct Env {
    std::shared_ptr<CLog> log;
    // The port of the ready link (null: none).
    std::function<CPortPtr()> port;
    // Ready, not stopping and with a port.
    std::function<bool()> ready;
    std::uint32_t client_type = 1;
    // The port-redirection table as the tunables hold it (count, 4 reserved, entries); null: none.
    std::function<CBufPtr()> redirect_table;
    std::function<SelfProtection()> self_protection;
    // The listen rules and whether listens are to be checked at all (command 29).
    std::function<std::pair<bool, std::vector<drv::ListenRule>>()> listen_rules;
    std::function<std::string(const std::string&)> translate;
    // The driver stand-in's marks (null, or none: a pushed path is in place
    // once the commit is answered).
    std::function<std::optional<MarksState>()> marks_state;
  };
  explicit CDriverPush(Env env) : env_(std::move(env)) {}
  ~CDriverPush();

  // A zero-filled 65,561-byte message with the command magic and number.
  static std::vector<std::uint8_t> make_port_message(std::uint32_t command);
  // Command 1 for one path: directory flag, the volume (empty on Linux: the
  // whole name space) and the full path.
  static std::vector<std::uint8_t> path_rule_message(std::uint32_t list, const std::wstring& path);

  bool add_monitor_path(bool remove, const std::wstring& path, std::int32_t list);
  void push_monitor_list(std::uint32_t list);
  bool clear_monitor_list(std::int32_t list);
  void set_net_pass_all();
  void set_net_list_mode(bool blacklist, const NetItems& items);
  void set_net_loopback_only();
  void add_net_items(std::int32_t list, const NetItems& items);
  std::uint32_t get_driver_version();
  std::uint32_t set_no_client_verdict(bool set, std::uint32_t mode);
  std::string dump_driver_state();
  std::uint32_t set_client_switch(bool set, std::uint32_t mode);
  std::uint32_t set_reply_timeout(bool set, std::uint32_t ms);
  bool set_post_create_switch(bool set, std::uint8_t on);
  void set_self_protection(std::uint8_t relax);
  void register_process(std::uint32_t type, std::uint64_t pid);
  void load_port_redirect_table();
  // Command 29: the listen rules of the port-defender policies; with checks
  // off, none (the driver then lets every listen through unasked). A failure
  // is logged, not thrown.
  void load_listen_rules();
  // Command 26: one file's kept verdicts of read-only opens (path) or all (null).
  void drop_kept_verdicts(const std::wstring* path);
  // Command 28: the read verdicts of files just put back are kept (as many
  // names a command as fit).
  bool keep_restored_reads(const std::vector<std::wstring>& paths);
  // Kept paths, for tests.
  std::vector<std::wstring> kept(int which);
  // The rules of list as this link's last push or clear left them in force;
  // none before any, or after one whose commit failed.
  std::optional<vorn::drv::RuleListDigest> pushed(std::uint32_t list);
  // Command 29: the rules in force; none when the driver does not answer it.
  std::optional<vorn::drv::RulesInForce> rules_in_force();
  // What the last of them told of this host leaving held opens unanswered
  // (a hang, a stop), once; none when nothing was.
  std::optional<vorn::drv::ClientSilence> take_silence();

 private:
  std::vector<std::uint8_t> send(const std::vector<std::uint8_t>& message);
  void send_monitor_paths(std::uint32_t list, const std::vector<std::wstring>& paths);
  void push_items(std::uint32_t list, const NetItems& items);
  void clear_net_list(std::uint32_t list);
  std::string tr(const std::string& t) const { return env_.translate ? env_.translate(t) : t; }

  Env env_;
  std::mutex path_mutex_;
  std::vector<std::wstring> paths_12_, paths_3_;
  std::array<std::optional<vorn::drv::RuleListDigest>, 3> pushed_;
  std::optional<vorn::drv::ClientSilence> silence_;
  std::mutex registration_mutex_;

  // The pushed paths told in place once their marks stand: a thread of its
  // own watches the stand-in's state for them, a list's last push alone.
  struct MarksWait {
    std::vector<std::string> paths;  // as the pushed paths are logged
    std::vector<std::string> rules;  // as the state file names them
    std::chrono::steady_clock::time_point until;
    bool short_told = false;
  };
  void wait_for_marks(std::uint32_t list, std::vector<std::string> paths, std::vector<std::string> rules);
  void marks_loop();
  // Logs what stands of a wait (or why it does not); true: done with it.
  bool settle(MarksWait& wait, const std::optional<MarksState>& state, bool late);
  std::mutex marks_mutex_;
  std::condition_variable marks_cv_;
  std::array<std::optional<MarksWait>, 3> marks_waits_;
  bool marks_stop_ = false;
  std::thread marks_thread_;
};

}  // namespace vorn::kernbridge
