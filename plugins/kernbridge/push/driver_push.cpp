/*
 * Turns calls for path rules, net rules and switches into fixed-size command messages and hands
 * them to the driver port through send. Monitored paths are gathered first under path_mutex_, then
 * sent one by one and put in force by a closing commit; net rules go as clear, load, commit. A
 * digest of what each path list was left with is kept beside them, so it can be compared with what
 * the driver reports. When a marks state is available, success for pushed paths is logged later by
 * a worker thread that polls that state under marks_mutex_. Some calls log a failed send and carry
 * on, while others let the exception reach the caller.
 */
#include "driver_push.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "driver/port_codec.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

namespace vorn::kernbridge {

namespace drv = vorn::drv;
using Bytes = std::vector<std::uint8_t>;

namespace {
constexpr std::uint32_t kLogId = 0x10003;  // LOG_ID_KERNBRIDGE
// A pushed path's marks are looked for this often, and told short at the
// latest after the limit (a site of a million files is marked in about 10 s).
constexpr auto kMarksLook = std::chrono::milliseconds(100);
constexpr auto kMarksWaitLimit = std::chrono::minutes(5);

// A wide character of 0x10000 or more becomes a surrogate pair, anything lower is copied as one
// unit. For example 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give 0xD83D and whose
// low ten bits 0x200 give 0xDE00.
std::u16string u16(const std::wstring& w) {
  std::u16string out;
  for (wchar_t c : w) {
    auto v = static_cast<std::uint32_t>(c);
    if (v >= 0x10000) {
      v -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(v));
    }
  }
  return out;
}

// Rethrows the stored exception to find out its type. The tag comes with its bracket still open
// and is closed here: "[wdi,gdv" becomes "[wdi,gdv,STDE] info=..." for a standard exception and
// "[wdi,gdv,OTHE]" for others.
std::string text_of(const std::exception_ptr& e, const std::string& tag) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return tag + ",STDE] info=" + x.what();
  } catch (...) {
    return tag + ",OTHE]";
  }
}
}  // namespace

// Callers write their fields from offset 12 on and rely on what they leave alone being zero.
Bytes CDriverPush::make_port_message(std::uint32_t command) {
  return drv::make_command(command, 0);
}

// Layout: the list at 12, the directory flag at 16, the volume from 17 and the path from 25. The
// eight bytes for the volume hold "C:" and its terminator, six bytes in UTF-16.
Bytes CDriverPush::path_rule_message(std::uint32_t list, const std::wstring& path) {
  Bytes m = make_port_message(drv::PORT_CMD_ADD_PATH_RULE);
  drv::wr32(m.data() + 12, list);
  std::error_code ec;
  const auto status = std::filesystem::status(vorn::to_fs_path(path), ec);
  // A path that does not exist yet, or whose status cannot be read, is sent with the directory
  // flag set.
  const bool missing = ec || !std::filesystem::exists(status);
  m[16] = missing || std::filesystem::is_directory(status) ? 1 : 0;
  // The root name: a drive and a colon on Windows, none in the Linux name space.
  std::u16string volume;
  if (path.size() >= 2 && path[1] == L':') volume = u16(path.substr(0, 2));
  drv::put_utf16z(m.data() + 17, volume);
  // 32766 units and a terminator take 65534 bytes, so from offset 25 the text ends at 65559,
  // inside the 65561-byte message. Longer paths are cut.
  const std::u16string full = u16(path).substr(0, 32766);
  drv::put_utf16z(m.data() + 25, full);
  return m;
}

// The field at 12 tells the two forms apart: 1 with a path from 16 on, or 0, as the message was
// created, for all files.
void CDriverPush::drop_kept_verdicts(const std::wstring* path) {
  if (!env_.ready || !env_.ready()) return;
  Bytes m = make_port_message(drv::PORT_CMD_DROP_KEPT_VERDICTS);
  if (path) {
    drv::wr32(m.data() + 12, 1);
    drv::put_utf16z(m.data() + 16, u16(*path).substr(0, 32766));
  }
  try {
    send(m);
  } catch (...) {
    // The link is gone: the driver drops every kept verdict at its end.
  }
}

