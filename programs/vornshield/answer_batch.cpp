/*
 * Gathers fanotify answers in a fixed array and hands them to the group descriptor in a single
 * writev, one iovec per answer. A full array is flushed before the next answer is stored.
 */
#include "answer_batch.h"

#include <sys/uio.h>

#include <cerrno>

namespace vorn::shield {

void CAnswerBatch::add(int event_fd, std::uint32_t response) {
  if (count_ == kMost) flush();
  answers_[count_++] = fanotify_response{event_fd, response};
}

void CAnswerBatch::flush() {
  std::array<iovec, kMost> parts;
  std::size_t from = 0;
  while (from < count_) {
    const std::size_t n = count_ - from;
    for (std::size_t i = 0; i < n; ++i) parts[i] = {&answers_[from + i], sizeof(fanotify_response)};
    const ssize_t wrote = ::writev(group_, parts.data(), static_cast<int>(n));
    if (wrote < 0 && errno == EINTR) continue;
    // Five answers with the third refused: two are written, from becomes 2, then 3, and the next
    // pass writes the last two.
    from += wrote > 0 ? static_cast<std::size_t>(wrote) / sizeof(fanotify_response) : 0;
    // Short of them all: the next one was refused, and is passed over.
    if (from < count_) ++from;
  }
  count_ = 0;
}

}  // namespace vorn::shield
