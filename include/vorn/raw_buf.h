#pragma once
// A CBuf whose bytes are filled at once after it is made (a read, a copy):
// no zeroing first.
#include <cstdint>
#include <memory>

#include "vorn/utility.h"

namespace vorn {

class RawBuf : public CBuf {
 public:
  explicit RawBuf(std::size_t size) : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
  std::uint8_t* cbuf_data() override { return bytes_.get(); }
  const std::uint8_t* cbuf_data() const override { return bytes_.get(); }
  std::size_t cbuf_size() const override { return size_; }
  // Keeps the first size bytes.
  void shrink(std::size_t size) {
    if (size < size_) size_ = size;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};

}  // namespace vorn
