#pragma once
// How the blocks for one receiver are encoded: the transfer's settings, the
// kinds the receiver decodes, and whether packing pays on its link at all.
// Packing pays only where the link is slower than the codec: a peer on this
// host (the link is a copy in memory, and both ends share the processors) or a
// link the kernel measured carrying more bytes a second than the codec packs
// gets its blocks stored.
#include <chrono>
#include <cstdint>
#include <map>

#include "vorn/net.h"
#include "vorn/thread_annotations.h"
#include "vorn/transfer_cfg.h"

namespace vorn::bytebarge {

class CodecChoice {
 public:
  struct Plan {
    std::uint32_t kind;  // NFT_CODEC_STORED: send as read, without a try
    std::uint32_t level;
  };
  explicit CodecChoice(const CTransferCfg& settings) : settings_(settings) {}

  // For blocks to a receiver that decodes the kinds in codecs (bits 1 << kind).
  Plan plan(CNetLink& link, std::uint32_t codecs) VORN_EXCLUDES(mutex_);
  // The kinds the receiver on a link decodes, as its last reply said.
  void note_peer_codecs(CNetLink& link, std::uint32_t codecs) VORN_EXCLUDES(mutex_);
  std::uint32_t peer_codecs(CNetLink& link) VORN_EXCLUDES(mutex_);
  // A block packed: its raw size and the processor time it took.
  void note_packed(std::size_t raw, std::chrono::nanoseconds took) VORN_EXCLUDES(mutex_);
  // Bytes a second the codec packs, as measured so far (0 before any).
  double codec_rate() VORN_EXCLUDES(mutex_);

 private:
  bool link_outpaces_codec(CNetLink& link) VORN_EXCLUDES(mutex_);

  const CTransferCfg settings_;
  // A link's measure stands this long after the kernel last gave one.
  static constexpr std::chrono::seconds kRateKept{30};
  struct LinkFacts {
    std::uint32_t codecs = 0;  // 0: its receiver has not said
    std::uint64_t rate = 0;    // bytes a second, 0 unknown
    std::chrono::steady_clock::time_point rate_at{};
  };
  vorn::Mutex mutex_;
  // By link identity; forgotten all at once past a bound (each link's facts
  // come again with its next reply and measure).
  static constexpr std::size_t kMostLinks = 1024;
  std::map<const void*, LinkFacts> links_ VORN_GUARDED_BY(mutex_);
  double codec_rate_ VORN_GUARDED_BY(mutex_) = 0;
};

}  // namespace vorn::bytebarge
