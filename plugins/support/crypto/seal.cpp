/*
 * Encrypts a byte stream in chunks with AES-256-GCM and reads it back with a check of each chunk.
 * The writer puts out a header, gathers plain bytes and emits a chunk when a full buffer is
 * followed by more; seal_finish emits the last one, and without it the stream reads as cut short.
 * The reader checks the header, then decrypts chunk by chunk and hands out bytes after their tag
 * has matched. Both sides build the nonce from the header's random prefix and a chunk counter, so
 * chunks open only in the order they were written.
 */
#include "seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "vorn/byte_order.h"

namespace fs = std::filesystem;

namespace vorn::crypto {

namespace {

constexpr char kMagic[8] = {'V', 'O', 'R', 'N', 'S', 'E', 'A', 'L'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kChunk = 65536;
// The reader takes the chunk size from the header before any tag has been checked, so this bound
// keeps a damaged header from asking for gigabytes per chunk.
constexpr std::uint32_t kMaxSealChunk = 1 << 20;
// Magic at 0 (8 bytes), version at 8 (4), chunk size at 12 (4), key id at 16 (8), random nonce
// prefix at 24 (8).
constexpr std::size_t kHeader = 32;
constexpr std::size_t kTag = 16;
constexpr std::uint8_t kLast = 1;

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The first 8 bytes of the key's SHA-256 digest. They let the reader recognise a wrong key from
// the header alone, without the key itself being stored there.
std::array<std::uint8_t, 8> key_id(const DataKey& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("[seal] digest failed");
  std::array<std::uint8_t, 8> id{};
  std::memcpy(id.data(), digest, id.size());
  return id;
}

// The 8 prefix bytes followed by the chunk index, so chunk 1 has the prefix and then 00 00 00 01.
// GCM must not see one nonce twice under the same key, so the index may not wrap within a stream.
std::array<std::uint8_t, 12> nonce_of(const std::uint8_t* prefix, std::uint32_t index) {
  std::array<std::uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), prefix, 8);
  vorn::write_be(nonce.data() + 8, index, 4);
  return nonce;
}

// One chunk through AES-256-GCM; on decryption false when the tag is wrong.
bool gcm(bool encrypt, const DataKey& key, const std::array<std::uint8_t, 12>& nonce, const std::uint8_t* aad,
         std::size_t aad_size, const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::uint8_t* tag) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The cipher is chosen first without key or nonce, so that the nonce length is set before the
  // nonce is loaded. The update without an output buffer feeds the additional data, which is
  // authenticated but not encrypted.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(aad_size)) != 1)
    throw std::runtime_error("[seal] cipher set-up failed");
  // An empty chunk skips this step; its tag then covers the additional data alone.
  if (n > 0 && EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1)
    throw std::runtime_error("[seal] cipher failed");
  // The expected tag has to be set before the final call, which does the comparison.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1)
    throw std::runtime_error("[seal] cipher failed");
  // GCM puts out no bytes here, but out + n is still passed, hence the callers' buffers of n +
  // kTag bytes. A failure on decryption means a wrong tag; out already holds decrypted bytes by
  // then, and the caller must drop them.
  if (EVP_CipherFinal_ex(ctx.get(), out + n, &len) != 1) {
    if (encrypt) throw std::runtime_error("[seal] cipher failed");
    return false;
  }
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1)
    throw std::runtime_error("[seal] cipher failed");
  return true;
}

