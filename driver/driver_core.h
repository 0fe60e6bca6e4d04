#pragma once
// The driver's logic, free of operating-system calls: the port's client slots
// and commands, the global switches, the per-volume path-rule lists, the net
// rules, the port-redirection table, the delayed frees and event sending. The
// host (the daemon, or a test) supplies the client ports, the clock and the
// process lookup.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "failure_report.h"
#include "port_codec.h"
#include "vorn/clock.h"
#include "vorn/cond_var.h"
#include "vorn/thread_annotations.h"

namespace vorn::drv {

// One connected client as the driver sees it: a message goes out and, for a
// wait, a reply comes back within the time-out.
class CClientPort {
 public:
  virtual ~CClientPort() = default;
  // reply null: a notice (no reply wanted); the status says whether it was
  // delivered. Otherwise waits up to timeout for the reply, which is at most
  // reply_capacity bytes long: STATUS_SUCCESS with reply filled,
  // STATUS_TIMEOUT, or STATUS_PORT_DISCONNECTED.
  virtual NTSTATUS send_message(const Bytes& message, Bytes* reply, std::size_t reply_capacity,
                                std::chrono::milliseconds timeout) = 0;
  // A message whose reply is waited for by nobody: done runs once, with
  // what send_message would return and the reply, on the thread that reads
  // the reply (or on the caller's when it fails at once). Here: at once.
  using ReplyDone = std::function<void(NTSTATUS status, Bytes reply)>;
  virtual void send_message_async(const Bytes& message, std::size_t reply_capacity,
                                  std::chrono::milliseconds timeout, ReplyDone done) {
    Bytes reply;
    const NTSTATUS st = send_message(message, &reply, reply_capacity, timeout);
    done(st, std::move(reply));
  }
  // Whether a message goes out now, with nothing to wait for (the client
  // keeps up with what it was sent).
  virtual bool takes_at_once() const { return true; }
  // Closes the connection from the driver's side.
  virtual void close() = 0;
};
using CClientPortPtr = std::shared_ptr<CClientPort>;

// Global switches with their defaults at driver start.
struct Switches {
  bool client1_monitor = false;
  bool client2_monitor = true;
  bool list3_monitor = true;
  bool no_client_deny = false;
  std::uint32_t write_data_max = 65536;
  std::uint64_t reply_timeout_ms = 30000;
  std::uint32_t notice_timeout_ms = 500;
  std::uint8_t post_create_switch = 0;
  std::uint8_t match_case = 0;
  std::uint8_t unload_guard = 1;
  std::uint8_t process_guard = 1;
  std::uint8_t thread_guard = 1;
  std::uint8_t registry_guard = 1;
  std::uint32_t net_rule_mode = 1;
  // Read-only opens by the web server's account (uid; kNoWebAccount: none
  // named) wait at most this long for a verdict: a page must not hang on a
  // stalled client.
  std::uint32_t web_uid = 0xFFFFFFFF;
  std::uint32_t web_read_timeout_ms = 1000;
  // Per client: a client that wants no names of process starts spares the
  // /proc reads and the wake of each start (they come with the exits).
  bool process_names[2] = {true, true};
  // Client 1 lets mounts over its directories: a foreign one is asked about
  // before anything is done to it.
  bool client1_lets_mounts = false;
};
constexpr std::uint32_t kNoWebAccount = 0xFFFFFFFF;

constexpr std::uint32_t kWriteDataCap = 0x20000;

// A path rule: the name as supplied and its lower-case form.
struct Rule {
  std::u16string name;
  std::u16string lower;
  bool directory = false;
};
using RuleChain = std::vector<Rule>;
using RuleChainPtr = std::shared_ptr<const RuleChain>;

// ASCII A-Z to a-z, as the driver prepares names.
std::u16string ascii_lower(const std::u16string& s);
// The prefix rule: does rule r match name n (n_dir: n carries the directory flag)?
bool rule_matches(const Rule& r, const std::u16string& n, const std::u16string& n_lower, bool n_dir,
                  bool match_case);

// An attached volume and its rule lists (index 0..2 = lists 1..3).
struct Volume {
  std::u16string name;  // upper case; empty: the whole Linux name space
  std::array<RuleChainPtr, 3> active;
  std::array<RuleChain, 3> staged;
};

// Postpones the free of replaced data by 5 s on a counted thread.
class CDelayedFree {
 public:
  CDelayedFree(CClockPtr clock, std::chrono::milliseconds delay = std::chrono::seconds(5));
  ~CDelayedFree();
  // Keeps hold for the delay, then drops it. After shutdown, drops it at once.
  void later(std::shared_ptr<const void> hold);
  // Frees still waiting.
  int pending() const;
  // Ends every wait early (the unloading flag) and waits until all have freed.
  void shutdown();

