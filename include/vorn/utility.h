#pragma once
#include "vorn/launcher.h"
// Interface of the utility plug-in: strings, encodings, files, time, locks,
// log lines. Numbered operations of the callers are noted beside the
// descriptive names.
#include <boost/any.hpp>
#include <boost/regex_fwd.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/api.h"
#include "vorn/clock.h"
#include "vorn/exc_text.h"

namespace boost::asio {
class io_context;
}

class CKeyedIndex;
class CARP;
class CEnumObjectPLC;
class CBufferedWriter;
class CPairReader;
#include "vorn/process_context.h"

// The byte buffer of the IPC layer and of the codecs.
class VORN_API CBuf {
 public:
  virtual ~CBuf() = default;
  virtual std::uint8_t* cbuf_data() = 0;
  virtual const std::uint8_t* cbuf_data() const = 0;
  virtual std::size_t cbuf_size() const = 0;
  bool cbuf_is_empty() const { return cbuf_size() == 0; }
};
using CBufPtr = std::shared_ptr<CBuf>;

// Lock on a file, held while the object lives (free again when the process ends).
class VORN_API CFileLock {
 public:
  virtual ~CFileLock() = default;
  // True when the lock was taken; false when another process holds it.
  virtual bool file_lock_try(const std::wstring& path) = 0;
};

class VORN_API CStopwatch {
 public:
  virtual ~CStopwatch() = default;
  virtual void stopwatch_restart() = 0;
  // op1: elapsed milliseconds.
  virtual std::uint64_t stopwatch_elapsed_ms() = 0;
  virtual std::string stopwatch_elapsed_text() = 0;

  // Operation records.
  // slot 3: elapsed microseconds.
  virtual std::uint64_t stopwatch_elapsed_us() = 0;

  // --- directory walk
  // op9: the speed of count objects over the elapsed time, as text.
  virtual std::string& stopwatch_speed_text(std::string& out, std::uint64_t count) = 0;
};

// A steady timer on an I/O runner's service, timed by the clock service.
// Its handlers run on the runner's threads.
class VORN_API CIoTimer {
 public:
  using handler = std::function<void(const boost::system::error_code&)>;
  virtual ~CIoTimer() = default;
  // Sets the expiry d from now; a pending wait ends with operation_aborted.
  virtual void io_timer_expires_after(std::chrono::milliseconds d) = 0;
  virtual void io_timer_async_wait(handler h) = 0;
  // A pending wait ends with operation_aborted.
  virtual void io_timer_cancel() = 0;
};
using CIoTimerPtr = std::shared_ptr<CIoTimer>;

// Threads that run the handlers of one I/O service.
class VORN_API CIoRunner {
 public:
  virtual ~CIoRunner() = default;
  // slot 0: starts the threads; the service keeps running without work.
  virtual void io_runner_start(std::uint32_t threads) = 0;
  // slot 1: stops the service and joins its threads.
  virtual void io_runner_stop() = 0;
  // slot 2
  virtual boost::asio::io_context& io_runner_service() = 0;
  virtual CIoTimerPtr io_runner_make_timer() = 0;
};
using CIoRunnerPtr = std::shared_ptr<CIoRunner>;

class VORN_API CUtility {
 public:
  virtual ~CUtility() = default;

  virtual bool util_is_windows() = 0;
  // op147: an alarm-only installation.
  virtual bool util_is_alarm_only() = 0;

  // slot 27 / 28
  virtual std::string util_wide_to_utf8(const std::wstring& w) = 0;
  virtual std::wstring util_utf8_to_wide(const std::string& s) = 0;

  virtual std::shared_ptr<CFileLock> util_make_file_lock() = 0;
  // slot 30: text of a system error for failure lines.
  virtual std::string util_error_code_text(const boost::system::error_code& ec) = 0;
  virtual std::string util_exit_reason_text(std::uint32_t reason) = 0;
  // slot 144: one product log line from a numbered source.
  virtual void util_log_event(std::uint32_t log_id, const std::string& text, std::uint32_t level) = 0;
  // slot 37
  virtual std::shared_ptr<CStopwatch> util_make_stopwatch() = 0;
  // slot 105: a zero-filled buffer of size bytes.
  virtual CBufPtr util_make_buf(std::size_t size) = 0;
  // slot 86: seconds since 1970 on the product clock.
  virtual std::uint64_t util_now() = 0;

