#pragma once
// The progress of one fixing run of an engine, shared by the tasks it posts:
// how many tasks the run expects to finish, and how many have finished.
#include <atomic>
#include <cstdint>
#include <memory>

struct fix_progress {
  std::shared_ptr<std::atomic<std::uint64_t>> expected;
  std::shared_ptr<std::atomic<std::uint64_t>> finished;
};