// Packs the names back to back, each with its terminator, and sends a message whenever the next
// one no longer fits. Returns false at the first failed send; batches sent before that are not
// taken back.
bool CDriverPush::keep_restored_reads(const std::vector<std::wstring>& paths) {
  if (!env_.ready || !env_.ready()) return false;
  constexpr std::size_t kRoom = drv::kCommandMessageSize - drv::kCommandDataOffset;
  std::size_t next = 0;
  while (next < paths.size()) {
    Bytes m = make_port_message(drv::PORT_CMD_KEEP_RESTORED_READS);
    std::size_t at = 0;
    std::uint32_t count = 0;
    for (; next < paths.size(); ++next) {
      const std::u16string name = u16(paths[next]).substr(0, 32766);
      // An empty name would add nothing but a bare terminator between the packed names, so it is
      // passed over and not counted.
      if (name.empty()) continue;
      const std::size_t bytes = 2 * (name.size() + 1);
      // next still points at this name, so it becomes the first one of the following message.
      if (at + bytes > kRoom) break;
      drv::put_utf16z(m.data() + drv::kCommandDataOffset + at, name);
      at += bytes;
      ++count;
    }
    // Nothing was packed, as when just empty names were left. Leaving here avoids sending an empty
    // batch and keeps the outer loop from repeating without progress.
    if (count == 0) break;
    drv::wr32(m.data() + 12, count);
    try {
      send(m);
    } catch (...) {
      return false;
    }
  }
  return true;
}

// Throws when there is no port, and passes on what the port throws. An empty result means no reply
// buffer came back, so callers that read a reply check its size first.
Bytes CDriverPush::send(const Bytes& message) {
  CPortPtr port = env_.port ? env_.port() : nullptr;
  if (!port) throw std::runtime_error("[wdi] no driver port");
  CBufPtr reply;
  port->port_send(std::make_shared<vorn::CVectorBuf>(message), reply, true);
  if (!reply) return {};
  return Bytes(reply->cbuf_data(), reply->cbuf_data() + reply->cbuf_size());
}

// Stores the path without telling the driver; push_monitor_list does that. Lists 1 and 2 share one
// store, so a push of either sends and then empties what was added for both.
bool CDriverPush::add_monitor_path(bool remove, const std::wstring& path, std::int32_t list) {
  if (remove) throw std::runtime_error("NOT supported under windows driver!");
  std::lock_guard<std::mutex> lock(path_mutex_);
  if (list == 1 || list == 2) {
    paths_12_.push_back(path);
  } else if (list == 3) {
    paths_3_.push_back(path);
  } else {
    throw std::runtime_error("[wdi,aodm] bad parameter!");
  }
  return true;
}

// path_mutex_ stays held during the sends, so paths added meanwhile wait for the next push. The
// store is emptied whatever the outcome: to retry, a caller has to add the paths again.
void CDriverPush::push_monitor_list(std::uint32_t list) {
  if (list < 1 || list > 3) throw std::runtime_error("[wdi,samtd] bad parameter!");
  std::lock_guard<std::mutex> lock(path_mutex_);
  auto& kept = list == 3 ? paths_3_ : paths_12_;
  try {
    send_monitor_paths(list, kept);
  } catch (...) {
  }
  kept.clear();
}