 private:
  CClockPtr clock_;
  std::chrono::milliseconds delay_;
  mutable vorn::Mutex mutex_;
  vorn::CondVar cv_;
  int pending_ VORN_GUARDED_BY(mutex_) = 0;
  bool unloading_ VORN_GUARDED_BY(mutex_) = false;
};

// The longest reply time-out command 8 takes: one day.
constexpr std::uint64_t kMaxReplyTimeoutMs = 86400000;

// The answer of ask_user_mode.
struct AskResult {
  std::uint32_t verdict = PORT_VERDICT_UNDECIDED;
  std::optional<std::u16string> redirect_name;  // verdict 6
  // The client let this verdict of a read-only open be kept while the file
  // stays unchanged (allow or pass of a post-create only).
  bool keep = false;
  // ... and for every open of the file, write-intent ones too.
  bool every_open = false;
};

// The rules of command 29 and the client's wish for listen checks.
struct ListenRules {
  std::uint32_t flags = 0;
  std::vector<ListenRule> rules;
};

// How the host backs what the kernel would give.
struct DriverEnv {
  CClockPtr clock;
  // The debugger output, where failure reports go.
  CFailureReport::Sink debug_out;
  // Looks a process up: STATUS_SUCCESS when it exists.
  std::function<NTSTATUS(std::uint64_t pid)> process_lookup;
  // Volumes a drive-letter rule may attach (upper case); the empty name (the
  // Linux name space) is always attachable.
  std::vector<std::u16string> volumes;
  std::uint32_t driver_version = kDriverVersionLinux;
  std::uint32_t os_version = kOsVersionLinux;
};

class CDriverCore {
 public:
  explicit CDriverCore(DriverEnv env);
  ~CDriverCore();

  // ---- port callbacks ----
  // On success cookie names the client type (1 or 2).
  NTSTATUS on_port_connect(const CClientPortPtr& port, const std::uint8_t* context, std::size_t size,
                           std::uint64_t process_id, std::uint32_t& cookie);
  void on_port_disconnect(std::uint32_t cookie);
  // reply has reply's size as its buffer size; reply_length gets what was written.
  NTSTATUS on_port_message(const std::uint8_t* message, std::size_t size, std::uint8_t* reply,
                           std::size_t reply_size, std::uint32_t& reply_length);

