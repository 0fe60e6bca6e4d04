/*
 * Shares one 64-bit counter between processes through a small mapped file. The writing side
 * publishes the file, adds one at a bump and removes the name on withdrawal; a WebEpochView maps
 * the file read-only and gives the value, or nothing once the file fails the ownership check.
 * Writers ask for a file of their own effective user but views for one of root, so views refuse
 * what a process of another user publishes.
 */
#include "vorn/web_epoch.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace vorn {

namespace {

constexpr std::size_t kPageBytes = sizeof(std::uint64_t);

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Only its owner may write it, and nobody may replace it through a link.
bool owned_and_closed(const struct stat& st, uid_t owner) {
  // 022 is write permission for group and others. A link count of 1 rules out a second name (2)
  // and a removed file (0). The size matters because touching a mapped page that lies wholly past
  // the file's end raises SIGBUS.
  return S_ISREG(st.st_mode) && st.st_uid == owner && (st.st_mode & 022) == 0 && st.st_nlink == 1 &&
         st.st_size >= static_cast<off_t>(kPageBytes);
}

std::uint64_t* map_page(int fd) {
  void* page = ::mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return page == MAP_FAILED ? nullptr : static_cast<std::uint64_t*>(page);
}

// The file as this process made it, or nothing.
std::uint64_t* map_existing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // The open descriptor is checked, not the path, so the file examined is the one that gets mapped
  // even if the name changes meanwhile.
  if (::fstat(fd, &st) != 0 || !owned_and_closed(st, ::geteuid())) {
    ::close(fd);
    return nullptr;
  }
  return map_page(fd);
}

// A file of this process's user alone in place of whatever lies there.
std::uint64_t* map_new(const std::string& path) {
  if (std::uint64_t* page = map_existing(path)) return page;
  // This removes a link itself, not its target. O_EXCL below then fails if something takes the
  // name again in between.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return nullptr;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  // The umask may have narrowed the mode given to open, so it is set again. Growing the file fills
  // it with zeros, so the count starts at 0.
  if (::fchmod(fd, 0644) != 0 || ::ftruncate(fd, kPageBytes) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  return map_page(fd);
}

// Mapped for the process's life; a path not mapped yet is tried again at
// every bump, so a file published later is found.
void bump(const std::string& path, bool make) {
  static std::mutex mutex;
  static std::map<std::string, std::uint64_t*> pages;
  if (path.empty()) return;
  std::uint64_t* page = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = pages[path];
    if (make) {
      std::uint64_t* fresh = map_new(path);
      if (fresh && slot) ::munmap(slot, kPageBytes);
      if (fresh) slot = fresh;
    } else if (!slot) {
      slot = map_existing(path);
    }
    page = slot;
  }
  if (page) __atomic_fetch_add(page, 1, __ATOMIC_SEQ_CST);
}

}  // namespace

std::string web_epoch_file(const std::string& setting, const std::string& port_text) {
  std::string path = trimmed(setting);
  if (!path.empty()) return path;
  std::string port = trimmed(port_text);
  // Only the form is checked: one to five digits, whatever their value.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) port = "44311";
  return kWebEpochDefaultPrefix + port;
}

void web_epoch_publish(const std::string& path) { bump(path, true); }

void web_epoch_bump(const std::string& path) { bump(path, false); }

void web_epoch_withdraw(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

WebEpochView::WebEpochView(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  void* page = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && owned_and_closed(st, 0))
    page = ::mmap(nullptr, kPageBytes, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  page_ = static_cast<const volatile std::uint64_t*>(page);
}

WebEpochView::~WebEpochView() {
  if (page_) ::munmap(const_cast<std::uint64_t*>(page_), kPageBytes);
  if (fd_ >= 0) ::close(fd_);
}

// The file may have been removed, or made writable to others, since.
bool WebEpochView::still_trusted() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && owned_and_closed(st, 0);
}

std::optional<std::uint64_t> WebEpochView::read() {
  if (!page_) return std::nullopt;
  // The value is taken before the check; the other way round, a file withdrawn between the two
  // steps would still be read as good.
  const std::uint64_t value = __atomic_load_n(const_cast<const std::uint64_t*>(page_), __ATOMIC_SEQ_CST);
  if (!still_trusted()) return std::nullopt;
  return value;
}

}  // namespace vorn
