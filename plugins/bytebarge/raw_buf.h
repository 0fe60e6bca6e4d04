#pragma once
// Buffers of block data that are filled at once: no zeroing first, and views
// into a received message instead of copies.
#include <cstdint>
#include <memory>

#include "vorn/raw_buf.h"
#include "vorn/utility.h"

namespace vorn::bytebarge {

using vorn::RawBuf;

class SliceBuf : public CBuf {
 public:
  SliceBuf(CBufPtr owner, std::size_t offset, std::size_t size)
      : owner_(std::move(owner)), offset_(offset), size_(size) {}
  std::uint8_t* cbuf_data() override { return owner_->cbuf_data() + offset_; }
  const std::uint8_t* cbuf_data() const override { return owner_->cbuf_data() + offset_; }
  std::size_t cbuf_size() const override { return size_; }

 private:
  CBufPtr owner_;
  std::size_t offset_;
  std::size_t size_;
};

}  // namespace vorn::bytebarge
