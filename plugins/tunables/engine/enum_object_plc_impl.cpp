/*
 * Walks a directory tree for one monitor policy, has the objects it meets judged, and then settles
 * what the HDB knows but the walk did not touch. start() must come first, since it takes the
 * instant that later tells touched nodes from untouched ones; the enumerator then feeds
 * on_object(), and wait_done() ends the walk. An A policy has its files judged on the walking
 * thread; a B policy gathers them into batches for a helper pool, which is drained before the HDB
 * is looked at.
 */
#include "enum_object_plc_impl.h"

#include <exception>
#include <stdexcept>
#include <string_view>

#include "vorn/file_obj_info.h"
#include "vorn/hash_db.h"
#include "vorn/log_ids.h"

namespace {
constexpr std::uint64_t kCounterStep = 5000;
// The current-object progress line comes at most once per this many milliseconds.
constexpr std::uint64_t kPacingMs = 19999;
}  // namespace

CEnumObjectPLCImpl::CEnumObjectPLCImpl(const CGlobalClsPtr& registry,
                                       const std::shared_ptr<CMonitorPLCImpl>& engine,
                                       const std::wstring& walk_dir, const std::atomic<bool>* stop,
                                       bool shrink_after_walk)
    : stop_(stop), shrink_after_walk_(shrink_after_walk) {
  utility_ = registry->get_utility();
  if (!utility_) throw std::runtime_error("bad utility init!");
  cfg_ = registry->get_cfg();
  if (!cfg_) throw std::runtime_error("bad cfg init!");
  utility_->util_table_path_form(root_dir_, walk_dir);
  utility_->util_table_path_form(policy_dir_, engine->get_dir());
  // The HDB is asked with this path, which must not begin with a slash: the loop below turns a
  // result such as /img/a into img/a.
  cfg_->cfg_make_relative_path(relative_dir_, policy_dir_, walk_dir);
  while (!relative_dir_.empty() && relative_dir_.front() == L'/') relative_dir_.erase(0, 1);

  engine_ = engine;
  policy_ = engine;
  is_b_policy_ = engine->settings().ab_flag == 2;
  locale_ = registry->get_locale();
  deedhand_ = registry->get_deedhand();
  if (!deedhand_) throw std::runtime_error("Bad deedhand Init!");
  deedbook_ = registry->get_deedbook();
  if (!deedbook_) throw std::runtime_error("Bad deedbook Init!");
  speed_watch_ = utility_->util_make_stopwatch();
  pacing_watch_ = utility_->util_make_stopwatch();
  skip_symbolic_links_ = is_b_policy_ && !engine->get_keep_symbol_link();
  // Only a B policy gets a pool; a null pooled_ is what sends files down the direct path in
  // on_object().
  if (is_b_policy_) pooled_ = std::make_unique<CPooledScan>(registry, engine->get_plc_name());
}

std::string CEnumObjectPLCImpl::tr(const std::string& text) {
  return locale_ ? locale_->locale_get_text(text) : text;
}

void CEnumObjectPLCImpl::log_line(const std::string& text, std::uint32_t log_id, std::uint32_t level) {
  utility_->util_log_event(log_id,
                           tr("[Enum-Obj][Policy Name]=") + engine_->get_plc_name() + " [enum-begin-dir]=" +
                               utility_->util_wide_to_utf8(root_dir_) + " [info]=" + text,
                           level);
}

// The stop flag is tested first, so a caller that set it gets a plain true even when the policy is
// stopping too.
bool CEnumObjectPLCImpl::is_stopped() {
  if (stop_ && stop_->load()) return true;
  engine_->abort_if_stopping();
  return false;
}

void CEnumObjectPLCImpl::start() {
  // Taken before the root is judged, so that the root's own judgement already falls after it.
  start_instant_ = utility_->util_clock()->steady_now();
  speed_watch_->stopwatch_restart();
  pacing_watch_->stopwatch_restart();
  // The root itself is judged first.
  if (utility_->util_is_directory(root_dir_)) on_object(root_dir_, true);
  log_line(tr("Enum dir start..."), vorn::log_id::ENUM, vorn::log_level::NOTICE);
}

