// Texts, patterns and process contexts of the port-defender rules.
#include <Poco/UTF8String.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <cctype>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "ext_ops.h"

namespace vorn::util {

namespace {

std::string lower_trimmed(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string out = text.substr(b, e - b);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class CProcProcessContext : public CProcessContext {
 public:
  CProcProcessContext(std::uint32_t pid, std::uint32_t session, std::string process_user,
                      std::string thread_user)
      : pid_(pid),
        session_(session),
        process_user_(std::move(process_user)),
        thread_user_(std::move(thread_user)) {
    // Process id 0 stands for no known process and leaves the context text empty.
    if (pid_) text_ = " [pid]=" + std::to_string(pid_) + " [user]=" + process_user_;
  }
  const std::string& context_text() override { return text_; }
  std::uint32_t context_get_pid() override { return pid_; }
  std::uint32_t context_get_session_id() override { return session_; }
  const std::string& context_get_process_user() override { return process_user_; }
  const std::string& context_get_thread_user() override { return thread_user_; }
  // Kept as the cache gives them; the user name is the acting thread's.
  void context_set_value(std::uint32_t value) override { value_ = value; }
  void context_set_text(const std::string& text) override { info_text_ = text; }
  void context_set_user_name(const std::string& name) override { thread_user_ = name; }

 private:
  std::uint32_t pid_;
  std::uint32_t session_;
  std::string process_user_, thread_user_, text_;
  std::uint32_t value_ = 0;
  std::string info_text_;
};

// A small /proc file whole, by plain calls (the process may end meanwhile);
// empty when it cannot be read.
std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  // Files in /proc report no useful size, so this reads until the end. The bound is tested before
  // each read, so the text can pass 64 KiB by less than one buffer.
  while (text.size() < (1u << 16) && (n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The effective uid of a status text ("Uid: real effective saved fs").
std::optional<std::uint32_t> effective_uid(const std::string& status) {
  // The leading newline ties the match to the start of a line. The five characters "\nUid:" are
  // skipped and the rest of that line is parsed: "1000 0 0 0" gives 0, the second number.
  const std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
  unsigned long real = 0, effective = 0;
  if (!(fields >> real >> effective)) return std::nullopt;
  return static_cast<std::uint32_t>(effective);
}

// Field 6 of a /proc/<pid>/stat text, counted after the command name in brackets.
std::uint32_t session_of(const std::string& stat) {
  // A command name may itself hold blanks and brackets, so counting starts after the last ')': "12
  // (a) b) S 1 12 12" gives state S, parent 1, group 12 and session 12. A text that does not parse
  // gives 0.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  if (!(fields >> state >> ppid >> pgrp >> session) || session < 0) return 0;
  return static_cast<std::uint32_t>(session);
}

}  // namespace

// Blanks around the word and its case do not matter. A number is judged by its digits without
// conversion, so no length can overflow: "00" is false and "10" is true. Empty text and "-1"
// throw.
bool truth_of(const std::string& text) {
  const std::string t = lower_trimmed(text);
  if (t == "true" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "no" || t == "off") return false;
  if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos)
    return t.find_first_not_of('0') != std::string::npos;
  throw std::invalid_argument("not a truth value: \"" + text + "\"");
}

std::string& replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // still ends: "a" to "aa" turns "aba" into "aabaa". An empty search text would be found
  // everywhere and is turned away above.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// The pattern is plain text to be found anywhere in the path, not a regular expression; an empty
// one matches every path. Without case, both sides are lowered as UTF-8, so letters beyond ASCII
// are covered too.
bool holds_pattern(const std::string& pattern, const std::string& path, bool case_sensitive) {
  if (case_sensitive) return path.find(pattern) != std::string::npos;
  return Poco::UTF8::toLower(path).find(Poco::UTF8::toLower(pattern)) != std::string::npos;
}

std::shared_ptr<boost::regex> make_regex(bool case_sensitive, const std::string& pattern) {
  const boost::regex::flag_type flags =
      case_sensitive ? boost::regex::perl : boost::regex::perl | boost::regex::icase;
  // The constructor throws on a malformed pattern, so callers get either a usable expression or an
  // exception.
  return std::make_shared<boost::regex>(pattern, flags);
}

std::string user_name(std::uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with a null result for an unknown uid, so both are tested. An unknown
  // user, or an entry too large for the buffer, gives the number as text: "1234".
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

// Gathers the context from /proc at the time of the call. The process may end between the reads:
// without its status the result is the empty context, while a stat file that has gone only makes
// the session 0.
CProcessContextPtr make_process_context(std::uint32_t pid, std::uint32_t tid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string status = pid ? read_proc_file(dir + "/status") : std::string();
  if (status.empty()) return std::make_shared<CProcProcessContext>(0, 0, "", "");
  const auto process_uid = effective_uid(status);
  const std::string process_user = process_uid ? user_name(*process_uid) : std::string();
  // The acting thread's own status, unless it is the process's first thread,
  // whose status the process's is.
  std::string thread_user = process_user;
  if (tid && tid != pid) {
    const auto thread_uid = effective_uid(read_proc_file(dir + "/task/" + std::to_string(tid) + "/status"));
    // A thread whose status cannot be read gets an empty user, not the process's. Equal uids reuse
    // the name already found and spare a second lookup.
    thread_user = !thread_uid ? std::string() : thread_uid == process_uid ? process_user : user_name(*thread_uid);
  }
  return std::make_shared<CProcProcessContext>(pid, session_of(read_proc_file(dir + "/stat")), process_user,
                                               thread_user);
}

// Has the same content as the result for an unreadable process: pid 0, session 0 and empty texts.
CProcessContextPtr make_empty_context() {
  return std::make_shared<CProcProcessContext>(0, 0, "", "");
}

}  // namespace vorn::util
