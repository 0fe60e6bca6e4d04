#include "pipehand_parts.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "vorn/proc_file.h"

namespace vorn::pipehand {

std::optional<std::uint32_t> PeerRules::lookup_user(const std::string& name) {
  if (name.empty()) return std::nullopt;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->pw_uid;
}

bool PeerRules::allows(CIpcPeer& peer, Sender who, std::optional<std::uint32_t>& uid) const {
  std::uint32_t u = 0;
  if (!peer.ipc_peer_uid(u)) {
    uid.reset();
    return false;
  }
  uid = u;
  if (u == 0 || u == own_uid_) return true;
  return who == Sender::web && web_uid_ && u == *web_uid_;
}

Sender PeerRules::sender_of(std::uint32_t c) {
  return c == code(IpcCmd::web_alert) || c == code(IpcCmd::access_query) ? Sender::web : Sender::admin;
}

bool PeerRules::handled(std::uint32_t c) {
  switch (static_cast<IpcCmd>(c)) {
    case IpcCmd::peer_exit_notice:
    case IpcCmd::web_alert:
    case IpcCmd::access_query:
    case IpcCmd::exit:
    case IpcCmd::hello_alert:
    case IpcCmd::hello_event_monitor:
    case IpcCmd::os_event:
    case IpcCmd::hello_os_info:
    case IpcCmd::os_info_report:
    case IpcCmd::net_control:
    case IpcCmd::hello_scanner:
    case IpcCmd::scan_finding:
    case IpcCmd::hello_watchdog:
    case IpcCmd::force_all_log_levels:
    case IpcCmd::cancel_all_log_levels:
    case IpcCmd::update_product:
      return true;
    default:
      return false;
  }
}

CIpcGuard::Admit PeerRules::admit(std::optional<std::uint32_t> uid) const {
  if (!uid) return CIpcGuard::Admit::refuse;
  if (*uid == 0 || *uid == own_uid_) return CIpcGuard::Admit::await_message;
  if (web_uid_ && *uid == *web_uid_) return CIpcGuard::Admit::known;
  return CIpcGuard::Admit::refuse;
}

bool PeerRules::may_send(std::optional<std::uint32_t> uid, std::uint32_t c) const {
  if (!uid) return false;
  if (*uid == 0 || *uid == own_uid_) return true;
  return sender_of(c) == Sender::web && web_uid_ && *uid == *web_uid_;
}

void HelperTable::set(HelperKind kind, std::uint64_t pid, const CIpcPeerPtr& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_[kind] = {pid, peer};
}

HelperTable::Record HelperTable::get(HelperKind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(kind);
  return it == records_.end() ? Record{} : it->second;
}

std::optional<HelperKind> HelperTable::release(const CIpcPeerPtr& peer) {
  if (!peer) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  for (HelperKind kind : {HelperKind::alert, HelperKind::event_monitor, HelperKind::os_info,
                          HelperKind::scanner, HelperKind::watchdog}) {
    auto it = records_.find(kind);
    if (it != records_.end() && it->second.peer == peer) {
      it->second.peer.reset();
      if (kind == HelperKind::os_info || kind == HelperKind::scanner) it->second.pid = kNoPid;
      return kind;
    }
  }
  return std::nullopt;
}

std::chrono::milliseconds RestartGuard::admit(HelperKind kind, clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& starts = starts_[kind];
  while (!starts.empty() && now - starts.front() >= window_) starts.pop_front();
  clock::time_point at = now;
  if (limit_ > 0 && starts.size() >= limit_) at = starts[starts.size() - limit_] + window_;
  starts.push_back(at);
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
}

std::optional<std::uint64_t> StopRecord::highest() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) {
    if (ec) throw std::system_error(ec, "signed stop record");
    return std::nullopt;
  }
  std::ifstream in(file_);
  std::string text;
  if (!std::getline(in, text) || text.empty() || text.size() > 20 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("the signed stop record " + file_.string() + " is unreadable");
  return std::stoull(text);
}

void StopRecord::keep(std::uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::filesystem::path tmp = file_.string() + ".new";
  const std::string text = std::to_string(n) + "\n";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "signed stop record " + tmp.string());
  const bool written =
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!written) throw std::system_error(saved, std::generic_category(), "signed stop record " + tmp.string());
  std::error_code ec;
  std::filesystem::rename(tmp, file_, ec);
  if (ec) throw std::system_error(ec, "signed stop record " + file_.string());
}

namespace {

// Still running and still ours: a pid that ended may name another process
// by now, which is never waited for nor killed.
bool running_child(std::uint32_t pid) {
  std::string stat;
  if (vorn::read_proc_file("/proc/" + std::to_string(pid) + "/stat", stat, 4096) != 0) return false;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  long ppid = 0;
  rest >> state >> ppid;
  return state != 'Z' && state != 'X' && ppid == static_cast<long>(::getpid());
}

}  // namespace

void ChildSet::add(std::uint32_t pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  pids_.insert(pid);
}

std::vector<std::uint32_t> ChildSet::wait_all_gone(std::chrono::milliseconds limit,
                                                   std::chrono::milliseconds look) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::lock_guard<std::mutex> lock(mutex_);
  for (;;) {
    std::erase_if(pids_, [](std::uint32_t pid) { return !running_child(pid); });
    if (pids_.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(look);
  }
  std::vector<std::uint32_t> left(pids_.begin(), pids_.end());
  pids_.clear();
  return left;
}

}  // namespace vorn::pipehand
