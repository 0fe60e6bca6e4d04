#pragma once
// A link's callbacks can still run for a moment after the link is closed (its
// threads end on their own). An owner whose callbacks reach into it wraps them
// in a gate and shuts the gate in its destructor: shut() waits for callbacks
// already inside and lets none in after; a shut gate answers a default value.
#include <memory>
#include <shared_mutex>
#include <utility>

namespace vorn::testing {

class CallbackGate {
 public:
  template <class Fn>
  auto wrap(Fn fn) const {
    return [state = state_, fn = std::move(fn)](const auto& arg) -> decltype(fn(arg)) {
      std::shared_lock<std::shared_mutex> lock(state->mutex);
      if (!state->open) return decltype(fn(arg))();
      return fn(arg);
    };
  }
  void shut() {
    std::unique_lock<std::shared_mutex> lock(state_->mutex);
    state_->open = false;
  }

 private:
  struct State {
    std::shared_mutex mutex;
    bool open = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vorn::testing
