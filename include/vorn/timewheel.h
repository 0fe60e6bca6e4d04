#pragma once
// Scheduled policies at a time point or an interval.
#include <functional>
#include <memory>

#include "vorn/api.h"
#include "vorn/rdd_cfg.h"

// Called with the worker's stop flag, which turns true when the policy is
// removed so that a long action can end early.
using CRddCallback = std::function<void(bool& stop)>;
using CRddCallbackPtr = std::shared_ptr<CRddCallback>;

class VORN_API CRddPolicy {
 public:
  virtual ~CRddPolicy() = default;
  // Throws "[rpi,init]bad rdd cfg!" / "[rpi,init]bad call back!" on an empty one.
  virtual void init(const CRddCfgPtr& cfg, const CRddCallbackPtr& callback) = 0;
  virtual CRddCfgPtr get_cfg() = 0;
  // Calls the callback, when there is one.
  virtual void fire(bool& stop) = 0;
};
using CRddPolicyPtr = std::shared_ptr<CRddPolicy>;

class VORN_API CTimewheel {
 public:
  virtual ~CTimewheel() = default;
  virtual CRddPolicyPtr new_policy() = 0;
  // Starts a worker for an initialised policy; a policy is known by identity.
  virtual void add_policy(const CRddPolicyPtr& policy) = 0;
  virtual void remove_policy(const CRddPolicyPtr& policy) = 0;
  virtual void remove_all() = 0;
  // Runs the policy's callback at once, then it waits for its next trigger.
  virtual void wake_policy(const CRddPolicyPtr& policy) = 0;
};
