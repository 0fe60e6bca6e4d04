/*
 * Holds the state that file, process and net decisions rest on and is the one place where a client
 * can change it. A connected client's commands enter through on_port_message, go through one table
 * to a handler, and change switches, path rules or net rules. Events go the other way: they become
 * a message to a client, and its reply is checked and turned into a verdict. Path and net rules
 * are staged first and put in force by swapping a shared pointer, so a reader keeps the list it
 * holds while the replaced one goes to the delayed free. Each group of state has its own mutex,
 * and the net hook runs only after the locks on that state are released, so it can read the new
 * state.
 */
#include "driver_core.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>

namespace vorn::drv {

// Only A-Z changes: a name that differs in the case of a letter such as "Ä" stays different even
// when case is ignored. The length stays the same, so prefix lengths hold for both forms.
std::u16string ascii_lower(const std::u16string& s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

static std::u16string ascii_upper(const std::u16string& s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return out;
}

// Compares from the start of the name only: the directory rule "/site/" matches "/site/a.txt" but
// not "/sitemap", while the plain rule "/a/b" also matches "/a/bc". n_lower must be ascii_lower of
// n, since it stands in for n whenever match_case is off.
bool rule_matches(const Rule& r, const std::u16string& n, const std::u16string& n_lower, bool n_dir,
                  bool match_case) {
  const std::u16string& rn = match_case ? r.name : r.lower;
  const std::u16string& nn = match_case ? n : n_lower;
  if (nn.size() >= rn.size()) return nn.compare(0, rn.size(), rn) == 0;
  // The directory rule "/site/" also matches the directory "/site" itself.
  if (nn.size() + 1 == rn.size() && r.directory && n_dir) return rn.compare(0, nn.size(), nn) == 0;
  return false;
}

// ---- delayed free ----

CDelayedFree::CDelayedFree(CClockPtr clock, std::chrono::milliseconds delay)
    : clock_(std::move(clock)), delay_(delay) {}

// The waiting threads are detached and use this object's mutex and condition variable, so it must
// not go before the last of them has finished.
CDelayedFree::~CDelayedFree() {
  shutdown();
}

// The check of unloading_ and the count happen under one lock: shutdown either is seen here or
// sees the new count and waits for it. A null hold starts no thread, so callers may pass the old
// value of a list that was never set.
void CDelayedFree::later(std::shared_ptr<const void> hold) {
  if (!hold) return;
  {
    vorn::Lock lock(mutex_);
    if (unloading_) return;  // hold drops here
    ++pending_;
  }
  std::thread(
      [this](std::shared_ptr<const void> hold) {
        {
          // The lock ends with this block, so the held data is destroyed without the mutex and a
          // long free blocks neither later nor pending.
          vorn::Lock lk(mutex_);
          // Ends when the delay is over or as soon as shutdown sets unloading_, whichever is
          // first.
          vorn::clock_wait_for(*clock_, cv_, mutex_, delay_,
                               [this]() VORN_REQUIRES(mutex_) { return unloading_; });
        }
        // Must come before the count falls: when shutdown returns, the held references are gone,
        // not merely about to go.
        hold.reset();
        vorn::Lock lk(mutex_);
        --pending_;
        // Told with the mutex still held, so shutdown cannot wake, return and let the object be
        // destroyed while cv_ is in use here.
        cv_.notify_all();
      },
      std::move(hold))
      .detach();
}

int CDelayedFree::pending() const {
  vorn::Lock lock(mutex_);
  return pending_;
}

// The same condition variable wakes the sleeping threads and this waiter, hence notify_all on both
// sides. A second call finds the count at zero and returns at once.
void CDelayedFree::shutdown() {
  vorn::Lock lock(mutex_);
  unloading_ = true;
  cv_.notify_all();
  while (pending_ != 0) cv_.wait(mutex_);
}

// ---- core ----

CDriverCore::CDriverCore(DriverEnv env)
    : env_(std::move(env)), failure_(env_.clock, env_.debug_out), delayed_(env_.clock) {
  // Brought to upper case once, because add_path_rule looks up the upper-case form of a rule's
  // volume in this list.
  for (auto& v : env_.volumes) v = ascii_upper(v);
}

CDriverCore::~CDriverCore() {
  // Ends the waiting frees while all members are still alive; the call from the destructor of
  // delayed_ then has nothing left to wait for.
  delayed_.shutdown();
}

// Takes one client per type. The type (1 or 2) picks the slot and becomes the cookie that
// on_port_disconnect gets back, so slot and cookie always differ by one.
NTSTATUS CDriverCore::on_port_connect(const CClientPortPtr& port, const std::uint8_t* context,
                                      std::size_t size, std::uint64_t process_id, std::uint32_t& cookie) {
  auto ctx = decode_connect_context(context, size);
  if (!ctx || ctx->magic != kConnectMagic || ctx->version < kMinProtocolVersion ||
      (ctx->client_type != 1 && ctx->client_type != 2))
    return failure_.report(STATUS_INVALID_PARAMETER, PLACE_CONNECT_CONTEXT);
  {
    vorn::Lock lock(slots_mutex_);
    Slot& slot = slots_[ctx->client_type - 1];
    // Tests the port and not present(): a client that connected with process id 0 still fills its
    // slot, though it does not count as present.
    if (slot.port) return failure_.report(STATUS_UNSUCCESSFUL, PLACE_CONNECT_SLOT);
    slot.port = port;
    slot.process_id = process_id;
    cookie = ctx->client_type;
    // Runs under slots_mutex_, so the old verdicts are gone before another thread can reach the
    // new client through client_port. This sets the lock order: slots_mutex_ before
    // rules_hook_mutex_.
    drop_kept(nullptr);
  }
  net_changed();
  return STATUS_SUCCESS;
}

// Undoes on_port_connect. A cookie other than 1 or 2 names no slot and is ignored.
void CDriverCore::on_port_disconnect(std::uint32_t cookie) {
  CClientPortPtr port;
  {
    vorn::Lock lock(slots_mutex_);
    if (cookie < 1 || cookie > 2) return;
    // Moved out under the lock and closed at the end, so that close runs without slots_mutex_ and
    // the slot is free by then.
    port = std::move(slots_[cookie - 1].port);
    slots_[cookie - 1] = Slot{};
    // The registered processes belong to neither client alone, so they are forgotten only when
    // both slots are empty.
    if (!slots_[0].port && !slots_[1].port) csrss_pid_ = services_pid_ = 0;
  }
  drop_kept(nullptr);
  net_changed();
  if (port) port->close();
}

void CDriverCore::net_changed() {
  vorn::Lock lock(net_hook_mutex_);
  if (net_hook_) net_hook_();
}

std::array<std::uint64_t, 2> CDriverCore::client_processes() const {
  vorn::Lock lock(slots_mutex_);
  return {slots_[0].present() ? slots_[0].process_id : 0, slots_[1].present() ? slots_[1].process_id : 0};
}

// The name is lent for the call only: cmd_drop_kept_verdicts passes a pointer to its own local
// string, so a hook that needs it later must copy it.
void CDriverCore::drop_kept(const std::u16string* name) {
  vorn::Lock lock(rules_hook_mutex_);
  if (kept_hook_) kept_hook_(name);
}

// Returns a shared pointer, so a sender can wait for a reply without slots_mutex_ and the port
// stays alive even if the client disconnects meanwhile.
CClientPortPtr CDriverCore::client_port(int client) const {
  if (client < 1 || client > 2) return nullptr;
  vorn::Lock lock(slots_mutex_);
  const Slot& s = slots_[client - 1];
  return s.present() ? s.port : nullptr;
}

bool CDriverCore::client_present(int client) const {
  return client_port(client) != nullptr;
}
bool CDriverCore::client_takes_at_once(int client) const {
  const auto port = client_port(client);
  return port && port->takes_at_once();
}
bool CDriverCore::any_client_present() const {
  return client_present(1) || client_present(2);
}
// Gives 1 even when neither client is present, so the result is a usable index but no proof that
// somebody listens.
int CDriverCore::process_event_client() const {
  return client_present(2) ? 2 : 1;
}

bool CDriverCore::process_names_wanted() const {
  // Asked before the switches are locked, so slots_mutex_ and switches_mutex_ are not held
  // together here.
  const int client = process_event_client();
  vorn::Lock lock(switches_mutex_);
  return switches_.process_names[client - 1];
}

// A slot with process id 0 is not present, so pid 0 matches no client and gives 0.
int CDriverCore::is_client_process(std::uint64_t pid) const {
  vorn::Lock lock(slots_mutex_);
  for (int i = 0; i < 2; ++i)
    if (slots_[i].present() && slots_[i].process_id == pid) return i + 1;
  return 0;
}

// Takes the same type numbers as cmd_register_process. It gives 0 for another type, and for a
// process not registered or forgotten since both clients left.
std::uint64_t CDriverCore::registered_process(int type) const {
  vorn::Lock lock(slots_mutex_);
  return type == 2 ? csrss_pid_ : type == 3 ? services_pid_ : 0;
}

// Hands out a copy, so a caller that takes it once works with one consistent set even if a command
// changes the switches meanwhile.
Switches CDriverCore::switches() const {
  vorn::Lock lock(switches_mutex_);
  return switches_;
}

// Checks size and magic for all handlers: they are not given the message size and read at fixed
// offsets, relying on this test. The magic takes bytes 0-7, the command bytes 8-11 and the
// parameter bytes 12-15.
NTSTATUS CDriverCore::on_port_message(const std::uint8_t* message, std::size_t size, std::uint8_t* reply,
                                      std::size_t reply_size, std::uint32_t& reply_length) {
  // Cleared first, so a refused command or one without an answer reports no reply bytes.
  reply_length = 0;
  if (!message || size < kCommandMessageSize || rd64(message) != kCommandMagic)
    return failure_.report(STATUS_INVALID_PARAMETER, PLACE_COMMAND_MESSAGE);
  return run_command(rd32(message + 8), rd32(message + 12), message, reply, reply_size, reply_length);
}

NTSTATUS CDriverCore::run_command(std::uint32_t command, std::uint32_t parameter, const std::uint8_t* m,
                                  std::uint8_t* reply, std::size_t reply_size, std::uint32_t& reply_length) {
  struct Entry {
    std::uint32_t code;
    bool drops_kept;  // a command other than these drops the kept read verdicts
    NTSTATUS (CDriverCore::*run)(const PortCommand&);
  };
  // A new command needs an entry here. The flag matters for the commands that deal with kept
  // verdicts themselves: dropping them all first would make it pointless to name a single file.
  static constexpr Entry kCommands[] = {
      {PORT_CMD_ADD_PATH_RULE, true, &CDriverCore::cmd_add_path_rule},
      {PORT_CMD_COMMIT_PATH_RULES_ALT, true, &CDriverCore::cmd_commit_path_rules},
      {PORT_CMD_COMMIT_PATH_RULES, true, &CDriverCore::cmd_commit_path_rules},
      {PORT_CMD_SET_CLIENT_MONITOR, true, &CDriverCore::cmd_set_client_monitor},
      {PORT_CMD_SET_NO_CLIENT_VERDICT, true, &CDriverCore::cmd_set_no_client_verdict},
      {PORT_CMD_SET_WRITE_DATA_MAX, true, &CDriverCore::cmd_set_write_data_max},
      {PORT_CMD_SET_REPLY_TIMEOUT, true, &CDriverCore::cmd_set_reply_timeout},
      {PORT_CMD_SET_POST_CREATE_SWITCH, true, &CDriverCore::cmd_set_post_create_switch},
      {PORT_CMD_SET_MATCH_SWITCH, true, &CDriverCore::cmd_set_match_switch},
      {PORT_CMD_DEBUG_DUMP, false, &CDriverCore::cmd_debug_dump},
      {PORT_CMD_SET_SELF_PROTECTION, true, &CDriverCore::cmd_set_self_protection},
      {PORT_CMD_GET_RULES_DIGEST, false, &CDriverCore::cmd_get_rules_digest},
      {PORT_CMD_GET_VERSION, false, &CDriverCore::cmd_get_version},
      {PORT_CMD_SET_RULE_MODE, true, &CDriverCore::cmd_set_rule_mode},
      {PORT_CMD_REGISTER_PROCESS, true, &CDriverCore::cmd_register_process},
      {PORT_CMD_NET_RULES_CLEAR, true, &CDriverCore::cmd_net_rules_clear},
      {PORT_CMD_NET_RULES_LOAD, true, &CDriverCore::cmd_net_rules_load},
      {PORT_CMD_NET_RULES_COMMIT, true, &CDriverCore::cmd_net_rules_commit},
      {PORT_CMD_SET_PORT_REDIRECTS, true, &CDriverCore::cmd_set_port_redirects},
      {PORT_CMD_SET_LISTEN_RULES, true, &CDriverCore::cmd_set_listen_rules},
      {PORT_CMD_SET_WEB_READS, true, &CDriverCore::cmd_set_web_reads},
      {PORT_CMD_DROP_KEPT_VERDICTS, false, &CDriverCore::cmd_drop_kept_verdicts},
      {PORT_CMD_SET_PROCESS_NAMES, false, &CDriverCore::cmd_set_process_names},
      {PORT_CMD_SET_MOUNTS_LET, false, &CDriverCore::cmd_set_mounts_let},
      {PORT_CMD_KEEP_RESTORED_READS, false, &CDriverCore::cmd_keep_restored_reads},
  };
  const auto entry = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&](const Entry& e) { return e.code == command; });
  // A code that is not in the table drops the kept verdicts as well before it is refused.
  if (entry == std::end(kCommands) || entry->drops_kept) drop_kept(nullptr);
  if (entry == std::end(kCommands)) return failure_.report(STATUS_INVALID_PARAMETER, PLACE_COMMAND_UNKNOWN);
  return (this->*entry->run)(
      PortCommand{parameter, m, m + kCommandDataOffset, reply, reply_size, reply_length});
}

