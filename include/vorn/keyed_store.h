#pragma once
// Entries filed by a 64-bit key, held for a large count at little more than
// their own size: the entries lie packed in a deque (no node, no pointer of
// their own) and an open-addressed table of 32-bit positions finds them.
// Entries of one key are visited in the order they were added. Not
// synchronised: the owner's lock guards it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vorn {

// Entry holds its key in a member `key`.
template <class Entry>
class KeyedStore {
 public:
  std::size_t size() const noexcept { return entries_.size(); }

  // Calls fn(entry) for each entry of key in the order they were added; an
  // entry for which it answers true is dropped.
  template <class Fn>
  void visit(std::uint64_t key, Fn&& fn) {
    if (slots_.empty()) return;
    for (std::size_t i = home(key); slots_[i] != kEmpty;) {
      Entry& entry = entries_[slots_[i] - 1];
      if (entry.key == key && fn(entry)) {
        erase_slot(i);  // what follows may have moved into i: look at it again
        if (slots_.empty()) return;
        continue;
      }
      i = (i + 1) & mask();
    }
  }

  // The first entry of key, or null.
  Entry* find(std::uint64_t key) {
    Entry* found = nullptr;
    visit(key, [&](Entry& entry) {
      if (!found) found = &entry;
      return false;
    });
    return found;
  }

  // A new entry of key after any others of it (default-made but for the key).
  Entry& add(std::uint64_t key) {
    if (entries_.size() >= kMostEntries) throw std::length_error("keyed store full");
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) grow();
    entries_.emplace_back();
    entries_.back().key = key;
    place(static_cast<std::uint32_t>(entries_.size()));
    return entries_.back();
  }

  // Drops every entry of key; how many there were.
  std::size_t erase(std::uint64_t key) {
    std::size_t count = 0;
    visit(key, [&](Entry&) { return ++count, true; });
    return count;
  }

  void clear() noexcept {
    entries_.clear();
    entries_.shrink_to_fit();
    slots_.clear();
    slots_.shrink_to_fit();
  }

 private:
  static constexpr std::uint32_t kEmpty = 0;  // else the entry's position + 1
  static constexpr std::size_t kMostEntries = 0xFFFFFFFEu;

  std::size_t mask() const noexcept { return slots_.size() - 1; }
  std::size_t home(std::uint64_t key) const noexcept {
    // Every bit of the key has a say in the slot, however the keys were made.
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    key *= 0xC4CEB9FE1A85EC53ull;
    key ^= key >> 33;
    return static_cast<std::size_t>(key) & mask();
  }
  // Files the entry at position - 1 in the first free slot of its run.
  void place(std::uint32_t position) {
    std::size_t i = home(entries_[position - 1].key);
    while (slots_[i] != kEmpty) i = (i + 1) & mask();
    slots_[i] = position;
  }
  void grow() {
    std::vector<std::uint32_t> old(std::max<std::size_t>(16, slots_.size() * 2), kEmpty);
    old.swap(slots_);
    if (old.empty()) return;
    // From just after a free slot, so that each run is filed again in its order.
    std::size_t start = 0;
    while (old[start] != kEmpty) ++start;
    for (std::size_t n = 0; n < old.size(); ++n) {
      const std::uint32_t position = old[(start + n) & (old.size() - 1)];
      if (position != kEmpty) place(position);
    }
  }
  // Empties slot i, moving the entries after it back so that every run stays
  // unbroken, and fills the entry's place with the last entry.
  void erase_slot(std::size_t i) {
    const std::uint32_t gone = slots_[i];
    for (std::size_t j = (i + 1) & mask(); slots_[j] != kEmpty; j = (j + 1) & mask()) {
      const std::size_t h = home(entries_[slots_[j] - 1].key);
      // Stays when its home lies cyclically within (i, j].
      if (i <= j ? (i < h && h <= j) : (i < h || h <= j)) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = kEmpty;
    const auto last = static_cast<std::uint32_t>(entries_.size());
    if (gone != last) {
      std::size_t k = home(entries_[last - 1].key);
      while (slots_[k] != last) k = (k + 1) & mask();
      slots_[k] = gone;
      entries_[gone - 1] = std::move(entries_[last - 1]);
    }
    entries_.pop_back();
    if (entries_.empty()) clear();
  }

  std::deque<Entry> entries_;
  std::vector<std::uint32_t> slots_;
};

}  // namespace vorn
