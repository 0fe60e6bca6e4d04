// The utility plug-in: small services every other module relies on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <Poco/UTF8String.h>

#include "ext_ops.h"
#include "tool_ops.h"
#include "timing.h"
#include "vorn/vector_buf.h"
#include "vorn/global_cls.h"
#include "vorn/line_normal.h"
#include "vorn/registry.h"
#include "vorn/log.h"
#include "vorn/native_log.h"
#include "vorn/proc_file.h"
#include "vorn/real_clock.h"
#include "vorn/text.h"
#include "vorn/utility.h"
#include "vorn/time_text.h"

namespace fs = std::filesystem;

namespace {

// flock on an open descriptor: held until the descriptor closes, which the
// kernel also does when the process ends.
class CFileLockImpl : public CFileLock {
 public:
  ~CFileLockImpl() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Takes the lock without waiting and returns false if it cannot be had. The lock belongs to the
  // open descriptor, so a second try on the same file fails while this object holds it.
  bool file_lock_try(const std::wstring& path) override {
    const fs::path p = vorn::to_fs_path(path);
    std::error_code ec;
    // An error here is left to open, which then fails and reports through errno.
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    // Close-on-exec keeps a started program from inheriting the descriptor, which would hold the
    // lock beyond this object's life.
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // errno tells a lock another process holds (EWOULDBLOCK) from one not allowed.
      const int why = errno;
      ::close(fd);
      errno = why;
      return false;
    }
    // The former lock is given up once the new one is held, so a failed try leaves it untouched.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
  }

 private:
  int fd_ = -1;
};

// The zone is read afresh, so that a change of the system's zone is followed.
std::tm local_tm(std::int64_t epoch_s) {
  // localtime_r need not look at TZ by itself, so tzset has to come first.
  tzset();
  std::time_t t = static_cast<std::time_t>(epoch_s);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Offsets of the local zone around epoch_s, from the zone rules (TZ): the
// standard one and, while DST is in effect, the daylight one on top of it.
struct ZoneOffsets {
  std::int32_t standard_s = 0;
  // Daylight minus standard time, filled in outside DST as well when the coming year has a DST
  // season, and 0 when no change of season is found.
  std::int32_t dst_s = 0;
  bool in_dst = false;
};

// Takes the current offset and searches for that of the other season; tm_isdst tells which of the
// two is standard. New York in July has -14400 now and -18000 in the other season, so standard is
// -18000 and the shift 3600.
ZoneOffsets zone_offsets(std::int64_t epoch_s) {
  std::tm now = local_tm(epoch_s);
  ZoneOffsets z;
  z.in_dst = now.tm_isdst > 0;
  // The other season lies within the next year; probe it month by month.
  std::int64_t other_gmtoff = now.tm_gmtoff;
  bool found = false;
  // Twelve steps of 30 days reach 360 days ahead, and the first probe in the other season ends the
  // search.
  for (int month = 1; month <= 12 && !found; ++month) {
    std::tm probe = local_tm(epoch_s + month * 30LL * 86400);
    if ((probe.tm_isdst > 0) != z.in_dst) {
      other_gmtoff = probe.tm_gmtoff;
      found = true;
    }
  }
  std::int64_t standard = z.in_dst ? other_gmtoff : now.tm_gmtoff;
  std::int64_t daylight = z.in_dst ? now.tm_gmtoff : other_gmtoff;
  z.standard_s = static_cast<std::int32_t>(standard);
  // Without another season both offsets are the same, which leaves 0.
  z.dst_s = static_cast<std::int32_t>(daylight - standard);
  return z;
}

// Days stand apart and are not limited: 90061 seconds give "1d 01:01:01".
std::string hms_text(std::uint64_t seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llud %02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 86400),
                static_cast<unsigned long long>(seconds / 3600 % 24),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  return buf;
}

// Seconds since boot, from /proc/uptime.
double os_uptime_s() {
  std::istringstream in(vorn::proc_text("/proc/uptime"));
  // Stays 0 if no number can be read.
  double up = 0;
  in >> up;
  return up;
}
}  // namespace

