/*
 * Decides for a link whether blocks are packed, and with which kind and level. plan() weighs the
 * settings, the kinds the receiver decodes and two rates: the link's, kept in links_, and the
 * codec's own, fed by note_packed. One mutex guards both, and the calls into the link are made
 * before it is taken or while only its identity is read.
 */
#include "codec_choice.h"

#include <algorithm>

#include "message.h"
#include "vorn/bytebarge.h"
#include "vorn/compress.h"

namespace vorn::bytebarge {

CodecChoice::Plan CodecChoice::plan(CNetLink& link, std::uint32_t codecs) {
  const std::uint32_t mode = settings_.compress_mode;
  std::uint32_t kind = settings_.compress_kind;
  std::uint32_t level = settings_.compress_level;
  if (mode == NFT_COMPRESS_NEVER || (mode != NFT_COMPRESS_ALWAYS && kind == NFT_CODEC_STORED))
    return {NFT_CODEC_STORED, 0};
  if (mode == NFT_COMPRESS_WHERE_IT_PAYS && link_outpaces_codec(link)) return {NFT_CODEC_STORED, 0};
  // A receiver that does not decode the kind gets the one every receiver does.
  if (kind < 32 && kind != NFT_CODEC_STORED && !(codecs >> kind & 1)) {
    kind = COMPRESS_ZLIB;
    level = std::min<std::uint32_t>(level, 9);
  }
  return {kind, level};
}

void CodecChoice::note_peer_codecs(CNetLink& link, std::uint32_t codecs) {
  vorn::Lock lock(mutex_);
  if (links_.size() >= kMostLinks && !links_.count(link.net_link_identity())) links_.clear();
  links_[link.net_link_identity()].codecs = codecs;
}

std::uint32_t CodecChoice::peer_codecs(CNetLink& link) {
  vorn::Lock lock(mutex_);
  auto it = links_.find(link.net_link_identity());
  return it == links_.end() || it->second.codecs == 0 ? kCodecsOfEveryPeer : it->second.codecs;
}

void CodecChoice::note_packed(std::size_t raw, std::chrono::nanoseconds took) {
  if (raw == 0 || took.count() <= 0) return;
  const double rate = static_cast<double>(raw) * 1e9 / static_cast<double>(took.count());
  vorn::Lock lock(mutex_);
  // The first rate is taken whole, later ones by a tenth: 100 followed by 200 gives 110, so one
  // odd block hardly moves it.
  codec_rate_ = codec_rate_ == 0 ? rate : 0.9 * codec_rate_ + 0.1 * rate;
}

double CodecChoice::codec_rate() {
  vorn::Lock lock(mutex_);
  return codec_rate_;
}

bool CodecChoice::link_outpaces_codec(CNetLink& link) {
  if (link.net_link_peer_is_local()) return true;
  const std::uint64_t measured = link.net_link_measured_rate();
  const auto now = std::chrono::steady_clock::now();
  vorn::Lock lock(mutex_);
  // Only a new link can trigger the clearing; one already known keeps its entry.
  if (links_.size() >= kMostLinks && !links_.count(link.net_link_identity())) links_.clear();
  LinkFacts& facts = links_[link.net_link_identity()];
  if (measured) {
    facts.rate = measured;
    facts.rate_at = now;
  } else if (facts.rate && now - facts.rate_at > kRateKept) {
    facts.rate = 0;
  }
  // Until the codec has packed a block its pace is unknown: it gets its try.
  return facts.rate && codec_rate_ > 0 && static_cast<double>(facts.rate) > codec_rate_;
}

}  // namespace vorn::bytebarge
