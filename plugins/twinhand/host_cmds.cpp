// What the console and cloud commands share: their registration, the
// helpers of host_cmds.h and the protected configuration files.
#include "host_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "client_mgmt.h"
#include "twinhand.h"
#include "vorn/byte_order.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/text.h"
#include "vorn/unique_fd.h"
#include "vorn/write_all.h"

namespace fs = std::filesystem;

namespace vorn::twinhand {

// A body of "ab", NUL, "cd" gives "ab". The search is bounded by the body's size, so a text
// without a NUL is not read past its end.
std::string buf_to_string(const CBufPtr& body) {
  if (!body || body->cbuf_size() == 0) return {};
  const char* p = reinterpret_cast<const char*>(body->cbuf_data());
  const std::size_t n = body->cbuf_size();
  const void* nul = std::memchr(p, 0, n);
  return std::string(p, nul ? static_cast<const char*>(nul) - p : n);
}

CBufPtr text_buf(CUtility& utility, const std::string& text, bool with_nul) {
  CBufPtr buf = utility.util_make_buf(text.size() + (with_nul ? 1 : 0));
  if (!text.empty()) std::memcpy(buf->cbuf_data(), text.data(), text.size());
  return buf;
}

// Bytes after the fourth are ignored: 00 00 00 02 gives 2, whatever follows.
std::uint32_t body_u32(const CBufPtr& body) {
  if (!body || body->cbuf_size() < 4) throw std::runtime_error("bad body data!");
  return static_cast<std::uint32_t>(vorn::read_be(body->cbuf_data(), 4));
}

std::string path_fault(const std::string& path, bool must_be_absolute) {
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // be refused as control characters.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return "Illegal path! (control character)";
  const bool absolute = !path.empty() && path.front() == '/';
  if (must_be_absolute && !absolute) return "Illegal path! (not absolute)";
  if (!must_be_absolute && absolute) return "Illegal path! (absolute)";
  // Compares whole elements, so "a/../b" is refused while "a..b" is a legal name. An empty path
  // has no elements and passes when a relative one is asked for.
  for (const auto& element : fs::path(path))
    if (element == "..") return "Illegal path! (\"..\")";
  return {};
}

std::wstring canonical_path(const std::wstring& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(vorn::to_fs_path(path), ec);
  if (ec) return path;
  return vorn::from_fs_path(resolved);
}

}  // namespace vorn::twinhand

// Called at the end of the handler's constructor, as cfg_ must already be set for the last step.
void CNetProactorActionOnAskDataImpl::register_host_commands() {
  register_login_commands();
  register_sync_commands();
  register_lifecycle_commands();
  register_browse_commands();
  register_file_commands();
  register_deploy_commands();
  register_net_commands();
  register_status_commands();
  // Command 93 makes its usage records with the maker of the configuration.
  usage_maker_ = cfg_->cfg_get_usage_record_maker();
}

// Writes a temporary file beside the target and renames it over the old one, so a reader finds
// either the old content or the new, never half of it. Being in the same directory keeps the
// rename within one filesystem.
void CNetProactorActionOnAskDataImpl::write_protected_file(const std::wstring& path, const CBufPtr& content) {
  CBufPtr bytes = crypto_->crypto_protect_data(content, 2);
  const fs::path target = vorn::to_fs_path(path);
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".tmp" +
                                               std::to_string(utility_->util_random_u64() & 0xFFFFFFu));
  auto fail = [&](const char* what) {
    // Saved first because removing the file may change errno, and the message has to name the
    // original error.
    const int err = errno;
    std::error_code ec;
    fs::remove(tmp, ec);
    throw std::runtime_error(std::string(what) + " " + tmp.string() + ": " + std::strerror(err));
  };
  {
    vorn::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("cannot create");
    if (bytes && !vorn::write_all(fd.get(), bytes->cbuf_data(), bytes->cbuf_size())) fail("cannot write");
    // The data is flushed before the rename, so that the target's name is not given to content
    // still unwritten.
    if (::fsync(fd.get()) != 0) fail("cannot write");
    // Closing can report a late write error, so its result counts as well.
    if (fd.close() != 0) fail("cannot write");
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail("cannot rename");
}

CBufPtr CNetProactorActionOnAskDataImpl::read_protected_file(const std::wstring& path) {
  return crypto_->crypto_read_protected_file(path, nullptr, 0);
}