// On false the callers still answer STATUS_SUCCESS, so a wrong list number shows only in the
// failure report and changes nothing.
bool CDriverCore::net_list_ok(std::uint32_t list) {
  if (list >= 1 && list <= 3) return true;
  failure_.report(STATUS_INVALID_PARAMETER, PLACE_NET_LIST);
  return false;
}

// Byte 0 of the data part is the directory flag; the volume and the path are read at fixed offsets
// from the start of the whole message.
NTSTATUS CDriverCore::cmd_add_path_rule(const PortCommand& c) {
  auto volume = get_utf16z(c.message + 17, kVolumeNameBytes / 2);
  auto path = get_utf16z(c.message + 25, kMaxRuleChars);
  // The volume may be empty: the Linux name space has no drive letter.
  if (!volume || !path || path->empty()) return failure_.report(STATUS_INVALID_PARAMETER, PLACE_RULE_STRING);
  return add_path_rule(c.parameter, *volume, *path, c.data[0] != 0);
}

NTSTATUS CDriverCore::cmd_commit_path_rules(const PortCommand& c) {
  // commit_path_rules uses the list number as an index without a check of its own, so the range
  // must be settled here. A bad number is reported, but the command still succeeds.
  if (c.parameter < 1 || c.parameter > 3) {
    failure_.report(STATUS_INVALID_PARAMETER, PLACE_COMMAND_LIST);
    return STATUS_SUCCESS;
  }
  commit_path_rules(c.parameter);
  return STATUS_SUCCESS;
}

