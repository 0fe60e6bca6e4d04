// Whole-file reads and writes and object names of the utility plug-in.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ext_ops.h"
#include "vorn/text.h"
#include "vorn/unique_fd.h"

namespace vorn::util {

namespace {

[[noreturn]] void fail(const char* what, const std::wstring& path, int err) {
  throw std::runtime_error(std::string(what) + " " + vorn::to_utf8(path) + ": " + std::strerror(err));
}


}  // namespace

bool is_illegal_obj_name(const std::string& name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
         name.find('\0') != std::string::npos;
}

std::vector<std::uint8_t> read_file(const std::wstring& path, std::size_t limit) {
  vorn::UniqueFd fd(::open(vorn::to_utf8(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open", path, errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  while (limit == 0 || bytes.size() < limit) {
    std::size_t want = limit == 0 ? sizeof chunk : std::min(sizeof chunk, limit - bytes.size());
    ssize_t n = ::read(fd.get(), chunk, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

namespace {
// Opens path with flags and writes every byte.
void write_all(const std::wstring& path, int flags, const void* data, std::size_t size) {
  vorn::UniqueFd fd(::open(vorn::to_utf8(path).c_str(), flags, 0644));
  if (fd.get() < 0) fail("cannot create", path, errno);
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd.get(), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  if (fd.close() != 0) fail("cannot write", path, errno);
}
}  // namespace

void write_file(const std::wstring& path, const void* data, std::size_t size, bool replace) {
  write_all(path, O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL), data, size);
}

void append_file(const std::wstring& path, const void* data, std::size_t size) {
  write_all(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, data, size);
}

namespace {

// Values drawn from the kernel a buffer at a time: as unpredictable as one
// call a value, without a system call for each transfer id. A forked child
// draws afresh and never repeats what its parent hands out; a value handed
// out is wiped from the buffer.
struct RandomStock {
  std::mutex mutex;
  std::uint64_t values[64] = {};
  std::size_t left = 0;
};

RandomStock& random_stock() {
  static RandomStock* stock = [] {
    auto* s = new RandomStock;  // lives as long as the process: the fork handlers name it
    ::pthread_atfork([] { random_stock().mutex.lock(); }, [] { random_stock().mutex.unlock(); },
                     [] {
                       RandomStock& child = random_stock();
                       child.left = 0;
                       std::memset(child.values, 0, sizeof child.values);
                       child.mutex.unlock();
                     });
    return s;
  }();
  return *stock;
}

}  // namespace

std::uint64_t random_u64() {
  RandomStock& stock = random_stock();
  std::lock_guard<std::mutex> lock(stock.mutex);
  if (stock.left == 0) {
    auto* p = reinterpret_cast<std::uint8_t*>(stock.values);
    std::size_t got = 0;
    while (got < sizeof stock.values) {
      ssize_t n = ::getrandom(p + got, sizeof stock.values - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
      }
      got += static_cast<std::size_t>(n);
    }
    stock.left = std::size(stock.values);
  }
  const std::uint64_t v = std::exchange(stock.values[--stock.left], 0);
  return v;
}

bool move_path(const std::wstring& from, const std::wstring& to, bool replace_existing) {
  const std::string src = vorn::to_utf8(from), dst = vorn::to_utf8(to);
  if (replace_existing) return ::rename(src.c_str(), dst.c_str()) == 0;
  // Refusing an existing target without a window: rename without replace,
  // which also moves directories; where the file system lacks it, a hard
  // link (files only) and the source name going afterwards.
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(src.c_str(), dst.c_str()) != 0) return false;
  return ::unlink(src.c_str()) == 0;
}

}  // namespace vorn::util
