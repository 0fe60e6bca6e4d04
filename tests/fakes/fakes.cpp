/*
 * Implements the test doubles that stand behind the service registry, and the helpers with which
 * tests wait for and probe things. publish_all fills a registry with one object per service: the
 * Inert types give fixed answers, null or an exception, while the Fake types do simple real work,
 * record calls or pass them to hooks set by the test. Recorded state sits behind a mutex in each
 * object and is mostly handed out as copies, and hooks run outside that lock. The utility takes
 * its time from its own clock object, whereas eventually and the helpers built on it wait in real
 * time.
 */
#include "fakes/fakes.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <boost/property_tree/ptree.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/signals.h"
#include "timing.h"
#include "vorn/bytebarge.h"
#include "vorn/deedbook.h"
#include "vorn/exit.h"
#include "vorn/monitor_plc.h"
#include <cctype>
#include "vorn/hostfacts.h"
#include "vorn/kernbridge.h"
#include "vorn/loadgauge.h"
#include "vorn/net.h"
#include "vorn/oddjobs.h"
#include "vorn/policy.h"
#include "vorn/printvault.h"
#include "vorn/ssl.h"
#include "vorn/taskcrew.h"
#include "vorn/text.h"
#include "vorn/timewheel.h"
#include "vorn/tunables.h"
#include "vorn/unique_fd.h"
#include "vorn/update.h"
#include "vorn/vector_buf.h"
#include "vorn/winchore.h"

namespace vorn::testing {

// Collects the value of each direct child in document order and ignores the keys. The vector is
// made anew on each call, so an empty group gives an empty list and not a null pointer.
void FakeCfg::cfg_group_texts(std::shared_ptr<std::vector<std::string>>& out, const boost::property_tree::ptree& group,
                              std::uint32_t, std::uint32_t) {
  out = std::make_shared<std::vector<std::string>>();
  for (auto& child : group) out->push_back(child.second.data());
}

void FakeLog::log_at(std::uint32_t level, std::uint32_t id, const std::string& t) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back({level, id, t});
}

// Returns a copy made under the lock, so the caller can walk through it while other threads go on
// logging; lines added later are not in it.
std::vector<LogLine> FakeLog::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Takes no lock of its own because lines() does, and the mutex cannot be locked twice by one
// thread. An empty fragment matches every line.
std::vector<LogLine> FakeLog::find(const std::string& fragment) {
  std::vector<LogLine> out;
  for (auto& l : lines())
    if (l.text.find(fragment) != std::string::npos) out.push_back(l);
  return out;
}

void FakeLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  os_events_.clear();
  forced_.clear();
}

std::string FakeUtility::util_wide_to_utf8(const std::wstring& w) { return vorn::to_utf8(w); }
std::wstring FakeUtility::util_utf8_to_wide(const std::string& s) { return vorn::from_utf8(s); }

void FakeUtility::util_log_event(std::uint32_t id, const std::string& text, std::uint32_t level) {
  std::lock_guard<std::mutex> lock(events_mutex);
  events.push_back({level, id, text});
}

std::vector<LogLine> FakeUtility::events_with(const std::string& fragment) {
  std::lock_guard<std::mutex> lock(events_mutex);
  std::vector<LogLine> out;
  for (auto& e : events)
    if (e.text.find(fragment) != std::string::npos) out.push_back(e);
  return out;
}


// Shifts the time into local seconds and cuts it back to a multiple of 86400; the result stays in
// local seconds. For example 90000 with a zone of 3600 and no summer time is 93600 locally, the
// remainder is 7200 and the result 86400.
std::uint64_t FakeUtility::util_day_start(std::uint64_t epoch_s) {
  std::int64_t local = static_cast<std::int64_t>(epoch_s) + zone_offset_s + (is_dst ? dst_offset_s.load() : 0);
  // Adding 86400 and taking the remainder again keeps it in 0 to 86399 when local is negative: for
  // -3600 it is 82800, so the day begins at -86400 before the cast, not at 0.
  return static_cast<std::uint64_t>(local - (((local % 86400) + 86400) % 86400));
}

// The lambda keeps its own copy of the clock handle, so giving the utility another clock later
// does not reach runners that were already made.
CIoRunnerPtr FakeUtility::util_make_io_runner(std::uint32_t concurrency) {
  return vorn::make_io_runner(concurrency, [c = clock] { return c; });
}

void FakeUtility::util_cancel_timer(const CIoTimerPtr& timer) {
  if (timer) timer->io_timer_cancel();
}

std::vector<LogLine> FakeUtility::logged_events() {
  std::lock_guard<std::mutex> lock(events_mutex);
  return events;
}

// Whole seconds, with the fraction cut off, of the same clock that the stopwatches and runners
// use; time moves here only as that clock does.
std::uint64_t FakeUtility::util_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
}

void FakeUtility::util_make_sized_file(const std::wstring& path, std::uint64_t size) {
  { std::ofstream(vorn::to_fs_path(path), std::ios::app); }
  // Resizing needs an existing file, which the append-mode open above creates without emptying one
  // that is there. Its braces close the stream first. A longer file is cut, a shorter one grows
  // with zero bytes, and a failure throws.
  std::filesystem::resize_file(vorn::to_fs_path(path), size);
}

// Bit 0 stands for A and bit 25 for Z; higher bits are ignored. A mask of 5 with separator ":"
// gives "A:C:" when as_root is 0, and a backslash follows each colon otherwise.
std::string FakeUtility::util_drive_names_text(std::uint32_t unit_mask, const std::string& separator,
                                               std::uint32_t as_root) {
  std::string text;
  for (int bit = 0; bit < 26; ++bit)
    if (unit_mask & (1u << bit))
      text += std::string(1, static_cast<char>('A' + bit)) + separator + (as_root ? "\\" : "");
  return text;
}

// Removes a single object: a directory that still has entries stays, and a symbolic link goes
// without its target. False means that nothing was removed, be it through an error or because the
// path did not exist.
bool FakeUtility::util_remove_path(const std::wstring& path) {
  std::error_code ec;
  return std::filesystem::remove(vorn::to_fs_path(path), ec);
}

