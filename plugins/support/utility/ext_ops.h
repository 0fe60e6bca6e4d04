#pragma once
// Path, number and file-fact services of the utility plug-in, kept apart from
// the class that publishes them.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vorn/utility.h"

namespace vorn::util {

std::wstring join_path(const std::wstring& root, const std::wstring& relative);
void normalize_path(std::wstring& path);
void local_path_form(std::string& out, const std::string& path, bool source_is_windows, bool here_is_windows);
void prepare_dir_text(std::string& text);
void split(std::vector<std::string>& out, const std::string& text, const std::string& separator,
           bool skip_empty);
void list_entries(const std::string& text, std::vector<std::string>& out);

std::uint32_t stoul32(const std::string& text, int base);
std::uint64_t stoull64(const std::string& text, int base);
std::uint64_t decimal_u64(const std::string& text, std::uint64_t limit);

std::uint32_t attributes_of(const std::wstring& path);
std::uint64_t create_time_of(const std::wstring& path);
std::uint64_t modify_time_of(const std::wstring& path);
std::string security_data_of(const std::wstring& path, bool keep_owner_and_group);
bool same_security(const std::string& a, const std::string& b);
// "mode=0755" or "mode=0755;uid=0;gid=0" as a key map; false for another form.
bool parse_security(const std::string& text, std::map<std::string, std::string>& out);
void read_lines(const std::wstring& path, std::vector<std::string>& lines);
bool copy_file(const std::wstring& from, const std::wstring& to, bool overwrite);
// A regular file at path that shares its content with another name (a hard
// link) loses this name, so that what is written there next leaves the other
// name's content as it was.
void unshare_name(const std::string& path);
void make_parent_dirs(const std::wstring& path);
bool is_symlink(const std::wstring& path);
std::wstring symlink_source(const std::wstring& path);
bool is_readable(const std::wstring& path);
std::wstring read_symlink(const std::wstring& path);
std::uint32_t attribute_word_of(const std::wstring& path);

std::shared_ptr<CKeyedIndex> make_keyed_index();

// --- port redirect and port defender
bool truth_of(const std::string& text);
std::string& replace_all(std::string& text, const std::string& from, const std::string& to);
bool holds_pattern(const std::string& pattern, const std::string& path, bool case_sensitive);
std::shared_ptr<boost::regex> make_regex(bool case_sensitive, const std::string& pattern);
std::string user_name(std::uint32_t uid);
// A context read from /proc; nothing known when the process is not there.
CProcessContextPtr make_process_context(std::uint32_t pid, std::uint32_t tid);
CProcessContextPtr make_empty_context();
// Hash database.
bool is_illegal_obj_name(const std::string& name);
// The first limit bytes (0: all); throws when the file cannot be read.
std::vector<std::uint8_t> read_file(const std::wstring& path, std::size_t limit);
// replace false refuses an existing file; throws on any failure.
void write_file(const std::wstring& path, const void* data, std::size_t size, bool replace);
// Appends the bytes, creating the file when absent.
void append_file(const std::wstring& path, const void* data, std::size_t size);
std::uint64_t random_u64();
// rename(2); without replace_existing an existing target is refused.
bool move_path(const std::wstring& from, const std::wstring& to, bool replace_existing);

}  // namespace vorn::util

namespace vorn::util {
// --- the restore road
// Creates or truncates; throws when it cannot.
void write_empty_file(const std::wstring& path);
// Bytes free to this user on the volume of path (or of its nearest existing parent).
std::uint64_t free_space(const std::wstring& path);
// rename(2), across file systems a copy and a removal; the error texts, empty on success.
std::vector<std::string> move_path_checked(const std::wstring& from, const std::wstring& to,
                                           bool make_parents);
bool remove_all(const std::wstring& path);
bool create_dirs(const std::wstring& path);
void make_symlink(const std::wstring& target, const std::wstring& path);
// Times in 100 ns units since 1601-01-01 UTC; links themselves are changed.
bool set_modify_time(const std::wstring& path, std::uint64_t ticks);
bool set_mode(const std::wstring& path, std::uint32_t mode);
bool set_security(const std::wstring& path, const std::string& text, bool keep_owner_and_group);
std::uint64_t current_tid();
// --- web-shell scanner and monitoring helpers
std::string file_extension(const std::wstring& path);
std::shared_ptr<std::vector<std::wstring>> list_dir(const std::wstring& dir);
bool find_ci(std::string_view line, std::string_view keyword);
std::string base64_text(const std::uint8_t* bytes, std::size_t size);
bool is_failed_login_line(const std::string& line);

}  // namespace vorn::util

namespace vorn::util {
// --- host commands
bool ip_matches(const std::string& item, const std::string& ip);
std::shared_ptr<CPairReader> make_pair_reader();
CBufPtr make_pair_buf(const std::string& first, const std::string& second);
CBufPtr read_file_tail(const std::wstring& path, std::size_t limit);
std::vector<std::string> nic_names(bool without_loopback);
std::string nic_mac(const std::string& name);
std::string obj_time_text(const std::wstring& path);
std::string obj_mode_text(const std::wstring& path);
std::string obj_owner_text(const std::wstring& path);
bool is_illegal_path(const std::wstring& path);
std::string path_text_normal(const std::string& text);
bool files_equal(const std::wstring& a, const std::wstring& b);
// --- self-update and the upgrade program
std::string os_version_text();
void backup_file(const std::wstring& path, const std::wstring& suffix);
void set_file_mode(const std::wstring& path, bool recursive, std::uint32_t mode);
void relative_path(std::wstring& out, const std::wstring& base, const std::wstring& path);
bool same_place(const std::wstring& a, const std::wstring& b, std::uint32_t flag);
// Exit code of the program run by argument vector; -1 when it did not run or end.
int run_command(const std::vector<std::string>& argv);
}  // namespace vorn::util
