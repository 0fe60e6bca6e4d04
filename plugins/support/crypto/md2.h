#pragma once
// MD2 (RFC 1319): OpenSSL 3 no longer carries it, yet hash id 0 still names it.
#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn::crypto {

class Md2 {
 public:
  static constexpr std::size_t kDigestSize = 16;
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, kDigestSize> finish();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint8_t, 48> state_{};
  std::array<std::uint8_t, 16> checksum_{};
  std::array<std::uint8_t, 16> pending_{};
  std::size_t pending_size_ = 0;
};

}  // namespace vorn::crypto