  // ---- events ----
  // Builds the message from m and sends it to client 1 or 2. create_event:
  // the event accepts verdicts 5 and 6 (and gets a buffer with room for a name).
  AskResult ask_user_mode(int client, const EventMessage& m);
  // The same without a thread waiting for the answer: done gets it on the
  // thread that reads it (see CClientPort::send_message_async).
  void ask_user_mode_async(int client, const EventMessage& m, std::function<void(AskResult)> done);
  // Sends an encoded notice batch to a client as one notice (no reply is
  // asked); a client that stops reading holds it at most the reply time-out.
  // A failed send is reported and returned.
  NTSTATUS tell_user_mode(int client, const Bytes& batch);
  // Client 1's answer to a file decision; without a client 1 or an answer
  // (8), the no-client verdict of command 6: deny or allow.
  std::uint32_t client1_decision(const EventMessage& m, std::optional<std::u16string>* redirect = nullptr);
  // The unload query for the process that asks: client 1's answer, client
  // 2's when client 1 is absent or gives none (8 when neither answers).
  std::uint32_t unload_verdict(std::uint64_t pid);
  // Process and listen events go to client 2 when present, else client 1.
  int process_event_client() const;
  // Whether the client that takes process reports wants their names.
  bool process_names_wanted() const;
  bool client_present(int client) const;
  // The client is present and a message to it goes out without a wait.
  bool client_takes_at_once(int client) const;
  bool any_client_present() const;
  // 0, 1 or 2: the client that connected from this process.
  int is_client_process(std::uint64_t pid) const;
  std::uint64_t registered_process(int type) const;

  // ---- state for the rest of the driver and for tests ----
  Switches switches() const;
  // Active rules of a list (1..3) on a volume; null when none.
  RuleChainPtr active_rules(const std::u16string& volume, int list) const;
  // The path rules in force and the clients' matching switches (command 29).
  RulesInForce rules_in_force() const;
  // Client 1 leaves held opens unanswered (the daemon's watchdog): told to
  // client 1 with its next command 30, once it answers again.
  void note_client1_silence(const ClientSilence& silence);
  std::vector<std::u16string> attached_volumes() const;
  // The attached volume of that name; null when the filter is not attached.
  std::shared_ptr<Volume> find_volume(const std::u16string& name) const;
  std::size_t staged_count(const std::u16string& volume, int list) const;
  std::shared_ptr<const std::vector<NetRule>> active_net_rules(int list) const;
  std::shared_ptr<const std::vector<PortRedirectEntry>> port_redirects() const;
  // Null until a client sent command 29.
  std::shared_ptr<const ListenRules> listen_rules() const;
  // The process ids of the clients present (0 for an empty slot).
  std::array<std::uint64_t, 2> client_processes() const;
  CDelayedFree& delayed_free() { return delayed_; }
  CFailureReport& failure() { return failure_; }
  const DriverEnv& env() const { return env_; }
  bool unloading() const { return unloading_.load(); }

  // ---- rule lists ----
  NTSTATUS add_path_rule(std::uint32_t list, const std::u16string& volume, const std::u16string& path,
                         bool directory);
  void commit_path_rules(std::uint32_t list);

  // Driver unload: refused with STATUS_ACCESS_DENIED when the net state is
  // ready on a system older than code 6, or when not mandatory, the unload
  // guard is on and a client refuses. Otherwise frees everything (release)
  // and waits for the delayed frees. unload_hook runs before the volumes go
  // (the process reports stop there).
  NTSTATUS unload(bool mandatory);
  // What an unload frees, without its refusals (the stand-in's own end).
  void release();
  // The net state (listen checks, net rules) is up.
  void set_net_ready(bool ready) { net_ready_ = ready; }
  void set_unload_hook(std::function<void()> hook) { unload_hook_ = std::move(hook); }
  // Told after a rule list was committed or the rules were released, so that
  // what enforces them need not look for changes on a timer.
  void set_rules_hook(std::function<void()> hook) {
    vorn::Lock lock(rules_hook_mutex_);
    rules_hook_ = std::move(hook);
  }
  // Told when kept verdicts of read-only opens must go: of the file of that
  // name, or (null) all of them. Every command but the version, the debug
  // walk and this drop, and every connect and disconnect, drops them all: a
  // client's verdict may rest on any of its settings. Called before the
  // command's result goes back, so the client may act once it has that.
  // Told after whatever the net state is made of changed: the rule mode, a
  // net list or the redirection table committed, the listen rules, a client
  // come or gone, the unload begun. Called without the driver's locks, before
  // the command's result goes back.
  void set_net_hook(std::function<void()> hook) {
    vorn::Lock lock(net_hook_mutex_);
    net_hook_ = std::move(hook);
  }
  void set_kept_hook(std::function<void(const std::u16string* name)> hook) {
    vorn::Lock lock(rules_hook_mutex_);
    kept_hook_ = std::move(hook);
  }
  void drop_kept(const std::u16string* name);
  // Told of command 28, once for each name: the client has just put that
  // file back and lets its read verdicts be kept. Called before the result goes back.
  void set_restored_hook(std::function<void(const std::u16string& name)> hook) {
    vorn::Lock lock(rules_hook_mutex_);
    restored_hook_ = std::move(hook);
  }

