#pragma once
// A CBuf that owns its bytes in a vector.
#include <cstdint>
#include <string>
#include <vector>

#include "vorn/utility.h"

namespace vorn {

class CVectorBuf : public CBuf {
 public:
  // size zero bytes.
  explicit CVectorBuf(std::size_t size) : bytes_(size, 0) {}
  explicit CVectorBuf(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  explicit CVectorBuf(const std::string& bytes) : bytes_(bytes.begin(), bytes.end()) {}
  std::uint8_t* cbuf_data() override { return bytes_.data(); }
  const std::uint8_t* cbuf_data() const override { return bytes_.data(); }
  std::size_t cbuf_size() const override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vorn
