#pragma once
// Answers to a permission group's events gathered and written with one call:
// the kernel takes a vector of answers as one write each, stopping at the
// first it refuses (an event no longer held, say). The rest after that one
// are written again, so one bad answer leaves no opener waiting.
#include <sys/fanotify.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn::shield {

class CAnswerBatch {
 public:
  explicit CAnswerBatch(int group_fd) : group_(group_fd) {}
  CAnswerBatch(const CAnswerBatch&) = delete;
  CAnswerBatch& operator=(const CAnswerBatch&) = delete;
  ~CAnswerBatch() { flush(); }
  // The event's descriptor may be closed already: the answer names the
  // event by its number, and no event is read meanwhile that could take it.
  void add(int event_fd, std::uint32_t response);
  // Writes what is gathered.
  void flush();
  std::size_t size() const { return count_; }

 private:
  static constexpr std::size_t kMost = 64;
  const int group_;
  std::array<fanotify_response, kMost> answers_{};
  std::size_t count_ = 0;
};

}  // namespace vorn::shield