std::uint32_t CEnumObjectPLCImpl::on_object(const std::wstring& path, bool is_dir) {
  if (is_stopped()) {
    was_stopped_ = true;
    log_line(tr("Monitor policy is stopped! Exit enum work..."), vorn::log_id::ENUM, vorn::log_level::NOTICE);
    return ACTION_STOP;
  }
  // The count is raised before the test, so the first line comes at object 5000; directories count
  // too.
  if (++object_counter_ % kCounterStep == 0)
    log_line(tr("[progress][Found-Obj-Counter]=") + std::to_string(object_counter_), vorn::log_id::ENUM,
             vorn::log_level::NOTICE);
  if (pacing_watch_->stopwatch_elapsed_ms() > kPacingMs) {
    pacing_watch_->stopwatch_restart();
    log_line(tr("[progress][crt-obj]=") + utility_->util_wide_to_utf8(path), vorn::log_id::ENUM,
             vorn::log_level::NOTICE);
  }
  if (pooled_ && !is_dir) {
    // A directory is judged at once, before the walk enters it; its files side by side.
    constexpr std::size_t kMostPerBatch = 256;
    const std::wstring_view parent = std::wstring_view(path).substr(0, path.rfind(L'/'));
    // A change of parent or a full batch closes the old batch first: file 257 of one directory
    // starts a second batch under the same parent.
    if (parent != batch_dir_ || batch_ends_.size() >= kMostPerBatch) {
      flush_batch();
      batch_dir_.assign(parent);
    }
    batch_paths_ += path;
    // Only the end offsets are kept, each path starting where the one before it ends: /a/x and
    // /a/yy give the ends 4 and 9, cut apart again as [0,4) and [4,9).
    batch_ends_.push_back(batch_paths_.size());
    return ACTION_GO_ON;
  }
  CARPPtr record = engine_->make_template_arp(path, is_dir);
  record->set_source(ARP_SRC_SCAN_DIR_AO_OBJ);
  // The verdict is not looked at here: the walk goes on whatever the judgement was.
  std::uint8_t verdict = 0;
  deedhand_->judge_arp(policy_, record, &verdict);
  return ACTION_GO_ON;
}

void CEnumObjectPLCImpl::flush_batch() {
  if (batch_ends_.empty()) return;
  auto paths = std::move(batch_paths_);
  auto ends = std::move(batch_ends_);
  // A moved-from string or vector holds no promised content, so both are cleared before the next
  // batch is gathered in them.
  batch_paths_.clear();
  batch_ends_.clear();
  // The next directory's names most likely take as much room.
  batch_paths_.reserve(paths.size());
  batch_ends_.reserve(ends.size());
  // The task owns its buffers and its own shared pointers, so it touches no member of the walk,
  // which is already filling the next batch.
  pooled_->run([hand = deedhand_, engine = engine_, policy = policy_, paths = std::move(paths),
                ends = std::move(ends)] {
    std::wstring path;
    std::size_t start = 0;
    for (const std::size_t end : ends) {
      path.assign(paths, start, end - start);
      start = end;
      CARPPtr record = engine->make_template_arp(path, false);
      record->set_source(ARP_SRC_SCAN_DIR_AO_OBJ);
      std::uint8_t verdict = 0;
      hand->judge_arp(policy, record, &verdict);
    }
  });
}

void CEnumObjectPLCImpl::wait_done() {
  // Every file met is judged before the walk counts as done.
  if (pooled_) {
    // A stopped walk judges nothing more. A failure met on the pool is thrown
    // only once every task has ended, so nothing is judged after the walk.
    std::exception_ptr failure;
    try {
      if (!(stop_ && stop_->load()) && !engine_->need_exit_now()) flush_batch();
    } catch (...) {
      failure = std::current_exception();
    }
    // Paths that a stop or a failed flush left behind are dropped, not judged later.
    batch_paths_.clear();
    batch_ends_.clear();
    pooled_->wait();
    if (failure) std::rethrow_exception(failure);
  }
  const bool stopped = is_stopped();
  std::string speed;
  speed_watch_->stopwatch_speed_text(speed, object_counter_);
  log_line((stopped ? tr("Monitor policy is stopped! ") : std::string()) +
               tr("Enum dir finished! [Object Counter]=") + std::to_string(object_counter_) +
               tr(" [AVG Scan Speed]=") + speed,
           vorn::log_id::FILEOBJ, vorn::log_level::WARNING);
  // A walk cut short has not met every object, so an untouched node proves nothing: the HDB step
  // is left out.
  if (stopped) {
    was_stopped_ = true;
    return;
  }
  const std::shared_ptr<CHashDB> hdb = engine_->get_hash_db();
  if (!hdb) throw std::runtime_error("[eopi,af]HDB NOT init! [plc]=" + engine_->get_plc_name());
  if (!is_b_policy_)
    report_lost_objects(hdb);
  else if (shrink_after_walk_)
    hdb->shrink_old_node(start_instant_, relative_dir_);
}

void CEnumObjectPLCImpl::report_lost_objects(const std::shared_ptr<CHashDB>& hdb) {
  CHashObjListPtr untouched;
  hdb->collect_untouched_nodes(untouched, start_instant_, relative_dir_);
  if (!untouched) return;
  for (const auto& [is_dir, relative] : *untouched) {
    if (is_stopped()) {
      was_stopped_ = true;
      log_line(tr("Monitor policy is stopped! Abort patch lost items!"), vorn::log_id::ENUM,
               vorn::log_level::NOTICE);
      return;
    }
    // The names come relative to the policy directory, not to the walk's root, which may lie below
    // it.
    CARPPtr record = engine_->make_template_arp(utility_->util_join_path(policy_dir_, relative), is_dir);
    record->set_source(ARP_SRC_SCAN_DIR_PATCH_LOST);
    // An untouched node is only a candidate: it is posted as lost when check_obj() turns it down
    // as well.
    if (!engine_->check_obj(record))
      deedhand_->post_task(policy_, record, is_dir ? FONCR_DIR_LOST : FONCR_FILE_LOST, nullptr, nullptr);
  }
}
