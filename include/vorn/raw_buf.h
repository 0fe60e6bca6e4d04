#pragma once
// A CBuf whose bytes are filled at once after it is made (a read, a copy):
// no zeroing first. Large buffers that come and go quickly (a transfer's
// blocks) can come from a RawBufPool, which takes their bytes back when the
// last holder lets go, so that their pages are not faulted in afresh each time.
// The pool also counts the bytes of its buffers still held, so that a producer
// can wait for them to come back rather than run ahead of its consumers.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "vorn/thread_annotations.h"
#include "vorn/utility.h"

namespace vorn {

class RawBufPool;

class RawBuf : public CBuf {
 public:
  explicit RawBuf(std::size_t size)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), capacity_(size), size_(size) {}
  RawBuf(std::unique_ptr<std::uint8_t[]> bytes, std::size_t capacity, std::size_t size,
         std::weak_ptr<RawBufPool> pool)
      : bytes_(std::move(bytes)), capacity_(capacity), size_(size), pool_(std::move(pool)) {}
  ~RawBuf() override;
  RawBuf(const RawBuf&) = delete;
  RawBuf& operator=(const RawBuf&) = delete;
  std::uint8_t* cbuf_data() override { return bytes_.get(); }
  const std::uint8_t* cbuf_data() const override { return bytes_.get(); }
  std::size_t cbuf_size() const override { return size_; }
  // Keeps the first size bytes.
  void shrink(std::size_t size) {
    if (size < size_) size_ = size;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_;
  std::size_t size_;
  std::weak_ptr<RawBufPool> pool_;
};

class RawBufPool : public std::enable_shared_from_this<RawBufPool> {
 public:
  // Keeps at most most_bytes of buffers let go.
  static std::shared_ptr<RawBufPool> make(std::size_t most_bytes) {
    return std::shared_ptr<RawBufPool>(new RawBufPool(most_bytes));
  }
  // A buffer of size bytes, not zeroed: a kept one that fits, else a new one.
  std::shared_ptr<RawBuf> take(std::size_t size) {
    {
      vorn::Lock lock(mutex_);
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        // Not much larger than asked: a small body must not hold a large buffer.
        if (it->capacity >= size && it->capacity / 2 <= size) {
          Kept k = std::move(*it);
          kept_.erase(it);
          taken_ = true;
          kept_bytes_ -= k.capacity;
          held_bytes_ += k.capacity;
          return std::make_shared<RawBuf>(std::move(k.bytes), k.capacity, size, weak_from_this());
        }
      held_bytes_ += size;
      taken_ = true;
    }
    return std::make_shared<RawBuf>(std::make_unique_for_overwrite<std::uint8_t[]>(size), size, size,
                                    weak_from_this());
  }
  // Bytes of the buffers kept for the next takes.
  std::size_t kept_bytes() {
    vorn::Lock lock(mutex_);
    return kept_bytes_;
  }
  // Bytes of the buffers taken and not let go yet.
  std::size_t held_bytes() {
    vorn::Lock lock(mutex_);
    return held_bytes_;
  }
  // Frees the buffers kept when none was taken since the last call, so that
  // a pool called now and then gives its memory back once its transfers have
  // been quiet for a whole period, and never while they run. The bytes freed.
  std::size_t let_go_if_idle() {
    std::vector<Kept> freed;
    std::size_t bytes = 0;
    {
      vorn::Lock lock(mutex_);
      const bool taken = std::exchange(taken_, false);
      if (taken || kept_.empty()) return 0;
      freed.swap(kept_);
      bytes = std::exchange(kept_bytes_, 0);
    }
    freed.clear();
    // Buffers of a block's size come from the heap once glibc has raised its
    // mapping threshold: freed in the middle of it they stay resident.
    ::malloc_trim(0);
    return bytes;
  }
  // Called (on the thread that lets go) each time a buffer comes back; set
  // before the first take.
  void on_give_back(std::function<void()> told) { told_ = std::move(told); }
  // Takes back the bytes of a buffer let go, while there is room.
  void give_back(std::unique_ptr<std::uint8_t[]> bytes, std::size_t capacity) {
    {
      vorn::Lock lock(mutex_);
      held_bytes_ -= std::min(held_bytes_, capacity);
      if (kept_bytes_ + capacity <= most_bytes_) {
        kept_bytes_ += capacity;
        kept_.push_back(Kept{std::move(bytes), capacity});
      }
    }
    if (told_) told_();
  }

 private:
  explicit RawBufPool(std::size_t most_bytes) : most_bytes_(most_bytes) {}
  struct Kept {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity;
  };
  vorn::Mutex mutex_;
  std::vector<Kept> kept_ VORN_GUARDED_BY(mutex_);
  std::size_t kept_bytes_ VORN_GUARDED_BY(mutex_) = 0;
  std::size_t held_bytes_ VORN_GUARDED_BY(mutex_) = 0;
  bool taken_ VORN_GUARDED_BY(mutex_) = false;  // since the last let_go_if_idle
  std::function<void()> told_;
  const std::size_t most_bytes_;
};

inline RawBuf::~RawBuf() {
  if (auto pool = pool_.lock()) pool->give_back(std::move(bytes_), capacity_);
}

}  // namespace vorn
