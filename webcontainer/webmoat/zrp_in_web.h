#pragma once
// The tamper checker: asks the master, over the engine's IPC link, whether the
// file a request would serve may be served, and waits for its answer.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "vorn/ipc.h"
#include "vorn/utility.h"
#include "vorn/web_epoch.h"
#include "wait_arb.h"

class CZRPInWebContainer {
 public:
  // Why a file was served without the master's judgement.
  enum class unchecked { not_sent, no_answer };
  using unchecked_notice = std::function<void(unchecked why, const std::string& path, const std::string& detail)>;

  CZRPInWebContainer(std::shared_ptr<CUtility> utility, unchecked_notice notice);

  void set_active(bool active) { active_ = active; }
  bool active() const { return active_; }
  void set_answer_wait(std::chrono::milliseconds wait) { answer_wait_ = wait; }
  std::chrono::milliseconds answer_wait() const { return answer_wait_; }
  // Where host A publishes its web verdict epoch; set before the first question.
  void set_epoch_file(const std::string& path);

  // True: serve the file. Inactive, without a link or with an empty path:
  // true at once, nothing sent.
  bool check_access(const CIpcLinkPtr& link, const std::wstring& path);
  // A 4098 payload: sets the waiter of its sequence number, if one waits.
  void on_access_reply(const CBufPtr& payload);

  // The path text of a query: the file name's bytes as UTF-8 text.
  std::string query_path(const std::wstring& path);
  std::size_t pending_count();
  std::size_t kept_count();
  // Host A's epoch now; nothing while none is published and trusted.
  std::optional<std::uint64_t> epoch();

  // What a regular file looked like when host A was asked about it.
  struct Look {
    std::uint64_t dev = 0, ino = 0, size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Look&) const = default;
  };

 private:
  // Host A's "serve" for a file as it looked when asked, and the epoch read
  // after that look: it stands while both are what they were.
  struct Kept {
    Look look;
    std::uint64_t epoch = 0;
  };
  static constexpr std::size_t kMaxKept = 4096;
  bool kept_serve(const std::string& file, const Look& look, std::uint64_t epoch);
  void keep_serve(const std::string& file, const Look& look, std::uint64_t epoch);

  std::shared_ptr<CUtility> utility_;
  unchecked_notice notice_;
  bool active_ = false;
  std::chrono::milliseconds answer_wait_ = CWaitARB::kAnswerWait;
  // The master left a question unanswered: later ones are served at once
  // until it answers again; one question per answer wait still goes to it so
  // that its answer is seen.
  std::atomic<bool> silent_{false};
  std::atomic<std::int64_t> last_probe_ms_{0};
  std::mutex pending_mutex_;
  std::map<std::uint32_t, std::shared_ptr<CWaitARB>> pending_;
  // A view that finds no trusted file is made again at most once a second.
  // Shared by the readers of every request, taken whole to change.
  std::shared_mutex epoch_mutex_;
  std::string epoch_path_;
  std::shared_ptr<vorn::WebEpochView> epoch_view_;
  std::int64_t epoch_retry_ms_ = 0;
  std::shared_mutex kept_mutex_;
  std::unordered_map<std::string, Kept> kept_;
};
