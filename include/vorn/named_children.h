#pragma once
// A directory's children in the order of their names, packed in a few sorted
// runs: a child costs little more than its pointer (an ordered set's entry
// cost three times that), and filing one moves the entries of one run only,
// however large the directory. Not synchronised: the owner's lock guards it.
// A child keeps its name while it is filed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

// Node has a member `name` that converts to std::string_view.
template <class Node>
class NamedChildren {
 public:
  using Ptr = std::shared_ptr<Node>;

 private:
  // The children of a run lie right after its head, in the same block.
  struct Run {
    std::uint32_t count;
    std::uint32_t capacity;
    Ptr* items() { return std::launder(reinterpret_cast<Ptr*>(this + 1)); }
  };
  static_assert(sizeof(Run) % alignof(Ptr) == 0);

 public:

  NamedChildren() = default;
  NamedChildren(const NamedChildren&) = delete;
  NamedChildren& operator=(const NamedChildren&) = delete;
  ~NamedChildren() {
    for (Run* run : runs_) free_run(run);
  }

  std::size_t size() const noexcept { return size_; }
  // Children the runs have room for.
  std::size_t capacity() const noexcept {
    std::size_t total = 0;
    for (const Run* run : runs_) total += run->capacity;
    return total;
  }
  bool empty() const noexcept { return size_ == 0; }

  // The child filed under name, or null.
  const Ptr* find(std::string_view name) const {
    const auto [r, i] = locate(name);
    if (r == runs_.size() || i == runs_[r]->count || name_of(runs_[r]->items()[i]) != name) return nullptr;
    return &runs_[r]->items()[i];
  }

  // Files node under its name; false, and nothing filed, when the name is taken.
  bool insert(Ptr node) {
    const std::string_view name = name_of(node);
    // Room for a new run's entry first: nothing fails once runs are made.
    runs_.reserve(runs_.size() + 1);
    if (runs_.empty()) {
      runs_.push_back(new_run(1));
      new (runs_[0]->items()) Ptr(std::move(node));
      runs_[0]->count = size_ = 1;
      return true;
    }
    auto [r, i] = locate(name);
    if (r == runs_.size()) {
      r = runs_.size() - 1;  // after every child: at the end of the last run
      i = runs_[r]->count;
    } else if (i < runs_[r]->count && name_of(runs_[r]->items()[i]) == name) {
      return false;
    }
    Run* run = runs_[r];
    if (run->count == run->capacity) {
      if (run->capacity < kLongestRun) {
        run = runs_[r] = resized(run, grown(run->capacity));
      } else if (r + 1 == runs_.size() && i == run->count) {
        // Past the last child, as a directory filed in name order grows: a
        // new run, which leaves the full ones full.
        runs_.push_back(new_run(1));
        run = runs_.back();
        i = 0;
      } else {
        // A full run gives its upper half to a new one after it.
        const std::uint32_t keep = run->count / 2;
        Run* upper = new_run(kLongestRun);
        std::uninitialized_move(run->items() + keep, run->items() + run->count, upper->items());
        std::destroy(run->items() + keep, run->items() + run->count);
        upper->count = run->count - keep;
        run->count = keep;
        runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r) + 1, upper);
        if (i > keep) {
          run = upper;
          i -= keep;
        }
      }
    }
    Ptr* items = run->items();
    if (i == run->count) {
      new (items + i) Ptr(std::move(node));
    } else {
      new (items + run->count) Ptr(std::move(items[run->count - 1]));
      std::move_backward(items + i, items + run->count - 1, items + run->count);
      items[i] = std::move(node);
    }
    ++run->count;
    ++size_;
    return true;
  }

  // Takes out the child filed under name: what was filed there, or null.
  Ptr erase(std::string_view name) {
    const auto [r, i] = locate(name);
    if (r == runs_.size() || i == runs_[r]->count || name_of(runs_[r]->items()[i]) != name) return nullptr;
    return take(r, i);
  }

  // Takes node out when it is the child filed under its name.
  bool erase(const Node& node) {
    const Ptr* filed = find(name_of(node));
    if (!filed || filed->get() != &node) return false;
    erase(name_of(node));
    return true;
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Ptr;
    using difference_type = std::ptrdiff_t;
    using pointer = const Ptr*;
    using reference = const Ptr&;

    const_iterator() = default;
    reference operator*() const { return (*run_)->items()[i_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++i_ == (*run_)->count) {
        ++run_;
        i_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class NamedChildren;
    const_iterator(Run* const* run, std::uint32_t i) : run_(run), i_(i) {}
    Run* const* run_ = nullptr;
    std::uint32_t i_ = 0;
  };
  const_iterator begin() const { return const_iterator(runs_.data(), 0); }
  const_iterator end() const { return const_iterator(runs_.data() + runs_.size(), 0); }

 private:
  // Long enough that a large directory needs few runs, short enough that
  // filing in one moves a few kilobytes at most.
  static constexpr std::uint32_t kLongestRun = 256;
  // A run grows by a few places at a time once past a few: most directories
  // are small and are never filed in again, so the room that doubling would
  // leave would stay empty.
  static constexpr std::uint32_t kGrowth = 8;
  static std::uint32_t grown(std::uint32_t capacity) {
    return std::min(kLongestRun, capacity < kGrowth ? capacity * 2 : capacity + kGrowth);
  }

  static std::string_view name_of(const Node& node) { return node.name; }
  static std::string_view name_of(const Ptr& node) { return node->name; }

  static Run* new_run(std::uint32_t capacity) {
    void* block = ::operator new(sizeof(Run) + capacity * sizeof(Ptr));
    return new (block) Run{0, capacity};
  }
  static void free_run(Run* run) noexcept {
    std::destroy(run->items(), run->items() + run->count);
    ::operator delete(run);  // unsized: clang builds without sized deallocation
  }
  static Run* resized(Run* run, std::uint32_t capacity) {
    Run* fresh = new_run(capacity);
    std::uninitialized_move(run->items(), run->items() + run->count, fresh->items());
    fresh->count = run->count;
    free_run(run);
    return fresh;
  }

  // The run that holds name or would hold it (runs_.size() past the last
  // child), and the first place in it whose name is not less than name.
  std::pair<std::size_t, std::uint32_t> locate(std::string_view name) const {
    const auto r = std::partition_point(runs_.begin(), runs_.end(), [&](Run* run) {
      return name_of(run->items()[run->count - 1]) < name;
    });
    if (r == runs_.end()) return {runs_.size(), 0};
    Ptr* items = (*r)->items();
    const Ptr* at = std::partition_point(items, items + (*r)->count, [&](const Ptr& p) { return name_of(p) < name; });
    return {static_cast<std::size_t>(r - runs_.begin()), static_cast<std::uint32_t>(at - items)};
  }

  Ptr take(std::size_t r, std::uint32_t i) {
    Run* run = runs_[r];
    Ptr* items = run->items();
    Ptr gone = std::move(items[i]);
    std::move(items + i + 1, items + run->count, items + i);
    std::destroy_at(items + run->count - 1);
    --run->count;
    --size_;
    if (run->count == 0) {
      free_run(run);
      runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
    } else if (run->capacity > 4 && run->count <= run->capacity / 4) {
      // What a directory lost is given back, when the smaller block can be had.
      try {
        runs_[r] = resized(run, run->capacity / 2);
      } catch (const std::bad_alloc&) {
      }
    }
    return gone;
  }

  std::vector<Run*> runs_;
  std::size_t size_ = 0;
};

}  // namespace vorn
