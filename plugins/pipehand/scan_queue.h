#pragma once
// The web-shell scanner's queue in the master: the paths of changed objects
// wait here (each once, in byte order, at most 10000) until the sender hands
// them to the scanner as scan requests (4118) every 5 seconds; the scanner's
// findings (4119) become log lines.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "vorn/arp.h"
#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/ipc.h"
#include "vorn/language.h"
#include "vorn/utility.h"

namespace vorn::pipehand {

// The scanner's connection and process id as its hello gave them (no peer:
// not connected).
struct ScannerLink {
  CIpcPeerPtr peer;
  std::uint64_t pid = ~0ull;
};

class ScanQueue : public CLanguage {
 public:
  static constexpr std::size_t kMaxPaths = 10000;
  static constexpr std::chrono::seconds kSendEvery{5};
  static constexpr std::uint32_t kScannerLogId = 23;

  // scanner_on: the scanner flag of the configuration; scanner: the
  // scanner's record, read under its own lock; server: the link the scanner
  // is connected on.
  ScanQueue(const CGlobalClsPtr& registry, bool scanner_on, std::function<ScannerLink()> scanner,
            std::function<CIpcLinkPtr()> server);
  ~ScanQueue();

  // The record's path (and its new path after a rename), unless the scanner
  // is off, not connected, or made the operation itself.
  void queue_scan(const CARPPtr& record);
  // Starts the sender thread once (never when the scanner is off); it runs
  // until stop().
  void start_sender();
  void stop();
  // One pass of the sender: everything queued goes to the scanner, or is
  // dropped when it is not connected; a failure is one line.
  void send_pass();
  // A finding as a log line at 59 + kind (kinds 2 to 10), else at the
  // scanner's id; a payload shorter than its fields and path is one level-2
  // line. A finding already told for the file with the same content (its
  // SHA-256) is not told again: each change of the file is scanned again.
  void on_finding(const CBufPtr& payload);
  // Paths waiting now.
  std::size_t queued();

 private:
  void sender_loop();

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCfg> cfg_;
  const bool scanner_on_;
  std::function<ScannerLink()> scanner_;
  std::function<CIpcLinkPtr()> server_;

  std::mutex queue_mutex_;
  std::unique_ptr<std::set<std::string>> queue_;

  // Per path: the finding last told and the content it was told for (at most kMaxPaths).
  std::mutex told_mutex_;
  std::map<std::string, std::string> told_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::once_flag started_;
  std::thread sender_;
};

}  // namespace vorn::pipehand
