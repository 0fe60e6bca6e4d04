// The file-object record and its big-endian codec (file_obj_info_format.md).
#include "file_obj_info_impl.h"

#include <stdexcept>

#include "path_helpers.h"
#include "vorn/byte_order.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/text.h"
#include "vorn/utility.h"
#include "vorn/path_confine.h"

namespace vorn::tunables {

namespace {

// These mark times and attributes that were never set. to_buffer() also takes the 32-bit one as
// the largest length a four-byte field can hold.
constexpr std::uint32_t kUnknown32 = 0xFFFFFFFFu;
constexpr std::uint64_t kUnknown64 = ~0ull;

using vorn::read_be;
using vorn::write_be;

[[noreturn]] void bad_buf(const std::string& why) {
  throw std::runtime_error("[foii,ibb] bad buf! " + why);
}

// A path from a record names something inside the root.
void check_record_path(const std::string& path, bool windows_form) {
  const std::string fault = vorn::relative_path_fault(path, windows_form ? PathForm::windows_form : PathForm::linux_form, true);
  if (!fault.empty()) bad_buf(fault);
}

// One file object, filled either from a received record or by the setters, and written back by
// to_buffer(). The relative and full path are each held as wide text and as UTF-8; whoever changes
// one must refresh all four, as commit() and the two path setters do. Flags of 0 mean that the
// kind of the object is not known yet.
class CFileObjInfoImpl : public CFileObjInfo {
 public:
  CFileObjInfoImpl(const CGlobalClsPtr& registry, const std::wstring& root_dir)
      : registry_(registry),
        utility_(registry->get_utility()),
        cfg_(registry->get_cfg()),
        root_dir_(root_dir) {
    if (!utility_) throw std::runtime_error("bad utility init!");
    if (!cfg_) throw std::runtime_error("bad cfg init!");
    is_windows_ = utility_->util_is_windows();
  }

  // Works in two halves: lengths, paths and link text are checked and converted into locals first,
  // and the members are assigned only afterwards. A record refused by one of these checks
  // therefore leaves the object as it was. Keep new checks in the first half.
  void init_from_buffer(std::shared_ptr<CBuf> buf) override {
    if (!buf) throw std::runtime_error("[foii,ibb] bad buf!");
    const std::uint8_t* p = buf->cbuf_data();
    const std::uint64_t size = buf->cbuf_size();
    if (size < 8) bad_buf("record of " + std::to_string(size) + " bytes");
    const auto version = static_cast<std::uint32_t>(read_be(p, 4));
    // An older version is passed over without an error. On a new object the flags then stay 0, so
    // is_dir() throws.
    if (version < FOI_MIN_VERSION) return;
    const std::uint64_t header = read_be(p + 4, 4);
    if (header < FOI_HEADER_SIZE || size < header)
      bad_buf("header of " + std::to_string(header) + " bytes in a record of " + std::to_string(size));
    // The four lengths are at most four bytes wide and are summed in 64 bits, so the sum cannot
    // wrap before it is compared with the size. With h = 64, s = 0, n = 10 and l = 5 the record
    // needs 79 bytes after its header: the path begins 64 bytes into that part and the link 74
    // bytes into it.
    const std::uint64_t h = read_be(p + 48, 2), s = read_be(p + 50, 2), n = read_be(p + 52, 4);
    const std::uint64_t l = read_be(p + 56, 4);
    // Records below FOI_VERSION are still read, but whatever they hold in this field is not taken
    // as a link length.
    const bool with_link = version >= FOI_VERSION && l != 0;
    const std::uint64_t need = header + h + s + n + (with_link ? l : 0);
    if (need > size)
      bad_buf("record announces " + std::to_string(need) + " bytes, holds " + std::to_string(size));

    const bool windows = read_be(p + 12, 4) != 0;
    // The variable part starts where the record says its header ends, not at FOI_HEADER_SIZE, so a
    // longer header can be skipped over.
    const std::uint8_t* var = p + header;
    std::string record_path = utility_->util_get_fixed(var + h + s, n);
    check_record_path(record_path, windows);
    Paths paths = paths_for_record(record_path, windows);
    std::wstring link;
    if (with_link) {
      std::string link_utf8 = utility_->util_get_fixed(var + h + s + n, l);
      if (link_utf8.find('\0') != std::string::npos) bad_buf("link target holds NUL");
      if (!vorn::is_utf8_bytes(link_utf8)) bad_buf("link target is not UTF-8");
      link = utility_->util_utf8_to_wide(link_utf8);
    }

    // Nothing above changed the record.
    flags_ = static_cast<std::uint32_t>(read_be(p + 8, 4));
    is_windows_ = windows;
    // Assigned directly because set_size() does nothing once the object is a symlink.
    size_ = read_be(p + 16, 8);
    create_time_ = read_be(p + 24, 8);
    modify_time_ = read_be(p + 32, 8);
    attributes_ = static_cast<std::uint32_t>(read_be(p + 40, 4));
    hash_algorithm_ = static_cast<std::uint32_t>(read_be(p + 44, 4));
    if (h) file_hash_ = utility_->util_get_fixed(var, h);
    if (s) security_data_ = utility_->util_get_fixed(var + h, s);
    commit(std::move(paths));
    // An empty target is ignored there, so a record without a link does not turn the object into a
    // symlink.
    set_symlink_target(link);
  }