namespace {
// The two host contexts come back null, but asking for a client context throws, so code that goes
// on to open a TLS connection stops there with a clear text.
struct InertSsl : CSsl {
  Poco::Net::Context::Ptr ssl_get_host_server_context() override { return {}; }
  Poco::Net::Context::Ptr ssl_get_host_client_context() override { return {}; }
  void ssl_get_client_context(Poco::Net::Context::Ptr&, int) override {
    throw std::runtime_error("no TLS here");
  }
};
// Opening a link gives null while making a server throws, so callers are taken through both kinds
// of failure. The console hook is returned by reference and starts empty, so a caller can put one
// in.
struct InertNet : CNet {
  void net_register_handler(const std::shared_ptr<CBytebargeTransferMgmt>&) override {}
  void net_set_aoad(const std::shared_ptr<CNetProactorActionOnAskData>&) override {}
  CNetServerPtr net_make_server() override { throw std::runtime_error("no net here"); }
  CNetLinkPtr net_open_link(const std::string&, std::uint16_t) override { return nullptr; }
  CNetLinkPtr net_open_cloud_link(const std::string&, std::uint16_t) override { return nullptr; }
  std::shared_ptr<CNetConsoleHook>& net_console_hook() override { return hook; }
  std::uint32_t net_server_host_count() override { return 0; }
  std::uint32_t net_client_host_count() override { return 0; }
  std::shared_ptr<CNetConsoleHook> hook;
};
// Runs its callback only when someone calls fire, and then on that caller's thread. The stop flag
// is passed by reference, so the callback can set it for the caller. Before init, fire does
// nothing.
struct InertRddPolicy : CRddPolicy {
  void init(const CRddCfgPtr& c, const CRddCallbackPtr& cb) override {
    cfg = c;
    callback = cb;
  }
  CRddCfgPtr get_cfg() override { return cfg; }
  void fire(bool& stop) override {
    if (callback) (*callback)(stop);
  }
  CRddCfgPtr cfg;
  CRddCallbackPtr callback;
};
// Policies are kept but never scheduled.
struct InertTimewheel : CTimewheel {
  CRddPolicyPtr new_policy() override { return std::make_shared<InertRddPolicy>(); }
  void add_policy(const CRddPolicyPtr&) override {}
  void remove_policy(const CRddPolicyPtr&) override {}
  void remove_all() override {}
  void wake_policy(const CRddPolicyPtr&) override {}
};
// Tasks are accepted and never run.
struct InertOddjobs : COddjobs {
  void add_task(const COddjobsTask&, std::uint64_t) override {}
  void remove_task(const COddjobsTask&) override {}
  std::uint32_t task_count() override { return 0; }
};
// Pools run each task on the submitting thread.
struct InlinePool : CTaskcrew {
  explicit InlinePool(CPoolCfgPtr c) : cfg(std::move(c)) {}
  // The task has finished when submit returns, so a test needs no wait. It also means that an
  // exception from the task reaches the submitter, and that a lock held while submitting is still
  // held while the task runs.
  void submit(const CTaskcrewTask& task) override {
    if (task) (*task)();
  }
  void stop() override {}
  void reenable() override {}
  const std::string& get_name() override { return cfg->pool_cfg_name(); }
  std::uint32_t get_max_threads() override { return cfg->pool_cfg_max_threads(); }
  std::uint32_t get_thread_count() override { return 0; }
  std::uint64_t get_task_count() override { return 0; }
  // Matches submit: no task is left queued once submit has returned, and the pool owns no threads.
  bool is_idle() override { return true; }
  std::string dump() override { return " [Thread Pool Name]=" + cfg->pool_cfg_name(); }
  CPoolCfgPtr cfg;
};
struct InertTaskcrew : CTaskcrewMgmt {
  // Rejects a null configuration here because the pool reads its name and thread limit through
  // that pointer later without checking it.
  CTaskcrewPtr create_pool(const CPoolCfgPtr& cfg) override {
    if (!cfg) throw std::runtime_error("[tpi] bad thread pool config!");
    return std::make_shared<InlinePool>(cfg);
  }
  void remove_pool(const CTaskcrewPtr&) override {}
  std::uint32_t pool_count() override { return 0; }
  std::shared_ptr<std::vector<std::string>> dump() override {
    return std::make_shared<std::vector<std::string>>();
  }
  void log_dump() override {}
};

}  // namespace

std::shared_ptr<CStopwatch> FakeUtility::util_make_stopwatch() { return vorn::make_stopwatch(clock); }

CBufPtr FakeUtility::util_make_buf(std::size_t size) { return std::make_shared<vorn::CVectorBuf>(size); }

CProcessContextPtr FakeUtility::util_make_context() { return std::make_shared<FakeContext>(); }

// With size 0 the copy is skipped, since memcpy wants valid pointers even for no bytes; a null
// pointer with size 0 therefore gives an empty buffer.
CBufPtr FakeUtility::util_copy_buf(const std::uint8_t* bytes, std::size_t size) {
  auto buf = std::make_shared<vorn::CVectorBuf>(size);
  if (size) std::memcpy(buf->cbuf_data(), bytes, size);
  return buf;
}

// Looks at the path itself without following a link, so a dangling symbolic link counts as
// existing. An error while looking, such as a directory that may not be searched, reads as false.
bool FakeUtility::util_path_exists(const std::wstring& path, std::uint32_t) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(vorn::to_fs_path(path), ec));
}

// Follows links, unlike util_path_exists: a link to a directory is true here, and a dangling one
// is false although it exists there.
bool FakeUtility::util_is_directory(const std::wstring& path) {
  struct stat st {};
  return ::stat(vorn::to_utf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void WaitableUtility::util_log_event(std::uint32_t id, const std::string& text, std::uint32_t level) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, id, text});
  }
  // Notifies after the lock is released, so a woken waiter does not run straight into a mutex that
  // is still held.
  cv_.notify_all();
}

std::vector<LogLine> WaitableUtility::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::size_t WaitableUtility::count(const std::string& fragment) {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_locked(fragment);
}