// Needs path_mutex_ held and a list from 1 to 3. One refused path does not stop the others, but
// without the commit none of them counts.
void CDriverPush::send_monitor_paths(std::uint32_t list, const std::vector<std::wstring>& paths) {
  std::vector<std::string> ok, failed, placed, shown;
  // What the driver holds once the commit is done: the rules it took.
  drv::RuleListDigest staged;
  // Dropped before the first send, so that a failed commit leaves no digest instead of an outdated
  // one.
  pushed_[list - 1].reset();
  for (const auto& path : paths) {
    try {
      const Bytes m = path_rule_message(list, path);
      send(m);
      // The digest is fed from the finished message, not from path, so it covers the text as sent,
      // after conversion and cutting.
      staged.add(drv::get_utf16z(m.data() + 17, drv::kVolumeNameBytes / 2).value_or(u""),
                 drv::get_utf16z(m.data() + 25, drv::kMaxRuleChars).value_or(u""), m[16] != 0);
      ok.push_back(tr("[Add Monitor OK!][obj path]=") + vorn::to_utf8(path));
      // Trailing slashes go, as the marks are looked up by exact text: "/srv/data//" becomes
      // "/srv/data", while "/" stays as it is.
      placed.push_back(vorn::to_utf8(path));
      while (placed.back().size() > 1 && placed.back().back() == '/') placed.back().pop_back();
      shown.push_back(vorn::to_utf8(path));
    } catch (...) {
      env_.log->log_critical(kLogId, text_of(std::current_exception(), "[wdi,wdpm"));
      failed.push_back(tr("[Add Monitor Failed!][obj path]=") + vorn::to_utf8(path));
    }
  }
  Bytes commit = make_port_message(drv::PORT_CMD_COMMIT_PATH_RULES);
  drv::wr32(commit.data() + 12, list);
  try {
    send(commit);
    pushed_[list - 1] = staged;
  } catch (...) {
    env_.log->log_critical(kLogId, text_of(std::current_exception(), "[wdi,wdpm-2"));
    // The rules were sent but not committed, so no path may be reported as added; with paths
    // given, this leads to the "All Failed" line below.
    ok.clear();
  }
  if (ok.empty() && !paths.empty()) {
    env_.log->log_critical(kLogId, tr("[wdi,wdpm]Add Monitor All Failed!"));
  } else {
    for (const auto& l : failed) env_.log->log_critical(kLogId, l);
    // In place once the stand-in's marks stand: told then, or why they do not.
    if (!ok.empty() && env_.marks_state && env_.marks_state()) {
      // The success lines in ok are not logged on this way out; settle writes them from shown once
      // the marks stand.
      wait_for_marks(list, std::move(shown), std::move(placed));
      return;
    }
    for (const auto& l : ok) env_.log->log_notice(kLogId, l);
  }
}

CDriverPush::~CDriverPush() {
  {
    // The flag is set under the mutex so the worker cannot miss it between testing its condition
    // and going to sleep. The join comes after the lock is released, because the worker must take
    // the mutex again to leave its wait.
    std::lock_guard<std::mutex> lock(marks_mutex_);
    marks_stop_ = true;
  }
  marks_cv_.notify_all();
  if (marks_thread_.joinable()) marks_thread_.join();
}

// Runs with path_mutex_ already held by push_monitor_list, so the order is path_mutex_ first, then
// marks_mutex_. Code holding marks_mutex_ must not take path_mutex_, or the two can deadlock.
void CDriverPush::wait_for_marks(std::uint32_t list, std::vector<std::string> paths,
                                 std::vector<std::string> rules) {
  std::lock_guard<std::mutex> lock(marks_mutex_);
  // A later push of the list replaces what an earlier one waited for.
  marks_waits_[list - 1] =
      MarksWait{std::move(paths), std::move(rules), std::chrono::steady_clock::now() + kMarksWaitLimit};
  // The worker is started by the first wait and then reused until the destructor joins it.
  if (!marks_thread_.joinable()) marks_thread_ = std::thread([this] { marks_loop(); });
  marks_cv_.notify_all();
}