// A parameter other than 1 or 2 changes nothing and still succeeds.
NTSTATUS CDriverCore::cmd_set_client_monitor(const PortCommand& c) {
  vorn::Lock lock(switches_mutex_);
  if (c.parameter == 1) switches_.client1_monitor = c.data[0] != 0;
  if (c.parameter == 2) switches_.client2_monitor = c.data[0] != 0;
  return STATUS_SUCCESS;
}

NTSTATUS CDriverCore::cmd_set_no_client_verdict(const PortCommand& c) {
  vorn::Lock lock(switches_mutex_);
  if (c.parameter == 1) switches_.no_client_deny = c.data[0] != 0;
  return STATUS_SUCCESS;
}

NTSTATUS CDriverCore::cmd_set_write_data_max(const PortCommand& c) {
  vorn::Lock lock(switches_mutex_);
  // A larger wish is cut, not refused: 0x30000 becomes 0x20000. question_of applies the limit to
  // each write event.
  switches_.write_data_max = std::min(c.parameter, kWriteDataCap);
  return STATUS_SUCCESS;
}

NTSTATUS CDriverCore::cmd_set_reply_timeout(const PortCommand& c) {
  // Bounded: a wait of any length turns into time arithmetic that
  // overflows, and a garbage wait lets the no-client verdict decide.
  const std::uint64_t ms = rd64(c.message + 12);
  if (ms > kMaxReplyTimeoutMs) return failure_.report(STATUS_INVALID_PARAMETER, PLACE_REPLY_TIMEOUT_RANGE);
  vorn::Lock lock(switches_mutex_);
  switches_.reply_timeout_ms = ms;
  return STATUS_SUCCESS;
}