// Answers each service either directly from the system or by handing it to the functions of
// vorn::util. Its own state is the registry and the clock, and the time services read that clock,
// so replacing it moves them all together.
class CUtilityImpl : public global_cls_base<CUtilityImpl>, public CUtility {
  // Signed, because the zone arithmetic adds offsets that may be negative.
  std::int64_t now_s() { return static_cast<std::int64_t>(util_now()); }

 public:
  explicit CUtilityImpl(const CGlobalClsPtr& registry)
      : registry_(registry), clock_(std::make_shared<CRealClock>()) {}

  bool util_is_windows() override { return false; }

  // The existence of the marker file decides, looked up afresh on each call. An error during the
  // lookup counts as not set.
  bool util_is_alarm_only() override {
    std::error_code ec;
    return fs::exists(
        vorn::to_fs_path(resolve_program_dir(registry_->get_program_dir())) / "cfg" / "alarm_only", ec);
  }

  std::string util_wide_to_utf8(const std::wstring& w) override { return vorn::to_utf8(w); }
  std::wstring util_utf8_to_wide(const std::string& s) override { return vorn::from_utf8(s); }

  std::shared_ptr<CFileLock> util_make_file_lock() override { return std::make_shared<CFileLockImpl>(); }

  std::string util_error_code_text(const boost::system::error_code& ec) override { return ec.message(); }

  std::string util_exit_reason_text(std::uint32_t reason) override {
    switch (reason) {
      case 1: return "the update was handed over to the upgrade program(1)";
      case 4: return "a peer host asked for a restart(4)";
      case 5: return "the service was stopped(5)";
      case 6: return "the operating system is shutting down(6)";
      case 7: return "a signed stop request(7)";
      case 8: return "the start failed(8)";
      // Codes without a text still show their number.
      default: return "reason " + std::to_string(reason);
    }
  }

  // Goes to the module log if there is one, otherwise to the native log, which gets the id but not
  // the level. With neither, the event is dropped.
  void util_log_event(std::uint32_t log_id, const std::string& text, std::uint32_t level) override {
    if (auto log = registry_->get_log()) {
      log->log_at(level, log_id, text);
    } else if (auto native = registry_->get_native_log()) {
      native->write("[" + std::to_string(log_id) + "] " + text);
    }
  }

  std::shared_ptr<CStopwatch> util_make_stopwatch() override {
    // The stopwatch keeps the clock of this moment; a clock set later does not reach it.
    return vorn::make_stopwatch(util_clock());
  }

  CBufPtr util_make_buf(std::size_t size) override { return std::make_shared<vorn::CVectorBuf>(size); }

  std::uint64_t util_now() override {
    // The cast cuts to whole seconds.
    return std::chrono::duration_cast<std::chrono::seconds>(util_clock()->now().time_since_epoch()).count();
  }

  // Opening for append creates a missing file without emptying an existing one, and the stream is
  // closed before the resize. Longer content is cut to the size and shorter content grows with
  // zeros. Failure of the resize throws.
  void util_make_sized_file(const std::wstring& path, std::uint64_t size) override {
    const fs::path p = vorn::to_fs_path(path);
    { std::ofstream(p, std::ios::binary | std::ios::app); }
    fs::resize_file(p, size);
  }

  // True means something was removed. A missing path and a directory that is not empty both give
  // false, without an exception.
  bool util_remove_path(const std::wstring& path) override {
    std::error_code ec;
    return fs::remove(vorn::to_fs_path(path), ec);
  }

  // The clock may be replaced while other threads ask for the time, so after construction the
  // pointer must be reached through these two atomic calls.
  CClockPtr util_clock() override { return std::atomic_load(&clock_); }
  void util_set_clock(const CClockPtr& clock) override { std::atomic_store(&clock_, clock); }