 private:
  struct Slot {
    CClientPortPtr port;
    std::uint64_t process_id = 0;
    bool present() const { return port && process_id; }
  };
  CClientPortPtr client_port(int client) const;
  // The message for an event, its reply buffer's size, and what its reply says.
  struct Question {
    Bytes message;
    std::size_t buffer_size = 0;
    bool create = false;
    bool post_create = false;
    bool notice = false;
    bool process_report = false;
  };
  Question question_of(const EventMessage& m, const Switches& sw) const;
  AskResult read_reply(const Question& q, NTSTATUS st, const Bytes& reply);
  bool same_volume(const std::u16string& a, const std::u16string& b, bool match_case) const;
  NTSTATUS run_command(std::uint32_t command, std::uint32_t parameter, const std::uint8_t* message,
                       std::uint8_t* reply, std::size_t reply_size, std::uint32_t& reply_length);
  // A port command as its handler reads it: the parameter, the whole message,
  // its data part, and the reply buffer with what the reply fills of it.
  struct PortCommand {
    std::uint32_t parameter;
    const std::uint8_t* message;
    const std::uint8_t* data;
    std::uint8_t* reply;
    std::size_t reply_size;
    std::uint32_t& reply_length;
  };
  // One handler per command (run_command's table).
  NTSTATUS cmd_add_path_rule(const PortCommand& c);
  NTSTATUS cmd_commit_path_rules(const PortCommand& c);
  NTSTATUS cmd_set_client_monitor(const PortCommand& c);
  NTSTATUS cmd_set_no_client_verdict(const PortCommand& c);
  NTSTATUS cmd_set_write_data_max(const PortCommand& c);
  NTSTATUS cmd_set_reply_timeout(const PortCommand& c);
  NTSTATUS cmd_set_post_create_switch(const PortCommand& c);
  NTSTATUS cmd_set_match_switch(const PortCommand& c);
  NTSTATUS cmd_debug_dump(const PortCommand& c);
  NTSTATUS cmd_set_self_protection(const PortCommand& c);
  NTSTATUS cmd_get_rules_digest(const PortCommand& c);
  NTSTATUS cmd_get_version(const PortCommand& c);
  NTSTATUS cmd_set_rule_mode(const PortCommand& c);
  NTSTATUS cmd_register_process(const PortCommand& c);
  NTSTATUS cmd_net_rules_clear(const PortCommand& c);
  NTSTATUS cmd_net_rules_load(const PortCommand& c);
  NTSTATUS cmd_net_rules_commit(const PortCommand& c);
  NTSTATUS cmd_set_port_redirects(const PortCommand& c);
  NTSTATUS cmd_set_listen_rules(const PortCommand& c);
  NTSTATUS cmd_set_web_reads(const PortCommand& c);
  NTSTATUS cmd_drop_kept_verdicts(const PortCommand& c);
  NTSTATUS cmd_set_process_names(const PortCommand& c);
  NTSTATUS cmd_set_mounts_let(const PortCommand& c);
  NTSTATUS cmd_keep_restored_reads(const PortCommand& c);
  // A net rule list's number is 1-3; another is told and ignored.
  bool net_list_ok(std::uint32_t list);