// Called with marks_mutex_ held. True lets marks_loop drop the wait; false keeps it for the next
// look.
bool CDriverPush::settle(MarksWait& wait, const std::optional<MarksState>& state, bool late) {
  const std::string ok = tr("[Add Monitor OK!][obj path]=");
  // No stand-in's state any more (it stopped): as when there is none.
  if (!state) {
    for (const auto& path : wait.paths) env_.log->log_notice(kLogId, ok + path);
    return true;
  }
  // Both must hold: nothing is left unmarked anywhere, and each rule of this wait is named among
  // the marked ones. The second keeps a state written before this push from passing as success.
  const bool stand = state->unmarked == 0 && std::all_of(wait.rules.begin(), wait.rules.end(), [&](const auto& r) {
                       return state->marked.count(r) > 0;
                     });
  if (stand) {
    for (const auto& path : wait.paths) env_.log->log_notice(kLogId, ok + path);
    return true;
  }
  // Told once per wait; with a look every 100 ms, five minutes could otherwise repeat it some 3000
  // times per path. The wait goes on, so a success line can still follow.
  if (state->unmarked > 0 && !wait.short_told) {
    wait.short_told = true;
    for (const auto& path : wait.paths)
      env_.log->log_critical(kLogId, tr("[Add Monitor Short!][obj path]=") + path + " (vornshield: " + state->why +
                                         ")");
  }
  // Past the limit the wait ends in any case, and the closing message is logged just when no
  // shortfall was told before.
  if (!late) return false;
  if (!wait.short_told)
    for (const auto& path : wait.paths)
      env_.log->log_critical(kLogId, tr("[Add Monitor Short!][obj path]=") + path +
                                         " (vornshield has not put its marks in place yet)");
  return true;
}

void CDriverPush::marks_loop() {
  std::unique_lock<std::mutex> lock(marks_mutex_);
  while (!marks_stop_) {
    const bool waiting = std::any_of(marks_waits_.begin(), marks_waits_.end(), [](const auto& w) { return w; });
    if (!waiting) {
      // With no wait open the thread sleeps without a time limit, until wait_for_marks or the
      // destructor notifies it.
      marks_cv_.wait(lock, [&] {
        return marks_stop_ ||
               std::any_of(marks_waits_.begin(), marks_waits_.end(), [](const auto& w) { return w.has_value(); });
      });
      continue;
    }
    // The state is fetched without the mutex, so a slow read does not hold up a push. The waits
    // may change meanwhile, which is why they are gone through afresh after relocking.
    lock.unlock();
    const std::optional<MarksState> state = env_.marks_state();
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    for (auto& wait : marks_waits_)
      if (wait && settle(*wait, state, now >= wait->until)) wait.reset();
    // A new wait does not cut this pause short; only the stop flag does, so shutdown need not sit
    // out the interval.
    marks_cv_.wait_for(lock, kMarksLook, [&] { return marks_stop_; });
  }
}

std::optional<MarksState> read_marks_state(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line) || line.rfind("pid\t", 0) != 0) return std::nullopt;
  const std::string pid = line.substr(4);
  std::error_code ec;
  // The digit check keeps the text a single component of the /proc path. Comparing the program
  // name also rejects a pid that has since gone to another program, and a process that has ended
  // yields an empty name.
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
      std::filesystem::read_symlink("/proc/" + pid + "/exe", ec).filename() != "vornshield")
    return std::nullopt;
  MarksState state;
  const std::string unmarked = "unmarked\t", marked = "marked\t";
  while (std::getline(in, line)) {
    if (line.rfind(unmarked, 0) == 0) {
      // Directories, files, why.
      std::istringstream fields(line.substr(unmarked.size()));
      std::size_t dirs = 0, files = 0;
      fields >> dirs >> files;
      state.unmarked = dirs + files;
      // The reason is what follows the second tab after the prefix: "unmarked", 2, 5 and "no
      // space", parted by tabs, give 7 unmarked and the reason "no space".
      const auto why = line.find('\t', line.find('\t', unmarked.size()) + 1);
      if (why != std::string::npos) state.why = line.substr(why + 1);
    } else if (line.rfind(marked, 0) == 0) {
      state.marked.insert(line.substr(marked.size()));
    }
  }
  return state;
}

