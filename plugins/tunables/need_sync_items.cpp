/*
 * Keeps one list of path changes per requester key and moves it between two hosts as byte records.
 * A host sends a request from make_queue_request; the other side feeds it to answer_queue_request,
 * which drains that key's list, and the first host decodes the result with get_items_from_reply. A
 * key gets a list only on its first request, so push_item has nowhere to store changes before
 * then. The lists are shared state under one mutex, while encoding and decoding a single item
 * takes no lock.
 */
#include "need_sync_items.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "vorn/byte_order.h"

using vorn::read_be;
using vorn::write_be;

// The clock is read through the member, since u has already been moved from; this relies on
// utility being declared before created.
CNeedSyncItem::CNeedSyncItem(std::shared_ptr<CUtility> u)
    : utility(std::move(u)), created(utility->util_clock()->steady_now()) {}

CBufPtr CNeedSyncItem::to_buffer() const {
  // Both strings count one extra byte for their terminator: "a/b" with an empty new_path gives
  // 3+1+0+1 = 5, a 17-byte record whose second string starts at offset 16.
  const std::uint64_t l = path.size() + 1 + new_path.size() + 1;
  CBufPtr buf = utility->util_make_buf(12 + l);
  std::uint8_t* p = buf->cbuf_data();
  write_be(p, NSI_ITEM_MAGIC, 4);
  write_be(p + 4, static_cast<std::uint32_t>(op), 4);
  write_be(p + 8, l, 4);
  std::memcpy(p + 12, path.data(), path.size());
  std::memcpy(p + 13 + path.size(), new_path.data(), new_path.size());
  return buf;
}

std::uint64_t CNeedSyncItem::init_from_buffer(const std::uint8_t* record, std::uint64_t size) {
  if (!record) throw std::runtime_error("[nsi,ifb] bad data -1!");
  // Every length comes from the peer: the record and both strings must end
  // inside the received bytes.
  if (size < 12 || read_be(record, 4) != NSI_ITEM_MAGIC)
    throw std::runtime_error("[nsi,ifb] data corrupted!");
  const std::uint64_t l = read_be(record + 8, 4);
  // op is set before the strings are checked, so a throw further down leaves it changed while both
  // paths keep their old values. created is not in the record and stays at the local construction
  // time.
  op = static_cast<NsiOp>(read_be(record + 4, 4));
  // No strings: they stay as they are.
  if (l == 0) return 12;
  // Two empty strings still need two terminators, hence the minimum of 2. The subtraction cannot
  // wrap because size is at least 12 here.
  if (l < 2 || l > size - 12) throw std::runtime_error("[nsi,ifb] data corrupted!");
  const char* body = reinterpret_cast<const char*>(record + 12);
  const void* first_end = std::memchr(body, 0, l);
  if (!first_end) throw std::runtime_error("[nsi,ifb] data corrupted!");
  const std::uint64_t path_len = static_cast<const char*>(first_end) - body;
  // If the first terminator is the last byte of the body, the search length is 0, nothing is found
  // and the record is refused.
  const void* second_end = std::memchr(body + path_len + 1, 0, l - path_len - 1);
  if (!second_end) throw std::runtime_error("[nsi,ifb] data corrupted!");
  path.assign(body, path_len);
  new_path.assign(body + path_len + 1, static_cast<const char*>(second_end));
  return 12 + l;
}

CNeedSyncItemsForAB::CNeedSyncItemsForAB(const CGlobalClsPtr& registry)
    : CLanguage(registry), utility_(registry->get_utility()) {
  if (!utility_) throw std::runtime_error("bad utility init!");
}

CBufPtr CNeedSyncItemsForAB::make_queue_request(std::uint64_t key) {
  CBufPtr buf = utility_->util_make_buf(16);
  write_be(buf->cbuf_data(), NSI_QUEUE_MAGIC, 4);
  write_be(buf->cbuf_data() + 4, NSI_QUEUE_VERSION, 4);
  write_be(buf->cbuf_data() + 8, key, 8);
  return buf;
}