  // op92: afterwards a file of exactly size bytes exists at path.
  virtual void util_make_sized_file(const std::wstring& path, std::uint64_t size) = 0;
  // Removes the file or empty directory; false when it could not.
  virtual bool util_remove_path(const std::wstring& path) = 0;

  // The clock-and-sleep service, and the seam through which tests replace it.
  virtual CClockPtr util_clock() = 0;
  virtual void util_set_clock(const CClockPtr& clock) = 0;

  // --- extended configuration and file-object records: paths, file facts, numbers ---
  // root and relative joined with one separator (no containment check); an
  // empty relative path gives root.
  virtual std::wstring util_join_path(const std::wstring& root, const std::wstring& relative) = 0;
  // A record's path (UTF-8) in this platform's form: a Windows sender's
  // backslashes become separators here.
  virtual void util_local_path_form(std::string& out, const std::string& path, bool source_is_windows) = 0;
  // length bytes from start as a byte string.
  virtual std::string util_get_fixed(const std::uint8_t* start, std::size_t length) = 0;
  // Mode of the object itself (links not followed), with owner and group when
  // they are kept; empty when the object cannot be read.
  virtual std::string util_get_security_data(const std::wstring& path, bool keep_owner_and_group) = 0;
  // Same mode; owner and group compared where both sides carry them.
  virtual bool util_same_security(const std::string& a, const std::string& b) = 0;
  // st_mode of the object itself; all ones when unknown.
  virtual std::uint32_t util_get_attributes(const std::wstring& path) = 0;
  // Birth and modification time of the object itself in 100 ns units since
  // 1601-01-01 UTC, the same unit on every platform; all ones when unknown.
  virtual std::uint64_t util_get_create_time(const std::wstring& path) = 0;
  virtual std::uint64_t util_get_modify_time(const std::wstring& path) = 0;
  // Lexically normal, without a trailing separator (the root keeps its own).
  virtual void util_normalize_path(std::wstring& path) = 0;
  virtual bool util_is_directory(const std::wstring& path) = 0;
  // Lines without their line ends; throws when the file cannot be read.
  virtual void util_read_lines(const std::wstring& path, std::vector<std::string>& lines) = 0;
  // Plain decimal texts only (blanks around allowed); anything else throws.
  virtual std::uint32_t util_text_to_u32(const std::string& text, std::uint32_t flags) = 0;
  virtual std::uint64_t util_text_to_u64(const std::string& text, std::uint32_t flags) = 0;
  // The standard unsigned conversions with a 32-bit and a 64-bit result:
  // leading blanks and a sign accepted, stops at the first non-digit; throws
  // "invalid stoul argument" / "stoul argument out of range" (stoull alike).
  virtual std::uint32_t util_stoul(const std::string& text, int base) = 0;
  virtual std::uint64_t util_stoull(const std::string& text, int base) = 0;
  // op149: prepares a role file before its template check (its directory exists afterwards).
  virtual void util_prepare_role_file(const std::wstring& path, std::uint32_t flags) = 0;
  // Copies a file; false when it could not.
  virtual bool util_copy_path(const std::wstring& from, const std::wstring& to, bool overwrite,
                              std::uint32_t flags) = 0;
  // op101: the normalised path form of the engine's tables.
  virtual void util_table_path_form(std::wstring& out, const std::wstring& path) = 0;
  // op65: prepares a directory text: blanks around it trimmed, %NAME% taken
  // from the environment (unknown names stay as written).
  virtual void util_prepare_dir_text(std::string& text) = 0;
  // Equal ignoring case (UTF-8).
  virtual bool util_iequals(const std::string& a, const std::string& b) = 0;
  // op136: the path itself is a symbolic link; op137: the object it finally leads to.
  virtual bool util_is_symlink(const std::wstring& path) = 0;
  virtual std::wstring util_final_target(const std::wstring& path) = 0;
  // op36: the entries of a list text, separated by ',', ';' or line ends, trimmed, empty ones dropped.
  virtual void util_split_list(const std::string& text, std::vector<std::string>& out,
                               std::uint32_t flags) = 0;
  // Splits at every occurrence of separator.
  virtual void util_split(std::vector<std::string>& out, const std::string& text,
                          const std::string& separator, bool skip_empty) = 0;
  // op210: a new, empty index.
  virtual void util_make_keyed_index(std::shared_ptr<CKeyedIndex>& out) = 0;
  // --- time of day, zone, timed work and status texts (core service plug-ins)
  // slot 87: the local date of epoch_s at 00:00 counted as if it were UTC. A
  // local time of day added to it, less util_zone_offset_s (and the DST
  // offset while DST is in effect), is the epoch of that local time.
  virtual std::uint64_t util_day_start(std::uint64_t epoch_s) = 0;
  // slot 4: the local zone's standard offset from UTC in seconds, east positive.
  virtual std::int32_t util_zone_offset_s() = 0;
  // slot 6 / 7: the DST offset in seconds, and whether DST is in effect now.
  virtual std::int32_t util_dst_offset_s() = 0;
  virtual bool util_is_dst() = 0;
  // slot 84: local date-time text "YYYY-MM-DD HH:MM:SS".
  virtual std::string util_time_text(std::uint64_t epoch_s) = 0;
  // slot 60: a runner of a new I/O service (concurrency hint).
  virtual CIoRunnerPtr util_make_io_runner(std::uint32_t concurrency) = 0;
  // slot 142
  virtual void util_cancel_timer(const CIoTimerPtr& timer) = 0;
  // slot 61 / 51 / 131
  virtual std::string util_process_uptime_text() = 0;
  virtual std::string util_os_uptime_text() = 0;
  virtual std::string util_size_text(std::uint64_t bytes) = 0;
  // Operation records and the directory monitor.
  // A fresh process context with nothing known yet.
  virtual CProcessContextPtr util_make_context() = 0;
  // op128: a buffer holding a copy of the bytes.
  virtual CBufPtr util_copy_buf(const std::uint8_t* bytes, std::size_t size) = 0;
  // op194: a UTF-8 path as record texts show it (control characters escaped,
  // so that a file name cannot break a log line).
  virtual std::string util_record_path_text(const std::string& path) = 0;
  // flag 1: decimal; otherwise "0x" and eight hexadecimal digits.
  virtual std::string util_u32_to_text(std::uint32_t value, std::uint32_t flag) = 0;
  // flag 1: never throws (an unreadable status counts as absent).
  virtual bool util_path_exists(const std::wstring& path, std::uint32_t flag) = 0;
  // ---- OS event reports ----
  // op185: the names of the drives in a unit mask (bit 0 = A), each followed by
  // the separator; as_root 1 makes each a root ("E:\\") for a drive-type query.
  virtual std::string util_drive_names_text(std::uint32_t unit_mask, const std::string& separator,
                                            std::uint32_t as_root) = 0;
  // --- port redirect, port defender, smart sync and the directory walk ---
  // op69: truth value of a text, blanks around it and case ignored: "1",
  // "true", "yes", "on" or any other non-zero decimal read true; "0", "false",
  // "no", "off" read false; anything else throws std::invalid_argument.
  virtual bool util_text_to_bool(const std::string& text, std::uint32_t flags) = 0;
  // Every occurrence of from (not empty) replaced by to.
  virtual std::string& util_replace_all(std::string& text, const std::string& from,
                                        const std::string& to) = 0;
  // op100: the form of a path that path patterns are compared with (lexically normal).
  virtual std::wstring& util_pattern_path_form(std::wstring& out, const std::wstring& path) = 0;
  // op17 / op18: the path holds the pattern text, ignoring case / exactly
  // (a wildcard path with its "*" removed matches the paths it stood for).
  virtual bool util_path_holds_ci(const std::string& pattern, const std::string& path) = 0;
  virtual bool util_path_holds_cs(const std::string& pattern, const std::string& path) = 0;
  // op146: a regular expression (Perl syntax) over narrow text, ignoring case
  // unless case_sensitive; throws when the pattern does not compile.
  virtual std::shared_ptr<boost::regex> util_make_regex(bool case_sensitive, const std::string& pattern) = 0;
  // op206: the time of a record that the port defender's time ranges take:
  // seconds since local midnight, now.
  virtual std::uint32_t util_record_day_seconds(const std::shared_ptr<CARP>& record) = 0;
  // op184: at least span_ms milliseconds of the clock service lie between
  // since and now; with reset 1 such an answer also moves since to now.
  virtual bool util_span_passed(std::chrono::steady_clock::time_point& since, std::uint64_t span_ms,
                                std::uint32_t reset) = 0;
  // The context of a thread of a running process, read from /proc; what
  // cannot be read stays unknown (0, empty).
  virtual CProcessContextPtr util_make_process_context(std::uint32_t pid, std::uint32_t tid) = 0;
  // op58: the recursive enumerator. Walks the policy's root, calls the policy
  // back as enum_object_plc.h says and returns after its wait_done; the texts
  // of the errors met (unreadable directories, exceptions of the policy) are
  // appended to errors.
  virtual std::vector<std::string>& util_walk_tree(std::vector<std::string>& errors,
                                                   const std::shared_ptr<CEnumObjectPLC>& policy) = 0;
  // --- hash database: object names, whole files, marker texts
  // The name cannot be one element of a path: empty, ".", "..", or holding a
  // separator or NUL.
  virtual bool util_is_illegal_obj_name(const std::string& name) = 0;
  // op106: the file's first limit bytes (limit 0: all of it); throws when it cannot be read.
  virtual CBufPtr util_read_file_buffer(const std::wstring& path, std::size_t limit) = 0;
  // op33: creates the directories above path.
  virtual void util_make_parent_dirs(const std::wstring& path) = 0;
  // op85: the local date-time now; format 0 is "YYYY-MM-DD HH:MM:SS".
  virtual std::string util_now_text(std::uint32_t format) = 0;
  // op107 / op108: afterwards the file holds exactly these bytes (flag 1:
  // replace it); throws when it cannot be written.
  virtual void util_write_buffer_file(const std::wstring& path, const CBufPtr& buf, std::uint32_t flag) = 0;
  virtual void util_write_file(const std::wstring& path, const void* data, std::size_t size,
                               std::uint32_t flag) = 0;
  // --- hash database: file header flags, random marks, the writer and moves of a save
  // op8: the second platform flag of HDB headers (0 here).
  virtual std::uint32_t util_flag8() = 0;
  // op12: a 32-bit build, whose address space large trees may exhaust.
  virtual bool util_flag12() = 0;
  // A file whose is_windows flag says this is the platform it comes from.
  virtual bool util_is_current_platform(bool is_windows) = 0;
  virtual std::string util_u64_to_text(std::uint64_t value) = 0;
  // op68: a fresh random 64-bit value from the system's source.
  virtual std::uint64_t util_random_u64() = 0;
  // A writer that collects up to capacity bytes before it hands them to out,
  // which must outlive it.
  virtual std::shared_ptr<CBufferedWriter> util_make_buffered_writer(std::ostream& out,
                                                                     std::size_t capacity) = 0;
  // Moves from onto to (replace_existing: an existing to is replaced at once);
  // false when it could not. The other two flags select nothing here.
  virtual bool util_move_path(const std::wstring& from, const std::wstring& to, bool fail_if_cross_device,
                              bool replace_existing, bool write_through) = 0;
  // --- the restore road: empty files, free space, moves with their errors, links, properties
  // Creates the file or truncates it to 0 bytes (a link or directory standing there is replaced); throws.
  virtual void util_write_empty_file(const std::wstring& path) = 0;
  // Room for bytes more on the volume of path; the bytes free there.
  virtual bool util_has_free_space(const std::wstring& path, std::uint64_t bytes) = 0;
  virtual std::uint64_t util_free_space(const std::wstring& path) = 0;
  // Moves a file or a tree (across file systems: copy, then removal); the
  // error texts, empty on success. make_parents creates the target's directories.
  virtual std::vector<std::string> util_move_path_texts(const std::wstring& from, const std::wstring& to,
                                                        bool make_parents) = 0;
  // Removes a file, a link or a whole tree; false when something stayed.
  virtual bool util_remove_all(const std::wstring& path) = 0;
  // mkdir -p; false when no directory stands there afterwards.
  virtual bool util_create_dirs(const std::wstring& path) = 0;
  // Creates a symbolic link at path; throws when it cannot.
  virtual void util_make_symlink(const std::wstring& target, const std::wstring& path, bool is_dir) = 0;
  // Write a property back, links themselves not followed; false when it was
  // not written. A creation time cannot be set on Linux.
  virtual bool util_set_modify_time(const std::wstring& path, std::uint64_t ticks) = 0;
  virtual bool util_set_create_time(const std::wstring& path, std::uint64_t ticks) = 0;
  virtual bool util_set_file_attributes(const std::wstring& path, std::uint32_t attributes) = 0;
  // The mode of a security text, and its owner and group when they are kept.
  virtual bool util_set_security_info(const std::wstring& path, const std::string& text,
                                      bool keep_owner_and_group, bool flag) = 0;
  // op113: the evidence path to use: the wanted one, or with ".1", ".2" …
  // appended when an object stands there. op114: prepares it (parent directories).
  virtual std::wstring util_free_evidence_path(const std::wstring& wanted) = 0;
  virtual void util_prepare_evidence_path(const std::wstring& path) = 0;
  virtual std::uint64_t util_current_pid() = 0;
  virtual std::uint64_t util_current_tid() = 0;
  // --- judging of operation records
  // One line of text in the form names are compared in: trimmed, ASCII letters lower-cased.
  virtual void util_normalize_line(std::string& line) = 0;
  // --- monitor-policy engine: file facts of the object check
  // The object can be opened for reading now.
  virtual bool util_is_file_readable(const std::wstring& path) = 0;
  // The target a symbolic link holds, as written; throws when it is no link.
  virtual std::wstring util_read_symlink(const std::wstring& path) = 0;
  // op82: the attribute word of the object itself: 0x10 directory, 0x400
  // symbolic link, 0x1 read-only (no write bit), 0x80 when none of them; all
  // ones when unknown.
  virtual std::uint32_t util_object_attributes(const std::wstring& path) = 0;
  // op199: a configured log priority as a level of the log (1 fatal .. 8 trace).
  virtual std::uint32_t util_priority_to_level(std::uint32_t priority) = 0;
  // Starts programs by argument vector, never through a shell (the callers' op38).
  virtual std::shared_ptr<CLauncher> util_make_launcher() = 0;
  // --- host commands
  // The list item covers the IP address: the same address, "*", a CIDR block
  // ("10.1.0.0/16", "fe80::/10") or a dotted IPv4 prefix ending in ".*".
  virtual bool util_ip_matches(const std::string& item, const std::string& ip) = 0;
  // The reader of a two-part body (pair_format.md), and the writer of one.
  virtual std::shared_ptr<CPairReader> util_make_pair_reader() = 0;
  virtual CBufPtr util_make_pair_buf(const std::string& first, const std::string& second) = 0;
  // The last limit bytes of the file (all of it when shorter); throws when it cannot be read.
  virtual CBufPtr util_read_file_tail(const std::wstring& path, std::size_t limit) = 0;
  // flag 1: the names of the network cards, the loopback left out.
  virtual std::vector<std::string> util_list_nic_names(std::uint32_t flag) = 0;
  // The card's MAC address, lower case ("0a:1b:..."); empty for no such card.
  virtual std::string util_nic_mac(const std::string& name) = 0;
  // Texts of a directory entry for file lists: its modification time as local
  // date-time, its mode as "ls -l" shows it, its owner's name.
  virtual std::string util_obj_text1(const std::wstring& path) = 0;
  virtual std::string util_obj_text2(const std::wstring& path) = 0;
  virtual std::string util_obj_text3(const std::wstring& path) = 0;
  // A text whose first character is the path separator.
  virtual std::string util_path_separator() = 0;
  // The path must not be served to a peer: it holds NUL, a control
  // character or a ".." element.
  virtual bool util_is_illegal_path(const std::wstring& path) = 0;
  // op118: a received path text in normal form: repeated separators and "."
  // elements dropped, no trailing separator; ".." elements are kept.
  virtual std::string util_normal_received_path(const std::string& text) = 0;
  // Both files exist and hold the same bytes.
  virtual bool util_files_equal(const std::wstring& a, const std::wstring& b) = 0;
  // --- self-update and the upgrade program
  // The key texts of this system in update lists: the family ("linux") and
  // the version, "<os id>_<version id>_<machine>" from os-release and uname
  // ("debian_12_x86_64"), so that shortening it at "_" gives ever wider builds.
  virtual void util_os_family(std::string& out) = 0;
  virtual void util_os_version(std::string& out) = 0;
  // Keeps the file's present content at path + suffix (replacing what was
  // there) while the file stays in place; nothing to do without a file. Throws.
  virtual void util_backup_file(const std::wstring& path, const std::wstring& suffix) = 0;
  // Adds the permission bits of mode to the file, and with recursive to all
  // below a directory; 4589 (octal 010755: "add" and rwxr-xr-x) is the mode of
  // program files. Throws.
  virtual void util_set_file_mode(const std::wstring& path, bool recursive, std::uint32_t mode) = 0;
  // op117: path relative to base, lexically ("" for base itself).
  virtual void util_relative_path(std::wstring& out, const std::wstring& base, const std::wstring& path) = 0;
  // op115: the two paths name the same place: flag 0 compares them lexically
  // after normalising, flag 1 also takes two names of one existing object.
  virtual bool util_same_place(const std::wstring& a, const std::wstring& b, std::uint32_t flag) = 0;
  // Runs a program (argv[0]) with its arguments, no shell in between, and
  // waits for it: its exit code, or -1 when it did not run or end normally.
  // An empty argv asks for the command processor that scripts need: non-zero
  // when /bin/sh is there.
  virtual int util_run_command(const std::vector<std::string>& argv, std::uint32_t flag) = 0;
  // op136 as the upgrade kernel asks it: the installed driver can be stopped,
  // replaced and started again in place (the daemon vornshield always can).
  virtual bool util_driver_replaceable(const std::wstring& module_path) = 0;
  // op137 as the upgrade kernel asks it: the driver build selected for this
  // system (one build of the daemon serves every Linux system).
  virtual std::wstring util_selected_driver(const std::wstring& module_path) = 0;
  // --- web-shell scanner and monitoring helpers
  // The extension of the path's file name: what follows its last dot, case
  // kept ("x.tar.gz" gives "gz", ".htaccess" "htaccess"); empty without a dot.
  virtual std::string util_file_extension(const std::wstring& path) = 0;
  // The full paths of the entries of a directory (files and directories, not
  // descending), in byte order of their names; an empty list when the
  // directory cannot be read. flags 0; full_paths true.
  virtual std::shared_ptr<std::vector<std::wstring>> util_list_dir(const std::wstring& dir,
                                                                   std::uint32_t flags, bool full_paths) = 0;
  // op173: the scanner's result kind for the object itself (1: nothing to
  // report). No object check is made here: every object gives 1.
  virtual std::uint32_t util_scan_object_kind(bool is_dir, const std::wstring& path) = 0;
  // The keyword occurs in the line, case counting / ASCII case ignored; an
  // empty keyword occurs everywhere.
  virtual bool util_find_cs(std::string_view line, std::string_view keyword) = 0;
  virtual bool util_find_ci(std::string_view line, std::string_view keyword) = 0;
  // Writes the text into a field of size bytes, cut to fit, the rest NUL.
  virtual void util_put_fixed(std::uint8_t* field, std::size_t size, const std::string& text) = 0;
  // op152: the standard Base64 text of the bytes, padded, on one line (the
  // two flags select nothing here).
  virtual std::string util_base64(const std::uint8_t* bytes, std::size_t size, bool, bool) = 0;
  // op204: a line of the secure log that records a failed log-in.
  virtual bool util_is_failed_login_line(const std::string& line) = 0;

