#include "node_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>

#include "lock_soon.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ARENA_ON_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORN_ARENA_ON_HEAP 1
#endif

namespace {
constexpr std::size_t kChunkBytes = 256 * 1024;
// Fresh blocks a stripe takes at once.
constexpr std::size_t kRunBlocks = 32;

// Threads are spread over the stripes in the order they first allocate.
std::size_t stripe_of_thread(std::size_t stripes) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next++;
  return mine % stripes;
}
// A size rounded to the alignment asked (nodes ask 8) keeps the blocks of its
// class aligned.
constexpr std::size_t kAlign = 8;

std::size_t round_up(std::size_t size, std::size_t align) {
  align = std::max(align, kAlign);
  return (size + align - 1) & ~(align - 1);
}

// A chunk lies at a multiple of its size, and its head names its arena: a
// block finds its arena from its own address.
constexpr std::size_t kHeadBytes = 64;

// Under AddressSanitizer the chunks come from the heap: LeakSanitizer scans
// heap blocks for pointers but not private mappings, so the names and child
// lists that nodes hold would look leaked while their tree lives.
void* map_chunk() {
#ifdef VORN_ARENA_ON_HEAP
  return ::operator new(kChunkBytes, std::align_val_t{kChunkBytes});
#else
  // Twice the room, cut to the aligned chunk within it.
  void* room = ::mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) throw std::bad_alloc();
  const auto first = reinterpret_cast<std::uintptr_t>(room);
  const std::uintptr_t start = (first + kChunkBytes - 1) & ~(kChunkBytes - 1);
  if (start > first) ::munmap(room, start - first);
  if (const std::size_t tail = first + 2 * kChunkBytes - (start + kChunkBytes))
    ::munmap(reinterpret_cast<void*>(start + kChunkBytes), tail);
  void* chunk = reinterpret_cast<void*>(start);
#ifdef MADV_POPULATE_WRITE
  // Every page of a chunk is filled soon: one populate costs less than a
  // fault per page (a kernel without it faults them in as they come).
  ::madvise(chunk, kChunkBytes, MADV_POPULATE_WRITE);
#endif
  return chunk;
#endif
}

void unmap_chunk(void* chunk) {
#ifdef VORN_ARENA_ON_HEAP
  ::operator delete(chunk, std::align_val_t{kChunkBytes});
#else
  ::munmap(chunk, kChunkBytes);
#endif
}
}  // namespace

CNodeArena::~CNodeArena() {
  for (auto& [base, bytes] : chunks_) unmap_chunk(base);
}

CNodeArena::SizeClass* CNodeArena::find_class(std::size_t size, bool add) {
  for (auto& c : classes_) {
    if (c.size == size) return &c;
    if (c.size == 0) {
      if (!add) return nullptr;
      c.size = size;
      return &c;
    }
  }
  return nullptr;
}

void* CNodeArena::take_pooled(std::size_t size) {
  void* block = nullptr;
  Stripe& stripe = stripes_[stripe_of_thread(kStripes)];
  std::unique_lock<std::mutex> stripe_lock(stripe.mutex, std::defer_lock);
  vorn::printvault::lock_soon(stripe_lock);
  // A run was set under both locks after its class got its size, so the
  // size may be read here under the stripe's lock alone.
  for (std::size_t i = 0; i < kClasses && !block; ++i) {
    if (stripe.end[i] && stripe.next[i] != stripe.end[i] && classes_[i].size == size) {
      block = stripe.next[i];
      stripe.next[i] += size;
    }
  }
  if (!block) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    vorn::printvault::lock_soon(lock);
    block = take_block(size, stripe);
  }
  return block;
}

// Blocks of a class lie at multiples of their size after a chunk's head:
// aligned for any alignment up to the head's size.
void* CNodeArena::allocate(std::size_t size, std::size_t align) {
  size = round_up(size, align);
  void* block = size <= kChunkBytes / 16 && align <= kHeadBytes ? take_pooled(size) : nullptr;
  // Sizes beyond the classes come from the heap.
  if (!block) block = ::operator new(size, std::align_val_t{std::max(align, kAlign)});
  refs_.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* CNodeArena::allocate_owned(std::size_t size, std::size_t align) {
  size = round_up(size, align);
  void* block = size <= kChunkBytes / 16 && align <= kHeadBytes ? take_pooled(size) : nullptr;
  if (!block) throw std::bad_alloc();
  refs_.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void CNodeArena::deallocate_owned(void* block, std::size_t size, std::size_t align) noexcept {
  const auto chunk = reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1);
  (*reinterpret_cast<CNodeArena* const*>(chunk))->deallocate(block, size, align);
}

void* CNodeArena::take_block(std::size_t size, Stripe& stripe) {
  SizeClass* c = find_class(size, true);
  if (!c) return nullptr;
  // Freed blocks are used again before fresh ones.
  if (c->free) {
    void* block = c->free;
    c->free = c->free->next;
    return block;
  }
  if (static_cast<std::size_t>(c->end - c->next) < size) {
    chunks_.reserve(chunks_.size() + 1);
    void* chunk = map_chunk();
    chunks_.emplace_back(chunk, kChunkBytes);
    *static_cast<CNodeArena**>(chunk) = this;
    c->next = static_cast<char*>(chunk) + kHeadBytes;
    c->end = static_cast<char*>(chunk) + kChunkBytes;
  }
  const std::size_t blocks = std::min(kRunBlocks, static_cast<std::size_t>(c->end - c->next) / size);
  char* block = c->next;
  c->next += blocks * size;
  const auto i = static_cast<std::size_t>(c - classes_);
  stripe.next[i] = block + size;
  stripe.end[i] = block + blocks * size;
  return block;
}

void CNodeArena::deallocate(void* block, std::size_t size, std::size_t align) noexcept {
  size = round_up(size, align);
  bool pooled = false;
  if (size <= kChunkBytes / 16 && align <= kHeadBytes) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    vorn::printvault::lock_soon(lock);
    if (SizeClass* c = find_class(size, false)) {
      auto* f = static_cast<FreeBlock*>(block);
      f->next = c->free;
      c->free = f;
      pooled = true;
    }
  }
  if (!pooled) ::operator delete(block, std::align_val_t{std::max(align, kAlign)});
  release();
}

void CNodeArena::release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

std::size_t CNodeArena::mapped_bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunks_.size() * kChunkBytes;
}
