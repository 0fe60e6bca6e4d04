/*
 * Turns the fanotify marks a process holds into plain GroupMarks values and builds live groups
 * from such values. A list comes from marks_of or logged_marks, force_pre_content can alter it in
 * place, and the MirrorGroups constructor opens one group per entry. Once all marks are placed,
 * each group gets a thread running answer; the threads share done_, which the destructor sets to
 * end them.
 */
#include "mirror_groups.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace vorn::bench {

namespace fs = std::filesystem;

std::string describe(const std::vector<GroupMarks>& groups) {
  std::string text;
  char buf[160];
  for (const GroupMarks& g : groups) {
    std::snprintf(buf, sizeof buf, "%sgroup 0x%x: directory 0x%llx, file 0x%llx", text.empty() ? "" : "; ",
                  g.flags, static_cast<unsigned long long>(g.dir_mask),
                  static_cast<unsigned long long>(g.file_mask));
    text += buf;
  }
  return text.empty() ? "no marks" : text;
}

std::vector<GroupMarks> marks_of(int pid, const fs::path& dir, const fs::path& file) {
  struct stat ds {
  }, fst{};
  // A failed stat gives the same empty list as a process without matching marks.
  if (pid <= 0 || ::stat(dir.c_str(), &ds) != 0 || ::stat(file.c_str(), &fst) != 0) return {};
  // The kernel prints its own device numbers: the major number above bit 20.
  const auto kdev = [](dev_t d) { return (static_cast<unsigned long>(major(d)) << 20) | minor(d); };
  std::vector<GroupMarks> groups;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc / "fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec).string() != "anon_inode:[fanotify]") continue;
    std::ifstream in(proc / "fdinfo" / e.path().filename());
    GroupMarks g;
    bool marked = false;
    for (std::string line; std::getline(in, line);) {
      unsigned flags = 0, event_flags = 0, sdev = 0, mflags = 0, mask = 0;
      unsigned long ino = 0;
      if (std::sscanf(line.c_str(), "fanotify flags:%x event-flags:%x", &flags, &event_flags) == 2) {
        g.flags = flags;
        g.event_flags = event_flags;
      } else if (std::sscanf(line.c_str(), "fanotify ino:%lx sdev:%x mflags:%x mask:%x", &ino, &sdev, &mflags,
                             &mask) == 4) {
        // Inode numbers are unique only within one filesystem, so the device must match too.
        // Device 8:1 becomes 0x800001 here, the form fdinfo prints.
        if (sdev == kdev(ds.st_dev) && ino == ds.st_ino) g.dir_mask = mask, marked = true;
        if (sdev == kdev(fst.st_dev) && ino == fst.st_ino) g.file_mask = mask, marked = true;
      }
    }
    // Groups that mark only other objects are left out.
    if (marked) groups.push_back(g);
  }
  return groups;
}

bool any_answering(const std::vector<GroupMarks>& groups) {
  return std::any_of(groups.begin(), groups.end(),
                     [](const GroupMarks& g) { return g.answers() && g.file_mask; });
}

std::vector<GroupMarks> logged_marks(bool pre_content) {
  GroupMarks g;
  g.flags = (pre_content ? FAN_CLASS_PRE_CONTENT : FAN_CLASS_CONTENT) | FAN_REPORT_TID | FAN_UNLIMITED_QUEUE;
  g.file_mask = FAN_OPEN_PERM | (pre_content ? FAN_PRE_ACCESS : 0);
  // FAN_EVENT_ON_CHILD extends the directory's mark to the files directly inside it.
  g.dir_mask = g.file_mask | FAN_EVENT_ON_CHILD;
  return {g};
}

void force_pre_content(std::vector<GroupMarks>& groups, bool on) {
  for (GroupMarks& g : groups) {
    if (!g.answers()) continue;
    if (on) {
      // The old class is cleared first: 0x4 becomes 0x8, not 0xc, which fanotify_init rejects.
      g.flags = (g.flags & ~kClassBits) | FAN_CLASS_PRE_CONTENT;
      // A zero mask stays zero, since the constructor takes it to mean no mark.
      if (g.dir_mask) g.dir_mask |= FAN_PRE_ACCESS;
      if (g.file_mask) g.file_mask |= FAN_PRE_ACCESS;
    } else {
      g.dir_mask &= ~static_cast<std::uint64_t>(FAN_PRE_ACCESS);
      g.file_mask &= ~static_cast<std::uint64_t>(FAN_PRE_ACCESS);
    }
  }
}

MirrorGroups::MirrorGroups(const std::vector<GroupMarks>& groups, const fs::path& dir) {
  for (const GroupMarks& g : groups) {
    const int fd = fanotify_init(g.flags | FAN_CLOEXEC | FAN_NONBLOCK, g.event_flags);
    if (fd < 0) {
      error_ = "fanotify_init: " + std::string(std::strerror(errno));
      return;
    }
    // Stored before marking, so the destructor closes it even when a mark fails and the
    // constructor returns early.
    fds_.push_back(fd);
    if (g.dir_mask && fanotify_mark(fd, FAN_MARK_ADD, g.dir_mask, AT_FDCWD, dir.c_str()) != 0) {
      error_ = "marking " + dir.string() + ": " + std::strerror(errno);
      return;
    }
    if (!g.file_mask) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW, g.file_mask,
                                               AT_FDCWD, e.path().c_str()) != 0) {
        error_ = "marking " + e.path().string() + ": " + std::strerror(errno);
        return;
      }
  }
  for (int fd : fds_) threads_.emplace_back([this, fd] { answer(fd); });
}

MirrorGroups::~MirrorGroups() {
  // Set before the joins, or they would never return; descriptors are closed last, when no thread
  // can still use them.
  done_ = true;
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

void MirrorGroups::answer(int fd) {
  alignas(fanotify_event_metadata) char buf[8192];
  while (!done_) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms timeout bounds how long a thread takes to notice done_.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // One read can return several events; a failed read leaves n at -1, which ends the loop at
    // once.
    for (auto* md = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(md, n);
         md = FAN_EVENT_NEXT(md, n)) {
      if (md->mask & kAnswered) {
        // The response names its event by this descriptor, so it is written before the close.
        fanotify_response r{md->fd, FAN_ALLOW};
        (void)!::write(fd, &r, sizeof r);
      }
      // A queue overflow event carries no descriptor, only a negative value.
      if (md->fd >= 0) ::close(md->fd);
    }
  }
}

}  // namespace vorn::bench
