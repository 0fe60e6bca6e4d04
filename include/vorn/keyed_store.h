#pragma once
// Entries filed by a 64-bit key, held for a large count at little more than
// their own size: the entries lie packed in blocks of about a page sized to
// a whole number of them (no node, no pointer of their own), and an
// open-addressed table of 32-bit slots, kept between half and three quarters
// full, finds them. A slot holds the entry's position and, in the bits the
// position does not need, some bits of its key's hash (its tag): a look-up
// reads only the entries whose tag matches. Entries of one key are visited in
// the order they were added. Not synchronised: the owner's lock guards it.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vorn {

// Entry holds its key in a member `key`. An add may move the entries: no
// reference to one is held across it.
template <class Entry>
class KeyedStore {
 public:
  KeyedStore() = default;
  KeyedStore(const KeyedStore&) = delete;
  KeyedStore& operator=(const KeyedStore&) = delete;

  std::size_t size() const noexcept { return size_; }
  // Slots of the look-up table.
  std::size_t capacity() const noexcept { return slots_.size(); }

  // Calls fn(entry) for each entry of key in the order they were added; an
  // entry for which it answers true is dropped. Changes nothing while fn
  // answers false.
  template <class Fn>
  void visit(std::uint64_t key, Fn&& fn) {
    if (slots_.empty()) return;
    const std::uint64_t hash = mixed(key);
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = home_of(hash); slots_[i] != kEmpty;) {
      if ((slots_[i] & ~position_mask_) != tag) {
        i = next(i);
        continue;
      }
      Entry& entry = at((slots_[i] & position_mask_) - 1);
      if (entry.key == key && fn(entry)) {
        erase_slot(i);  // what follows may have moved into i: look at it again
        if (slots_.empty()) return;
        continue;
      }
      i = next(i);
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
    if (size_ >= kMostEntries) throw std::length_error("keyed store full");
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    make_room();
    Entry& entry = at(size_);
    entry.key = key;
    ++size_;
    place(static_cast<std::uint32_t>(size_));
    return entry;
  }

  // Drops every entry of key; how many there were.
  std::size_t erase(std::uint64_t key) {
    std::size_t count = 0;
    visit(key, [&](Entry&) { return ++count, true; });
    return count;
  }

  void clear() noexcept {
    blocks_.clear();
    blocks_.shrink_to_fit();
    first_capacity_ = 0;
    size_ = 0;
    slots_.clear();
    slots_.shrink_to_fit();
    position_mask_ = 0;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0;  // else the entry's position + 1, and its tag
  static constexpr std::size_t kMostEntries = 0xFFFFFFFEu;
  // A block takes about a page; the first grows to it, so that a small store
  // takes little more than its entries.
  static constexpr std::size_t kBlockEntries = std::max<std::size_t>(1, 4096 / sizeof(Entry));

  Entry& at(std::size_t position) noexcept { return blocks_[position / kBlockEntries][position % kBlockEntries]; }
  // Room for entry size_: every place past the last entry holds a default-made one.
  void make_room() {
    if (blocks_.empty()) {
      first_capacity_ = std::min<std::size_t>(kBlockEntries, 4);
      blocks_.push_back(std::make_unique<Entry[]>(first_capacity_));
    } else if (blocks_.size() == 1 && size_ == first_capacity_ && first_capacity_ < kBlockEntries) {
      const std::size_t capacity = std::min(kBlockEntries, first_capacity_ * 2);
      auto block = std::make_unique<Entry[]>(capacity);
      std::move(blocks_[0].get(), blocks_[0].get() + size_, block.get());
      blocks_[0] = std::move(block);
      first_capacity_ = capacity;
    } else if (size_ == blocks_.size() * kBlockEntries) {
      blocks_.reserve(blocks_.size() + 1);
      blocks_.push_back(std::make_unique<Entry[]>(kBlockEntries));
    }
  }

  std::size_t next(std::size_t i) const noexcept { return i + 1 == slots_.size() ? 0 : i + 1; }
  // Every bit of the key has a say in the slot, however the keys were made.
  static std::uint64_t mixed(std::uint64_t key) noexcept {
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    key *= 0xC4CEB9FE1A85EC53ull;
    key ^= key >> 33;
    return key;
  }
  // From the high bits, scaled to the table, whatever its size.
  std::size_t home_of(std::uint64_t hash) const noexcept {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
  }
  std::size_t home(std::uint64_t key) const noexcept { return home_of(mixed(key)); }
  // From the low bits, placed above the position.
  std::uint32_t tag_of(std::uint64_t hash) const noexcept {
    return static_cast<std::uint32_t>(hash) & ~position_mask_;
  }
  // Files the entry at position - 1 in the first free slot of its run.
  void place(std::uint32_t position) {
    const std::uint64_t hash = mixed(at(position - 1).key);
    std::size_t i = home_of(hash);
    while (slots_[i] != kEmpty) i = next(i);
    slots_[i] = position | tag_of(hash);
  }
  void grow() {
    // By half: a table that doubled would sit little more than a third full
    // after each growth.
    std::vector<std::uint32_t> old(std::max<std::size_t>(16, slots_.size() + slots_.size() / 2), kEmpty);
    old.swap(slots_);
    const std::uint32_t old_mask = position_mask_;
    // A position is less than the table's size (it is never full).
    const int bits = std::bit_width(slots_.size());
    position_mask_ = bits >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << bits) - 1;
    if (old.empty()) return;
    // From just after a free slot, so that each run is filed again in its order.
    std::size_t start = 0;
    while (old[start] != kEmpty) ++start;
    for (std::size_t n = 0; n < old.size(); ++n) {
      const std::uint32_t slot = old[(start + n) % old.size()];
      if (slot != kEmpty) place(slot & old_mask);
    }
  }
  // Empties slot i, moving the entries after it back so that every run stays
  // unbroken, and fills the entry's place with the last entry.
  void erase_slot(std::size_t i) {
    const std::uint32_t gone = slots_[i] & position_mask_;
    for (std::size_t j = next(i); slots_[j] != kEmpty; j = next(j)) {
      const std::size_t h = home(at((slots_[j] & position_mask_) - 1).key);
      // Stays when its home lies cyclically within (i, j].
      if (i <= j ? (i < h && h <= j) : (i < h || h <= j)) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = kEmpty;
    const auto last = static_cast<std::uint32_t>(size_);
    if (gone != last) {
      std::size_t k = home(at(last - 1).key);
      while ((slots_[k] & position_mask_) != last) k = next(k);
      slots_[k] = gone | (slots_[k] & ~position_mask_);
      at(gone - 1) = std::move(at(last - 1));
    }
    at(last - 1) = Entry();
    --size_;
    if (size_ == 0) {
      clear();
    } else if (blocks_.size() > 1 && blocks_.size() > (size_ + kBlockEntries - 1) / kBlockEntries + 1) {
      blocks_.pop_back();  // one spare block is kept, so that a store at a block's edge does not churn
    }
  }

  // Full blocks of kBlockEntries, but a lone first one of first_capacity_.
  std::vector<std::unique_ptr<Entry[]>> blocks_;
  std::size_t first_capacity_ = 0;
  std::size_t size_ = 0;
  std::vector<std::uint32_t> slots_;
  // The bits of a slot that hold the position.
  std::uint32_t position_mask_ = 0;
};

}  // namespace vorn