// All lists share the same item object. Only the newest entry of a list is compared: a repeated
// create_or_modify or remove of its path is skipped, and a remove replaces a create_or_modify.
// Renames are always appended.
void CNeedSyncItemsForAB::push_item(const CNeedSyncItemPtr& item) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, queue] : queues_) {
    if (!queue->empty()) {
      const CNeedSyncItem& last = *queue->back();
      if (last.path == item->path) {
        if (last.op == item->op && (item->op == NsiOp::create_or_modify || item->op == NsiOp::remove))
          continue;
        if (last.op == NsiOp::create_or_modify && item->op == NsiOp::remove) queue->pop_back();
      }
    }
    queue->push_back(item);
  }
}

void CNeedSyncItemsForAB::shrink_queue(std::uint64_t max_count, std::uint64_t time_scope_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, queue] : queues_) {
    while (queue->size() > max_count) queue->pop_front();
    // Entries are appended at the back, so the scan ends at the first one still within the time
    // scope.
    while (!queue->empty()) {
      std::chrono::steady_clock::time_point created = queue->front()->created;
      if (!utility_->util_span_passed(created, time_scope_ms, 0)) break;
      queue->pop_front();
    }
  }
}

CBufPtr CNeedSyncItemsForAB::answer_queue_request(const CBufPtr& request) {
  if (!request) throw std::runtime_error("[nsifab,catq] Bad data -1!");
  if (request->cbuf_size() < 16) throw std::runtime_error("[nsifab,catq] Bad data -2!");
  const std::uint8_t* r = request->cbuf_data();
  if (read_be(r, 4) != NSI_QUEUE_MAGIC) throw std::runtime_error("[nsifab,catq] data corrupted!");
  if (read_be(r + 4, 4) < NSI_QUEUE_VERSION) throw std::runtime_error("[nsifab,catq] bad version!");
  const std::uint64_t key = read_be(r + 8, 8);

  std::vector<CBufPtr> records;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(key);
    if (it == queues_.end()) {
      queues_.emplace(key, std::make_shared<CNeedSyncItemList>());
    } else {
      for (const auto& item : *it->second) records.push_back(item->to_buffer());
      // Cleared only after every item has been encoded, and under the same lock, so no change
      // pushed in between is lost. A repeated request gets just the later changes.
      it->second->clear();
    }
  }
  std::size_t body = 0;
  for (const auto& rec : records) body += rec->cbuf_size();
  // Header and records in one buffer.
  CBufPtr answer = utility_->util_make_buf(16 + body);
  std::uint8_t* p = answer->cbuf_data();
  write_be(p, NSI_QUEUE_MAGIC, 4);
  write_be(p + 4, NSI_QUEUE_VERSION, 4);
  write_be(p + 8, records.size(), 8);
  p += 16;
  for (const auto& rec : records) {
    std::memcpy(p, rec->cbuf_data(), rec->cbuf_size());
    p += rec->cbuf_size();
  }
  return answer;
}

std::shared_ptr<CNeedSyncItemList> CNeedSyncItemsForAB::get_items_from_reply(const CBufPtr& answer) {
  if (!answer) return nullptr;
  const std::uint64_t size = answer->cbuf_size();
  if (size < 16) throw std::runtime_error("[nyifab,gnsifrd] bad reply data!");
  const std::uint8_t* p = answer->cbuf_data();
  if (read_be(p, 4) != NSI_QUEUE_MAGIC) throw std::runtime_error("[nyifab,gnsifrd] data corrupted-1!");
  const std::uint64_t n = read_be(p + 8, 8);
  // A first request is answered with a count of 0, which ends here as null.
  if (read_be(p + 4, 4) < NSI_QUEUE_VERSION || n == 0) return nullptr;
  // A record is 12 bytes at least: a count the bytes cannot hold is refused
  // before anything is read.
  if (n > (size - 16) / 12) throw std::runtime_error("[nyifab,gnsifrd] data corrupted-2!");
  auto items = std::make_shared<CNeedSyncItemList>();
  std::uint64_t offset = 16;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto item = std::make_shared<CNeedSyncItem>(utility_);
    // Each record consumes no more than the bytes left, so offset cannot pass size. One bad record
    // throws and discards the items already decoded.
    offset += item->init_from_buffer(p + offset, size - offset);
    items->push_back(std::move(item));
  }
  return items;
}
