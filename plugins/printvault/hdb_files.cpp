/*
 * Does the disk work of an HDB save through the seam's five steps. A save opens a new file, writes
 * to the stream, then gives the stream to finish, which must run before sign so that the signer
 * reads complete bytes. Errors come back in two ways: finish throws, while open_new, remove and
 * move report by their return value.
 */
#include "hdb_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "vorn/text.h"

namespace {

// fsync of a file or directory by name; the data written through any
// descriptor of it reaches the disk.
bool sync_path(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  // fsync works on the file, not on the descriptor, so one opened read-only also flushes what the
  // closed stream wrote.
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

class CHdbFiles : public CHdbFileSeam {
 public:
  CHdbFiles(std::shared_ptr<CUtility> utility, std::shared_ptr<CCrypto> crypto, std::shared_ptr<CCfg> cfg)
      : utility_(std::move(utility)), crypto_(std::move(crypto)), cfg_(std::move(cfg)) {}

  std::unique_ptr<std::ostream> open_new(const std::wstring& path) override {
    auto out = std::make_unique<std::ofstream>(vorn::to_fs_path(path), std::ios::binary | std::ios::trunc);
    if (!*out) return nullptr;
    return out;
  }

  void finish(std::unique_ptr<std::ostream> out, const std::wstring& path) override {
    auto* file = dynamic_cast<std::ofstream*>(out.get());
    // close empties the stream's buffer; a full disk may show up only here, so fail is asked
    // afterwards. A stream that is not an ofstream is refused too.
    if (file) file->close();
    if (!file || file->fail())
      throw std::runtime_error("[HDBI,smhdtd]HDB file write failed.File=" + vorn::to_utf8(path));
    if (!sync_path(vorn::to_utf8(path), O_RDONLY))
      throw std::runtime_error("[HDBI,smhdtd]HDB file sync failed.File=" + vorn::to_utf8(path) + " " +
                               std::strerror(errno));
  }

  void sign(const std::wstring& path) override {
    // The pass phrase goes to the signer only; no text here carries it.
    auto signer =
        crypto_->crypto_make_signer(cfg_->cfg_hdb_sign_cert_path(), cfg_->cfg_hdb_sign_key_path(), cfg_->cfg_hdb_sign_key_pass());
    signer->signer_sign_file(path, L"", 4, 0);
  }

  bool remove(const std::wstring& path) override {
    utility_->util_remove_path(path);
    // Success means that the path is gone, so a file that never existed counts as removed.
    return !utility_->util_path_exists(path, 1);
  }

  bool move(const std::wstring& from, const std::wstring& to) override {
    if (!utility_->util_move_path(from, to, false, true, false)) return false;
    // The rename itself reaches the disk with its directory.
    sync_path(vorn::to_fs_path(to).parent_path().string(), O_RDONLY | O_DIRECTORY);
    // A failed directory sync does not undo the move, so the result stays true.
    return true;
  }

 private:
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CCfg> cfg_;
};

}  // namespace

std::shared_ptr<CHdbFileSeam> make_hdb_files(const std::shared_ptr<CUtility>& utility,
                                             const std::shared_ptr<CCrypto>& crypto,
                                             const std::shared_ptr<CCfg>& cfg) {
  return std::make_shared<CHdbFiles>(utility, crypto, cfg);
}
