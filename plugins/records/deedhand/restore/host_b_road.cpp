// Host B's links and the handed-off waits for its answers.
#include "host_b_road.h"

#include <algorithm>

CHostBRoad::CHostBRoad(const CGlobalClsPtr& registry, std::shared_ptr<CUtility> utility,
                       AnswerHandler on_answer)
    : registry_(registry), utility_(std::move(utility)), on_answer_(std::move(on_answer)) {}

CHostBRoad::~CHostBRoad() {
  end_answers();
  // Only an answers thread that ended the road itself is left: it ends on its own.
  vorn::Lock lock(answers_mutex_);
  for (auto& t : answers_threads_)
    if (t.joinable()) t.detach();
}

CNetLinkPtr CHostBRoad::link(const std::string& addr, std::uint16_t port, std::function<void()> on_up) {
  auto net = registry_->get_net();
  if (!net) return nullptr;
  const std::string key = addr + ":" + std::to_string(port);
  auto clock = utility_->util_clock();
  CNetLinkPtr link;
  CClock::steady_point connecting_until;
  {
    vorn::Lock lock(links_mutex_);
    auto it = links_.find(key);
    if (it == links_.end()) {
      link = net->net_open_link(addr, port);
      if (!link) return nullptr;
      link->net_link_set_purpose(CNetLinkPurpose::b_host);
      auto told = std::make_shared<std::function<void()>>(std::move(on_up));
      link->net_link_set_callback(told);
      link->net_link_start();
      it = links_
               .emplace(key,
                        OpenLink{link, clock->steady_now() + kFirstLinkChecks * kFirstLinkCheckPause, told})
               .first;
    }
    link = it->second.link;
    connecting_until = it->second.connecting_until;
  }
  // A link opened just now is still connecting: every restore that finds it
  // so waits for it (bounded), not only the one that opened it, instead of
  // failing at once with host B up.
  while (!link->net_link_is_ready() && clock->steady_now() < connecting_until)
    clock->sleep_for(kFirstLinkCheckPause);
  return link;
}

void CHostBRoad::close_links() {
  vorn::Lock lock(links_mutex_);
  for (auto& [key, open] : links_) open.link->net_link_stop();
  links_.clear();
}

void CHostBRoad::open_waits() {
  vorn::Lock lock(answers_mutex_);
  stopping_ = false;
}

void CHostBRoad::refuse_waits() {
  vorn::Lock lock(answers_mutex_);
  stopping_ = true;
  answers_cv_.notify_all();
  slots_cv_.notify_all();
}

std::size_t CHostBRoad::answer_threads() {
  vorn::Lock lock(answers_mutex_);
  return answers_running_;
}

std::size_t CHostBRoad::answer_threads_asleep() {
  vorn::Lock lock(answers_mutex_);
  return answers_asleep_;
}

bool CHostBRoad::await_slot() {
  vorn::Lock lock(answers_mutex_);
  while (!stopping_ && awaited_ >= kMostAwaited) {
    ++slot_waiters_;
    slots_cv_.wait(answers_mutex_);
    --slot_waiters_;
  }
  if (stopping_) return false;
  ++awaited_;
  busy_at_ = std::chrono::steady_clock::now();
  // A thread for each wait out, up to kAnswerThreads: a lone restore starts
  // one, a wiped site all of them; idle ones are kept for the next waits.
  if (answers_running_ < std::min(awaited_, kAnswerThreads)) {
    join_ended_answers();
    answers_threads_.emplace_back([this] { run_answers(); });
    ++answers_running_;
  }
  return true;
}

void CHostBRoad::join_ended_answers() {
  // Those that ended have let go of the lock: gone or about to be.
  for (const auto id : answers_ended_) {
    auto it = std::find_if(answers_threads_.begin(), answers_threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it == answers_threads_.end()) continue;
    it->join();
    answers_threads_.erase(it);
  }
  answers_ended_.clear();
}

void CHostBRoad::free_slot() {
  Wakes wakes;
  {
    vorn::Lock lock(answers_mutex_);
    wakes = slot_given_back();
  }
  wake(wakes);
}

void CHostBRoad::take_answer(const CTaskPtr& task, bool ok, std::uint8_t abort) {
  Wakes wakes;
  {
    vorn::Lock lock(answers_mutex_);
    wakes = slot_given_back();
    if (!stopping_) {
      answers_.push_back(Answer{task, ok, abort});
      if (answers_.size() > answers_running_ - answers_asleep_) wakes.answers = std::max(wakes.answers, 1);
    }
  }
  wake(wakes);
}

CHostBRoad::Wakes CHostBRoad::slot_given_back() {
  --awaited_;
  busy_at_ = std::chrono::steady_clock::now();
  Wakes wakes;
  wakes.slot = slot_waiters_ != 0;
  // The last wait over: idle threads start counting to their end.
  if (awaited_ == 0) wakes.answers = 2;
  return wakes;
}

void CHostBRoad::wake(const Wakes& wakes) {
  // Told after the lock is let go: a thread woken under it would only wait for it.
  if (wakes.slot) slots_cv_.notify_one();
  if (wakes.answers == 2)
    answers_cv_.notify_all();
  else if (wakes.answers == 1)
    answers_cv_.notify_one();
}

void CHostBRoad::set_answers_idle_end(std::chrono::milliseconds idle) {
  vorn::Lock lock(answers_mutex_);
  idle_end_ = idle;
  answers_cv_.notify_all();
}

void CHostBRoad::run_answers() {
  for (;;) {
    Answer answer;
    {
      vorn::Lock lock(answers_mutex_);
      // Idle, a thread waits for the next restore's answers: a thread started
      // is one more for vornshield to judge, and a wiped site's answers come
      // in bursts with gaps between them. It ends once no wait has been out
      // for idle_end_, and never while one is (its answer needs a taker).
      while (!stopping_ && answers_.empty()) {
        const auto until = busy_at_ + idle_end_;
        if (awaited_ == 0 && std::chrono::steady_clock::now() >= until) break;
        ++answers_asleep_;
        if (awaited_ != 0)
          answers_cv_.wait(answers_mutex_);
        else
          answers_cv_.wait_until(answers_mutex_, until);
        --answers_asleep_;
      }
      if (stopping_ || answers_.empty()) {
        --answers_running_;
        answers_ended_.push_back(std::this_thread::get_id());
        return;
      }
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
    on_answer_(answer.task, answer.ok, answer.abort);
  }
}

void CHostBRoad::end_answers() {
  std::vector<std::thread> ending;
  {
    vorn::Lock lock(answers_mutex_);
    stopping_ = true;
    answers_.clear();
    answers_cv_.notify_all();
    slots_cv_.notify_all();
    ending.swap(answers_threads_);
    answers_ended_.clear();
  }
  for (auto& t : ending) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    if (t.joinable()) {
      vorn::Lock lock(answers_mutex_);
      answers_threads_.push_back(std::move(t));
    }
  }
}