// Drops the paths not yet pushed, for lists 1 and 2 together, then commits the given list with no
// rules. When the link is not ready the driver is not told, the digest stays as it was, and the
// result is still true.
bool CDriverPush::clear_monitor_list(std::int32_t list) {
  std::lock_guard<std::mutex> lock(path_mutex_);
  if (list == 1 || list == 2) {
    paths_12_.clear();
  } else if (list == 3) {
    paths_3_.clear();
  } else {
    throw std::runtime_error("[wdi,gcm] bad parameter!");
  }
  if (env_.ready && env_.ready()) {
    Bytes m = make_port_message(drv::PORT_CMD_COMMIT_PATH_RULES);
    drv::wr32(m.data() + 12, static_cast<std::uint32_t>(list));
    // No digest while the outcome is open: if send throws, none remains. After success an empty
    // digest is stored, which means "known to hold no rules" and differs from none.
    pushed_[list - 1].reset();
    send(m);
    pushed_[list - 1] = drv::RuleListDigest{};
  }
  return true;
}

// A rule that fails to load is counted and skipped, and the commit still goes out for the others.
// A failed clear or commit throws to the caller.
void CDriverPush::push_items(std::uint32_t list, const NetItems& items) {
  Bytes clear = make_port_message(drv::PORT_CMD_NET_RULES_CLEAR);
  drv::wr32(clear.data() + 12, list);
  send(clear);
  int failed = 0;
  for (const auto& item : items) {
    Bytes m = make_port_message(drv::PORT_CMD_NET_RULES_LOAD);
    drv::wr32(m.data() + 12, list);
    // A rule longer than kNetRuleSize is cut, and a shorter one leaves zeros behind it.
    std::copy_n(item.begin(), std::min(item.size(), drv::kNetRuleSize), m.begin() + 16);
    try {
      send(m);
    } catch (...) {
      ++failed;
    }
  }
  if (failed)
    env_.log->log_critical(kLogId,
                           tr("[Add Net Control Item Failed!][Failed Counter]=") + std::to_string(failed));
  Bytes commit = make_port_message(drv::PORT_CMD_NET_RULES_COMMIT);
  drv::wr32(commit.data() + 12, list);
  send(commit);
}

void CDriverPush::clear_net_list(std::uint32_t list) {
  for (std::uint32_t cmd : {drv::PORT_CMD_NET_RULES_CLEAR, drv::PORT_CMD_NET_RULES_COMMIT}) {
    Bytes m = make_port_message(cmd);
    drv::wr32(m.data() + 12, list);
    send(m);
  }
}

// The mode is sent before the lists are emptied, so a failure while clearing leaves the new mode
// already sent.
void CDriverPush::set_net_pass_all() {
  Bytes m = make_port_message(drv::PORT_CMD_SET_RULE_MODE);
  drv::wr32(m.data() + 12, 1);
  send(m);
  for (std::uint32_t l = 1; l <= 3; ++l) clear_net_list(l);
}

void CDriverPush::set_net_loopback_only() {
  Bytes m = make_port_message(drv::PORT_CMD_SET_RULE_MODE);
  drv::wr32(m.data() + 12, 3);
  send(m);
  for (std::uint32_t l = 1; l <= 3; ++l) clear_net_list(l);
}

// The other way round from the two modes above: list 3 is filled first, so if that throws, the
// mode is left unchanged.
void CDriverPush::set_net_list_mode(bool blacklist, const NetItems& items) {
  push_items(3, items);
  Bytes m = make_port_message(drv::PORT_CMD_SET_RULE_MODE);
  drv::wr32(m.data() + 12, blacklist ? 4 : 2);
  send(m);
}

// List 3 is refused here because set_net_list_mode fills it.
void CDriverPush::add_net_items(std::int32_t list, const NetItems& items) {
  if (list != 1 && list != 2) throw std::runtime_error("[wdi,ncadp] bad para!");
  push_items(static_cast<std::uint32_t>(list), items);
}