NTSTATUS CDriverCore::cmd_set_post_create_switch(const PortCommand& c) {
  vorn::Lock lock(switches_mutex_);
  switches_.post_create_switch = c.message[12];
  return STATUS_SUCCESS;
}

// Rules carry their name in both forms, so the switch takes effect at the next comparison without
// the rules being loaded again.
NTSTATUS CDriverCore::cmd_set_match_switch(const PortCommand& c) {
  vorn::Lock lock(switches_mutex_);
  switches_.match_case = c.message[12];
  return STATUS_SUCCESS;
}

NTSTATUS CDriverCore::cmd_debug_dump(const PortCommand& /*c*/) {
  vorn::Lock lock(volume_lock_);
  for (const auto& v : volumes_) (void)v;  // the walk prints nothing
  return STATUS_SUCCESS;
}

// The four guards share the four bytes of the parameter field and are all set at once: a client
// that wants to change one must send the other three as they are.
NTSTATUS CDriverCore::cmd_set_self_protection(const PortCommand& c) {
  vorn::Lock lock(switches_mutex_);
  switches_.unload_guard = c.message[12];
  switches_.process_guard = c.message[13];
  switches_.thread_guard = c.message[14];
  switches_.registry_guard = c.message[15];
  return STATUS_SUCCESS;
}

