#pragma once
// Changes host B remembers for each host A that asks for them, and the byte
// records that carry them between the hosts (need_sync_queue_format.md).
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/global_cls.h"
#include "vorn/language.h"
#include "vorn/utility.h"

// What happened to the object of an item; the u32 at +4 of its record.
enum class NsiOp : std::uint32_t { create_or_modify = 1, rename = 2, remove = 3 };
constexpr std::uint32_t NSI_ITEM_MAGIC = 0x0B818369;
constexpr std::uint32_t NSI_QUEUE_MAGIC = 0x9000D948;
constexpr std::uint32_t NSI_QUEUE_VERSION = 20181025;

class CNeedSyncItem {
 public:
  explicit CNeedSyncItem(std::shared_ptr<CUtility> utility);
  // The wire record, 12 + L bytes.
  CBufPtr to_buffer() const;
  // Fills op and the paths from a record of at most size bytes and returns the
  // bytes it took. Refuses a record whose strings do not end inside it.
  std::uint64_t init_from_buffer(const std::uint8_t* record, std::uint64_t size);

  std::shared_ptr<CUtility> utility;
  std::chrono::steady_clock::time_point created;
  NsiOp op{};
  std::string path;
  std::string new_path;
};

using CNeedSyncItemPtr = std::shared_ptr<CNeedSyncItem>;
using CNeedSyncItemList = std::list<CNeedSyncItemPtr>;

class CNeedSyncItemsForAB : public CLanguage {
 public:
  explicit CNeedSyncItemsForAB(const CGlobalClsPtr& registry);
  CBufPtr make_queue_request(std::uint64_t key);
  // Host B: a change goes to every host A that has asked before.
  void push_item(const CNeedSyncItemPtr& item);
  void shrink_queue(std::uint64_t max_count, std::uint64_t time_scope_ms);
  // Host B: the requester's items, each handed out once.
  CBufPtr answer_queue_request(const CBufPtr& request);
  // Host A: null when the answer carries nothing.
  std::shared_ptr<CNeedSyncItemList> get_items_from_reply(const CBufPtr& answer);

 private:
  std::shared_ptr<CUtility> utility_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<CNeedSyncItemList>> queues_;
};