  // --- assistant tool: encodings, console input, file and tree services
  // op152: standard Base64 of the bytes with padding and no line breaks (the
  // two flags ask for neither).
  virtual std::string util_base64_encode(const void* data, std::size_t size, bool url_safe,
                                         bool wrap_lines) = 0;
  // op154: the bytes of a Base64 text (blanks and line ends ignored); throws
  // std::invalid_argument when the text is not Base64.
  virtual std::string util_base64_decode(const std::string& text, std::uint32_t flags) = 0;
  // A value of this machine that every program of the product computes alike
  // (the master checks the tool's net-control and stop requests against it).
  virtual std::uint64_t util_instance_u64() = 0;
  // One line typed after the prompt, read from standard input; the marker
  // names the kind of input. Throws when the input has ended.
  virtual std::string util_user_input(const std::string& marker, const std::string& prompt) = 0;
  // The prompt on standard error, then one line from standard input, not
  // echoed when hidden and the input is a terminal. Throws when the input has ended.
  virtual std::string util_read_password(const std::string& prompt, bool hidden) = 0;
  // op20: the file begins with the UTF-8 byte-order mark EF BB BF.
  virtual bool util_has_utf8_bom(const std::wstring& path) = 0;
  // op117: path relative to base (lexically); forward separators, or
  // backslashes when slash is false.
  virtual std::wstring& util_relative_path(std::wstring& out, const std::wstring& base,
                                           const std::wstring& path, bool slash) = 0;
  // op22: the stream's remaining lines without their line ends (LF or CR LF).
  virtual void util_read_stream_lines(std::istream& in, std::vector<std::string>& lines) = 0;
  // op201: count bytes from the system's random source.
  virtual CBufPtr util_random_bytes(std::size_t count) = 0;
  // Adds the buffer's bytes at the end of the file (created when missing); throws when it cannot.
  virtual void util_append_file(const std::wstring& path, const CBufPtr& buf) = 0;
  // op145: copies the tree under from into to (made when missing):
  // directories, files with their mode and modification time, symbolic links
  // as links. An existing file is replaced only with overwrite. Returns one
  // report line per failure and a closing total.
  virtual std::vector<std::string>& util_copy_tree(std::vector<std::string>& report, const std::wstring& from,
                                                   const std::wstring& to, bool recursive,
                                                   bool keep_properties, bool overwrite) = 0;
  // op139: a junction or directory mount point of Windows; none here.
  virtual bool util_is_junction(const std::wstring& path) = 0;
  // The path lexically normal, and a directory standing there afterwards;
  // throws when it cannot be made.
  virtual void util_make_normal_dir(std::wstring& path) = 0;
  // --- notices and the alert handler
  // The text of a fixed-size, NUL-padded field: up to its first zero byte.
  virtual std::string util_get_fixed_text(const std::uint8_t* start, std::size_t length) = 0;
  // op170: the rest of the stream, read to its end.
  virtual std::string util_read_stream(std::istream& in) = 0;
  // --- web-container engine
  // util_error_code_text on a text: text in the system's code page as UTF-8
  // (the same bytes here, where the system's text is UTF-8).
  virtual std::string util_system_text_to_utf8(const std::string& text) = 0;
  // op118: a UTF-8 path text in the running system's form ("\\" becomes "/" here).
  virtual std::string util_system_path_form(const std::string& path) = 0;
  // --- net data redirector
  // Writes text into a fixed field of size bytes, NUL-padded; a text of
  // size bytes or more is cut to size - 1, so the field always ends in a zero.
  virtual void util_put_fixed_text(std::uint8_t* field, std::size_t size, const std::string& text) = 0;
  // Appends the bytes to the file (created when absent); throws when it cannot.
  virtual void util_append_file(const std::wstring& path, const void* data, std::size_t size) = 0;
};