// Keeps a reference to the output stream, which must outlive it, and its own copy of the key,
// wiped on destruction. The destructor does not finish the stream; the owner has to call
// seal_finish.
class SealWriter : public CSealWriter {
 public:
  SealWriter(std::ostream& out, const DataKey& key) : out_(out), key_(key) {
    std::memcpy(header_.data(), kMagic, 8);
    vorn::write_be(header_.data() + 8, kVersion, 4);
    vorn::write_be(header_.data() + 12, kChunk, 4);
    const auto id = key_id(key_);
    std::memcpy(header_.data() + 16, id.data(), 8);
    // A fresh prefix for each stream keeps the nonces of streams sealed with the same key apart,
    // as their counters all start at 0.
    if (RAND_bytes(header_.data() + 24, 8) != 1) throw std::runtime_error("[seal] no random bytes");
    put(header_.data(), header_.size());
    // The buffer never holds more than kChunk bytes, so after this it does not reallocate and
    // leave unwiped plain bytes in freed memory.
    plain_.reserve(kChunk);
  }
  ~SealWriter() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  void seal_write(const void* data, std::size_t size) override {
    if (finished_) throw std::logic_error("[seal] write after the end");
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      // A full chunk goes out only once more bytes follow it, so that the
      // last chunk is always the one that seal_finish writes.
      if (plain_.size() == kChunk) emit(false);
      // A single write of 65537 bytes buffers 65536 in the first round; the second round emits
      // them as a full chunk and buffers the one left.
      const std::size_t n = std::min<std::size_t>(size, kChunk - plain_.size());
      plain_.insert(plain_.end(), p, p + n);
      p += n;
      size -= n;
    }
  }

  // Writes the last chunk even when no bytes are waiting, so an empty stream is 32 + 5 + 16 = 53
  // bytes long. A further call after success does nothing.
  void seal_finish() override {
    if (finished_) return;
    emit(true);
    finished_ = true;
    out_.flush();
    if (!out_) throw std::runtime_error("[seal] the sealed stream cannot be written");
  }

 private:
  void put(const void* p, std::size_t n) {
    out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    if (!out_) throw std::runtime_error("[seal] the sealed stream cannot be written");
  }

  void emit(bool last) {
    // Stops before the counter could wrap to 0 and repeat a nonce.
    if (index_ == 0xFFFFFFFFu) throw std::runtime_error("[seal] stream too long");
    std::uint8_t head[5];
    head[0] = last ? kLast : 0;
    vorn::write_be(head + 1, plain_.size(), 4);
    // The header and the chunk head go in as additional data, so a changed length, last mark or
    // header byte makes the tag fail.
    std::vector<std::uint8_t> aad(header_.begin(), header_.end());
    aad.insert(aad.end(), head, head + 5);
    std::vector<std::uint8_t> cipher(plain_.size() + kTag);
    std::uint8_t tag[kTag];
    gcm(true, key_, nonce_of(header_.data() + 24, index_), aad.data(), aad.size(), plain_.data(), plain_.size(),
        cipher.data(), tag);
    put(head, sizeof head);
    put(cipher.data(), plain_.size());
    put(tag, kTag);
    // Wiped before clear, which would leave the bytes in the memory the vector keeps.
    OPENSSL_cleanse(plain_.data(), plain_.size());
    plain_.clear();
    ++index_;
  }

  std::ostream& out_;
  DataKey key_;
  std::array<std::uint8_t, kHeader> header_{};
  std::vector<std::uint8_t> plain_;
  std::uint32_t index_ = 0;
  bool finished_ = false;
};

// Checks the header on construction and then holds one decrypted chunk at a time, with pos_
// marking how much of it was handed out. The input stream must outlive it.
class SealReader : public CSealReader {
 public:
  SealReader(std::istream& in, const DataKey& key) : in_(in), key_(key) {
    if (!get(header_.data(), kHeader) || std::memcmp(header_.data(), kMagic, 8) != 0)
      throw std::runtime_error("[seal] not a sealed stream");
    if (static_cast<std::uint32_t>(vorn::read_be(header_.data() + 8, 4)) != kVersion)
      throw std::runtime_error("[seal] unknown version of a sealed stream");
    chunk_ = static_cast<std::uint32_t>(vorn::read_be(header_.data() + 12, 4));
    if (chunk_ == 0 || chunk_ > kMaxSealChunk) throw std::runtime_error("[seal] bad chunk size of a sealed stream");
    const auto id = key_id(key_);
    if (std::memcmp(header_.data() + 16, id.data(), 8) != 0)
      throw std::runtime_error("[seal] the stream was sealed with another key");
  }
  ~SealReader() override {
    OPENSSL_cleanse(key_.data(), key_.size());
    if (!plain_.empty()) OPENSSL_cleanse(plain_.data(), plain_.size());
  }

