// The fanotify marks the daemon really has (read from the kernel), and the
// floor its benches pair against: groups of their own with those marks,
// answering every event at once.
#pragma once

#include <sys/fanotify.h>
#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vorn::bench {

#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif
// Events a listener must answer.
constexpr std::uint64_t kAnswered = FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM | FAN_PRE_ACCESS;
constexpr unsigned kClassBits = FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT;

// A fanotify group's settings and its marks on a directory and on a file in it.
struct GroupMarks {
  unsigned flags = 0;  // as fanotify_init takes them
  unsigned event_flags = O_RDONLY | O_LARGEFILE;
  std::uint64_t dir_mask = 0, file_mask = 0;
  bool answers() const { return (flags & kClassBits) != 0; }
};

std::string describe(const std::vector<GroupMarks>& groups);
// The fanotify groups of process pid with a mark on dir or on file, as the
// kernel shows them in /proc/<pid>/fdinfo: what the daemon really asks for,
// whatever its version.
std::vector<GroupMarks> marks_of(int pid, const std::filesystem::path& dir, const std::filesystem::path& file);
bool any_answering(const std::vector<GroupMarks>& groups);
// The daemon's permission group as its log describes it, for when its marks
// cannot be read.
std::vector<GroupMarks> logged_marks(bool pre_content);
// The answering groups with pre-content events added or taken away.
void force_pre_content(std::vector<GroupMarks>& groups, bool on);

// The floor: groups of our own with the daemon's marks on a directory of our
// own (its directory mark on the directory, its file mark on every file in
// it), each answering every event at once from one thread.
class MirrorGroups {
 public:
  MirrorGroups(const std::vector<GroupMarks>& groups, const std::filesystem::path& dir);
  ~MirrorGroups();
  MirrorGroups(const MirrorGroups&) = delete;
  MirrorGroups& operator=(const MirrorGroups&) = delete;
  // Why the floor is missing, or empty.
  const std::string& error() const { return error_; }

 private:
  void answer(int fd);
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
  std::string error_;
};

}  // namespace vorn::bench