  CBufPtr& to_buffer(CBufPtr& out) override {
    // The lengths are checked before the buffer is made, because their fields are narrow: a hash
    // of 65536 bytes would be written as length 0 in two bytes, and a reader would take the hash
    // for the parts that follow.
    if (file_hash_.size() > 0xFFFF) throw std::runtime_error("[foii,tb] hash data longer than 65535 bytes!");
    if (security_data_.size() > 0xFFFF)
      throw std::runtime_error("[foii,tb] security data longer than 65535 bytes!");
    if (relative_path_utf8_.size() > kUnknown32 || symlink_target_utf8_.size() > kUnknown32)
      throw std::runtime_error("[foii,tb] path longer than 4294967295 bytes!");
    // A name the file system gave as bytes that are not UTF-8 has no place in the record.
    if (!vorn::is_utf8_bytes(relative_path_utf8_) ||
        (is_symlink_ && !vorn::is_utf8_bytes(symlink_target_utf8_)))
      throw std::runtime_error("[foii,tb] path is not UTF-8!");
    const std::size_t link = is_symlink_ ? symlink_target_utf8_.size() : 0;
    const std::size_t n =
        FOI_HEADER_SIZE + file_hash_.size() + security_data_.size() + relative_path_utf8_.size() + link;
    out = utility_->util_make_buf(n);
    std::uint8_t* p = out->cbuf_data();
    write_be(p, FOI_VERSION, 4);
    write_be(p + 4, FOI_HEADER_SIZE, 4);
    write_be(p + 8, flags_, 4);
    write_be(p + 12, is_windows_ ? 1 : 0, 4);
    write_be(p + 16, size_, 8);
    write_be(p + 24, create_time_, 8);
    write_be(p + 32, modify_time_, 8);
    write_be(p + 40, attributes_, 4);
    write_be(p + 44, hash_algorithm_, 4);
    write_be(p + 48, file_hash_.size(), 2);
    write_be(p + 50, security_data_.size(), 2);
    write_be(p + 52, relative_path_utf8_.size(), 4);
    std::uint8_t* q = p + FOI_HEADER_SIZE;
    // The order hash, security data, path, link is part of the format: init_from_buffer() finds
    // each part only by adding up the lengths of those before it.
    for (const std::string* part : {&file_hash_, &security_data_, &relative_path_utf8_})
      q = std::copy(part->begin(), part->end(), q);
    if (is_symlink_) {
      write_be(p + 56, link, 4);
      std::copy(symlink_target_utf8_.begin(), symlink_target_utf8_.end(), q);
    }
    return out;
  }

  bool is_dir() override {
    // Guards against asking for the kind of an object nobody has described, which would otherwise
    // pass for a file.
    if (flags_ == 0) throw std::runtime_error("[foii,gid] object flags has NOT been set before!");
    return (flags_ & FOI_FLAG_DIR) != 0;
  }
  bool is_symlink() override { return is_symlink_; }
  bool is_windows_record() override { return is_windows_; }
  const std::wstring& get_relative_path() override { return relative_path_; }
  const std::wstring& get_full_path() override { return full_path_; }
  bool is_not_exist() override { return (flags_ & FOI_FLAG_NOT_EXIST) != 0; }
  const std::wstring& get_symlink_target() override { return symlink_target_; }