// The two parts of a body that carries two texts.
class VORN_API CPairReader {
 public:
  virtual ~CPairReader() = default;
  // Throws when the body is not one pair.
  virtual void pair_reader_load(const CBufPtr& body) = 0;
  virtual CBufPtr pair_reader_first() = 0;
  virtual CBufPtr pair_reader_second() = 0;
};

// Collects bytes and hands them to its stream in large writes.
class VORN_API CBufferedWriter {
 public:
  virtual ~CBufferedWriter() = default;
  // op0; throws when the stream refuses the bytes.
  virtual void buffered_write(const void* data, std::size_t size) = 0;
  // op1: hands everything held to the stream and flushes it; throws when the stream fails.
  virtual void buffered_flush() = 0;
};

// op210's index: type-erased values filed under wide keys, several per key.
class VORN_API CKeyedIndex {
 public:
  virtual ~CKeyedIndex() = default;
  // The values filed under key, in filing order.
  virtual std::vector<boost::any> index_find(const std::wstring& key) = 0;
  // multi: add beside the values already there; otherwise replace them.
  virtual void index_add(const std::wstring& key, const boost::any& value, bool multi) = 0;
};

namespace vorn {
// A wait of ms milliseconds as the clock service takes it: not positive
// expires at once, and anything beyond a century is as good as forever.
inline std::chrono::milliseconds bounded_wait(std::int64_t ms) {
  constexpr std::int64_t kCentury = 100LL * 366 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(ms <= 0 ? 0 : (ms > kCentury ? kCentury : ms));
}

// The failure line "[tag,PCE|BSTE|STDE|OTHE] ..." of the exception in flight,
// a system error's text taken from util_error_code_text. Call only in a catch block.
inline std::string failure_text(CUtility& util, std::string_view tag) {
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    return "[" + std::string(tag) + ",BSTE] code=" + e.code().category().name() + ":" +
           std::to_string(e.code().value()) + ",info=" + util.util_error_code_text(e.code());
  } catch (...) {
    return current_exception_text(tag);
  }
}
}  // namespace vorn
