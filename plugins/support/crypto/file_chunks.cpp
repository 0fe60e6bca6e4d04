#include "file_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "vorn/unique_fd.h"

namespace vorn::crypto {
namespace {

constexpr std::size_t kMaxChunk = 1 << 20;
constexpr std::size_t kSmallFile = 16 * 1024;

[[noreturn]] void fail(const char* what, const std::string& path, int err) {
  throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

void read_file_chunks(const std::string& path,
                      const std::function<void(const std::uint8_t*, std::size_t)>& fn) {
  vorn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open", path, errno);
  read_fd_chunks(fd.get(), path, fn);
}

void read_fd_chunks(int fd, const std::string& path,
                    const std::function<void(const std::uint8_t*, std::size_t)>& fn) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot read", path, errno);
  if (S_ISDIR(st.st_mode)) fail("cannot read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("cannot read " + path + ": not a regular file");
  read_regular_fd_chunks(fd, static_cast<std::uint64_t>(st.st_size), path, fn);
}

void read_regular_fd_chunks(int fd, std::uint64_t size, const std::string& path,
                            const std::function<void(const std::uint8_t*, std::size_t)>& fn) {
  off_t at = 0;
  // Read-ahead advice pays only for files larger than one read.
  if (size > kMaxChunk) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Small files are read onto the stack: hashing many of them allocates
  // nothing, and the heap is not grown and trimmed again for every file.
  // One byte more than the size lets a single read see the end.
  std::size_t want = size > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxChunk)) + 1 : 4096;
  std::uint8_t small[kSmallFile];
  std::vector<std::uint8_t> large;
  std::uint8_t* buf = small;
  std::size_t buf_size = sizeof small;
  if (want > sizeof small) {
    large.resize(std::min(want, kMaxChunk));
    buf = large.data();
    buf_size = large.size();
  }
  for (;;) {
    ssize_t n = ::pread(fd, buf, buf_size, at);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    at += n;
    fn(buf, static_cast<std::size_t>(n));
    // A short read of a regular file is its end; asking again would only return nothing.
    if (static_cast<std::size_t>(n) < buf_size) return;
  }
}

}  // namespace vorn::crypto