  void set_is_dir(bool dir) override {
    // Clears the opposite bit as it sets one, so the object is not both file and directory; the
    // other flags stay.
    flags_ = dir ? (flags_ & ~FOI_FLAG_FILE) | FOI_FLAG_DIR : (flags_ & ~FOI_FLAG_DIR) | FOI_FLAG_FILE;
  }
  // Replaces all flags, so the kind is lost with them. That is why compare_with() asks both sides
  // for is_not_exist() before it asks for is_dir().
  void mark_not_exist() override { flags_ = FOI_FLAG_NOT_EXIST; }

  void set_record_path(const std::string& utf8) override {
    // The text is read in the form of the platform the object currently belongs to. Both steps
    // throw before commit(), so a refused path leaves the old one in place.
    check_record_path(utf8, is_windows_);
    commit(paths_for_record(utf8, is_windows_));
  }

  void set_relative_path(const std::wstring& path) override {
    // Here the relative path is given and the full one is derived from the root; set_full_path()
    // goes the other way round.
    relative_path_ = path;
    relative_path_utf8_ = utility_->util_wide_to_utf8(path);
    full_path_ = utility_->util_join_path(root_dir_, path);
    full_path_utf8_ = utility_->util_wide_to_utf8(full_path_);
  }

  void set_full_path(const std::wstring& path) override {
    full_path_ = path;
    full_path_utf8_ = utility_->util_wide_to_utf8(path);
    cfg_->cfg_make_relative_path(relative_path_, root_dir_, path);
    relative_path_utf8_ = utility_->util_wide_to_utf8(relative_path_);
  }

  void set_symlink_target(const std::wstring& target) override {
    // An empty target cannot undo an earlier one: once set, is_symlink_ stays true for the life of
    // the object.
    if (target.empty()) return;
    symlink_target_ = target;
    symlink_target_utf8_ = utility_->util_wide_to_utf8(target);
    is_symlink_ = true;
  }

  // Returns the one action that brings the other side into line with this object, the first that
  // applies. Existence comes first, then kind, content, times and the remaining properties, so a
  // return value says nothing about the differences tested after it. If only this object is
  // missing the answer is a removal, if only the other is missing a creation.
  std::uint32_t compare_with(std::shared_ptr<CFileObjInfo> other) override {
    if (is_not_exist()) {
      if (other->is_not_exist()) return FONCR_NO_PROBLEM;
      return other->is_dir() ? FONCR_SYNC_REMOVE_DIR : FONCR_SYNC_REMOVE_FILE;
    }
    if (other->is_not_exist()) return is_dir() ? FONCR_SYNC_CREATE_DIR : FONCR_SYNC_CREATE_FILE;
    if (is_dir() && !other->is_dir()) return FONCR_SYNC_CREATE_DIR;
    if (!is_dir() && other->is_dir()) return FONCR_SYNC_CREATE_FILE;
    if (!is_dir()) {
      // Hashes of different algorithms would differ for equal content and cause an update each
      // time, so this is an error and not a difference.
      if (hash_algorithm_ != other->get_hash_algorithm()) {
        auto crypto = registry_->get_crypto();
        if (!crypto) throw std::runtime_error("bad crypto init!");
        throw std::runtime_error("[foii,isf] Hash algorithm NOT the same! [left]=" +
                                 crypto->crypto_hash_alg_name(hash_algorithm_) +
                                 " [right]=" + crypto->crypto_hash_alg_name(other->get_hash_algorithm()));
      }
      const std::string& theirs = other->get_file_hash();
      // A hash missing on either side is no evidence of a change; the size then has to decide.
      // With both present and equal the size is still compared.
      if (!file_hash_.empty() && !theirs.empty() && file_hash_ != theirs) return FONCR_SYNC_UPDATE_FILE;
      if (size_ != other->get_size()) return FONCR_SYNC_UPDATE_FILE;
    }
    if (modify_time_ != other->get_modify_time()) return FONCR_SYNC_FILE_MODIFY_TIME;
    // Past this point the properties of records from different platforms do not compare.
    if (is_windows_ != other->is_windows_record()) return FONCR_NO_PROBLEM;
    if (is_symlink_ != other->is_symlink()) return FONCR_SYNC_UPDATE_FILE;
    if (is_symlink_ && !cfg_->cfg_is_same_path(symlink_target_, other->get_symlink_target()))
      return FONCR_SYNC_UPDATE_FILE;
    if (create_time_ != other->get_create_time()) return FONCR_SYNC_FILE_CREATE_TIME;
    if (attributes_ != other->get_attributes()) return FONCR_SYNC_FILE_ATTRIBUTE;
    if (!utility_->util_same_security(security_data_, other->get_security_data()))
      return FONCR_SYNC_FILE_SECURITY;
    return FONCR_NO_PROBLEM;
  }