  DriverEnv env_;
  CFailureReport failure_;
  vorn::Mutex silence_mutex_;
  ClientSilence silence_ VORN_GUARDED_BY(silence_mutex_);
  CDelayedFree delayed_;
  std::atomic<bool> unloading_{false};
  std::atomic<bool> net_ready_{false};
  std::function<void()> unload_hook_;
  void rules_changed();
  void net_changed();
  // Guards the hooks' values; the rules and kept hooks also run under it.
  vorn::Mutex rules_hook_mutex_;
  std::function<void()> rules_hook_ VORN_GUARDED_BY(rules_hook_mutex_);
  // Held while the net hook runs: its calls follow one another, each one
  // reading the state as it stands then.
  vorn::Mutex net_hook_mutex_;
  std::function<void()> net_hook_ VORN_GUARDED_BY(net_hook_mutex_);
  std::function<void(const std::u16string*)> kept_hook_ VORN_GUARDED_BY(rules_hook_mutex_);
  std::function<void(const std::u16string&)> restored_hook_ VORN_GUARDED_BY(rules_hook_mutex_);

  // The two clients' slots and the processes registered by command.
  mutable vorn::Mutex slots_mutex_;
  std::array<Slot, 2> slots_ VORN_GUARDED_BY(slots_mutex_);
  std::uint64_t csrss_pid_ VORN_GUARDED_BY(slots_mutex_) = 0;
  std::uint64_t services_pid_ VORN_GUARDED_BY(slots_mutex_) = 0;

  mutable vorn::Mutex switches_mutex_;
  Switches switches_ VORN_GUARDED_BY(switches_mutex_);

  // The attached volumes and the rule lists each holds.
  mutable vorn::Mutex volume_lock_;
  std::vector<std::shared_ptr<Volume>> volumes_ VORN_GUARDED_BY(volume_lock_);

  // The net state: rule lists staged and in force, redirections, listen rules.
  mutable vorn::Mutex net_lock_;
  std::array<std::vector<NetRule>, 3> net_staged_ VORN_GUARDED_BY(net_lock_);
  std::array<std::shared_ptr<const std::vector<NetRule>>, 3> net_active_ VORN_GUARDED_BY(net_lock_);
  std::shared_ptr<const std::vector<PortRedirectEntry>> redirects_ VORN_GUARDED_BY(net_lock_);
  std::shared_ptr<const ListenRules> listen_rules_ VORN_GUARDED_BY(net_lock_);
};

// Place codes of the driver's failure sites.
enum FailurePlace : std::uint32_t {
  PLACE_CONNECT_CONTEXT = 101,
  PLACE_CONNECT_SLOT = 102,
  PLACE_COMMAND_MESSAGE = 110,
  PLACE_COMMAND_UNKNOWN = 111,
  PLACE_COMMAND_LIST = 112,
  PLACE_RULE_STRING = 120,
  PLACE_RULE_VOLUME = 121,
  PLACE_RULE_DUPLICATE = 122,
  PLACE_NET_LIST = 130,
  PLACE_REDIRECT_COUNT = 140,
  PLACE_RULE_MODE = 141,
  PLACE_SEND_FAILED = 200,
  PLACE_REPLY_SHORT = 201,
  PLACE_REPLY_VERDICT = 202,
  PLACE_REPLY_NOT_FOUND = 203,
  PLACE_REPLY_REDIRECT = 204,
  PLACE_NOTICE_FAILED = 205,
  PLACE_PROCESS_SEND = 300,
  PLACE_PROCESS_QUEUE_FULL = 301,
  PLACE_NOTICE_BATCH_FAILED = 206,
  PLACE_UNLOAD_REFUSED = 400,
  PLACE_UNLOAD_OLD_SYSTEM = 401,
  PLACE_REPLY_TIMEOUT_RANGE = 142,
  PLACE_LISTEN_RULES = 143,
  PLACE_LISTEN_QUEUE_FULL = 302,
};

}  // namespace vorn::drv