// The reply has two parts: the rules digest, which must fit, and the note of client 1's silence,
// which is added only when the buffer has room for it.
NTSTATUS CDriverCore::cmd_get_rules_digest(const PortCommand& c) {
  if (!c.reply || c.reply_size < kRulesDigestOffset + kRulesDigestBytes) return STATUS_INVALID_PARAMETER;
  encode_rules_in_force(rules_in_force(), c.reply + kRulesDigestOffset);
  c.reply_length = static_cast<std::uint32_t>(kRulesDigestOffset + kRulesDigestBytes);
  if (c.reply_size >= kSilenceOffset + kSilenceBytes) {
    vorn::Lock lock(silence_mutex_);
    encode_client_silence(silence_, c.reply + kSilenceOffset);
    // Cleared once it is handed over, so each note is told one time. A reply too small for it
    // leaves the note for a later call.
    silence_ = {};
    c.reply_length = static_cast<std::uint32_t>(kSilenceOffset + kSilenceBytes);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CDriverCore::cmd_get_version(const PortCommand& c) {
  // A buffer smaller than a command message gets no version: the command succeeds with
  // reply_length 0.
  if (c.reply && c.reply_size > kCommandMessageSize - 1) {
    wr32(c.reply + 12, env_.driver_version);
    c.reply_length = static_cast<std::uint32_t>(c.reply_size);
  }
  return STATUS_SUCCESS;
}

// A mode outside 1 to 4 is reported and the old one stays, yet the command succeeds.
NTSTATUS CDriverCore::cmd_set_rule_mode(const PortCommand& c) {
  if (c.parameter < 1 || c.parameter > 4) {
    failure_.report(STATUS_INVALID_PARAMETER, PLACE_RULE_MODE);
    return STATUS_SUCCESS;
  }
  {
    vorn::Lock lock(switches_mutex_);
    switches_.net_rule_mode = c.parameter;
  }
  net_changed();
  return STATUS_SUCCESS;
}

// Returns what the lookup says, also for a parameter that registers nothing. The id is stored only
// after the lookup succeeded; without a lookup function each process counts as unknown.
NTSTATUS CDriverCore::cmd_register_process(const PortCommand& c) {
  const std::uint64_t pid = rd64(c.data);
  NTSTATUS st = env_.process_lookup ? env_.process_lookup(pid) : STATUS_INVALID_PARAMETER;
  if (nt_success(st) && (c.parameter == 2 || c.parameter == 3)) {
    vorn::Lock lock(slots_mutex_);
    (c.parameter == 2 ? csrss_pid_ : services_pid_) = pid;
  }
  return st;
}

// First step of replacing a net list: clear, load once per rule, commit. Readers keep seeing the
// active list until the commit.
NTSTATUS CDriverCore::cmd_net_rules_clear(const PortCommand& c) {
  if (!net_list_ok(c.parameter)) return STATUS_SUCCESS;
  vorn::Lock lock(net_lock_);
  net_staged_[c.parameter - 1].clear();
  return STATUS_SUCCESS;
}

NTSTATUS CDriverCore::cmd_net_rules_load(const PortCommand& c) {
  if (!net_list_ok(c.parameter)) return STATUS_SUCCESS;
  NetRule r = decode_net_rule(c.data);
  // A record without the expected tag is skipped and the command succeeds, so the rest of the list
  // can still be loaded.
  if (r.tag != kNetRuleTag) return STATUS_SUCCESS;
  vorn::Lock lock(net_lock_);
  net_staged_[c.parameter - 1].push_back(r);
  return STATUS_SUCCESS;
}

// The staged list replaces the active one as a whole. Committing with nothing staged puts an empty
// list in force, which is not the null that active_net_rules gives before the first commit.
NTSTATUS CDriverCore::cmd_net_rules_commit(const PortCommand& c) {
  if (!net_list_ok(c.parameter)) return STATUS_SUCCESS;
  std::shared_ptr<const std::vector<NetRule>> old;
  {
    vorn::Lock lock(net_lock_);
    auto fresh = std::make_shared<const std::vector<NetRule>>(std::move(net_staged_[c.parameter - 1]));
    net_staged_[c.parameter - 1].clear();
    old = std::exchange(net_active_[c.parameter - 1], fresh);
  }
  // At the first commit old is null, which later ignores.
  delayed_.later(std::move(old));
  net_changed();
  return STATUS_SUCCESS;
}

// Replaces the whole table in one command; a count of 0 removes it, and port_redirects then
// returns null. The count is checked before the loop because it decides how far the loop reads.
NTSTATUS CDriverCore::cmd_set_port_redirects(const PortCommand& c) {
  if (c.parameter > kMaxPortRedirects) return failure_.report(STATUS_INVALID_PARAMETER, PLACE_REDIRECT_COUNT);
  std::shared_ptr<const std::vector<PortRedirectEntry>> fresh;
  if (c.parameter > 0) {
    auto table = std::make_shared<std::vector<PortRedirectEntry>>();
    for (std::uint32_t i = 0; i < c.parameter; ++i)
      table->push_back(decode_port_redirect(c.data + 4 + i * kPortRedirectEntrySize));
    fresh = std::move(table);
  }
  std::shared_ptr<const std::vector<PortRedirectEntry>> old;
  {
    vorn::Lock lock(net_lock_);
    old = std::exchange(redirects_, fresh);
  }
  delayed_.later(std::move(old));
  net_changed();
  return STATUS_SUCCESS;
}

// The first four data bytes are the flags, and the records follow without gaps: record i starts at
// 4 + i * kListenRuleSize.
NTSTATUS CDriverCore::cmd_set_listen_rules(const PortCommand& c) {
  // All or nothing: a bad record leaves the rules as they were.
  if (c.parameter > kMaxListenRules) return failure_.report(STATUS_INVALID_PARAMETER, PLACE_LISTEN_RULES);
  auto fresh = std::make_shared<ListenRules>();
  fresh->flags = rd32(c.data);
  for (std::uint32_t i = 0; i < c.parameter; ++i) {
    auto rule = decode_listen_rule(c.data + 4 + i * kListenRuleSize);
    if (!rule) return failure_.report(STATUS_INVALID_PARAMETER, PLACE_LISTEN_RULES);
    fresh->rules.push_back(std::move(*rule));
  }
  {
    vorn::Lock lock(net_lock_);
    // Goes without the delayed free: a reader that got the old rules from listen_rules shares
    // their ownership and keeps them alive.
    listen_rules_ = std::move(fresh);
  }
  net_changed();
  return STATUS_SUCCESS;
}

// The account comes in the parameter and the wait in the data. Both are set under one lock, so no
// reader pairs a new account with an old wait. The limit of 86400000 fits 32 bits, so the cast
// loses nothing.
NTSTATUS CDriverCore::cmd_set_web_reads(const PortCommand& c) {
  const std::uint64_t ms = rd32(c.data);
  if (ms > kMaxReplyTimeoutMs) return failure_.report(STATUS_INVALID_PARAMETER, PLACE_REPLY_TIMEOUT_RANGE);
  vorn::Lock lock(switches_mutex_);
  switches_.web_uid = c.parameter;
  switches_.web_read_timeout_ms = static_cast<std::uint32_t>(ms);
  return STATUS_SUCCESS;
}

// Parameter 0 drops all kept verdicts and 1 those of the named file; another value has no name and
// is refused like a bad string.
NTSTATUS CDriverCore::cmd_drop_kept_verdicts(const PortCommand& c) {
  if (c.parameter == 0) {
    drop_kept(nullptr);
    return STATUS_SUCCESS;
  }
  auto name = c.parameter == 1 ? get_utf16z(c.data, kMaxRuleChars) : std::nullopt;
  if (!name || name->empty()) return failure_.report(STATUS_INVALID_PARAMETER, PLACE_RULE_STRING);
  drop_kept(&*name);
  return STATUS_SUCCESS;
}

// Refuses other client numbers instead of ignoring them, as the parameter becomes an index into an
// array of two.
NTSTATUS CDriverCore::cmd_set_process_names(const PortCommand& c) {
  if (c.parameter != 1 && c.parameter != 2)
    return failure_.report(STATUS_INVALID_PARAMETER, PLACE_COMMAND_LIST);
  vorn::Lock lock(switches_mutex_);
  switches_.process_names[c.parameter - 1] = c.data[0] != 0;
  return STATUS_SUCCESS;
}

NTSTATUS CDriverCore::cmd_set_mounts_let(const PortCommand& c) {
  if (c.parameter != 1) return failure_.report(STATUS_INVALID_PARAMETER, PLACE_COMMAND_LIST);
  vorn::Lock lock(switches_mutex_);
  switches_.client1_lets_mounts = c.data[0] != 0;
  return STATUS_SUCCESS;
}

NTSTATUS CDriverCore::cmd_keep_restored_reads(const PortCommand& c) {
  // Every name is read before any is told: a bad one refuses them all.
  std::vector<std::u16string> names;
  std::size_t at = 0;
  const std::size_t room = kCommandMessageSize - kCommandDataOffset;
  for (std::uint32_t i = 0; i < c.parameter; ++i) {
    // The test of at against room comes first because room - at is unsigned and would wrap to a
    // huge length. A count larger than the names present is refused at the first one missing.
    auto name = at < room ? get_utf16z(c.data + at, (room - at) / 2) : std::nullopt;
    if (!name || name->empty()) return failure_.report(STATUS_INVALID_PARAMETER, PLACE_RULE_STRING);
    // Steps over the name and its terminator, two bytes per character: "/a" takes 2 * (2 + 1) = 6
    // bytes.
    at += 2 * (name->size() + 1);
    names.push_back(std::move(*name));
  }
  // Reached with no names only when the count was 0, which is refused too.
  if (names.empty()) return failure_.report(STATUS_INVALID_PARAMETER, PLACE_RULE_STRING);
  // Held over the whole loop, so a drop of kept verdicts, which needs the same mutex, cannot fall
  // between two names.
  vorn::Lock lock(rules_hook_mutex_);
  if (restored_hook_)
    for (const auto& name : names) restored_hook_(name);
  return STATUS_SUCCESS;
}

bool CDriverCore::same_volume(const std::u16string& a, const std::u16string& b, bool match_case) const {
  return match_case ? a == b : ascii_lower(a) == ascii_lower(b);
}

// Stages a rule; nothing is enforced until commit_path_rules runs for the same list. The first
// rule for a volume attaches it, provided the host listed that volume or its name is empty.
NTSTATUS CDriverCore::add_path_rule(std::uint32_t list, const std::u16string& volume,
                                    const std::u16string& path, bool directory) {
  if (list < 1 || list > 3) return failure_.report(STATUS_CANCELLED, PLACE_COMMAND_LIST);
  const bool match_case = switches().match_case != 0;
  vorn::Lock lock(volume_lock_);
  std::shared_ptr<Volume> vol;
  for (auto& v : volumes_)
    if (same_volume(v->name, volume, match_case)) vol = v;
  if (!vol) {
    const std::u16string upper = ascii_upper(volume);
    bool known =
        upper.empty() || std::find(env_.volumes.begin(), env_.volumes.end(), upper) != env_.volumes.end();
    if (!known) return failure_.report(STATUS_CANCELLED, PLACE_RULE_VOLUME);
    vol = std::make_shared<Volume>();
    vol->name = upper;
    volumes_.push_back(vol);
  }
  Rule r;
  r.name = path;
  r.directory = directory;
  // A directory rule ends with the separator: "/" in the Linux name space.
  const char16_t sep = volume.empty() ? u'/' : u'\\';
  // Makes "/site" into "/site/", so that the prefix test stops at a whole path component. A name
  // that already ends with the separator is left alone.
  if (directory && (r.name.empty() || r.name.back() != sep)) r.name.push_back(sep);
  r.lower = ascii_lower(r.name);
  // Refuses any rule that a staged one already covers, not just an equal one: after "/site/",
  // "/site/img/" is refused, while the opposite order is accepted. Only staged rules of this list
  // and volume count, so the active rules can be sent again for the next commit.
  for (const Rule& staged : vol->staged[list - 1])
    if (rule_matches(staged, r.name, r.lower, r.directory, match_case))
      return failure_.report(STATUS_CANCELLED, PLACE_RULE_DUPLICATE);
  vol->staged[list - 1].push_back(std::move(r));
  return STATUS_SUCCESS;
}

// Replaces the list on all volumes at once: a volume with nothing staged for it loses its active
// rules of that list. Volumes left without any active list are detached.
void CDriverCore::commit_path_rules(std::uint32_t list) {
  std::vector<std::shared_ptr<const void>> old;
  {
    vorn::Lock lock(volume_lock_);
    for (auto it = volumes_.begin(); it != volumes_.end();) {
      Volume& v = **it;
      RuleChainPtr fresh;
      if (!v.staged[list - 1].empty())
        fresh = std::make_shared<const RuleChain>(std::move(v.staged[list - 1]));
      v.staged[list - 1].clear();
      // Atomic because find_volume hands out the Volume itself, whose active lists can then be
      // read without volume_lock_. Such a reader gets either the old chain or the new one.
      RuleChainPtr prev = std::atomic_exchange(&v.active[list - 1], fresh);
      if (prev) old.push_back(std::move(prev));
      const bool empty =
          std::all_of(v.active.begin(), v.active.end(), [](const RuleChainPtr& c) { return !c; });
      it = empty ? volumes_.erase(it) : it + 1;
    }
  }
  // Done after the lock is released, since each call starts a thread. The hook that follows may in
  // turn ask for the rules, which takes volume_lock_ again.
  for (auto& o : old) delayed_.later(std::move(o));
  rules_changed();
}

// A newer note replaces one not yet fetched; only the latest is kept for cmd_get_rules_digest.
void CDriverCore::note_client1_silence(const ClientSilence& silence) {
  vorn::Lock lock(silence_mutex_);
  silence_ = silence;
}

// Reads active lists only, not staged rules. The switches are taken after volume_lock_ is
// released, so the two parts are separate snapshots.
RulesInForce CDriverCore::rules_in_force() const {
  RulesInForce r;
  {
    vorn::Lock lock(volume_lock_);
    for (const auto& v : volumes_)
      for (std::size_t list = 0; list < 3; ++list)
        if (RuleChainPtr chain = std::atomic_load(&v->active[list]))
          for (const Rule& rule : *chain) r.lists[list].add(v->name, rule.name, rule.directory);
  }
  const Switches s = switches();
  r.client1_monitor = s.client1_monitor;
  r.client2_monitor = s.client2_monitor;
  return r;
}

void CDriverCore::rules_changed() {
  vorn::Lock lock(rules_hook_mutex_);
  if (rules_hook_) rules_hook_();
}

// Stored volume names are upper case and the given one is converted, so this lookup ignores the
// match_case switch. The returned chain is not changed after its commit, so it can be walked
// without a lock.
RuleChainPtr CDriverCore::active_rules(const std::u16string& volume, int list) const {
  if (list < 1 || list > 3) return nullptr;
  vorn::Lock lock(volume_lock_);
  for (const auto& v : volumes_)
    if (v->name == ascii_upper(volume)) return std::atomic_load(&v->active[list - 1]);
  return nullptr;
}

std::shared_ptr<Volume> CDriverCore::find_volume(const std::u16string& name) const {
  const bool match_case = switches().match_case != 0;
  vorn::Lock lock(volume_lock_);
  for (const auto& v : volumes_)
    if (same_volume(v->name, name, match_case)) return v;
  return nullptr;
}

std::vector<std::u16string> CDriverCore::attached_volumes() const {
  vorn::Lock lock(volume_lock_);
  std::vector<std::u16string> out;
  for (const auto& v : volumes_) out.push_back(v->name);
  return out;
}

// The list must be 1 to 3: it is used as an index.
std::size_t CDriverCore::staged_count(const std::u16string& volume, int list) const {
  vorn::Lock lock(volume_lock_);
  for (const auto& v : volumes_)
    if (v->name == ascii_upper(volume)) return v->staged[list - 1].size();
  return 0;
}

std::shared_ptr<const std::vector<NetRule>> CDriverCore::active_net_rules(int list) const {
  vorn::Lock lock(net_lock_);
  return list >= 1 && list <= 3 ? net_active_[list - 1] : nullptr;
}

std::shared_ptr<const std::vector<PortRedirectEntry>> CDriverCore::port_redirects() const {
  vorn::Lock lock(net_lock_);
  return redirects_;
}

std::shared_ptr<const ListenRules> CDriverCore::listen_rules() const {
  vorn::Lock lock(net_lock_);
  return listen_rules_;
}

static bool is_create_event(std::uint32_t code) {
  return code == DRV_EVT_PRE_CREATE || code == DRV_EVT_POST_CREATE;
}

// Works on a copy and strips what the event does not carry to a client: data goes only with a
// pre-write, name3 only with the not-found query event.
CDriverCore::Question CDriverCore::question_of(const EventMessage& m, const Switches& sw) const {
  Question q;
  EventMessage msg = m;
  if (msg.header.event_code == DRV_EVT_PRE_WRITE) {
    // With the default limit of 65536, a write of 100000 bytes shows the client its first 65536.
    if (msg.data.size() > sw.write_data_max) msg.data.resize(sw.write_data_max);
  } else {
    msg.data.clear();
  }
  if (msg.header.event_code != DRV_EVT_POST_QUERY_NOT_FOUND) msg.name3.reset();
  q.message = encode_event(msg);
  const std::size_t variable = q.message.size() - kEventHeaderSize;
  q.create = is_create_event(msg.header.event_code);
  q.post_create = msg.header.event_code == DRV_EVT_POST_CREATE;
  // A create event can be answered with a redirect name, so it gets the larger buffer. Other
  // events, and creates with 65536 or more bytes after the header, get one as long as the message.
  q.buffer_size = q.create && variable < 65536 ? kCreateEventBufferSize : q.message.size();
  // Notices: no verdict is taken from them. Process starts and exits come
  // from every program the machine runs, so waiting for each answer would
  // cost both sides a round of wake-ups per report for nothing. A client
  // that stops reading holds a process report as long as it held one whose
  // answer was awaited, so a hung client fails them (and fills the failure
  // log) no faster than before.
  q.process_report =
      msg.header.event_code == DRV_EVT_PROCESS_CREATE || msg.header.event_code == DRV_EVT_PROCESS_EXIT;
  q.notice = msg.header.event_code == DRV_EVT_REGISTRY || q.process_report;
  return q;
}

// Blocks the caller until the reply, an error or the time-out. Without a client it returns the
// undecided verdict and reports no failure, as an absent client is a normal state.
AskResult CDriverCore::ask_user_mode(int client, const EventMessage& m) {
  const Switches sw = switches();
  const Question q = question_of(m, sw);
  CClientPortPtr port = client_port(client);
  if (!port) return AskResult{};
  if (q.notice) {
    // With the defaults, a process report may wait 30000 ms to be taken and a registry notice 500
    // ms.
    const NTSTATUS st = port->send_message(
        q.message, nullptr, 0,
        std::chrono::milliseconds(q.process_report ? sw.reply_timeout_ms : sw.notice_timeout_ms));
    return read_reply(q, st, {});
  }
  Bytes reply;
  const NTSTATUS st =
      port->send_message(q.message, &reply, q.buffer_size, std::chrono::milliseconds(sw.reply_timeout_ms));
  return read_reply(q, st, reply);
}

// Runs done on the caller's thread when there is no client or the event is a notice, so the caller
// must not hold a lock that done needs.
void CDriverCore::ask_user_mode_async(int client, const EventMessage& m,
                                      std::function<void(AskResult)> done) {
  const Switches sw = switches();
  CClientPortPtr port = client_port(client);
  if (!port) return done(AskResult{});
  // Shared because the question is needed again to read the reply, after this function has
  // returned.
  auto q = std::make_shared<Question>(question_of(m, sw));
  if (q->notice) return done(ask_user_mode(client, m));
  Bytes message = q->message;
  // The callback also uses this core to read the reply and report failures, so the core must
  // outlive the questions still open.
  port->send_message_async(
      std::move(message), q->buffer_size, std::chrono::milliseconds(sw.reply_timeout_ms),
      [this, q, done = std::move(done)](NTSTATUS st, Bytes reply) { done(read_reply(*q, st, reply)); });
}

// Turns a status and raw bytes into a result. Whatever is wrong with them, the verdict stays
// undecided and the caller's fallback applies; only a well-formed reply sets another one.
AskResult CDriverCore::read_reply(const Question& q, NTSTATUS st, const Bytes& reply) {
  AskResult result;
  if (q.notice) {
    if (st == STATUS_SUCCESS) {
      result.verdict = PORT_RESULT_NOTICE_DELIVERED;
    } else {
      failure_.report(st, q.process_report ? PLACE_SEND_FAILED : PLACE_NOTICE_FAILED);
    }
    return result;
  }
  const bool create = q.create;
  if (st != STATUS_SUCCESS) {
    failure_.report(st, PLACE_SEND_FAILED);
    return result;
  }
  // The size field at byte 8 gives the fixed part alone, even when a redirect name follows. The
  // length is tested first, so the reads after it stay inside the reply.
  if (reply.size() < kEventReplySize || rd32(reply.data() + 8) != kEventReplySize ||
      rd64(reply.data()) != kEventMagic) {
    failure_.report(STATUS_INVALID_PARAMETER, PLACE_REPLY_SHORT);
    return result;
  }
  const std::uint32_t verdict = rd32(reply.data() + 12);
  switch (verdict) {
    case 0:
    case 1:
      failure_.report(STATUS_INVALID_PARAMETER, PLACE_REPLY_VERDICT);
      return result;
    case PORT_VERDICT_NOT_FOUND:
      // Not found makes sense only as an answer to an open; for another event the reply counts as
      // no answer.
      if (!create) {
        failure_.report(STATUS_INVALID_PARAMETER, PLACE_REPLY_NOT_FOUND);
        return result;
      }
      result.verdict = verdict;
      return result;
    case PORT_VERDICT_REDIRECT: {
      // The byte length of the name that follows, with its two-byte terminator; the reply must end
      // exactly there. For 10, the loop reads at 0, 2, 4 and 6: four characters, with the last two
      // bytes left out.
      const std::uint16_t slot = rd16(reply.data() + 16);
      if (!create || slot < 3 || reply.size() < kEventReplySize + 1 ||
          reply.size() != kEventReplySize + slot) {
        failure_.report(STATUS_INVALID_PARAMETER, PLACE_REPLY_REDIRECT);
        return result;
      }
      std::u16string name;
      for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(slot - 2); i += 2)
        name.push_back(static_cast<char16_t>(rd16(reply.data() + kEventReplySize + i)));
      result.redirect_name = std::move(name);
      result.verdict = verdict;
      return result;
    }
    default:
      // Other codes pass through unchanged, the undecided one included, so callers must be ready
      // for any value here.
      result.verdict = verdict;
      // Only an allow or pass after a post-create can be kept; the keep byte is ignored for other
      // events and verdicts, and a value other than the two known ones means do not keep.
      result.keep = q.post_create && (verdict == PORT_VERDICT_ALLOW || verdict == PORT_VERDICT_PASS) &&
                    (reply[kReplyKeepOffset] == kKeepReads || reply[kReplyKeepOffset] == kKeepEveryOpen);
      result.every_open = result.keep && reply[kReplyKeepOffset] == kKeepEveryOpen;
      return result;
  }
}

// An absent client gives STATUS_PORT_DISCONNECTED without a failure report; only a send that was
// tried and failed is reported.
NTSTATUS CDriverCore::tell_user_mode(int client, const Bytes& batch) {
  CClientPortPtr port = client_port(client);
  if (!port) return STATUS_PORT_DISCONNECTED;
  const NTSTATUS st =
      port->send_message(batch, nullptr, 0, std::chrono::milliseconds(switches().reply_timeout_ms));
  if (st != STATUS_SUCCESS) failure_.report(st, PLACE_NOTICE_BATCH_FAILED);
  return st;
}

std::uint32_t CDriverCore::client1_decision(const EventMessage& m, std::optional<std::u16string>* redirect) {
  AskResult r;
  if (client_present(1)) r = ask_user_mode(1, m);
  // Covers an absent client, a time-out, a malformed reply and a client that gives no decision.
  // *redirect is left untouched in this case.
  if (r.verdict == PORT_VERDICT_UNDECIDED)
    return switches().no_client_deny ? PORT_VERDICT_DENY : PORT_VERDICT_ALLOW;
  // Also clears an older value: a verdict without a redirect stores an empty optional.
  if (redirect) *redirect = std::move(r.redirect_name);
  return r.verdict;
}

NTSTATUS CDriverCore::unload(bool mandatory) {
  // The net state of a system before code 6 cannot be taken down safely.
  if (net_ready_ && env_.os_version < 6)
    return failure_.report(STATUS_ACCESS_DENIED, PLACE_UNLOAD_OLD_SYSTEM);
  // The tests run from cheap to costly, so clients are asked only when the guard is on and the
  // unload may be refused. Only a deny stops it: if no client answers, the unload goes on.
  if (!mandatory && switches().unload_guard && unload_verdict(0) == PORT_VERDICT_DENY)
    return failure_.report(STATUS_ACCESS_DENIED, PLACE_UNLOAD_REFUSED);
  release();
  return STATUS_SUCCESS;
}

// Client 2 is asked only after client 1 gave no decision, so with two silent clients and the
// default time-out this can take 2 * 30000 ms, one minute.
std::uint32_t CDriverCore::unload_verdict(std::uint64_t pid) {
  EventMessage m;
  m.header.event_code = DRV_EVT_UNLOAD_QUERY;
  m.header.process_id = pid;
  std::uint32_t v = PORT_VERDICT_UNDECIDED;
  if (client_present(1)) v = ask_user_mode(1, m).verdict;
  if (v == PORT_VERDICT_UNDECIDED && client_present(2)) v = ask_user_mode(2, m).verdict;
  return v;
}

void CDriverCore::release() {
  // Lets the teardown run once; a later call returns at once, even while the first is still at
  // work. The flag is already set when the hooks below run, so they can see it through
  // unloading().
  if (unloading_.exchange(true)) return;
  if (unload_hook_) unload_hook_();
  {
    vorn::Lock lock(volume_lock_);
    // A reader that still holds a Volume or a chain keeps it alive; the list itself is empty
    // before the rules hook is told.
    volumes_.clear();
  }
  rules_changed();
  // Modes 2 and 4 block every packet from here on; listens pass.
  net_changed();
  // Taken out under the lock and closed without it: a close that leads back to on_port_disconnect
  // needs slots_mutex_ itself.
  std::array<CClientPortPtr, 2> ports;
  {
    vorn::Lock lock(slots_mutex_);
    for (int i = 0; i < 2; ++i) ports[i] = std::move(slots_[i].port);
    slots_ = {};
  }
  for (auto& p : ports)
    if (p) p->close();
  // Comes last and waits until the replaced lists are let go; from here on delayed_ drops what it
  // is given at once.
  delayed_.shutdown();
}

}  // namespace vorn::drv
