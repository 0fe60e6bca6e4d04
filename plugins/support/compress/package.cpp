/*
 * Packs one file into a gzip file, and back, through plain file descriptors. Both directions open
 * the source, create a TempTarget, give it the source's mode, pump chunks through zlib and commit
 * at the very end. Any exception before the commit ends the zlib state and lets TempTarget's
 * destructor remove the temporary file, so the target name is not touched until the content is
 * complete.
 */
#include "package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/unique_fd.h"

namespace fs = std::filesystem;

namespace vorn::compress {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

// Adds the system's error text when errno is not zero. Callers therefore clear errno before a
// failure that no system call caused, or a stale error would be reported with it.
[[noreturn]] void fail(const std::string& what, const fs::path& p) {
  throw std::runtime_error("[compress] " + what + " [path]=" + p.string() +
                           (errno ? std::string(",error=") + std::strerror(errno) : std::string()));
}

void write_all(int fd, const std::uint8_t* p, std::size_t n, const fs::path& path) {
  while (n > 0) {
    // write may take fewer bytes than asked for, so the loop moves on by what was taken; an
    // interrupted call is simply repeated.
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("write failed", path);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// May return less than n; 0 means the end of the file, and the callers rely on that.
std::size_t read_some(int fd, std::uint8_t* p, std::size_t n, const fs::path& path) {
  for (;;) {
    const ssize_t r = ::read(fd, p, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) fail("read failed", path);
  }
}

// A temporary file beside the target that is removed unless committed.
class TempTarget {
 public:
  explicit TempTarget(const fs::path& target) : target_(target) {
    std::string tmpl = target.string() + ".tmp-XXXXXX";
    errno = 0;
    // Replaces the X letters in tmpl with the name it chose, so path_ is set afterwards. The file
    // lies in the target's directory because rename cannot cross file systems.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) fail("cannot create a file beside the target", target);
    fd_ = vorn::UniqueFd(fd);
    path_ = tmpl;
  }
  ~TempTarget() {
    if (!committed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  // The target gets the permission bits of its source, not those of a temporary file.
  void take_mode_of(int source_fd) {
    struct stat st {};
    // mkstemp creates the file for its owner alone. Copying the mode is best effort: a failure
    // here does not stop the work.
    if (::fstat(source_fd, &st) == 0) ::fchmod(fd_.get(), st.st_mode & 07777);
  }
  const fs::path& path() const { return path_; }
  void commit() {
    errno = 0;
    // Data is flushed and the file closed before the rename, so the target name does not come to
    // stand for content that failed to be written. committed_ is set last, so a failure at any
    // step still removes the temporary file.
    if (::fsync(fd_.get()) != 0 || fd_.close() != 0) fail("cannot write the target", target_);
    if (::rename(path_.c_str(), target_.c_str()) != 0) fail("cannot rename into place", target_);
    committed_ = true;
  }

 private:
  fs::path target_;
  fs::path path_;
  vorn::UniqueFd fd_{-1};
  bool committed_ = false;
};

vorn::UniqueFd open_source(const fs::path& from) {
  errno = 0;
  vorn::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("cannot open the source", from);
  return in;
}

}  // namespace

void pack_file(const fs::path& from, const fs::path& to) {
  vorn::UniqueFd in = open_source(from);
  TempTarget out(to);
  out.take_mode_of(in.get());
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("[compress] deflate init failed");
  std::vector<std::uint8_t> src(kChunk), dst(kChunk);
  try {
    int flush = Z_NO_FLUSH;
    do {
      const std::size_t n = read_some(in.get(), src.data(), src.size(), from);
      // Only an empty read ends the input, so the finishing call has no bytes of its own; an empty
      // source gives a valid empty gzip stream.
      flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
      zs.next_in = src.data();
      zs.avail_in = static_cast<uInt>(n);
      do {
        zs.next_out = dst.data();
        zs.avail_out = static_cast<uInt>(dst.size());
        if (deflate(&zs, flush) == Z_STREAM_ERROR) throw std::runtime_error("[compress] deflate failed");
        write_all(out.fd(), dst.data(), dst.size() - zs.avail_out, out.path());
      } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
  } catch (...) {
    deflateEnd(&zs);
    throw;
  }
  deflateEnd(&zs);
  out.commit();
}

void unpack_file(const fs::path& from, const fs::path& to) {
  vorn::UniqueFd in = open_source(from);
  TempTarget out(to);
  out.take_mode_of(in.get());
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("[compress] inflate init failed");
  std::vector<std::uint8_t> src(kChunk), dst(kChunk);
  int rc = Z_OK;
  try {
    bool input_done = false;
    while (rc != Z_STREAM_END) {
      // Reads again only when inflate has used up the last chunk, as one chunk may fill the output
      // many times.
      if (zs.avail_in == 0 && !input_done) {
        const std::size_t n = read_some(in.get(), src.data(), src.size(), from);
        input_done = n == 0;
        zs.next_in = src.data();
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = dst.data();
      zs.avail_out = static_cast<uInt>(dst.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      // Z_BUF_ERROR is normal while more input may come. With a cut package the next read returns
      // 0, input_done is set, inflate can make no progress and the package is reported as cut
      // short.
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && !input_done)) {
        errno = 0;
        fail(rc == Z_BUF_ERROR ? "the package is cut short" : "the package is corrupt", from);
      }
      write_all(out.fd(), dst.data(), dst.size() - zs.avail_out, out.path());
    }
    // One member only: bytes after it are not part of the package.
    if (zs.avail_in > 0 || read_some(in.get(), src.data(), 1, from) > 0) {
      errno = 0;
      fail("the package has bytes after its end", from);
    }
  } catch (...) {
    inflateEnd(&zs);
    throw;
  }
  inflateEnd(&zs);
  // Reached only after the stream ended, zlib's checksum and length checks passed and no byte
  // followed.
  out.commit();
}

}  // namespace vorn::compress