  std::uint32_t get_flags() override { return flags_; }
  std::uint64_t get_size() override { return size_; }
  std::uint64_t get_create_time() override { return create_time_; }
  std::uint64_t get_modify_time() override { return modify_time_; }
  std::uint32_t get_attributes() override { return attributes_; }
  std::uint32_t get_hash_algorithm() override { return hash_algorithm_; }
  const std::string& get_file_hash() override {
    // An empty hash is fine for a directory. Like is_dir(), this throws while the flags are 0.
    if (is_dir() && !file_hash_.empty())
      throw std::runtime_error("[foii,gfh] Directory MUST NOT has hash data!");
    return file_hash_;
  }
  const std::string& get_security_data() override { return security_data_; }
  const std::string& get_relative_path_utf8() override { return relative_path_utf8_; }
  const std::string& get_full_path_utf8() override { return full_path_utf8_; }
  const std::string& get_symlink_target_utf8() override { return symlink_target_utf8_; }
  const std::string& get_correct_hash() override { return correct_hash_; }
  void set_flags(std::uint32_t flags) override { flags_ = flags; }
  void set_size(std::uint64_t size) override {
    // The size of a symlink stays what it was when the target was set, whatever the caller
    // measures later.
    if (!is_symlink_) size_ = size;
  }
  void set_create_time(std::uint64_t t) override { create_time_ = t; }
  void set_modify_time(std::uint64_t t) override { modify_time_ = t; }
  void set_attributes(std::uint32_t a) override { attributes_ = a; }
  void set_hash_algorithm(std::uint32_t alg) override { hash_algorithm_ = alg; }
  void set_file_hash(const std::string& hash) override { file_hash_ = hash; }
  void set_security_data(const std::string& data) override { security_data_ = data; }
  void set_correct_hash(const std::string& hash) override { correct_hash_ = hash; }

 private:
  struct Paths {
    std::wstring relative, full;
  };

  // The wide paths of a record's path text, refused when the joined path
  // would leave the root.
  Paths paths_for_record(const std::string& utf8, bool windows_form) {
    std::string local;
    // The text is converted to the local form first, so that the NUL test and the root test see
    // the path that will really be used.
    utility_->util_local_path_form(local, utf8, windows_form);
    if (local.find('\0') != std::string::npos) bad_buf("path holds NUL");
    Paths paths;
    paths.relative = utility_->util_utf8_to_wide(local);
    paths.full = utility_->util_join_path(root_dir_, paths.relative);
    if (!cfg_->cfg_is_path_under(root_dir_, paths.full)) bad_buf("path leaves its root: " + utf8);
    return paths;
  }

  void commit(Paths paths) {
    relative_path_ = std::move(paths.relative);
    // The UTF-8 text is made again from the local wide path, so it can differ from the record's
    // text when that came from another platform.
    relative_path_utf8_ = utility_->util_wide_to_utf8(relative_path_);
    full_path_ = std::move(paths.full);
    full_path_utf8_ = utility_->util_wide_to_utf8(full_path_);
  }

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  std::uint32_t flags_ = 0;
  bool is_windows_ = false;
  bool is_symlink_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t create_time_ = kUnknown64;
  std::uint64_t modify_time_ = kUnknown64;
  std::uint32_t attributes_ = kUnknown32;
  std::uint32_t hash_algorithm_ = 4;
  std::string file_hash_;
  std::string security_data_;
  std::string relative_path_utf8_;
  std::wstring relative_path_;
  std::string full_path_utf8_;
  std::wstring full_path_;
  const std::wstring root_dir_;
  std::string symlink_target_utf8_;
  std::wstring symlink_target_;
  std::string correct_hash_;
};

}  // namespace

// Throws when the registry has no utility or no configuration yet, so both must be registered
// before the first record is made.
std::shared_ptr<CFileObjInfo> make_file_obj_info(const CGlobalClsPtr& registry,
                                                 const std::wstring& root_dir) {
  return std::make_shared<CFileObjInfoImpl>(registry, root_dir);
}

}  // namespace vorn::tunables