// Returns 0 when the send fails or the reply is shorter than a full message, so 0 means the
// version is unknown.
std::uint32_t CDriverPush::get_driver_version() {
  try {
    Bytes reply = send(make_port_message(drv::PORT_CMD_GET_VERSION));
    return reply.size() >= drv::kCommandMessageSize ? drv::rd32(reply.data() + 12) : 0;
  } catch (...) {
    env_.log->log_critical(kLogId, text_of(std::current_exception(), "[wdi,gdv"));
    return 0;
  }
}

// Mode 1 is sent as 0 and mode 3 as 1; the remaining modes throw before anything is sent.
std::uint32_t CDriverPush::set_no_client_verdict(bool set, std::uint32_t mode) {
  if (!set) throw std::runtime_error("[wdi,grsp]Not implemented.");
  Bytes m = make_port_message(drv::PORT_CMD_SET_NO_CLIENT_VERDICT);
  drv::wr32(m.data() + 12, env_.client_type);
  if (mode == 1) {
    m[16] = 0;
  } else if (mode == 3) {
    m[16] = 1;
  } else if (mode == 2) {
    throw std::runtime_error("[wdi,granra]Not supported-1.");
  } else {
    throw std::runtime_error("[wdi,granra]Not supported-2.");
  }
  send(m);
  return mode;
}

std::string CDriverPush::dump_driver_state() {
  send(make_port_message(drv::PORT_CMD_DEBUG_DUMP));
  return tr("Please use Dbgview to get result.");
}

// The byte runs opposite to set_no_client_verdict: mode 1 is sent as 1 and mode 3 as 0. The result
// is 1 whichever was set.
std::uint32_t CDriverPush::set_client_switch(bool set, std::uint32_t mode) {
  if (!set) throw std::runtime_error("[wdi,grpm]Not implemented.");
  Bytes m = make_port_message(drv::PORT_CMD_SET_CLIENT_MONITOR);
  drv::wr32(m.data() + 12, env_.client_type);
  if (mode == 1) {
    m[16] = 1;
  } else if (mode == 3) {
    m[16] = 0;
  } else if (mode == 2) {
    throw std::runtime_error("[wdi,grpm]Not supported-1.");
  } else {
    throw std::runtime_error("[wdi,grpm]Not supported-2.");
  }
  send(m);
  return 1;
}

std::uint32_t CDriverPush::set_reply_timeout(bool set, std::uint32_t ms) {
  if (!set) throw std::runtime_error("[wdi,grdto]Not implemented.");
  Bytes m = make_port_message(drv::PORT_CMD_SET_REPLY_TIMEOUT);
  drv::wr32(m.data() + 12, ms);
  send(m);
  return 0;
}

bool CDriverPush::set_post_create_switch(bool set, std::uint8_t on) {
  if (!set) throw std::runtime_error("[wdi,grhara]Not implemented.");
  Bytes m = make_port_message(drv::PORT_CMD_SET_POST_CREATE_SWITCH);
  // Inverted on the wire: a non-zero on is sent as 0, and 0 as 1.
  m[12] = on ? 0 : 1;
  send(m);
  return true;
}

// relax lifts the process and thread guards alone; the unload and registry guards keep their
// configured values. Without a callback, the defaults of SelfProtection turn all four on.
void CDriverPush::set_self_protection(std::uint8_t relax) {
  try {
    SelfProtection s = env_.self_protection ? env_.self_protection() : SelfProtection{};
    Bytes m = make_port_message(drv::PORT_CMD_SET_SELF_PROTECTION);
    m[12] = s.unload_guard;
    m[13] = relax ? 0 : s.process_guard;
    m[14] = relax ? 0 : s.thread_guard;
    m[15] = s.registry_guard;
    send(m);
  } catch (...) {
    env_.log->log_critical(kLogId, text_of(std::current_exception(), "[wdi,spsp"));
  }
}

