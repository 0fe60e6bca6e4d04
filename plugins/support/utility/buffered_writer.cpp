// The buffered writer of the HDB save, shared with the test fakes.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "timing.h"

namespace {

constexpr std::size_t kMostReserved = std::size_t{64} << 20;
constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
constexpr std::size_t kOwnMapping = std::size_t{32} << 20;

class CBufferedWriterImpl : public CBufferedWriter {
 public:
  CBufferedWriterImpl(std::ostream& out, std::size_t capacity)
      : out_(out), capacity_(capacity ? capacity : 1) {}
  void buffered_write(const void* data, std::size_t size) override {
    const auto* p = static_cast<const char*>(data);
    // The whole buffer is taken at the first write: its pages are only used
    // as bytes arrive, and growing step by step would copy what is held
    // (while the caller's lock keeps other writers waiting).
    if (held_.capacity() == 0) reserve();
    if (held_.size() + size > capacity_) hand_over();
    if (size >= capacity_) {
      put(p, size);
      return;
    }
    held_.insert(held_.end(), p, p + size);
  }
  void buffered_flush() override {
    hand_over();
    if (!out_.flush()) throw std::runtime_error("buffered writer: the stream failed to flush");
  }

 private:
  // Fresh memory costs one fault per page as it fills; large pages, where
  // the system gives them, take 512 of those at once. Only a buffer this
  // large is sure to be a mapping of its own rather than part of the heap.
  void reserve() {
    held_.reserve(std::min<std::size_t>(capacity_, kMostReserved));
    if (held_.capacity() < kOwnMapping) return;
    const auto start = reinterpret_cast<std::uintptr_t>(held_.data());
    const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t last = (start + held_.capacity()) & ~(kLargePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  void hand_over() {
    if (held_.empty()) return;
    put(held_.data(), held_.size());
    held_.clear();
  }
  void put(const char* p, std::size_t n) {
    if (!out_.write(p, static_cast<std::streamsize>(n)))
      throw std::runtime_error("buffered writer: the stream failed");
  }
  std::ostream& out_;
  const std::size_t capacity_;
  std::vector<char> held_;
};
}  // namespace

namespace vorn {
std::shared_ptr<CBufferedWriter> make_buffered_writer(std::ostream& out, std::size_t capacity) {
  return std::make_shared<CBufferedWriterImpl>(out, capacity);
}
}  // namespace vorn
