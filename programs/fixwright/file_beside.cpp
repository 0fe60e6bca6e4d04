/*
 * Writes a temporary file in the target's own directory, which keeps the final rename within one
 * file system. The order is construct, write, commit; destruction without a commit removes the
 * temporary file.
 */
#include "file_beside.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "vorn/write_all.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

namespace {
[[noreturn]] void fail(const std::string& what, const fs::path& p) {
  throw std::runtime_error(what + " failed: " + std::strerror(errno) + " [path]=" + p.string());
}
}  // namespace

FileBeside::FileBeside(const fs::path& target) : target_(target) {
  std::string tmp = target.string() + ".tmp-XXXXXX";
  fd_ = vorn::UniqueFd(::mkstemp(tmp.data()));
  if (fd_.get() < 0) fail("Create", target);
  // mkstemp has replaced the X characters in the buffer, so the real name is known only now.
  path_ = tmp;
}

FileBeside::~FileBeside() {
  if (!committed_) ::unlink(path_.c_str());
}

void FileBeside::write(const void* data, std::size_t size) {
  if (!vorn::write_all(fd_.get(), data, size)) fail("Write", path_);
}

void FileBeside::commit() {
  // Synced before the rename, so the target's name is not given to data still unwritten.
  if (::fsync(fd_.get()) != 0 || fd_.close() != 0) fail("Write", path_);
  if (::rename(path_.c_str(), target_.c_str()) != 0) fail("Rename", target_);
  committed_ = true;
}

}  // namespace vorn::fixwright
