/*
 * Sends the configuration commands over the link on a detached thread, waiting 30 seconds between
 * tries until one pass gets through. start() launches the first run and gives the link a callback
 * that launches later ones. Each thread holds a shared pointer, so the object lives at least until
 * its run ends.
 */
#include "config_keeper.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "vorn/cfg.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/utility.h"

namespace {
constexpr std::uint32_t kCmdSyncConfig = 107;
constexpr std::uint32_t kCmdAskConfig = 35;
constexpr auto kRetry = std::chrono::seconds(30);
}  // namespace

CKeepAllConfigLatest::CKeepAllConfigLatest(const CGlobalClsPtr& registry, const CNetLinkPtr& link)
    : CLanguage(registry),
      utility_(registry->get_utility()),
      cfg_(registry->get_cfg()),
      log_(registry->get_log()),
      link_(link),
      net_(registry->get_net()) {}

void CKeepAllConfigLatest::start() {
  if (!link_) throw std::runtime_error("[kacl]bad host cc!");
  std::thread([self = shared_from_this()] { self->run(); }).detach();
  // Weak, because rerun_ is a member: a shared pointer captured in it would make the object own
  // itself and never be freed.
  std::weak_ptr<CKeepAllConfigLatest> weak = weak_from_this();
  rerun_ = std::make_shared<std::function<void()>>([weak] {
    if (auto self = weak.lock()) std::thread([self] { self->run(); }).detach();
  });
  link_->net_link_set_callback(rerun_);
}

void CKeepAllConfigLatest::run() {
  std::unique_lock<std::mutex> lock(run_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (;;) {
    std::string failure;
    try {
      if (link_->net_link_is_ready()) {
        link_->net_link_send(kCmdSyncConfig, nullptr, true);
        if (cfg_->cfg_is_cs_enabled()) {
          if (auto hook = net_->net_console_hook()) hook->op2();
        } else {
          link_->net_link_send(kCmdAskConfig, nullptr, true);
        }
        // Reached only when nothing above threw; if the second command throws, the next try sends
        // the first one again too.
        return;
      }
    } catch (...) {
      failure = vorn::failure_text(*utility_, "kacl,tw");
    }
    if (!failure.empty()) log_->log_critical(vorn::log_id::KEEPER, failure);
    utility_->util_clock()->sleep_for(kRetry);
  }
}
