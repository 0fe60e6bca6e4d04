#pragma once
// Settings of one thread pool, made by the cfg plug-in. Pools keep the shared
// object and read its values afresh on every use.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"

class VORN_API CPoolCfg {
 public:
  virtual ~CPoolCfg() = default;
  virtual const std::string& pool_cfg_name() = 0;
  virtual std::uint32_t pool_cfg_max_threads() = 0;
  virtual std::uint64_t pool_cfg_thread_timeout_ms() = 0;
  virtual std::uint64_t pool_cfg_max_queue() = 0;
  // 0: refuse at once when the queue is full.
  virtual std::uint64_t pool_cfg_queue_timeout_ms() = 0;
  virtual void pool_cfg_set_name(const std::string& name) = 0;
  virtual void pool_cfg_set_max_threads(std::uint32_t n) = 0;
  virtual void pool_cfg_set_thread_timeout_ms(std::uint64_t ms) = 0;
  virtual void pool_cfg_set_max_queue(std::uint64_t n) = 0;
  virtual void pool_cfg_set_queue_timeout_ms(std::uint64_t ms) = 0;
  virtual void pool_cfg_clone(std::shared_ptr<CPoolCfg>& out) = 0;
};
using CPoolCfgPtr = std::shared_ptr<CPoolCfg>;

// Settings that hold their five values: what the cfg plug-in hands out.
class CPoolCfgImpl : public CPoolCfg {
 public:
  CPoolCfgImpl(std::string name, std::uint32_t threads, std::uint64_t idle_ms, std::uint64_t queue,
               std::uint64_t queue_wait_ms)
      : name_(std::move(name)), threads_(threads), idle_ms_(idle_ms), queue_(queue), queue_wait_ms_(queue_wait_ms) {}

  // The name is handed out by reference; set it only while a pool is being made.
  const std::string& pool_cfg_name() override { return name_; }
  std::uint32_t pool_cfg_max_threads() override { return threads_.load(); }
  std::uint64_t pool_cfg_thread_timeout_ms() override { return idle_ms_.load(); }
  std::uint64_t pool_cfg_max_queue() override { return queue_.load(); }
  std::uint64_t pool_cfg_queue_timeout_ms() override { return queue_wait_ms_.load(); }
  void pool_cfg_set_name(const std::string& name) override { name_ = name; }
  void pool_cfg_set_max_threads(std::uint32_t n) override { threads_ = n; }
  void pool_cfg_set_thread_timeout_ms(std::uint64_t ms) override { idle_ms_ = ms; }
  void pool_cfg_set_max_queue(std::uint64_t n) override { queue_ = n; }
  void pool_cfg_set_queue_timeout_ms(std::uint64_t ms) override { queue_wait_ms_ = ms; }
  void pool_cfg_clone(std::shared_ptr<CPoolCfg>& out) override {
    out = std::make_shared<CPoolCfgImpl>(name_, threads_.load(), idle_ms_.load(), queue_.load(), queue_wait_ms_.load());
  }

 private:
  std::string name_;
  std::atomic<std::uint32_t> threads_;
  std::atomic<std::uint64_t> idle_ms_;
  std::atomic<std::uint64_t> queue_;
  std::atomic<std::uint64_t> queue_wait_ms_;
};