// Waits up to 30 seconds of real time, whatever a test's own clock says. The count is checked
// before the first sleep, so lines logged before the call count too. False means that the time ran
// out with fewer than n lines.
bool WaitableUtility::wait_for(const std::string& fragment, std::size_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_locked(fragment) >= n; });
}

// The caller must hold mutex_. Each line adds 0 or 1, so a line that holds the fragment twice
// still counts once.
std::size_t WaitableUtility::count_locked(const std::string& fragment) {
  std::size_t n = 0;
  for (auto& l : lines_) n += l.text.find(fragment) != std::string::npos;
  return n;
}

// A directory covers itself and what lies beneath: "/t/a" covers "/t/a/x" but not "/t/ab". It has
// to come without a final slash, since one is added before comparing. An empty directory covers
// nothing.
bool FakeCfg::cfg_is_path_under(const std::wstring& dir, const std::wstring& path) {
  return !dir.empty() && (path == dir || path.rfind(dir + L"/", 0) == 0);
}

// The length is checked first because the subtraction is unsigned and would wrap for a path
// shorter than the suffix. An empty suffix would exclude every path.
bool FakeCfg::cfg_is_path_excluded(const std::wstring& path) {
  for (auto& e : excluded_suffixes)
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) return true;
  return false;
}

namespace {
// Lookups clear the caller's variable instead of leaving it alone, so a result of an earlier call
// cannot be taken for a hit. File paths are built from the policy name alone: "web1" gives
// "web1.hdb", with no directory.
struct InertPrintvault : CPrintvault {
  std::wstring& find_file_by_hash(std::wstring& out, const std::string&, std::uint8_t) override {
    out.clear();
    return out;
  }
  CHashDBPtr& create_hash_db(CHashDBPtr& out, const std::shared_ptr<CMonitorPLC>&) override {
    out.reset();
    return out;
  }
  CHashDBPtr& get_hash_db(CHashDBPtr& out, const std::string&) override {
    out.reset();
    return out;
  }
  std::wstring& get_hdb_file_path(std::wstring& out, const std::string& name) override {
    out = vorn::from_utf8(name) + L".hdb";
    return out;
  }
  bool hdb_file_exists(const std::string&) override { return false; }
  CTaskcrewPtr get_read_pool() override { return nullptr; }
  void save_dff_file(const std::string&) override {}
  bool read_dff_file(const std::string&) override { return false; }
  void save_sed_file(const std::string&) override {}
  bool sed_file_exists(const std::string&) override { return false; }
};
using InertBytebarge = vorn::testing::FakeBytebarge;
// A plain update reports success, while a download or a signature check reports failure, so code
// that relies on a fetched file takes its error path.
struct InertUpdate : CUpdate {
  void start() override {}
  bool update(bool, bool, bool) override { return true; }
  const std::string& get_cached_string() override { return empty; }
  void update_async(bool, bool, bool) override {}
  bool download(const std::string&, const std::wstring&, bool) override { return false; }
  bool verify_signature(const std::wstring&, const std::wstring&) override { return false; }
  std::string empty;
};
struct InertExit : CExit {
  void wait_exit() override {}
  void request_exit(std::uint32_t) override {}
  std::string exit_reason_text() override { return {}; }
  void delayed_exit() override {}
  bool is_exiting() override { return false; }
};
struct InertWinchore : CWinchore {
  void winchore_start() override {}
  std::wstring winchore_refused_grandparent() override { return {}; }
  std::wstring winchore_system_path(const std::string&) override { return {}; }
  std::string winchore_error_text(std::uint32_t code) override { return "error " + std::to_string(code); }
  void winchore_session_joined(std::uint32_t) override {}
  bool winchore_is_admin() override { return true; }
  bool winchore_is_xp2003() override { return false; }
  void winchore_driver_op(std::uint32_t, const std::string&) override {}
  void winchore_make_reg_waiter(std::shared_ptr<CRegChangeWaiter>& out) override { out.reset(); }
  void winchore_record_error(const std::string&, std::uint32_t) override {}
  void winchore_connect_port(CPortPtr&, const std::string& name, const CBufPtr&, std::uint32_t, CPortCallback,
                             std::uint32_t) override {
    throw std::runtime_error("no driver port " + name);
  }
  bool winchore_switch_kernel_driver(bool, const std::string&) override { return false; }
  std::shared_ptr<std::vector<std::uint32_t>> winchore_list_sessions() override { return nullptr; }
  bool winchore_run_in_session(const std::wstring&, const std::string&, std::uint32_t) override { return false; }
};
struct InertHostfacts : CHostfacts {
  void hostfacts_begin() override {}
};
// Hands out null in place of records, so a test whose code creates or fills records has to
// register another deedbook, as the engine fixture does by loading the plug-in.
struct InertDeedbook : CDeedbook {
  CARPPtr new_arp(bool) override { return nullptr; }
  CARPPtr new_create_from_rename(const CARPPtr&) override { return nullptr; }
};
// Each reading is zero or empty, and output arguments are written on each call, so a caller does
// not go on with a stale number. The setters drop what they get: a later read still gives zero.
struct InertLoadgauge : CLoadgauge {
  std::uint32_t loadgauge_start() override { return 1; }
  std::uint8_t loadgauge_process_cpu_percent() override { return 0; }
  std::uint64_t loadgauge_process_memory() override { return 0; }
  std::uint8_t loadgauge_os_cpu_percent() override { return 0; }
  std::uint64_t loadgauge_os_memory() override { return 0; }
  void loadgauge_stats_disk(std::shared_ptr<CBuf>& out) override { out.reset(); }
  std::uint8_t loadgauge_stats_process_cpu_pct() override { return 0; }
  std::uint8_t loadgauge_stats_os_cpu_pct() override { return 0; }
  std::uint8_t loadgauge_stats_os_memory_pct() override { return 0; }
  std::uint64_t loadgauge_stats_process_memory() override { return 0; }
  std::uint64_t loadgauge_stats_os_memory_used() override { return 0; }
  std::uint64_t loadgauge_stats_os_memory_total() override { return 0; }
  void loadgauge_get_cpu_use(std::uint8_t& p) override { p = 0; }
  void loadgauge_get_mem_use(std::uint8_t& p) override { p = 0; }
  void loadgauge_get_drive_use(std::vector<CDriveUse>& d) override { d.clear(); }
  void loadgauge_get_nic_recv_rate(std::uint64_t& r) override { r = 0; }
  void loadgauge_get_nic_send_rate(std::uint64_t& r) override { r = 0; }
  void loadgauge_set_cpu_count(std::uint32_t) override {}
  void loadgauge_set_mem_total(std::uint64_t) override {}
  void loadgauge_set_cpu_percent(std::uint8_t) override {}
  void loadgauge_set_mem_percent(std::uint8_t) override {}
  void loadgauge_set_nic_total_a(std::uint64_t) override {}
  void loadgauge_set_nic_total_b(std::uint64_t) override {}
  void loadgauge_set_nic_rate_a(std::uint64_t) override {}
  void loadgauge_set_nic_rate_b(std::uint64_t) override {}
  void loadgauge_set_drives(const std::shared_ptr<CSingleDriveInfoList>&) override {}
};
struct InertKernbridge : CKernbridge {
  void start() override {}
  void stop(bool) override {}
  void wake() override {}
  std::uint32_t get_kernel_data_thread_count() override { return 1; }
  CKDIBasePtr get_driver_link() override { return nullptr; }
};
struct InertPolicy : CPolicy {
  void policy_refresh() override {}
  void policy_stats_figures(std::shared_ptr<CBuf>& out, std::uint32_t) override { out.reset(); }
  void policy_dirs_appeared(const std::vector<std::string>&) override {}
  std::shared_ptr<CMonitorPLC> policy_find_plc_for_arp(const std::shared_ptr<CARP>&) override { return nullptr; }
  bool policy_guards_volume(const std::wstring&) override { return false; }
  void policy_refresh_all() override {}
  void policy_refresh_named(const std::vector<std::string>&) override {}
};
}  // namespace

