// The restore-request codec (restore_request_format.md). Every read is
// checked against the bytes present first: the request comes from a peer.
#include "wrrf_impl.h"

#include <stdexcept>

#include "path_helpers.h"
#include "vorn/cfg.h"
#include "vorn/path_confine.h"

namespace vorn::tunables {

namespace {

// Size of the fixed header: four big-endian 32-bit words holding the hash algorithm at byte 0, the
// hash length at 4, the Windows flag at 8 and the path length at 12.
constexpr std::uint64_t kHeader = 16;

// Each byte is widened before its shift, because a plain byte becomes a signed int and 0x80 << 24
// would not fit it. Bytes 00 00 01 02 give 258.
std::uint32_t read_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void write_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

[[noreturn]] void bad_buf(const std::string& why) {
  throw std::runtime_error("[wrrfi] bad restore request! " + why);
}

// The request's header, once its size has been checked.
const std::uint8_t* header_of(const CBufPtr& buf) {
  // The null test must come before the size test, which dereferences the buffer.
  if (!buf) bad_buf("no buffer");
  if (buf->cbuf_size() < kHeader) bad_buf("request of " + std::to_string(buf->cbuf_size()) + " bytes");
  return buf->cbuf_data();
}

// Held in 64 bits although the wire carries 32, so that the sum in fields_of cannot wrap around.
struct Fields {
  std::uint64_t hash_length, path_length;
};

// The two lengths, once the request holds everything they announce.
Fields fields_of(const CBufPtr& buf) {
  const std::uint8_t* p = header_of(buf);
  Fields f{read_be32(p + 4), read_be32(p + 12)};
  // Each text is followed by one extra byte, hence the two ones: a 64-byte hash and a 5-byte path
  // need 16 + 64 + 1 + 5 + 1 = 87 bytes. A longer buffer passes and its surplus is ignored.
  const std::uint64_t need = kHeader + f.hash_length + 1 + f.path_length + 1;
  if (need > buf->cbuf_size())
    bad_buf("request announces " + std::to_string(need) + " bytes, holds " +
            std::to_string(buf->cbuf_size()));
  return f;
}

class CWRRFImpl final : public CWRRF {
 public:
  // The registry must not be null. Both services are tested here so that the methods can use them
  // without a check.
  explicit CWRRFImpl(const CGlobalClsPtr& registry)
      : utility_(registry->get_utility()), cfg_(registry->get_cfg()) {
    if (!utility_) throw std::runtime_error("bad utility init!");
    if (!cfg_) throw std::runtime_error("bad cfg init!");
  }

  CBufPtr& to_buffer(CBufPtr& out, std::uint32_t hash_algorithm, const std::string& wanted_hash,
                     const std::string& obj_path) override {
    // The length words are 32 bits wide; a longer text would be cut by the casts below. Refusing
    // it here also leaves the caller's buffer untouched.
    if (wanted_hash.size() > 0xFFFFFFFFull || obj_path.size() > 0xFFFFFFFFull)
      throw std::runtime_error("[wrrfi,tb] field longer than 4294967295 bytes!");
    out = utility_->util_make_buf(kHeader + wanted_hash.size() + 1 + obj_path.size() + 1);
    std::uint8_t* p = out->cbuf_data();
    write_be32(p, hash_algorithm);
    write_be32(p + 4, static_cast<std::uint32_t>(wanted_hash.size()));
    write_be32(p + 8, utility_->util_is_windows() ? 1 : 0);
    write_be32(p + 12, static_cast<std::uint32_t>(obj_path.size()));
    std::copy(wanted_hash.begin(), wanted_hash.end(), p + kHeader);
    std::copy(obj_path.begin(), obj_path.end(), p + kHeader + wanted_hash.size() + 1);
    return out;
  }

  // Needs the header alone, so it answers even when the announced lengths do not fit the buffer.
  // Any non-zero flag counts as Windows.
  bool is_from_windows(const CBufPtr& buf) override { return read_be32(header_of(buf) + 8) != 0; }

  std::uint32_t get_hash_algorithm(const CBufPtr& buf) override {
    const std::uint32_t alg = read_be32(header_of(buf));
    if (alg >= WRRF_BAD_HASH_ALGORITHM)
      // The largest value taken, which the refusal names.
      throw std::runtime_error("Bad hash alg,val=" + std::to_string(alg) + ",it must NOT bigger than " +
                               std::to_string(WRRF_BAD_HASH_ALGORITHM - 1));
    return alg;
  }

  std::string& get_wanted_hash(std::string& out, const CBufPtr& buf) override {
    // The lengths must be verified before any pointer past the header is formed from them.
    const Fields f = fields_of(buf);
    return out = utility_->util_get_fixed(buf->cbuf_data() + kHeader, f.hash_length);
  }

  std::string& get_obj_path(std::string& out, const CBufPtr& buf) override {
    const Fields f = fields_of(buf);
    const std::string path =
        utility_->util_get_fixed(buf->cbuf_data() + kHeader + f.hash_length + 1, f.path_length);
    // The sender's platform, not this host's, decides which path rules apply. The path is tested
    // in the sender's form and converted afterwards, so a refused path never reaches the output.
    const bool windows = is_from_windows(buf);
    const std::string fault = vorn::relative_path_fault(path, windows ? PathForm::windows_form : PathForm::linux_form, true);
    if (!fault.empty()) bad_buf(fault);
    utility_->util_local_path_form(out, path, windows);
    return out;
  }

  std::wstring get_obj_full_path(const std::wstring& policy_dir, const CBufPtr& buf) override {
    std::string path;
    return get_obj_full_path(policy_dir, buf, path);
  }

  std::wstring get_obj_full_path(const std::wstring& policy_dir, const CBufPtr& buf,
                                 std::string& relative) override {
    get_obj_path(relative, buf);
    std::wstring full = join_under(*utility_, *cfg_, policy_dir, utility_->util_utf8_to_wide(relative));
    // An empty join result becomes an exception, so callers never receive an empty full path. The
    // relative path has already been stored by then.
    if (full.empty()) bad_buf("path leaves the policy directory: " + relative);
    return full;
  }

 private:
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
};

}  // namespace

std::shared_ptr<CWRRF> make_wrrf(const CGlobalClsPtr& registry) {
  return std::make_shared<CWRRFImpl>(registry);
}

}  // namespace vorn::tunables
