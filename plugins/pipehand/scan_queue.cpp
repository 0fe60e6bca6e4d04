#include "scan_queue.h"

#include <Poco/SHA2Engine.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "scan_messages.h"
#include "vorn/unique_fd.h"

namespace vorn::pipehand {

ScanQueue::ScanQueue(const CGlobalClsPtr& registry, bool scanner_on, std::function<ScannerLink()> scanner,
                     std::function<CIpcLinkPtr()> server)
    : CLanguage(registry),
      utility_(vorn::required(registry->get_utility(), "bad utility init!")),
      cfg_(vorn::required(registry->get_cfg(), "bad cfg init!")),
      scanner_on_(scanner_on),
      scanner_(std::move(scanner)),
      server_(std::move(server)) {}

ScanQueue::~ScanQueue() { stop(); }

void ScanQueue::queue_scan(const CARPPtr& record) {
  if (!scanner_on_ || !record) return;
  const ScannerLink scanner = scanner_();
  if (!scanner.peer) return;
  if (const auto& context = record->get_context(); context && context->context_get_pid() == scanner.pid) return;
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (!queue_) queue_ = std::make_unique<std::set<std::string>>();
  if (queue_->size() >= kMaxPaths) queue_->clear();
  queue_->insert(record->get_obj_path());
  if (!record->get_obj_path_new_w().empty()) queue_->insert(record->get_obj_path_new());
}

std::size_t ScanQueue::queued() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_ ? queue_->size() : 0;
}

void ScanQueue::start_sender() {
  if (!scanner_on_) return;
  std::call_once(started_, [this] { sender_ = std::thread([this] { sender_loop(); }); });
}

void ScanQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

void ScanQueue::sender_loop() {
  auto clock = utility_->util_clock();
  while (true) {
    {
      std::unique_lock<std::mutex> lock(stop_mutex_);
      if (clock->wait_for(stop_cv_, lock, kSendEvery, [this] { return stopped_; })) return;
    }
    send_pass();
  }
}

void ScanQueue::send_pass() {
  std::string failure;
  try {
    std::unique_ptr<std::set<std::string>> taken;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      taken = std::move(queue_);
    }
    if (!taken || taken->empty()) return;
    const ScannerLink scanner = scanner_();
    const CIpcLinkPtr server = server_();
    if (!scanner.peer || !server) return;
    for (const auto& path : *taken) {
      const auto request = vorn::shellsift::encode_scan_request(path);
      server->ipc_link_send_to(scanner.peer, 4118, request.data(), static_cast<std::uint32_t>(request.size()));
    }
  } catch (...) {
    failure = vorn::failure_text(*utility_, "pipehandi,tsoptsa");
  }
  if (!failure.empty()) utility_->util_log_event(kScannerLogId, failure, 2);
}

namespace {

// The SHA-256 of the file's content, hex; empty when it cannot be read (no
// link is followed: the scanner reported the file itself).
std::string content_digest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  vorn::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  Poco::SHA2Engine sha(Poco::SHA2Engine::SHA_256);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    sha.update(buffer, static_cast<unsigned>(n));
  }
  return Poco::DigestEngine::digestToHex(sha.digest());
}

}  // namespace

void ScanQueue::on_finding(const CBufPtr& payload) {
  if (!payload || payload->cbuf_size() == 0) return;
  const auto finding = vorn::shellsift::decode_scan_finding(payload->cbuf_data(), payload->cbuf_size());
  if (!finding) {
    utility_->util_log_event(kScannerLogId,
                             "[PIPEHAND] " + translate("Message dropped for its size: ") + "[code]=4119 [size]=" +
                                 std::to_string(payload->cbuf_size()),
                             2);
    return;
  }
  // Every rescan of an upload directory finds an unchanged shell again: told
  // once for its content. A file that cannot be read is told each time.
  if (const std::string content = content_digest(finding->path); !content.empty()) {
    const std::string told = content + " " + std::to_string(finding->kind) + " " + finding->database + " " +
                             finding->trigger_keyword + " " + finding->trigger_line;
    std::lock_guard<std::mutex> lock(told_mutex_);
    auto it = told_.find(finding->path);
    if (it != told_.end() && it->second == told) return;
    if (it == told_.end() && told_.size() >= kMaxPaths) told_.clear();
    told_[finding->path] = told;
  }
  std::string result;
  cfg_->cfg_get_av_result_text(result, finding->kind);
  const std::string line = translate("[Anti-Virus][Result]=") + result + "(" + std::to_string(finding->percent) +
                           "%)" + translate(" [trigger_line]=") + finding->trigger_line +
                           translate(" [trigger_kw]=") + finding->trigger_keyword + translate(" [obj_path]=") +
                           finding->path;
  const bool own_id = finding->kind >= 2 && finding->kind <= 10;
  utility_->util_log_event(own_id ? 59 + finding->kind : kScannerLogId, line, 1);
}

}  // namespace vorn::pipehand