  // --- extended configuration and file-object records ---
  std::wstring util_join_path(const std::wstring& root, const std::wstring& relative) override {
    return vorn::util::join_path(root, relative);
  }
  void util_local_path_form(std::string& out, const std::string& path, bool source_is_windows) override {
    vorn::util::local_path_form(out, path, source_is_windows, util_is_windows());
  }
  // Takes the full length, NUL bytes included; util_get_fixed_text is the counterpart that stops
  // at the first NUL.
  std::string util_get_fixed(const std::uint8_t* start, std::size_t length) override {
    return std::string(reinterpret_cast<const char*>(start), length);
  }
  std::string util_get_security_data(const std::wstring& path, bool keep_owner_and_group) override {
    return vorn::util::security_data_of(path, keep_owner_and_group);
  }
  bool util_same_security(const std::string& a, const std::string& b) override {
    return vorn::util::same_security(a, b);
  }
  std::uint32_t util_get_attributes(const std::wstring& path) override { return vorn::util::attributes_of(path); }
  std::uint64_t util_get_create_time(const std::wstring& path) override { return vorn::util::create_time_of(path); }
  std::uint64_t util_get_modify_time(const std::wstring& path) override { return vorn::util::modify_time_of(path); }
  void util_normalize_path(std::wstring& path) override { vorn::util::normalize_path(path); }
  // A plain stat: the change monitor asks this once per change.
  bool util_is_directory(const std::wstring& path) override {
    // stat follows links, so a link to a directory counts as one. A path that cannot be looked at
    // gives false.
    struct stat st {};
    return ::stat(vorn::to_utf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  void util_read_lines(const std::wstring& path, std::vector<std::string>& lines) override {
    vorn::util::read_lines(path, lines);
  }
  // flags 1: the number the text begins with, hexadecimal after "0x".
  std::uint32_t util_text_to_u32(const std::string& text, std::uint32_t flags) override {
    // The limit passed down keeps the value within 32 bits, so the cast loses nothing.
    if (flags == 1) return static_cast<std::uint32_t>(vorn::util::leading_number(text, 0xFFFFFFFFull));
    return static_cast<std::uint32_t>(vorn::util::decimal_u64(text, 0xFFFFFFFFull));
  }
  std::uint64_t util_text_to_u64(const std::string& text, std::uint32_t flags) override {
    if (flags == 1) return vorn::util::leading_number(text, ~0ull);
    return vorn::util::decimal_u64(text, ~0ull);
  }
  std::uint32_t util_stoul(const std::string& text, int base) override { return vorn::util::stoul32(text, base); }
  std::uint64_t util_stoull(const std::string& text, int base) override { return vorn::util::stoull64(text, base); }
  void util_prepare_role_file(const std::wstring& path, std::uint32_t) override { vorn::util::make_parent_dirs(path); }
  bool util_copy_path(const std::wstring& from, const std::wstring& to, bool overwrite, std::uint32_t flags) override {
    // flags bit 1: the target's missing directories are made first.
    if (flags & 1u) vorn::util::make_parent_dirs(to);
    return vorn::util::copy_file(from, to, overwrite);
  }
  void util_table_path_form(std::wstring& out, const std::wstring& path) override {
    out = path;
    vorn::util::normalize_path(out);
  }
  void util_prepare_dir_text(std::string& text) override { vorn::util::prepare_dir_text(text); }
  bool util_iequals(const std::string& a, const std::string& b) override { return Poco::UTF8::icompare(a, b) == 0; }
  bool util_is_symlink(const std::wstring& path) override { return vorn::util::is_symlink(path); }
  std::wstring util_final_target(const std::wstring& path) override { return vorn::util::symlink_source(path); }
  void util_split_list(const std::string& text, std::vector<std::string>& out, std::uint32_t) override {
    vorn::util::list_entries(text, out);
  }
  void util_split(std::vector<std::string>& out, const std::string& text, const std::string& separator,
                  bool skip_empty) override {
    vorn::util::split(out, text, separator, skip_empty);
  }
  void util_make_keyed_index(std::shared_ptr<CKeyedIndex>& out) override { out = vorn::util::make_keyed_index(); }
  // --- time of day, zone, timed work and status texts
  std::uint64_t util_day_start(std::uint64_t epoch_s) override {
    std::int64_t local = static_cast<std::int64_t>(epoch_s) + local_tm(static_cast<std::int64_t>(epoch_s)).tm_gmtoff;
    // The remainder of a negative number is negative in C++. Adding a day and reducing again
    // brings it into 0 to 86399: -18000 becomes 68400.
    std::int64_t into_day = ((local % 86400) + 86400) % 86400;
    return static_cast<std::uint64_t>(local - into_day);
  }

  std::int32_t util_zone_offset_s() override { return zone_offsets(now_s()).standard_s; }
  std::int32_t util_dst_offset_s() override { return zone_offsets(now_s()).dst_s; }
  bool util_is_dst() override { return local_tm(now_s()).tm_isdst > 0; }

  std::string util_time_text(std::uint64_t epoch_s) override {
    return vorn::local_time_text(static_cast<std::int64_t>(epoch_s));
  }

  CIoRunnerPtr util_make_io_runner(std::uint32_t concurrency) override {
    // Passes a function, not the clock, so timers made after util_set_clock use the new one. The
    // function holds a plain pointer to this object, which must therefore outlive the runner's use
    // of it.
    return vorn::make_io_runner(concurrency, [this] { return util_clock(); });
  }

  void util_cancel_timer(const CIoTimerPtr& timer) override {
    if (timer) timer->io_timer_cancel();
  }

  // Subtracts the process's start, counted from boot, from the time since boot.
  std::string util_process_uptime_text() override {
    // Field 22 of /proc/self/stat: start time in clock ticks after boot.
    std::string stat;
    (void)vorn::read_proc_file("/proc/self/stat", stat, 4096);
    // The second field is the program name in parentheses and may hold spaces or parentheses
    // itself, so counting starts behind the last one. The first field read there is number 3.
    auto close = stat.rfind(')');
    std::istringstream fields(close == std::string::npos ? std::string() : stat.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)
      if (i == 22) start_ticks = std::stoull(field);
    // Ticks become seconds: 250000 ticks at 100 per second are 2500 s after boot.
    double started = static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    double up = os_uptime_s() - started;
    // The two readings are taken at slightly different moments and with different rounding, so a
    // small negative result is shown as 0.
    return hms_text(up > 0 ? static_cast<std::uint64_t>(up) : 0);
  }

  std::string util_os_uptime_text() override { return hms_text(static_cast<std::uint64_t>(os_uptime_s())); }

  std::string util_size_text(std::uint64_t bytes) override {
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double v = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // The bound on unit keeps the index inside kUnits, so larger sizes stay in PB. For 3 GB the
    // value starts at 3145728 KB and is divided twice more, which ends at unit 2.
    while (v >= 1024 && unit < 4) {
      v /= 1024;
      ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[unit]);
    return buf;
  }

  // --- operation records and the directory monitor
  // A context nothing has been learnt about yet: its text is empty.
  CProcessContextPtr util_make_context() override { return vorn::util::make_empty_context(); }

  CBufPtr util_copy_buf(const std::uint8_t* bytes, std::size_t size) override {
    auto buf = std::make_shared<vorn::CVectorBuf>(size);
    // memcpy must not be given a null pointer even for zero bytes, and an empty source may well be
    // null.
    if (size) std::memcpy(buf->cbuf_data(), bytes, size);
    return buf;
  }

  std::string util_record_path_text(const std::string& path) override { return vorn::escape_controls(path); }

  // Flag 1 gives decimal, other values eight hexadecimal digits: 255 becomes "255" or
  // "0x000000FF".
  std::string util_u32_to_text(std::uint32_t value, std::uint32_t flag) override {
    if (flag == 1) return std::to_string(value);
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
  }

  bool util_path_exists(const std::wstring& path, std::uint32_t flag) override {
    // The link itself is looked at, so a dangling one exists. Without flag 1 an error such as a
    // denied parent directory throws; with it the answer is false.
    if (flag != 1) return fs::exists(fs::symlink_status(vorn::to_fs_path(path)));
    std::error_code ec;
    return fs::exists(fs::symlink_status(vorn::to_fs_path(path), ec));
  }

  // ---- OS event reports ----
  std::string util_drive_names_text(std::uint32_t unit_mask, const std::string& separator,
                                    std::uint32_t as_root) override {
    // Bit 0 stands for A and bit 25 for Z; higher bits are ignored. The separator follows every
    // letter, the last one too: mask 5 with ":" gives "A:C:", and "A:\C:\" with as_root.
    std::string text;
    for (int bit = 0; bit < 26; ++bit) {
      if (!(unit_mask & (1u << bit))) continue;
      text += static_cast<char>('A' + bit);
      text += separator;
      if (as_root) text += '\\';
    }
    return text;
  }

  // --- port redirect, port defender, smart sync and the directory walk ---
  bool util_text_to_bool(const std::string& text, std::uint32_t) override { return vorn::util::truth_of(text); }
  std::string& util_replace_all(std::string& text, const std::string& from, const std::string& to) override {
    return vorn::util::replace_all(text, from, to);
  }
  std::wstring& util_pattern_path_form(std::wstring& out, const std::wstring& path) override {
    out = path;
    vorn::util::normalize_path(out);
    return out;
  }
  bool util_path_holds_ci(const std::string& pattern, const std::string& path) override {
    return vorn::util::holds_pattern(pattern, path, false);
  }
  bool util_path_holds_cs(const std::string& pattern, const std::string& path) override {
    return vorn::util::holds_pattern(pattern, path, true);
  }
  std::shared_ptr<boost::regex> util_make_regex(bool case_sensitive, const std::string& pattern) override {
    return vorn::util::make_regex(case_sensitive, pattern);
  }
  // Seconds since local midnight by the wall clock, so 03:00 is 10800 even on a day when the
  // clocks change. The record passed in is not used.
  std::uint32_t util_record_day_seconds(const std::shared_ptr<CARP>&) override {
    std::tm tm = local_tm(now_s());
    return static_cast<std::uint32_t>(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  }
  // Measured on the steady clock, which changes of the system time do not move. Until the span has
  // passed, since stays as it is.
  bool util_span_passed(std::chrono::steady_clock::time_point& since, std::uint64_t span_ms,
                  std::uint32_t reset) override {
    const auto now = util_clock()->steady_now();
    if (now - since < std::chrono::milliseconds(span_ms)) return false;
    // The next span counts from now, not from the planned end, so a late call moves the ones after
    // it.
    if (reset == 1) since = now;
    return true;
  }
  CProcessContextPtr util_make_process_context(std::uint32_t pid, std::uint32_t tid) override {
    return vorn::util::make_process_context(pid, tid);
  }
  std::vector<std::string>& util_walk_tree(std::vector<std::string>& errors,
                                      const std::shared_ptr<CEnumObjectPLC>& policy) override {
    return vorn::walk_directory(errors, policy);
  }
  // --- hash database: object names, whole files, marker texts
  bool util_is_illegal_obj_name(const std::string& name) override { return vorn::util::is_illegal_obj_name(name); }
  CBufPtr util_read_file_buffer(const std::wstring& path, std::size_t limit) override {
    auto bytes = vorn::util::read_file(path, limit);
    return util_copy_buf(bytes.data(), bytes.size());
  }
  void util_make_parent_dirs(const std::wstring& path) override { vorn::util::make_parent_dirs(path); }
  std::string util_now_text(std::uint32_t) override { return util_time_text(util_now()); }
  void util_write_buffer_file(const std::wstring& path, const CBufPtr& buf, std::uint32_t flag) override {
    // No buffer is treated like an empty one.
    util_write_file(path, buf ? buf->cbuf_data() : nullptr, buf ? buf->cbuf_size() : 0, flag);
  }
  void util_write_file(const std::wstring& path, const void* data, std::size_t size, std::uint32_t flag) override {
    vorn::util::write_file(path, data, size, flag == 1);
  }
  // --- hash database: file header flags, random marks, the writer and moves of a save
  std::uint32_t util_flag8() override { return 0; }
  // True in a build whose pointers are shorter than 8 bytes.
  bool util_flag12() override { return sizeof(void*) < 8; }
  bool util_is_current_platform(bool is_windows) override { return is_windows == util_is_windows(); }
  std::string util_u64_to_text(std::uint64_t value) override { return std::to_string(value); }
  std::uint64_t util_random_u64() override { return vorn::util::random_u64(); }
  std::shared_ptr<CBufferedWriter> util_make_buffered_writer(std::ostream& out, std::size_t capacity) override {
    return vorn::make_buffered_writer(out, capacity);
  }
  // Of the three switches, replace_existing alone has an effect.
  bool util_move_path(const std::wstring& from, const std::wstring& to, bool, bool replace_existing, bool) override {
    return vorn::util::move_path(from, to, replace_existing);
  }
  // --- the restore road
  void util_write_empty_file(const std::wstring& path) override { vorn::util::write_empty_file(path); }
  bool util_has_free_space(const std::wstring& path, std::uint64_t bytes) override {
    // Space that fits exactly is enough.
    return vorn::util::free_space(path) >= bytes;
  }
  std::uint64_t util_free_space(const std::wstring& path) override { return vorn::util::free_space(path); }
  std::vector<std::string> util_move_path_texts(const std::wstring& from, const std::wstring& to,
                                                bool make_parents) override {
    return vorn::util::move_path_checked(from, to, make_parents);
  }
  bool util_remove_all(const std::wstring& path) override { return vorn::util::remove_all(path); }
  bool util_create_dirs(const std::wstring& path) override { return vorn::util::create_dirs(path); }
  void util_make_symlink(const std::wstring& target, const std::wstring& path, bool) override {
    vorn::util::make_symlink(target, path);
  }
  bool util_set_modify_time(const std::wstring& path, std::uint64_t ticks) override {
    return vorn::util::set_modify_time(path, ticks);
  }
  // Creation times are not set here, and false tells the caller so.
  bool util_set_create_time(const std::wstring&, std::uint64_t) override { return false; }
  bool util_set_file_attributes(const std::wstring& path, std::uint32_t attributes) override {
    return vorn::util::set_mode(path, attributes);
  }
  bool util_set_security_info(const std::wstring& path, const std::string& text, bool keep_owner_and_group,
                              bool) override {
    return vorn::util::set_security(path, text, keep_owner_and_group);
  }
  // Gives the wanted name if it is free, else the first free one of wanted.1, wanted.2 and so on.
  // Nothing is created, so the caller must create the object before asking again or it gets the
  // same name twice.
  std::wstring util_free_evidence_path(const std::wstring& wanted) override {
    auto taken = [](const std::wstring& p) {
      std::error_code ec;
      // A path whose state cannot be read counts as free, which also keeps the search below from
      // running on without end.
      return fs::exists(fs::symlink_status(vorn::to_fs_path(p), ec));
    };
    if (!taken(wanted)) return wanted;
    for (std::uint64_t n = 1;; ++n) {
      std::wstring candidate = wanted + L"." + std::to_wstring(n);
      if (!taken(candidate)) return candidate;
    }
  }
  void util_prepare_evidence_path(const std::wstring& path) override { vorn::util::make_parent_dirs(path); }
  std::uint64_t util_current_pid() override { return static_cast<std::uint64_t>(::getpid()); }
  std::uint64_t util_current_tid() override { return vorn::util::current_tid(); }
  void util_normalize_line(std::string& line) override { vorn::normalize_line(line); }
  bool util_is_file_readable(const std::wstring& path) override { return vorn::util::is_readable(path); }
  std::wstring util_read_symlink(const std::wstring& path) override { return vorn::util::read_symlink(path); }
  std::uint32_t util_object_attributes(const std::wstring& path) override { return vorn::util::attribute_word_of(path); }
  std::uint32_t util_priority_to_level(std::uint32_t priority) override {
    // Held within 1 to 8: 0 becomes 1 and 9 becomes 8.
    return priority < 1 ? 1 : priority > 8 ? 8 : priority;
  }
  std::shared_ptr<CLauncher> util_make_launcher() override { return std::make_shared<vorn::CSpawnLauncher>(); }
  // --- host commands
  bool util_ip_matches(const std::string& item, const std::string& ip) override {
    return vorn::util::ip_matches(item, ip);
  }
  std::shared_ptr<CPairReader> util_make_pair_reader() override { return vorn::util::make_pair_reader(); }
  CBufPtr util_make_pair_buf(const std::string& first, const std::string& second) override {
    return vorn::util::make_pair_buf(first, second);
  }
  CBufPtr util_read_file_tail(const std::wstring& path, std::size_t limit) override {
    return vorn::util::read_file_tail(path, limit);
  }
  std::vector<std::string> util_list_nic_names(std::uint32_t flag) override {
    return vorn::util::nic_names(flag == 1);
  }
  std::string util_nic_mac(const std::string& name) override { return vorn::util::nic_mac(name); }
  std::string util_obj_text1(const std::wstring& path) override { return vorn::util::obj_time_text(path); }
  std::string util_obj_text2(const std::wstring& path) override { return vorn::util::obj_mode_text(path); }
  std::string util_obj_text3(const std::wstring& path) override { return vorn::util::obj_owner_text(path); }
  std::string util_path_separator() override { return "/"; }
  bool util_is_illegal_path(const std::wstring& path) override { return vorn::util::is_illegal_path(path); }
  std::string util_normal_received_path(const std::string& text) override { return vorn::util::path_text_normal(text); }
  bool util_files_equal(const std::wstring& a, const std::wstring& b) override {
    return vorn::util::files_equal(a, b);
  }
  // --- self-update and the upgrade program
  void util_os_family(std::string& out) override { out = "linux"; }
  void util_os_version(std::string& out) override { out = vorn::util::os_version_text(); }
  void util_backup_file(const std::wstring& path, const std::wstring& suffix) override {
    vorn::util::backup_file(path, suffix);
  }
  void util_set_file_mode(const std::wstring& path, bool recursive, std::uint32_t mode) override {
    vorn::util::set_file_mode(path, recursive, mode);
  }
  void util_relative_path(std::wstring& out, const std::wstring& base, const std::wstring& path) override {
    vorn::util::relative_path(out, base, path);
  }
  bool util_same_place(const std::wstring& a, const std::wstring& b, std::uint32_t flag) override {
    return vorn::util::same_place(a, b, flag);
  }
  int util_run_command(const std::vector<std::string>& argv, std::uint32_t) override {
    return vorn::util::run_command(argv);
  }
  bool util_driver_replaceable(const std::wstring&) override { return true; }
  std::wstring util_selected_driver(const std::wstring& module_path) override { return module_path; }
  // --- web-shell scanner and monitoring helpers
  std::string util_file_extension(const std::wstring& path) override { return vorn::util::file_extension(path); }
  std::shared_ptr<std::vector<std::wstring>> util_list_dir(const std::wstring& dir, std::uint32_t, bool) override {
    return vorn::util::list_dir(dir);
  }
  std::uint32_t util_scan_object_kind(bool, const std::wstring&) override { return 1; }
  bool util_find_cs(std::string_view line, std::string_view keyword) override {
    // An empty keyword is found in every line.
    return line.find(keyword) != std::string_view::npos;
  }
  bool util_find_ci(std::string_view line, std::string_view keyword) override {
    return vorn::util::find_ci(line, keyword);
  }
  // Fills the field and pads with zeros. A text as long as the field leaves no terminator: "abcd"
  // in 4 bytes stays "abcd", so it must be read back with a length.
  void util_put_fixed(std::uint8_t* field, std::size_t size, const std::string& text) override {
    const std::size_t n = std::min(size, text.size());
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
  }
  std::string util_base64(const std::uint8_t* bytes, std::size_t size, bool, bool) override {
    return vorn::util::base64_text(bytes, size);
  }
  bool util_is_failed_login_line(const std::string& line) override { return vorn::util::is_failed_login_line(line); }
  std::string util_get_fixed_text(const std::uint8_t* start, std::size_t length) override {
    const auto* p = reinterpret_cast<const char*>(start);
    // strnlen stops at the first NUL or at the field's end, so a completely filled field is read
    // correctly as well.
    return std::string(p, ::strnlen(p, length));
  }
  std::string util_read_stream(std::istream& in) override {
    std::ostringstream out;
    // Copies from the stream's current position to its end, line ends included.
    out << in.rdbuf();
    return out.str();
  }
  // --- web-container engine
  std::string util_system_text_to_utf8(const std::string& text) override { return text; }
  std::string util_system_path_form(const std::string& path) override {
    std::string out = path;
    // On this system a backslash is a legal character in a file name, so this form suits paths
    // meant to have separators there.
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  }
  // --- net data redirector
  void util_put_fixed_text(std::uint8_t* field, std::size_t size, const std::string& text) override {
    // With size 0 the size - 1 below would wrap to a huge number and the copy would run past the
    // field.
    if (size == 0) return;
    std::memset(field, 0, size);
    // The last byte stays zero, unlike in util_put_fixed: "abcd" in 4 bytes becomes "abc" and a
    // terminator.
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
  }
  void util_append_file(const std::wstring& path, const void* data, std::size_t size) override {
    vorn::util::append_file(path, data, size);
  }

  // --- assistant tool
  std::string util_base64_encode(const void* data, std::size_t size, bool, bool) override {
    return vorn::util::base64_encode(data, size);
  }
  std::string util_base64_decode(const std::string& text, std::uint32_t) override {
    return vorn::util::base64_decode(text);
  }
  std::uint64_t util_instance_u64() override { return vorn::util::instance_u64(); }
  // The first argument is not used, and what is typed stays visible.
  std::string util_user_input(const std::string&, const std::string& prompt) override {
    return vorn::util::read_console_line(prompt, false);
  }
  std::string util_read_password(const std::string& prompt, bool hidden) override {
    return vorn::util::read_console_line(prompt, hidden);
  }
  bool util_has_utf8_bom(const std::wstring& path) override { return vorn::util::has_utf8_bom(path); }
  std::wstring& util_relative_path(std::wstring& out, const std::wstring& base, const std::wstring& path,
                                   bool slash) override {
    // This overload lets the caller choose the separator and returns out itself, so calls can be
    // chained.
    return out = vorn::util::relative_path(base, path, slash);
  }
  void util_read_stream_lines(std::istream& in, std::vector<std::string>& lines) override {
    vorn::util::read_stream_lines(in, lines);
  }
  CBufPtr util_random_bytes(std::size_t count) override { return vorn::util::random_bytes(count); }
  void util_append_file(const std::wstring& path, const CBufPtr& buf) override {
    // As with util_write_buffer_file, a missing buffer is passed on as zero bytes.
    vorn::util::append_file(path, buf ? buf->cbuf_data() : nullptr, buf ? buf->cbuf_size() : 0);
  }
  std::vector<std::string>& util_copy_tree(std::vector<std::string>& report, const std::wstring& from,
                                           const std::wstring& to, bool recursive, bool keep_properties,
                                           bool overwrite) override {
    vorn::util::copy_tree(report, from, to, recursive, keep_properties, overwrite);
    return report;
  }
  bool util_is_junction(const std::wstring&) override { return false; }
  void util_make_normal_dir(std::wstring& path) override { vorn::util::make_normal_dir(path); }



 private:
  CGlobalClsPtr registry_;
  // Starts as the real clock and is shared with the stopwatches made from it, so a replaced clock
  // lives on as long as one of them holds it.
  CClockPtr clock_;
};

VORN_PLUGIN_INIT(CUtilityImpl, CUtility, set_utility)
