/*
 * Keeps what was read of each process in a map from pid to a shared, unchanging record, so that
 * many events of one process cost one read. An event enters through fill, which drops a restarted
 * process, asks get for the source process and copies the result into the record and its context.
 * On a miss get reads through the ProcessReader callbacks, which proc_reader builds over /proc. A
 * detached thread rebuilds the map periodically. The map is guarded by map_lock_, and fill does
 * nothing until start has run.
 */
#include "process_cache.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "driver/port_codec.h"
#include "vorn/text.h"
#include "vorn/byte_order.h"

namespace vorn::kernbridge {

std::string command_line_text(int fd) {
  // Plain calls: a process that ends while it is read fails the read (ESRCH),
  // which the stream library would throw, leaving the event unanswered.
  std::string raw;
  // The size is checked before each read, so 65536 is a soft limit: with 65535 bytes held, one
  // more read may bring the total to 69631.
  char buf[4096];
  ssize_t n;
  while (raw.size() < (1u << 16) && (n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  // The trailing NULs are gone by now, so only separators become spaces: "sleep\0" "30\0" gives
  // "sleep 30" with no blank at the end.
  for (auto& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

ProcessReader proc_reader() {
  ProcessReader r;
  r.value = [](std::uint32_t pid) -> std::uint32_t {
    struct stat st;
    const std::string dir = "/proc/" + std::to_string(pid);
    return pid != 0 && ::stat(dir.c_str(), &st) == 0 ? static_cast<std::uint32_t>(st.st_uid) : 0xFFFFFFFF;
  };
  r.text = [](std::uint32_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string text = command_line_text(fd);
    ::close(fd);
    return text;
  };
  r.image = [](std::uint32_t pid) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::wstring() : vorn::from_utf8(exe.string());
  };
  r.running = [] {
    std::set<std::uint32_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string n = e.path().filename().string();
      // Only all-digit names are processes: "1234" is taken, "self" is skipped before stoul could
      // throw on it.
      if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos)
        out.insert(static_cast<std::uint32_t>(std::stoul(n)));
    }
    return out;
  };
  r.user_of_sid = [](const std::uint8_t* sid, std::size_t length) -> std::string {
    if (length < 4) return {};
    // The first four bytes are the uid, low byte first: E8 03 00 00 is 1000.
    const auto uid = static_cast<std::uint32_t>(vorn::read_le(sid, 4));
    passwd pw{}, *found = nullptr;
    char buf[1024];
    // A uid without a passwd entry returns 0 but leaves found null, so both are tested; the uid in
    // decimal then stands for the name.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return std::to_string(uid);
    return found->pw_name;
  };
  return r;
}

CAutoRefreshProcessInfo::CAutoRefreshProcessInfo(std::shared_ptr<CTunables> tunables, CClockPtr clock,
                                                 ProcessReader reader,
                                                 std::function<void(const std::string&)> log_event)
    : tunables_(std::move(tunables)),
      clock_(std::move(clock)),
      reader_(std::move(reader)),
      log_event_(std::move(log_event)),
      processes_(std::make_shared<std::map<std::uint32_t, CSingleProcessInfoPtr>>()) {
  if (!tunables_) throw std::runtime_error("[arpi] Bad tunables init!");
}

CSingleProcessInfoPtr CAutoRefreshProcessInfo::read_process(std::uint32_t pid) {
  // Read first because it doubles as the test that the process exists; text and image may still
  // come back empty.
  const std::uint32_t value = reader_.value(pid);
  if (value == 0xFFFFFFFF) return nullptr;
  auto info = std::make_shared<CSingleProcessInfo>();
  info->info_value = value;
  info->info_text = reader_.text(pid);
  info->image_path = reader_.image(pid);
  return info;
}

CSingleProcessInfoPtr CAutoRefreshProcessInfo::get(std::uint32_t pid) {
  // Accurate mode neither consults the map nor adds to it.
  if (tunables_->get_accurate_src_process_info()) return read_process(pid);
  {
    // Released before the read below, so a slow read does not hold up other threads.
    std::shared_lock<std::shared_mutex> lock(map_lock_);
    auto it = processes_->find(pid);
    if (it != processes_->end()) return it->second;
  }
  auto info = read_process(pid);
  if (!info) return nullptr;
  std::unique_lock<std::shared_mutex> lock(map_lock_);
  // If another thread added the pid meanwhile, emplace leaves that entry in place.
  auto [it, inserted] = processes_->emplace(pid, info);
  (void)inserted;
  return info;
}

void CAutoRefreshProcessInfo::fill(CARP& record, CProcessContext& context, const std::uint8_t* message,
                                   std::size_t size, bool read_source) {
  if (!started_) return;
  // A process start report: the reported process began a new program (an
  // exec keeps its pid), so what was kept of it names the old one.
  if (message && size >= drv::kEventHeaderSize) {
    const auto header = drv::decode_event_header(message);
    // Must come before get below: after an exec the source and the reported pid are the same, and
    // get would return the old program.
    if (header.event_code == drv::DRV_EVT_PROCESS_CREATE) forget(static_cast<std::uint32_t>(drv::get_process_area(header).pid));
  }
  if (!read_source) return;
  if (auto info = get(context.context_get_pid())) {
    context.context_set_value(info->info_value);
    context.context_set_text(info->info_text);
    record.set_src_process(info->image_path);
  }
  // 114 is 50 + 64, the offset of the SID plus the longest length passed on, so the read stays
  // inside the message whatever length it states.
  if (tunables_->get_accurate_src_thread_user_name() && message && size >= 114) {
    const auto sid_length = static_cast<std::uint32_t>(vorn::read_le(message + 46, 4));
    if (sid_length != 0)
      context.context_set_user_name(
          reader_.user_of_sid(message + 50, std::min<std::uint32_t>(sid_length, 64)));
  }
}

void CAutoRefreshProcessInfo::forget(std::uint32_t pid) {
  std::unique_lock<std::shared_mutex> lock(map_lock_);
  processes_->erase(pid);
}

void CAutoRefreshProcessInfo::refresh() {
  auto fresh = std::make_shared<std::map<std::uint32_t, CSingleProcessInfoPtr>>();
  {
    std::shared_lock<std::shared_mutex> lock(map_lock_);
    *fresh = *processes_;
  }
  if (!fresh->empty()) {
    // Processes are read without map_lock_ held, working on the copy.
    const auto running = reader_.running();
    for (auto it = fresh->begin(); it != fresh->end();) {
      // An ended pid costs no read; one that ends after the scan yields null from read_process and
      // is erased likewise.
      CSingleProcessInfoPtr info = running.count(it->first) ? read_process(it->first) : nullptr;
      if (info) {
        it->second = info;
        ++it;
      } else {
        it = fresh->erase(it);
      }
    }
  }
  std::unique_lock<std::shared_mutex> lock(map_lock_);
  processes_ = fresh;
}

std::size_t CAutoRefreshProcessInfo::size() const {
  std::shared_lock<std::shared_mutex> lock(map_lock_);
  return processes_->size();
}

void CAutoRefreshProcessInfo::start() {
  refresh();
  // Needs the object to be owned by a shared_ptr; the thread's copy keeps it alive until the loop
  // exits.
  auto self = shared_from_this();
  std::thread([self] { self->refresh_thread(); }).detach();
  started_ = true;
}

void CAutoRefreshProcessInfo::refresh_thread() {
  // Held for the whole loop, so the thread of a second start returns at once.
  std::unique_lock<std::mutex> lock(thread_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (log_event_) log_event_("Auto refresh process info thread start...");
  while (!stop_requested_) {
    std::uint32_t ms = tunables_->get_auto_refresh_process_info_cache_freq();
    clock_->sleep_for(std::chrono::milliseconds(ms ? ms : 3000));
    // A stop requested during the sleep takes effect when the sleep ends, without another refresh.
    if (stop_requested_) break;
    refresh();
  }
  if (log_event_) log_event_("Auto refresh process info thread exit.");
}

}  // namespace vorn::kernbridge