  // Returns fewer bytes than asked only at the end of the stream; a damaged or shortened stream
  // throws instead. An empty last chunk leaves pos_ equal to the size, and ended_ then stops the
  // loop.
  std::size_t seal_read(void* data, std::size_t size) override {
    auto* out = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
      if (pos_ == plain_.size()) {
        if (ended_) break;
        next_chunk();
        continue;
      }
      const std::size_t n = std::min(size - done, plain_.size() - pos_);
      std::memcpy(out + done, plain_.data() + pos_, n);
      pos_ += n;
      done += n;
    }
    return done;
  }

 private:
  bool get(std::uint8_t* p, std::size_t n) {
    in_.read(reinterpret_cast<char*>(p), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in_.gcount()) == n;
  }

  void next_chunk() {
    std::uint8_t head[5];
    if (!get(head, sizeof head)) throw std::runtime_error("[seal] the sealed stream is cut short");
    if (head[0] != 0 && head[0] != kLast) throw std::runtime_error("[seal] bad chunk of a sealed stream");
    const bool last = head[0] == kLast;
    const std::uint32_t n = static_cast<std::uint32_t>(vorn::read_be(head + 1, 4));
    // Only the last chunk may be short: with a chunk size of 65536, a length of 100 passes with
    // the last mark and is refused without it. Checked before the length is used to allocate.
    if (n > chunk_ || (!last && n != chunk_)) throw std::runtime_error("[seal] bad chunk of a sealed stream");
    if (index_ == 0xFFFFFFFFu) throw std::runtime_error("[seal] stream too long");
    std::vector<std::uint8_t> cipher(n);
    std::uint8_t tag[kTag];
    if (!get(cipher.data(), n) || !get(tag, kTag)) throw std::runtime_error("[seal] the sealed stream is cut short");
    std::vector<std::uint8_t> aad(header_.begin(), header_.end());
    aad.insert(aad.end(), head, head + 5);
    std::vector<std::uint8_t> plain(n + kTag);
    if (!gcm(false, key_, nonce_of(header_.data() + 24, index_), aad.data(), aad.size(), cipher.data(), n,
             plain.data(), tag))
      throw std::runtime_error("[seal] the sealed stream was changed or does not belong to this key");
    plain.resize(n);
    if (!plain_.empty()) OPENSSL_cleanse(plain_.data(), plain_.size());
    // Replaced only after the tag matched, so seal_read never copies out unchecked bytes.
    plain_ = std::move(plain);
    pos_ = 0;
    ++index_;
    if (last) {
      ended_ = true;
      char extra;
      // The end mark must also be the end of the input, so one more byte is tried.
      if (in_.read(&extra, 1).gcount() != 0) throw std::runtime_error("[seal] bytes after the end of a sealed stream");
    }
  }

  std::istream& in_;
  DataKey key_;
  std::array<std::uint8_t, kHeader> header_{};
  std::uint32_t chunk_ = 0;
  std::vector<std::uint8_t> plain_;
  std::size_t pos_ = 0;
  std::uint32_t index_ = 0;
  bool ended_ = false;
};

}  // namespace

DataKey read_data_key(const fs::path& key_file) {
  std::ifstream in(key_file, std::ios::binary);
  if (!in) throw std::runtime_error("The installation's data key cannot be read! [path]=" + key_file.string());
  DataKey key{};
  char extra;
  // The key must fill all 32 bytes and the read of one more must fail; that catches both a short
  // and a long file. What was read is wiped before the throw.
  if (!in.read(reinterpret_cast<char*>(key.data()), key.size()) || in.read(&extra, 1).gcount() != 0) {
    OPENSSL_cleanse(key.data(), key.size());
    throw std::runtime_error("The installation's data key is not 32 bytes long! [path]=" + key_file.string());
  }
  return key;
}

std::shared_ptr<CSealWriter> make_seal_writer(std::ostream& out, const DataKey& key) {
  return std::make_shared<SealWriter>(out, key);
}

std::shared_ptr<CSealReader> make_seal_reader(std::istream& in, const DataKey& key) {
  return std::make_shared<SealReader>(in, key);
}

// Looks at the magic alone, not at version or key; fewer than 8 bytes give false.
bool starts_sealed(const std::uint8_t* data, std::size_t size) {
  return size >= sizeof kMagic && std::memcmp(data, kMagic, sizeof kMagic) == 0;
}

}  // namespace vorn::crypto
