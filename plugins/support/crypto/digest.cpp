/*
 * Turns a hash id into a running digest, and hex text into bytes and back. DigestSet fetches
 * OpenSSL's algorithms once, when it is built, and then hands out one Hasher per computation,
 * either our own MD2 or an EVP context. A Hasher takes any number of update() calls and then a
 * single finish(). EVP contexts are borrowed from a store that belongs to the thread, and a
 * finished one goes back to the store of the thread that destroys the hasher.
 */
#include "digest.h"

#include <array>
#include <stdexcept>

#include "md2.h"
#include "vorn/hex.h"

namespace vorn::crypto {
namespace {

// OpenSSL's names; MD2 is ours.
constexpr const char* kNames[kAlgCount] = {"MD2", "MD4", "MD5", "SHA1", "SHA256", "SHA384", "SHA512", "SM3"};

class Md2Hasher : public Hasher {
 public:
  void update(const void* data, std::size_t size) override { md2_.update(data, size); }
  std::vector<std::uint8_t> finish() override {
    auto d = md2_.finish();
    return {d.begin(), d.end()};
  }

 private:
  Md2 md2_;
};

using CtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A thread hashing many files keeps one context per algorithm: started
// afresh on the same digest, it allocates nothing. A hasher takes the kept
// context while it runs (another at once on the thread gets a new one) and
// gives it back when it ends.
struct KeptContexts {
  CtxPtr take(std::uint32_t alg_id) {
    // Moving out leaves the slot null, which marks the context as lent. Of two SHA256 hashers
    // alive at once, the first gets the kept context and the second a new one; whichever ends
    // first fills the slot, and the other's context is freed in give_back.
    if (slots[alg_id]) return std::move(slots[alg_id]);
    return CtxPtr(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  }
  void give_back(std::uint32_t alg_id, CtxPtr ctx) {
    if (!slots[alg_id]) slots[alg_id] = std::move(ctx);
  }
  CtxPtr slots[kAlgCount] = {CtxPtr(nullptr, &EVP_MD_CTX_free), CtxPtr(nullptr, &EVP_MD_CTX_free),
                             CtxPtr(nullptr, &EVP_MD_CTX_free), CtxPtr(nullptr, &EVP_MD_CTX_free),
                             CtxPtr(nullptr, &EVP_MD_CTX_free), CtxPtr(nullptr, &EVP_MD_CTX_free),
                             CtxPtr(nullptr, &EVP_MD_CTX_free), CtxPtr(nullptr, &EVP_MD_CTX_free)};
};
thread_local KeptContexts kept;

class EvpHasher : public Hasher {
 public:
  // take indexes the slots without a check, so alg_id must already be valid; make sees to that by
  // calling md() for the first argument. If the start fails, the destructor does not run, but the
  // ctx_ member still frees the context.
  EvpHasher(const EVP_MD* md, std::uint32_t alg_id, const char* name)
      : ctx_(kept.take(alg_id)), alg_id_(alg_id), name_(name) {
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), md, nullptr) != 1) fail();
  }
  ~EvpHasher() override {
    // Only a finished context is kept: one left mid-digest is freed.
    if (finished_) kept.give_back(alg_id_, std::move(ctx_));
  }
  void update(const void* data, std::size_t size) override {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) fail();
  }
  std::vector<std::uint8_t> finish() override {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1) fail();
    finished_ = true;
    out.resize(len);
    return out;
  }

 private:
  [[noreturn]] void fail() { throw std::runtime_error(std::string("digest failed: ") + name_); }

  CtxPtr ctx_;
  std::uint32_t alg_id_;
  const char* name_;
  bool finished_ = false;
};

void check_id(std::uint32_t alg_id) {
  if (alg_id >= kAlgCount) throw std::invalid_argument("bad hash algorithm id: " + std::to_string(alg_id));
}

// Value of each lower-case hex digit; -1 for every other byte.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return t;
}();

}  // namespace

const char* alg_name(std::uint32_t alg_id) {
  return alg_id < kAlgCount ? kNames[alg_id] : "UNKNOWN";
}

DigestSet::DigestSet() {
  // A failed fetch is kept as null and reported by md() when that id is asked for, so one
  // unavailable algorithm does not stop the rest. The index is the id, so kNames must stay in id
  // order.
  for (std::uint32_t id = 0; id < kAlgCount; ++id)
    if (id != kAlgMd2) mds_[id] = EVP_MD_fetch(nullptr, kNames[id], nullptr);
}

DigestSet::~DigestSet() {
  for (auto* m : mds_) EVP_MD_free(m);
}

const EVP_MD* DigestSet::md(std::uint32_t alg_id) const {
  check_id(alg_id);
  if (!mds_[alg_id]) throw std::runtime_error(std::string("hash algorithm not available: ") + kNames[alg_id]);
  return mds_[alg_id];
}

std::unique_ptr<Hasher> DigestSet::make(std::uint32_t alg_id) const {
  // MD2 is answered before md() is called, because its slot in mds_ stays null and md() would
  // report it as not available.
  if (alg_id == kAlgMd2) return std::make_unique<Md2Hasher>();
  return std::make_unique<EvpHasher>(md(alg_id), alg_id, kNames[alg_id]);
}

std::size_t DigestSet::digest_size(std::uint32_t alg_id) const {
  if (alg_id == kAlgMd2) return Md2::kDigestSize;
  return static_cast<std::size_t>(EVP_MD_get_size(md(alg_id)));
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
  return vorn::to_hex(p, n);
}

std::vector<std::uint8_t> from_hex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("bad hash text: odd length");
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The cast keeps bytes above 127 from becoming negative indexes. "a7" gives hi 10 and lo 7, so
    // the byte is 10 << 4 | 7 = 167; an upper-case 'A' finds -1 and throws.
    const int hi = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const int lo = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    if (hi < 0 || lo < 0) throw std::invalid_argument("bad hash text: not lower-case hex");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vorn::crypto
