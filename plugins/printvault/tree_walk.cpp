// The parallel walk of a tree: one task per non-empty directory on the HDB's
// own pool; the caller waits until every task has ended.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "hash_db_impl.h"
#include "vorn/log_ids.h"

// Tasks of one walk still to end, and what the first failing one threw.
struct CHdbWalkState {
  std::mutex mutex;
  std::condition_variable done;
  std::uint64_t pending = 0;
  std::string failure;
};

void CHashDBImpl::submit_walk_task(const CHashNodePtr& node,
                                   const std::shared_ptr<CHashNodeCallback>& callback,
                                   const std::shared_ptr<CHdbWalkState>& walk) {
  {
    std::lock_guard<std::mutex> lock(walk->mutex);
    ++walk->pending;
  }
  // Ends the task's count after everything it handed out has been counted.
  struct Ending {
    std::shared_ptr<CHdbWalkState> walk;
    ~Ending() {
      std::lock_guard<std::mutex> lock(walk->mutex);
      if (--walk->pending == 0) walk->done.notify_all();
    }
  };
  std::weak_ptr<CHashDBImpl> weak = weak_from_this();
  auto task = std::make_shared<std::function<void()>>([weak, node, callback, walk] {
    Ending ending{walk};
    auto self = weak.lock();
    if (!self) return;
    try {
      self->visit_node(node, callback, walk);
    } catch (...) {
      std::string text = vorn::current_exception_text("HDBI,vn");
      {
        std::lock_guard<std::mutex> lock(walk->mutex);
        if (walk->failure.empty()) walk->failure = text;
      }
      throw;  // the pool logs it
    }
  });
  try {
    pool_->submit(task);
  } catch (...) {
    Ending never_ran{walk};
    std::lock_guard<std::mutex> lock(walk->mutex);
    if (walk->failure.empty()) walk->failure = vorn::current_exception_text("HDBI,vn");
    throw;
  }
}

void CHashDBImpl::visit_node(const CHashNodePtr& node, const std::shared_ptr<CHashNodeCallback>& callback,
                             const std::shared_ptr<CHdbWalkState>& walk) {
  if (!node || !callback || !*callback) return;
  if (!(*callback)(node) || !node->is_dir) return;
  if (!node->children) return;
  for (const auto& child : *node->children) {
    if (child->is_dir && child->children && !child->children->empty())
      submit_walk_task(child, callback, walk);
    else
      (*callback)(child);
  }
}

std::string CHashDBImpl::enum_nodes_and_wait(const std::string& tag, bool lock_shared,
                                             const CHashNodePtr& start, const CHashNodeCallback& callback) {
  std::shared_lock<std::shared_mutex> tree(tree_lock_, std::defer_lock);
  if (lock_shared) tree.lock();
  std::lock_guard<std::mutex> one_walk(walk_mutex_);
  pool_->reenable();
  auto walk = std::make_shared<CHdbWalkState>();
  submit_walk_task(start, std::make_shared<CHashNodeCallback>(callback), walk);

  std::unique_lock<std::mutex> lock(walk->mutex);
  for (std::uint64_t waited_ms = 0;; waited_ms += 500) {
    if (waited_ms % 10000 == 0)
      log_->log_debug(vorn::log_id::PRINTVAULT,
                      tag + translate(",waiting enum all leaves exit, HDB path=") + hdb_path_utf8_);
    if (clock_->wait_for(walk->done, lock, std::chrono::milliseconds(500),
                         [&] { return walk->pending == 0; }))
      break;
  }
  std::string failure = walk->failure;
  lock.unlock();
  log_->log_debug(vorn::log_id::PRINTVAULT,
                  tag + translate(",enum all finished, HDB path=") + hdb_path_utf8_);
  pool_->stop();
  return failure;
}

void CHashDBImpl::enum_all_leaves(const std::string& tag, bool lock_shared,
                                  const CHashNodeCallback& callback) {
  enum_nodes_and_wait(tag, lock_shared, root_, callback);
}
