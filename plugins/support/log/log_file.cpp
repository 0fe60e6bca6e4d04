/*
 * Filters finished lines by level and appends them to a file that is opened on demand and rotated
 * by size. write() takes mutex_ and calls the _locked methods, which rely on it being held.
 * Rotation closes the file, and the next append opens a new one. A line that fails is only
 * counted; a later write first reports the count, then appends its own line.
 */
#include "log_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "vorn/time_text.h"

namespace fs = std::filesystem;

namespace vorn::log {

namespace {
// The index is the level number, so a lower number is more severe and "level <= limit" lets a line
// through. The order and the count of 8 are relied on by parse_level and level_name.
const char* const kNames[] = {"FATAL", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
constexpr mode_t kFileMode = 0640;
}  // namespace

std::optional<std::uint32_t> parse_level(const std::string& text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '7') return static_cast<std::uint32_t>(text[0] - '0');
  for (std::uint32_t i = 0; i < 8; ++i)
    if (strcasecmp(text.c_str(), kNames[i]) == 0) return i;
  return std::nullopt;
}

const char* level_name(std::uint32_t level) { return level < 8 ? kNames[level] : "DEBUG"; }

LogFile::LogFile(LogSettings settings) : settings_(std::move(settings)) {}

// The same conditions as in write(); the two must change together, or callers skip lines that
// write() would take.
bool LogFile::wants(std::uint32_t level) const {
  return force_all_.load(std::memory_order_relaxed) || level <= settings_.level ||
         (settings_.console && level <= settings_.console_level);
}

const std::string& SecondText::of(std::int64_t secs) {
  // made_ is needed because secs_ starts at 0, itself a valid second. Comparing for inequality
  // also remakes the text when the clock is set back.
  if (!made_ || secs != secs_) {
    text_ = vorn::local_time_text(secs);
    secs_ = secs;
    made_ = true;
  }
  return text_;
}

void LogFile::write(std::uint32_t level, const std::string& line) {
  // Forcing opens the file to every level; the console keeps its own limit.
  const bool to_file = force_all_.load(std::memory_order_relaxed) || level <= settings_.level;
  const bool to_console = settings_.console && level <= settings_.console_level;
  if (!to_file && !to_console) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (to_file) {
    const auto now = std::chrono::system_clock::now();
    bool ok = true;
    if (lost_) {
      const auto when = [](std::chrono::system_clock::time_point t) {
        return vorn::local_time_text(std::chrono::system_clock::to_time_t(t));
      };
      const std::string text = std::to_string(lost_) + (lost_ == 1 ? " line" : " lines") +
                               " could not be written between " + when(lost_first_) + " and " + when(lost_last_) +
                               " (" + std::strerror(lost_errno_) + ").";
      // The report goes in ahead of the new line, at level 4, WARNING. If it fails too, lost_
      // stays and the new line is added to the count.
      ok = append_locked(settings_.format ? settings_.format(4, text) : text + "\n");
      if (ok) lost_ = 0;
    }
    if (ok) ok = append_locked(line);
    if (ok) {
      ++lines_;
      // Checked after the write, so the file may pass the limit: with 100 bytes and 32-byte lines
      // it rotates at 128, after the fourth.
      if (settings_.max_bytes && size_ >= settings_.max_bytes) rotate_locked();
    } else {
      if (!lost_) lost_first_ = now;
      lost_last_ = now;
      // errno is still the one append_locked left; a call put in between could change it.
      lost_errno_ = errno;
      ++lost_;
    }
  }
  // Still under mutex_, so console lines keep the file's order. A line the file refused is shown
  // here all the same.
  if (to_console) std::cerr << line << std::flush;
}

bool LogFile::append_locked(const std::string& line) {
  if (fd_.get() < 0) open_locked();
  if (fd_.get() < 0) return false;
  const std::string text = torn_ ? "\n" + line : line;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == text.size()) {
    size_ += text.size();
    torn_ = false;
    return true;
  }
  // Saved before lseek and ftruncate can change it. Once a part has been written, the reason given
  // is a full disk.
  const int err = done ? ENOSPC : errno;
  if (done) {
    // The part written is taken back: it would glue to the next line.
    const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
    // With 40 of 100 bytes written to a 500-byte file, end is 540 and the file is cut back to 500.
    // size_ was not yet raised, so it still fits.
    if (end < static_cast<off_t>(done) || ::ftruncate(fd_.get(), end - static_cast<off_t>(done)) != 0) torn_ = true;
  }
  errno = err;
  return false;
}

// A file that cannot be opened costs its lines, not the product: the next line
// tries again.
void LogFile::open_locked() {
  // O_APPEND makes the next write start at the new end after a cut; O_NOFOLLOW refuses a symbolic
  // link as the file itself.
  int fd = ::open(settings_.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return;
  fd_ = UniqueFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    // A file from an earlier run counts towards the limit with what it already holds.
    size_ = static_cast<std::uint64_t>(st.st_size);
    // A file made by an older version or by hand is narrowed too.
    if ((st.st_mode & 07777) & ~kFileMode) ::fchmod(fd, kFileMode);
  }
}

void LogFile::rotate_locked() {
  fd_ = UniqueFd(-1);
  size_ = 0;
  const std::string base = settings_.file.string();
  if (settings_.keep == 0) {
    ::unlink(base.c_str());
    return;
  }
  ::unlink((base + "." + std::to_string(settings_.keep)).c_str());
  // Counts down so that each target has already moved on: with keep 3, .2 becomes .3, then .1
  // becomes .2. Counting up would overwrite files still to be moved.
  for (unsigned i = settings_.keep; i > 1; --i)
    ::rename((base + "." + std::to_string(i - 1)).c_str(), (base + "." + std::to_string(i)).c_str());
  ::rename(base.c_str(), (base + ".1").c_str());
}

}  // namespace vorn::log
