#pragma once
// Storage of a tree's nodes and hash strings. Blocks of a few fixed sizes are
// carved from large mapped chunks; a freed block waits on its size's free
// list for the next node. The chunks go back to the system at once when the
// tree and the last node made for it are gone, however the heap is cut up.
#include <atomic>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <new>
#include <string>
#include <vector>

class CNodeArena : public std::pmr::memory_resource {
 public:
  // One reference for the caller, released by release().
  static CNodeArena* create() { return new CNodeArena; }
  CNodeArena(const CNodeArena&) = delete;
  CNodeArena& operator=(const CNodeArena&) = delete;

  // Every block handed out holds a reference until it is given back; it is
  // given back with the size and alignment it was asked with.
  void* allocate(std::size_t size, std::size_t align = alignof(std::max_align_t));
  void deallocate(void* block, std::size_t size, std::size_t align = alignof(std::max_align_t)) noexcept;
  void release() noexcept;

  // A block that knows its arena: it lies in one of the arena's chunks,
  // whose head names the arena, so its holder need not keep the arena too.
  // Only sizes of the arena's classes (bad_alloc once they are all taken).
  void* allocate_owned(std::size_t size, std::size_t align);
  static void deallocate_owned(void* block, std::size_t size, std::size_t align) noexcept;
  // The arena that CNodeAllocator allocates in on this thread.
  static CNodeArena*& making() noexcept {
    thread_local CNodeArena* arena = nullptr;
    return arena;
  }

  // Bytes mapped for blocks.
  std::size_t mapped_bytes();

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct SizeClass {
    std::size_t size = 0;
    FreeBlock* free = nullptr;
    char* next = nullptr;
    char* end = nullptr;
  };
  static constexpr std::size_t kClasses = 4;

  // Fresh blocks set aside for the threads of one stripe, so that threads
  // building a tree together meet at the arena's own lock only now and then.
  struct alignas(64) Stripe {
    std::mutex mutex;
    char* next[kClasses] = {};
    char* end[kClasses] = {};
  };
  static constexpr std::size_t kStripes = 16;

  CNodeArena() = default;
  ~CNodeArena() override;
  // For the containers of nodes (a directory's children).
  void* do_allocate(std::size_t bytes, std::size_t align) override { return allocate(bytes, align); }
  void do_deallocate(void* block, std::size_t bytes, std::size_t align) override { deallocate(block, bytes, align); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  // The class of a rounded size; with add, one is made while there is room.
  SizeClass* find_class(std::size_t size, bool add);
  // Under the arena's lock: a freed block, or a fresh one with a run of
  // fresh blocks after it for the stripe; null beyond the classes.
  void* take_block(std::size_t size, Stripe& stripe);
  // A block of a class, or null.
  void* take_pooled(std::size_t size);

  std::atomic<std::size_t> refs_{1};
  std::mutex mutex_;
  SizeClass classes_[kClasses];
  std::vector<std::pair<void*, std::size_t>> chunks_;
  Stripe stripes_[kStripes];
};

// Allocates in the arena that make() names for the thread, and gives back to
// the arena that the block names: it holds nothing, so that a node's shared
// count keeps no pointer to the arena beside the node.
template <class T>
class CNodeAllocator {
 public:
  using value_type = T;
  CNodeAllocator() noexcept = default;
  template <class U>
  CNodeAllocator(const CNodeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(CNodeArena::making()->allocate_owned(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { CNodeArena::deallocate_owned(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const CNodeAllocator<U>&) const noexcept {
    return true;
  }
};

// The tree's hold on its arena.
class CNodeArenaRef {
 public:
  CNodeArenaRef() : arena_(CNodeArena::create()) {}
  ~CNodeArenaRef() { arena_->release(); }
  CNodeArenaRef(const CNodeArenaRef&) = delete;
  CNodeArenaRef& operator=(const CNodeArenaRef&) = delete;

  template <class T, class... Args>
  std::shared_ptr<T> make(Args&&... args) {
    CNodeArena*& making = CNodeArena::making();
    struct Restore {
      CNodeArena*& making;
      CNodeArena* was;
      ~Restore() { making = was; }
    } restore{making, making};
    making = arena_;
    return std::allocate_shared<T>(CNodeAllocator<T>(), std::forward<Args>(args)...);
  }
  CNodeArena& arena() { return *arena_; }

 private:
  CNodeArena* arena_;
};