namespace {
// The database lives in its session: each object has one of its own, starts empty and loses its
// content when it goes. The session reference is handed out unguarded, so users on several threads
// take sql_db_mutex around their statements.
class MemoryDb : public CSqlDb {
 public:
  MemoryDb() : session_("SQLite", ":memory:") {}
  std::mutex& sql_db_mutex() override { return mutex_; }
  Poco::Data::Session& sql_db_session() override { return session_; }

 private:
  std::mutex mutex_;
  Poco::Data::Session session_;
};
}  // namespace

void FakeSql::sql_open_db(std::shared_ptr<CSqlDb>& out, const std::shared_ptr<CSqlCfg>& cfg) {
  // Has to come before the MemoryDb is made, because its session looks up the name "SQLite" among
  // the registered connectors and throws if it is unknown.
  Poco::Data::SQLite::Connector::registerConnector();
  auto db = std::make_shared<MemoryDb>();
  if (cfg && !cfg->sql_cfg_create_sql().empty()) {
    using namespace Poco::Data::Keywords;
    // The trailing now is what runs the statement at once; without it the SQL would only be
    // prepared. If it throws, out has not been assigned yet and keeps its former value.
    db->sql_db_session() << cfg->sql_cfg_create_sql(), now;
  }
  out = db;
}

// Ends at the first zero byte or at length, whichever comes first, so a field filled to its last
// byte is read without running past it.
std::string FakeUtility::util_get_fixed_text(const std::uint8_t* start, std::size_t length) {
  const auto* p = reinterpret_cast<const char*>(start);
  return std::string(p, ::strnlen(p, length));
}