void CDriverPush::register_process(std::uint32_t type, std::uint64_t pid) {
  std::lock_guard<std::mutex> lock(registration_mutex_);
  // A pid with all bits set is ignored without a log line, as is a call while the link is not
  // ready.
  if (pid == ~std::uint64_t{0} || !(env_.ready && env_.ready())) return;
  try {
    Bytes m = make_port_message(drv::PORT_CMD_REGISTER_PROCESS);
    drv::wr32(m.data() + 12, type);
    drv::wr64(m.data() + 16, pid);
    send(m);
  } catch (...) {
    env_.log->log_critical(kLogId, text_of(std::current_exception(), "[wdi,uxp"));
  }
}

void CDriverPush::load_port_redirect_table() {
  Bytes m = make_port_message(drv::PORT_CMD_SET_PORT_REDIRECTS);
  CBufPtr table = env_.redirect_table ? env_.redirect_table() : nullptr;
  // Without a table, or with one too short for its 8-byte head, the message still goes out with a
  // count of zero.
  if (table && table->cbuf_size() >= 8) {
    // count at +12, the reserved bytes and the entries from +16 on
    const std::size_t n = std::min(table->cbuf_size(), m.size() - 12);
    std::copy_n(table->cbuf_data(), n, m.begin() + 12);
  }
  send(m);
}

void CDriverPush::load_listen_rules() {
  // A driver that cannot take them leaves listens unchecked; the rest of the
  // push stands.
  try {
    std::pair<bool, std::vector<drv::ListenRule>> rules;
    if (env_.listen_rules) rules = env_.listen_rules();
    // With checks off, rules the callback may have returned are not sent along.
    if (!rules.first) rules.second.clear();
    send(drv::make_listen_rules_command(rules.first ? drv::kListenChecksOn : 0, rules.second));
  } catch (...) {
    env_.log->log_critical(kLogId, text_of(std::current_exception(), "[wdi,llr"));
  }
}

// Waits for a running push or clear, since both hold path_mutex_ during their sends, and so does
// not show the state in between.
std::optional<drv::RuleListDigest> CDriverPush::pushed(std::uint32_t list) {
  if (list < 1 || list > 3) return std::nullopt;
  std::lock_guard<std::mutex> lock(path_mutex_);
  return pushed_[list - 1];
}

std::optional<drv::RulesInForce> CDriverPush::rules_in_force() {
  Bytes reply;
  try {
    reply = send(make_port_message(drv::PORT_CMD_GET_RULES_DIGEST));
  } catch (...) {
    return std::nullopt;  // a driver without the command, or the link gone
  }
  // A reply too short for the digest counts as no answer. The silence record lies in a further
  // part and is read just when the reply is long enough for it.
  if (reply.size() < drv::kRulesDigestOffset + drv::kRulesDigestBytes) return std::nullopt;
  if (reply.size() >= drv::kSilenceOffset + drv::kSilenceBytes) {
    const auto silence = drv::decode_client_silence(reply.data() + drv::kSilenceOffset);
    std::lock_guard<std::mutex> lock(path_mutex_);
    // A report of zero seconds does not overwrite an earlier one that take_silence has yet to
    // collect.
    if (silence.seconds) silence_ = silence;
  }
  return drv::decode_rules_in_force(reply.data() + drv::kRulesDigestOffset);
}

std::optional<drv::ClientSilence> CDriverPush::take_silence() {
  std::lock_guard<std::mutex> lock(path_mutex_);
  return std::exchange(silence_, std::nullopt);
}

// Returns a copy taken under the lock; values other than 3 give the store shared by lists 1 and 2.
std::vector<std::wstring> CDriverPush::kept(int which) {
  std::lock_guard<std::mutex> lock(path_mutex_);
  return which == 3 ? paths_3_ : paths_12_;
}

}  // namespace vorn::kernbridge
