/*
 * Computes MD2 over input that arrives in pieces of any length. The bytes are gathered into
 * 16-byte blocks, each of which is mixed into a 48-byte state and a running checksum; at the end
 * padding and then the checksum itself go through the same mixing, and the first 16 bytes of the
 * state are the digest. Nothing resets the state, so one object serves one digest.
 */
#include "md2.h"

#include <algorithm>
#include <cstring>

namespace vorn::crypto {
namespace {
// The permutation of 0..255 built from the digits of pi.
constexpr std::uint8_t kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243,
    192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,
    103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142,
    187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179,
    72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184, 56,  210, 150, 164, 125, 182,
    118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101,
    230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,  44,  83,  13,  110,
    133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193, 171, 250,
    36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20};
}  // namespace

void Md2::compress(const std::uint8_t* block) {
  for (int j = 0; j < 16; ++j) {
    state_[16 + j] = block[j];
    state_[32 + j] = static_cast<std::uint8_t>(state_[16 + j] ^ state_[j]);
  }
  std::uint8_t t = 0;
  for (int round = 0; round < 18; ++round) {
    // Each byte is changed by the table entry of the byte just before it, after that one was
    // changed; t carries this over from one round to the next, so the order of the walk matters.
    for (auto& x : state_) t = x ^= kPiSubst[t];
    t = static_cast<std::uint8_t>(t + round);
  }
  // The checksum chains through its own last byte (the RFC's errata form).
  std::uint8_t last = checksum_[15];
  for (int j = 0; j < 16; ++j) last = checksum_[j] ^= kPiSubst[block[j] ^ last];
}

void Md2::update(const void* data, std::size_t size) {
  auto p = static_cast<const std::uint8_t*>(data);
  if (pending_size_ > 0) {
    // With 10 bytes pending and 20 new ones, take is 6: the block is completed and compressed, and
    // the 14 left over become the new pending bytes.
    std::size_t take = std::min(size, pending_.size() - pending_size_);
    std::memcpy(pending_.data() + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    size -= take;
    // Without this return the copy at the end would overwrite the bytes still waiting and set
    // their count to 0.
    if (pending_size_ < pending_.size()) return;
    compress(pending_.data());
    pending_size_ = 0;
  }
  for (; size >= 16; p += 16, size -= 16) compress(p);
  std::memcpy(pending_.data(), p, size);
  pending_size_ = size;
}

std::array<std::uint8_t, Md2::kDigestSize> Md2::finish() {
  // update leaves at most 15 bytes pending, so pad is 1 to 16. With 13 pending, three bytes of
  // value 3 are added; with none, a whole block of 16s.
  auto pad = static_cast<std::uint8_t>(16 - pending_size_);
  for (std::size_t i = pending_size_; i < 16; ++i) pending_[i] = pad;
  compress(pending_.data());
  // A copy is needed because compress changes checksum_ while it reads its block.
  std::array<std::uint8_t, 16> sum = checksum_;
  compress(sum.data());
  std::array<std::uint8_t, kDigestSize> out;
  std::memcpy(out.data(), state_.data(), kDigestSize);
  return out;
}

}  // namespace vorn::crypto