std::string FakeUtility::util_read_stream(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Leaves at least one zero byte at the end, so the field can also be read as a C string: "abcd" in
// a field of 4 is stored as "abc" and a zero. util_put_fixed would keep all four letters.
void FakeUtility::util_put_fixed_text(std::uint8_t* field, std::size_t size, const std::string& text) {
  // For a field of no bytes, size - 1 below would wrap to a huge number and the copy would run
  // past the field.
  if (size == 0) return;
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// A stream that failed to open ignores the write and stays in its failed state, so the one check
// at the end covers the open as well.
void FakeUtility::util_append_file(const std::wstring& path, const void* data, std::size_t size) {
  std::ofstream out(vorn::to_fs_path(path), std::ios::binary | std::ios::app);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot append to " + vorn::to_utf8(path));
}

// Makes new objects on each call, so two registries share no recorded lines or settings. A test
// that wants another fake for a service sets it after this call, which would otherwise put its own
// there. The deedhand is left to the test.
void publish_all(const CGlobalClsPtr& r) {
  r->set_utility(std::make_shared<FakeUtility>());
  r->set_crypto(std::make_shared<FakeCrypto>());
  r->set_cfg(std::make_shared<FakeCfg>());
  r->set_locale(std::make_shared<FakeLocale>());
  r->set_log(std::make_shared<FakeLog>());
  r->set_timewheel(std::make_shared<InertTimewheel>());
  r->set_ssl(std::make_shared<InertSsl>());
  r->set_net(std::make_shared<InertNet>());
  r->set_bytebarge(std::make_shared<InertBytebarge>());
  r->set_update(std::make_shared<InertUpdate>());
  r->set_exit(std::make_shared<InertExit>());
  r->set_oddjobs(std::make_shared<InertOddjobs>());
  r->set_taskcrew(std::make_shared<InertTaskcrew>());
  r->set_winchore(std::make_shared<InertWinchore>());
  r->set_hostfacts(std::make_shared<InertHostfacts>());
  r->set_deedbook(std::make_shared<InertDeedbook>());
  r->set_loadgauge(std::make_shared<InertLoadgauge>());
  r->set_tunables(std::make_shared<FakeTunables>());
  r->set_kernbridge(std::make_shared<InertKernbridge>());
  r->set_printvault(std::make_shared<InertPrintvault>());
  r->set_policy(std::make_shared<InertPolicy>());
  r->set_pipehand(std::make_shared<FakePipehand>());
  r->set_xlever(std::make_shared<FakeXlever>());
}

// FakeCrypto's hash database operations.

std::string FakeCrypto::crypto_hash_file(const std::wstring& path, std::uint32_t alg_id) {
  // Hashes the content through crypto_hash_text, so a file and a string with the same bytes give
  // the same result for the same algorithm. A file that cannot be opened throws, while an empty
  // one is hashed as empty text.
  std::ifstream in(vorn::to_fs_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + vorn::to_utf8(path));
  // The extra parentheses around the first iterator matter: without them the line would declare a
  // function instead of a string.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return crypto_hash_text(content, alg_id);
}

// Returns the bytes exactly as they lie on disk; the certificate and the number are not looked at,
// so a test can write the file as plain content.
CBufPtr FakeCrypto::crypto_read_protected_file(const std::wstring& path, const std::shared_ptr<CTrustedCert>&,
                                               std::uint32_t) {
  std::ifstream in(vorn::to_fs_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + vorn::to_utf8(path));
  return std::make_shared<vorn::CVectorBuf>(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// Nothing is computed or decoded here: the buffer holds the characters of the text themselves.
CBufPtr FakeCrypto::crypto_hash_text_to_bytes(const std::string& text) { return std::make_shared<vorn::CVectorBuf>(text); }

// Assigns out only once the file has been read, so a caller whose call throws still has its former
// buffer.
CBufPtr& FakeCrypto::crypto_read_protected_file(CBufPtr& out, const std::wstring& path,
                                                const std::shared_ptr<CTrustedCert>&, std::uint32_t) {
  std::ifstream in(vorn::to_fs_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + vorn::to_utf8(path));
  return out = std::make_shared<vorn::CVectorBuf>(
             std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}
// Goes through a whole TCP connection to itself and names the first step that fails; an empty text
// means that loopback works. No accept is needed, because the kernel completes the connection into
// the listen queue. Both sockets close themselves on each return.
std::string loopback_problem() {
  auto fail = [](const char* step) {
    return std::string("loopback 127.0.0.1 unusable (") + step + ": " + std::strerror(errno) + ")";
  };
  vorn::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Non-blocking, so that connect returns at once and the poll below sets the limit of 2 seconds;
  // a blocking connect could hang far longer where packets are dropped.
  vorn::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (server.get() < 0 || client.get() < 0) return fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(server.get(), 1) != 0) return fail("listen");
  // The bind asked for port 0, which lets the kernel choose a free one. This puts the chosen port
  // into addr, which the connect below needs.
  if (::getsockname(server.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
    return fail("connect");
  pollfd p{client.get(), POLLOUT, 0};
  // A poll that times out does not set errno, so it is set by hand before fail, which builds its
  // text from errno.
  if (::poll(&p, 1, 2000) != 1) return errno = ETIMEDOUT, fail("connect");
  int err = 0;
  socklen_t err_len = sizeof err;
  ::getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
  // A refused connection makes the socket writable too, so only SO_ERROR tells whether the attempt
  // worked.
  if (err != 0) return errno = err, fail("connect");
  return {};
}

// An empty result means that nothing was thrown, or an exception with an empty text. Something
// thrown that is not a std::exception passes through to the caller.
std::string thrown_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// The predicate is looked at before the deadline, so it runs at least once even with a limit of 0,
// and once more after the last sleep. The call can outlast the limit by one pause and the time the
// predicate itself takes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Looked at again after 1 ms, then less often: a predicate that reads a
  // log or /proc each time would otherwise take the CPU from the processes
  // it waits for on a loaded machine.
  auto pause = std::chrono::milliseconds(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // Gives pauses of 1, 2, 4, 8 and then 10 ms each.
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

// A pid of 0 or less counts as ended, which also keeps it from the signal call, where such numbers
// address groups of processes. Signal 0 only asks whether the process is there: any error other
// than ESRCH, such as a lack of permission, means that it still exists.
bool process_ended(int pid) {
  if (pid <= 0) return true;
  if (vorn::testing::signal_process(pid, 0) != 0) return errno == ESRCH;
  // A zombie has ended: its parent (init, for a daemon whose starter has
  // gone) reaps it when it gets to it, which a loaded machine may delay.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // The process can be reaped between the signal and this read; a file that has gone or is empty
  // then means that it has ended.
  if (!std::getline(in, stat)) return true;
  // The command name stands in parentheses and may hold spaces and parentheses itself, so the last
  // one is searched for. In "12 (a) b) Z 1" the state letter Z is two characters after it.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// For waits whose failure would leave a thread stuck: returning would run destructors that join it
// and hang the whole test program. The failure is recorded first, so the output still names what
// was waited for.
void await_or_exit(const std::function<bool()>& pred, const std::string& what) {
  if (eventually(pred)) return;
  ADD_FAILURE() << what
                << " (no progress within the limit; a thread cannot be joined, so the test ends here)";
  // _Exit runs no destructors or exit handlers and does not flush the streams, so without these
  // two calls the failure message could be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

::testing::AssertionResult advance_through(ManualClock& clock, std::chrono::milliseconds ahead,
                                           const std::function<std::size_t()>& count) {
  std::size_t before = count();
  // Stops 1 ms short of the due time: with ahead at 5000 ms the clock goes to 4999, the count must
  // not have moved, and the last millisecond must then add exactly one. This catches a wait that
  // is too short as well as one that is too long.
  clock.advance(ahead - std::chrono::milliseconds(1));
  // Every wait has looked at the new time, and one that the advance ended
  // has done its work and waits again: what was due has run by now.
  if (!eventually([&] { return clock.settled(); }))
    return ::testing::AssertionFailure() << "a wait ended 1 ms before " << ahead.count()
                                         << " ms and did not come back to the clock";
  // Can be checked at once, without another wait, because the clock has settled and early work
  // would have been counted by now.
  if (count() != before) return ::testing::AssertionFailure() << "moved before its time";
  clock.advance(std::chrono::milliseconds(1));
  // Asks for exactly one step. If the count jumps by two at once, the condition is not met and the
  // failure text shows both numbers.
  if (!eventually([&] { return count() == before + 1; }))
    return ::testing::AssertionFailure() << "count " << count() << ", expected " << before + 1;
  return ::testing::AssertionSuccess();
}

// ---- run mode, configuration keeper and statistics uploader ----
namespace {
CBufPtr text_buf(const std::string& text) {
  return std::make_shared<vorn::CVectorBuf>(text);
}
// A null buffer reads as "<null>", so a test can tell it from an empty one.
std::string buf_text(const CBufPtr& b) {
  return b ? std::string(reinterpret_cast<const char*>(b->cbuf_data()), b->cbuf_size()) : "<null>";
}

// Writes each call down as text in the order made: a cycle start of 5 and then 2 records give
// "op30=5 op25=2". Nothing is summed, so a second call of the same method adds a second entry; a
// test can compare both order and number of calls.
class FakeTallyRecord : public CTallyRecord {
 public:
  void tally_set_disk(const CBufPtr& v) override { add("op21", buf_text(v)); }
  void tally_add_records(std::uint64_t v) override { add("op25", v); }
  void tally_add_denied(std::uint64_t v) override { add("op26", v); }
  void tally_add_tasks_b(std::uint64_t v) override { add("op27", v); }
  void tally_add_tasks_a(std::uint64_t v) override { add("op28", v); }
  void tally_add_moved_to_evidence(std::uint64_t v) override { add("op29", v); }
  void tally_set_cycle_start(std::uint64_t v) override { add("op30", v); }
  void tally_set_cycle_end(std::uint64_t v) override { add("op31", v); }
  void tally_set_policies(const CBufPtr& v) override { add("op32", buf_text(v)); }
  void tally_set_process_cpu(std::uint8_t v) override { add("op39", v); }
  void tally_set_os_cpu(std::uint8_t v) override { add("op40", v); }
  void tally_set_os_memory_pct(std::uint8_t v) override { add("op41", v); }
  void tally_set_process_memory(std::uint64_t v) override { add("op42", v); }
  void tally_set_os_memory_used(std::uint64_t v) override { add("op43", v); }
  void tally_set_os_memory_total(std::uint64_t v) override { add("op44", v); }
  void tally_set_log_lines(std::uint64_t v) override { add("op45", v); }
  std::string text;

 private:
  void add(const char* op, const std::string& v) {
    text += (text.empty() ? "" : " ") + std::string(op) + "=" + v;
  }
  // The one-byte figures widen to this overload, so 65 is written as the number 65 and not as a
  // letter.
  void add(const char* op, std::uint64_t v) { add(op, std::to_string(v)); }
};
}  // namespace

void FakeLoadgauge::loadgauge_stats_disk(std::shared_ptr<CBuf>& out) {
  out = text_buf("disk");
}

// Reads and clears the five values under one lock, so values put in by set_counters from another
// thread are either returned whole or kept for the next call.
void FakeDeedhand::get_counters(bool reset, std::uint64_t& c1, std::uint64_t& c2, std::uint64_t& c3,
                                std::uint64_t& c4, std::uint64_t& c5) {
  std::lock_guard<std::mutex> lock(mutex_);
  c1 = counters_[0];
  c2 = counters_[1];
  c3 = counters_[2];
  c4 = counters_[3];
  c5 = counters_[4];
  if (reset) counters_ = {};
}

void FakeDeedhand::set_counters(std::array<std::uint64_t, 5> values) {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_ = values;
}

void FakeTallyRecordMaker::tally_make_record(CTallyRecordPtr& out) {
  ++made;
  out = std::make_shared<FakeTallyRecord>();
}

// The cast is not checked, so the record must be one that tally_make_record made; a null or
// foreign record must not be passed in.
void FakeTallyRecordMaker::tally_pack_record(CBufPtr& out, const CTallyRecordPtr& record) {
  out = text_buf(std::static_pointer_cast<FakeTallyRecord>(record)->text);
}

// Without a hook the caller gets null, as from the inert version; a test that wants a waiter sets
// make_waiter beforehand.
void FakeWinchore::winchore_make_reg_waiter(std::shared_ptr<CRegChangeWaiter>& out) {
  out = make_waiter ? make_waiter() : nullptr;
}

// The hook stands for the driver: it gets all the arguments, and the port it returns goes to the
// caller. Without one the call throws the same text as the inert version.
void FakeWinchore::winchore_connect_port(CPortPtr& out, const std::string& port_name, const CBufPtr& context,
                                         std::uint32_t receive_buffer, CPortCallback callback,
                                         std::uint32_t threads) {
  if (!connect_port) throw std::runtime_error("no driver port " + port_name);
  out = connect_port(port_name, context, receive_buffer, std::move(callback), threads);
}

void FakeWinchore::winchore_record_error(const std::string& tag, std::uint32_t code) {
  std::lock_guard<std::mutex> lock(errors_mutex_);
  errors_.emplace_back(tag, code);
}

std::vector<std::pair<std::string, std::uint32_t>> FakeWinchore::recorded_errors() {
  std::lock_guard<std::mutex> lock(errors_mutex_);
  return errors_;
}

// Returns the shared pointer and not a copy of the list, so the lock covers only the pointer; a
// test that wants other sessions should put in a new vector instead of changing the old one.
std::shared_ptr<std::vector<std::uint32_t>> FakeWinchore::winchore_list_sessions() {
  std::lock_guard<std::mutex> lock(errors_mutex_);
  return listed_sessions;
}

// Starts nothing: it notes the session and the command line, drops the path and reports success.
bool FakeWinchore::winchore_run_in_session(const std::wstring&, const std::string& command_line,
                                           std::uint32_t session) {
  std::lock_guard<std::mutex> lock(errors_mutex_);
  session_runs_.push_back({session, command_line});
  return true;
}

std::vector<FakeWinchore::SessionRun> FakeWinchore::session_runs() {
  std::lock_guard<std::mutex> lock(errors_mutex_);
  return session_runs_;
}

// Holds the callback weakly, so the owner has to keep its function object alive; once that is
// gone, fire_callback has nothing to call.
void FakeNetLink::net_link_set_callback(const std::weak_ptr<std::function<void()>>& cb) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = cb;
}

// A refused send throws here but returns false in net_link_send_cmd; neither leaves an entry in
// sent_. A null body is recorded as empty text, and the policy name stays empty.
void FakeNetLink::net_link_send(std::uint32_t cmd, const CBufPtr& body, bool flag) {
  if (fail_sends) throw std::runtime_error("[fake link] send refused");
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.push_back({cmd, body ? buf_text(body) : std::string(), flag, {}});
}

// The entry is recorded before the hook runs, so the hook already finds it in sent(). The hook is
// copied under the lock and called after it is released; otherwise a hook that calls sent() or
// sends an answer on this link would block on the mutex.
bool FakeNetLink::net_link_send_cmd(std::uint32_t cmd, const std::string& policy_name, const CBufPtr& body,
                                    bool flag) {
  if (fail_sends) return false;
  std::function<void(std::uint32_t, const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({cmd, body ? buf_text(body) : std::string(), flag, policy_name});
    hook = on_send_cmd;
  }
  if (hook) hook(cmd, policy_name);
  return true;
}

// The pointer taken here keeps the function alive during the call even if its owner drops it
// meanwhile. The lock is released first, so the callback may use the link. False means that no
// callback is set or its owner has gone.
bool FakeNetLink::fire_callback() {
  std::shared_ptr<std::function<void()>> f;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    f = callback_.lock();
  }
  if (!f) return false;
  (*f)();
  return true;
}

std::vector<FakeNetLink::Sent> FakeNetLink::sent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

// Blocks its thread until net_server_stop, as a serving loop would. The stop flag is not cleared,
// so a stop that comes before the run makes it return at once, and a stopped server cannot be run
// again.
void FakeNetServer::net_server_run() {
  running = true;
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return stopped_; });
  running = false;
}

// The flag changes under the mutex, so it cannot slip in between the waiter's check and its sleep,
// where the notification would be lost.
void FakeNetServer::net_server_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void FakeNet::net_set_aoad(const std::shared_ptr<CNetProactorActionOnAskData>& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = handler;
}

void FakeNet::net_register_handler(const std::shared_ptr<CBytebargeTransferMgmt>& manager) {
  std::lock_guard<std::mutex> lock(mutex_);
  transfer_manager = manager;
}

// Counts the attempt before it can fail, so a test of retries can count the refused ones too; only
// servers really made are kept in servers_.
CNetServerPtr FakeNet::net_make_server() {
  ++server_attempts;
  if (fail_servers) throw std::runtime_error("no server here");
  auto server = std::make_shared<FakeNetServer>();
  std::lock_guard<std::mutex> lock(mutex_);
  servers_.push_back(server);
  return server;
}

// Adds the address and the link under one lock, so the same index in opened() and link() belongs
// to the same call.
CNetLinkPtr FakeNet::net_open_link(const std::string& host, std::uint16_t port) {
  auto link = std::make_shared<FakeNetLink>();
  std::lock_guard<std::mutex> lock(mutex_);
  opened_.push_back(host + ":" + std::to_string(port));
  links_.push_back(link);
  return link;
}

std::shared_ptr<CNetProactorActionOnAskData> FakeNet::handler() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handler_;
}

std::vector<std::string> FakeNet::opened() {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

// Gives null for a link that has not been opened yet, so a test can poll for it.
std::shared_ptr<FakeNetLink> FakeNet::link(std::size_t i) {
  std::lock_guard<std::mutex> lock(mutex_);
  return i < links_.size() ? links_[i] : nullptr;
}

std::vector<std::shared_ptr<FakeNetServer>> FakeNet::servers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return servers_;
}

}  // namespace vorn::testing

// --- port redirect, port defender, smart sync and the directory walk
namespace vorn::testing {

// Goes on behind the inserted text, so a replacement that contains the searched text ends: "a" to
// "aa" turns "aba" into "aabaa". An empty from changes nothing; it would otherwise match at each
// position.
std::string& FakeUtility::util_replace_all(std::string& text, const std::string& from,
                                           const std::string& to) {
  for (std::size_t pos = text.find(from); !from.empty() && pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

bool FakeUtility::util_path_holds_ci(const std::string& pattern, const std::string& path) {
  auto lower = [](std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(path).find(lower(pattern)) != std::string::npos;
}

// Only a reset of exactly 1 moves the start, and it moves to now, not by one span: with a span of
// 1000 ms, a check at 1300 makes the next one due at 2300. With any other value each later call
// goes on answering true.
bool FakeUtility::util_span_passed(std::chrono::steady_clock::time_point& since, std::uint64_t span_ms,
                             std::uint32_t reset) {
  const auto now = clock->steady_now();
  if (now - since < std::chrono::milliseconds(span_ms)) return false;
  if (reset == 1) since = now;
  return true;
}

CProcessContextPtr FakeUtility::util_make_process_context(std::uint32_t pid, std::uint32_t) {
  auto context = std::make_shared<FakeContext>();
  context->pid = pid;
  return context;
}

std::vector<std::string>& FakeUtility::util_walk_tree(std::vector<std::string>& errors,
                                                 const std::shared_ptr<CEnumObjectPLC>& policy) {
  return vorn::walk_directory(errors, policy);
}

void FakePolicy::policy_dirs_appeared(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  appeared_.push_back(names);
}

std::shared_ptr<CMonitorPLC> FakePolicy::policy_find_plc_for_arp(const std::shared_ptr<CARP>& record) {
  // The directory itself does not count, only what lies beneath it: "/t/a" takes "/t/a/x" but
  // neither "/t/a" nor "/t/ab".
  auto under = [](const std::wstring& dir, const std::wstring& path) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == L'/';
  };
  std::lock_guard<std::mutex> lock(mutex_);
  // The old path is tried against all policies before the new one, so a move from one policy's
  // directory into another's belongs to the first. Where directories are nested, the policy
  // earlier in the list wins.
  for (auto* path : {&record->get_obj_path_w(), &record->get_obj_path_new_w()})
    for (auto& policy : policies)
      if (under(policy->get_dir(), *path)) return policy;
  return nullptr;
}

bool FakePolicy::policy_guards_volume(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& drive : guarded_drives)
    if (drive == path) return true;
  return false;
}

std::vector<std::vector<std::string>> FakePolicy::appeared() {
  std::lock_guard<std::mutex> lock(mutex_);
  return appeared_;
}

// The hook runs before the lock is taken, so it may call back into this object, and judged() does
// not hold the record yet while it runs. The record is kept by pointer, so later changes to it
// show in the list.
std::uint32_t FakeDeedhand::judge_arp(const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record,
                                      std::uint8_t*) {
  if (on_judge) on_judge(policy, record);
  std::lock_guard<std::mutex> lock(mutex_);
  judged_.push_back(record);
  return 0;
}

// Adds to the same list as judge_arp, so judged() shows both kinds of call in the order they
// finished their hooks.
std::uint32_t FakeDeedhand::handle_arp(const CARPPtr& record) {
  if (on_handle) on_handle(record);
  std::lock_guard<std::mutex> lock(mutex_);
  judged_.push_back(record);
  return handle_result;
}

void FakeDeedhand::post_task(const std::shared_ptr<CMonitorPLC>&, const CARPPtr& record, std::uint32_t kind,
                             const std::shared_ptr<fix_progress>&, const std::shared_ptr<CFileObjInfo>&) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back({record, kind});
}

std::vector<CARPPtr> FakeDeedhand::judged() {
  std::lock_guard<std::mutex> lock(mutex_);
  return judged_;
}

std::vector<FakeDeedhand::Task> FakeDeedhand::tasks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_;
}

// FakeUtility's hash database operations.

bool FakeUtility::util_is_illegal_obj_name(const std::string& name) {
  // Accepts only what can be one component of a path: a slash or a dot name would lead to another
  // directory, and an embedded zero byte would cut the name short in system calls.
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
         name.find('\0') != std::string::npos;
}

// A limit of 0 means the whole file. The file is read completely and then cut, so a limit shortens
// the result but not the reading.
CBufPtr FakeUtility::util_read_file_buffer(const std::wstring& path, std::size_t limit) {
  std::ifstream in(vorn::to_fs_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + vorn::to_utf8(path));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (limit && content.size() > limit) content.resize(limit);
  return util_copy_buf(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
}

void FakeUtility::util_make_parent_dirs(const std::wstring& path) {
  std::filesystem::create_directories(vorn::to_fs_path(path).parent_path());
}

void FakeUtility::util_write_buffer_file(const std::wstring& path, const CBufPtr& buf, std::uint32_t flag) {
  util_write_file(path, buf->cbuf_data(), buf->cbuf_size(), flag);
}

void FakeUtility::util_write_file(const std::wstring& path, const void* data, std::size_t size, std::uint32_t) {
  std::ofstream out(vorn::to_fs_path(path), std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Flushes before checking, because the write may have only filled the stream's buffer; an error
  // at close would go unnoticed in the destructor.
  if (!out.flush()) throw std::runtime_error("cannot write " + vorn::to_utf8(path));
}

// Hands out the test's prepared values first, from the front, and then a running number. That
// counter is shared by all objects of the process, so its values differ between calls, but a test
// cannot count on starting at 1.
std::uint64_t FakeUtility::util_random_u64() {
  static std::atomic<std::uint64_t> next{1};
  std::lock_guard<std::mutex> lock(events_mutex);
  if (random_values.empty()) return next++;
  std::uint64_t v = random_values.front();
  random_values.erase(random_values.begin());
  return v;
}

std::shared_ptr<CBufferedWriter> FakeUtility::util_make_buffered_writer(std::ostream& out, std::size_t capacity) {
  return vorn::make_buffered_writer(out, capacity);
}

void FakeUtility::util_write_empty_file(const std::wstring& path) {
  std::ofstream out(vorn::to_fs_path(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + vorn::to_utf8(path));
}

std::vector<std::string> FakeUtility::util_move_path_texts(const std::wstring& from, const std::wstring& to,
                                                           bool make_parents) {
  std::error_code ec;
  if (make_parents) std::filesystem::create_directories(vorn::to_fs_path(to).parent_path(), ec);
  // Overwrites the error of creating the parents, so only the rename decides; where a parent could
  // not be made, the rename fails and reports it. An empty list means success.
  std::filesystem::rename(vorn::to_fs_path(from), vorn::to_fs_path(to), ec);
  if (ec) return {ec.message()};
  return {};
}

// A path that does not exist counts as success here, whereas util_remove_path answers false for
// it.
bool FakeUtility::util_remove_all(const std::wstring& path) {
  std::error_code ec;
  std::filesystem::remove_all(vorn::to_fs_path(path), ec);
  return !ec;
}

bool FakeUtility::util_create_dirs(const std::wstring& path) {
  std::error_code ec;
  std::filesystem::create_directories(vorn::to_fs_path(path), ec);
  // Asks for the result instead of using what create_directories returns, which is false when the
  // directory was already there.
  return std::filesystem::is_directory(vorn::to_fs_path(path), ec);
}

void FakeUtility::util_make_symlink(const std::wstring& target, const std::wstring& path, bool) {
  std::filesystem::create_symlink(vorn::to_fs_path(target), vorn::to_fs_path(path));
}

void FakeUtility::util_normalize_line(std::string& line) {
  for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// An existing file at the target is replaced, and a move to another file system fails, since this
// is a bare rename. The three flags have no effect.
bool FakeUtility::util_move_path(const std::wstring& from, const std::wstring& to, bool, bool, bool) {
  std::error_code ec;
  std::filesystem::rename(vorn::to_fs_path(from), vorn::to_fs_path(to), ec);
  return !ec;
}

// FakeUtility's helper services.

std::string FakeUtility::util_file_extension(const std::wstring& path) {
  const std::string utf8 = vorn::to_utf8(path);
  const auto dot = utf8.find_last_of('.');
  const auto slash = utf8.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return utf8.substr(dot + 1);
}

// Fills the field to its last byte if the text is long enough, and then leaves no zero at the end;
// such a field has to be read with its length, as util_get_fixed_text does. A shorter text is
// padded with zeros, so no old bytes remain.
void FakeUtility::util_put_fixed(std::uint8_t* field, std::size_t size, const std::string& text) {
  const std::size_t n = std::min(size, text.size());
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, size - n);
}

}  // namespace vorn::testing
