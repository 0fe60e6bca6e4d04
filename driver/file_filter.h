#pragma once
// File-operation interception: a context per opened handle, the three verdict
// caches, client 1's decisions and client 2's notices.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "driver_core.h"
#include "vorn/thread_annotations.h"

namespace vorn::drv {

// Create options and dispositions as the open carries them.
constexpr std::uint32_t FILE_DIRECTORY_FILE = 0x1;
constexpr std::uint32_t FILE_DELETE_ON_CLOSE = 0x1000;
constexpr std::uint32_t kOplockOptions = 0x110000;
constexpr std::uint32_t FILE_SUPERSEDE = 0, FILE_OPEN = 1, FILE_CREATE = 2, FILE_OPEN_IF = 3,
                        FILE_OVERWRITE = 4, FILE_OVERWRITE_IF = 5;
constexpr std::uint32_t DELETE_ACCESS_RIGHT = 0x10000;
constexpr std::uint32_t kWriteTypeBesidesDelete = 0x520C0156;
inline std::uint32_t create_options_of(std::uint32_t disposition, std::uint32_t options) {
  return (disposition << 24) | (options & 0xFFFFFF);
}

// A name with its lower-case form.
struct Name {
  std::u16string text;
  std::u16string lower;
  static Name of(const std::u16string& s) { return Name{s, ascii_lower(s)}; }
};

struct HandleContext {
  std::uint64_t pid = 0;
  std::uint32_t event_code = 0;
  bool not_found = false;
  bool redirected = false;
  // Client 1 let its verdict of this read-only open be kept (see AskResult).
  bool keepable = false;
  bool every_open_passes = false;
  // Client 1 itself replied to a question of this open (no fall-back verdict).
  bool client1_replied = false;
  std::optional<std::u16string> redirect_name;
  bool renamed = false;
  bool write_access = false;
  bool data_written = false;
  bool delete_on_close = false;
  bool create_or_replace = false;
  bool delete_only = false;
  bool is_directory = false;
  std::uint32_t desired_access = 0;
  std::uint32_t create_options = 0;
  bool oplock = false;  // asked at the open, or granted on the handle since
  std::uint32_t sid_length = 0;
  std::array<std::uint8_t, kSidBytes> sid{};

  // One rule list's cached answers for the handle.
  struct Cache {
    vorn::Mutex lock;
    bool has_last VORN_GUARDED_BY(lock) = false;
    RuleChainPtr last_checked VORN_GUARDED_BY(lock);
    int match VORN_GUARDED_BY(lock) = 0;
    bool has_kept VORN_GUARDED_BY(lock) = false;
    RuleChainPtr kept_chain VORN_GUARDED_BY(lock);
    std::uint32_t kept VORN_GUARDED_BY(lock) = 0;
  };
  std::array<Cache, 3> caches;

  std::optional<Name> name1, name2, name3;
  std::shared_ptr<Volume> volume;
};
using HandleContextPtr = std::shared_ptr<HandleContext>;

class CFileFilter {
 public:
  explicit CFileFilter(CDriverCore& core) : core_(core) {}

  // Makes a handle context for an open (flags from the access, options and
  // disposition; before: the open has not run yet; existed: after the open,
  // the status said the name existed or collided).
  HandleContextPtr make_context(std::uint64_t pid, const std::shared_ptr<Volume>& volume,
                                const std::u16string& name, std::uint32_t desired_access,
                                std::uint32_t create_options, bool before, bool existed,
                                const std::optional<Bytes>& sid);
  // Name 1 changes: the new name replaces the old and the caches are cleared.
  void set_name1(HandleContext& ctx, const std::u16string& name);
  void clear_caches(HandleContext& ctx);

  // The cache value of a handle for a list (1..3).
  int cache_value(HandleContext& ctx, int list);
  void keep_verdict(HandleContext& ctx, int list, std::uint32_t verdict);

  // Client 1's decision for the context's current event: true = refuse.
  bool decide_file_op(HandleContext& ctx);
  // The same, done told on the thread that reads client 1's answer.
  void decide_file_op_async(const HandleContextPtr& ctx, std::function<void(bool)> done);
  // Client 2's report for the context's current event.
  void decide_for_client2(HandleContext& ctx);
  // Linux only: an operation the backend could only see after it happened,
  // told to client 1 as well when the name is under rule list 1 (client 1's
  // host has no other way to hear of it). The answer changes nothing.
  void tell_client1_after(HandleContext& ctx);

  // The status a refused create completes with; reparse name for a redirect.
  NTSTATUS refused_create_status(const HandleContext& ctx) const;

  // The event message of a context.
  EventMessage build_event(const HandleContext& ctx) const;

  // Is the name (or name 2) under a rule of the chain?
  bool under_rule(const RuleChainPtr& chain, const HandleContext& ctx) const;

 private:
  // Decided without client 1 (nullopt: it is asked), and by its answer.
  std::optional<bool> decide_unasked(HandleContext& ctx);
  bool decided_by_client1(HandleContext& ctx, const AskResult& r);

  CDriverCore& core_;
};

}  // namespace vorn::drv
