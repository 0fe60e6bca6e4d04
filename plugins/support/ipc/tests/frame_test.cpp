/*
 * Exercises the frame codec without a socket: encode_frame and wrap_payload make bytes,
 * FrameDecoder and unwrap_payload take them apart, and the results are compared with what went in.
 * The decoder is driven through feed as well as through payload_window followed by commit, and
 * hands each whole frame to a sink. Besides the content, the tests bound what the decoder holds
 * between calls and check through idle() whether it stopped between frames or inside one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ipc_frame.h"
#include "vorn/byte_order.h"

using namespace vorn::ipc;

namespace {

// A null buffer reads as "<null>", so it cannot pass for an empty payload.
std::string text(const CBufPtr& b) {
  return b ? std::string(reinterpret_cast<const char*>(b->cbuf_data()), b->cbuf_size()) : "<null>";
}

struct Seen {
  FrameKind kind;
  std::uint32_t code;
  std::string payload;
  bool operator==(const Seen& o) const { return kind == o.kind && code == o.code && payload == o.payload; }
};

// Feeds the bytes in runs of `piece`, the last one possibly shorter. The 1 MiB limit lies above
// the largest payload used here, and idle() at the end shows that no half-read frame is left.
std::vector<Seen> decode_in_pieces(const std::vector<std::uint8_t>& bytes, std::size_t piece) {
  FrameDecoder decoder(1u << 20);
  std::vector<Seen> out;
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    decoder.feed(bytes.data() + at, std::min(piece, bytes.size() - at), [&](Frame&& f) {
      out.push_back({f.kind, f.code, text(f.payload)});
    });
  EXPECT_TRUE(decoder.idle());
  return out;
}

}  // namespace

TEST(IpcFrame, FramesComeOutWholeHoweverTheStreamIsCut) {
  // The first payload needs its explicit length of 11 because it holds zero bytes; the last is
  // longer than 65535, so its length takes more than two bytes of the header.
  std::vector<Seen> sent = {{FrameKind::message, 4101, std::string("\0\0\0\7\0\0\0\3abc", 11)},
                            {FrameKind::message, 4122, ""},
                            {FrameKind::probe, 0, ""},
                            {FrameKind::message, 0xFFFFFFFF, std::string(70000, 'x')}};
  std::vector<std::uint8_t> stream;
  for (const auto& s : sent) {
    auto f = encode_frame(s.kind, s.code, s.payload.data(), s.payload.size());
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // The header as documented: magic, kind, three zero bytes, code, length.
  EXPECT_EQ(vorn::read_be(stream.data(), 4), kFrameMagic);
  EXPECT_EQ(stream[4], 1);
  EXPECT_EQ(vorn::read_be(stream.data() + 8, 4), 4101u);
  EXPECT_EQ(vorn::read_be(stream.data() + 12, 4), 11u);
  // Pieces of 1 cut every header field, 7 drifts against the 16-byte header, 16 brings the first
  // header on its own, and the whole stream of 70075 bytes brings four frames in one call.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{4096}, stream.size()})
    EXPECT_EQ(decode_in_pieces(stream, piece), sent) << "pieces of " << piece;
}

TEST(IpcFrame, BrokenHeadersAreRefusedBeforeAnyPayloadIsTaken) {
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  } cases[] = {{"magic", 0, 0x00}, {"kind 0", 4, 0},     {"kind 3", 4, 3},
               {"reserved", 6, 1}, {"length", 12, 0x7F}, {"probe with payload", 4, 2}};
  for (const auto& c : cases) {
    auto frame = encode_frame(FrameKind::message, 7, "abcd", 4);
    // Spoils one byte of a good header. 0x7F at offset 12 turns the length 4 into 0x7F000004, far
    // above the limit of 1024; kind 2 makes a probe that still announces 4 bytes. Only the header
    // is fed, so the error cannot depend on the payload.
    frame[c.offset] = c.value;
    FrameDecoder decoder(1024);
    int frames = 0;
    EXPECT_THROW(decoder.feed(frame.data(), kHeaderSize, [&](Frame&&) { ++frames; }), FrameError) << c.what;
    EXPECT_EQ(frames, 0) << c.what;
  }
}

TEST(IpcFrame, WrappedPayloadComesBackExactlyAndAnythingElseGivesNothing) {
  const std::string data("\0\0\0\1\0\0\0\0\0\0\0\x2a", 12);
  auto wrapped = wrap_payload(data.data(), data.size());
  EXPECT_EQ(text(unwrap_payload(wrapped.get())), data);
  EXPECT_EQ(text(unwrap_payload(wrap_payload(nullptr, 0).get())), "");

  // Copies the wrapped bytes (8 of header, 12 of data), drops some at the end and sets one byte;
  // offset 99 lies past the end and changes nothing. Byte 7 is the lowest of the length, so 13 or
  // 11 there contradicts the 12 bytes present.
  auto bytes = [&](std::size_t drop, std::size_t at, std::uint8_t v) {
    std::vector<std::uint8_t> b(wrapped->cbuf_data(), wrapped->cbuf_data() + wrapped->cbuf_size() - drop);
    if (at < b.size()) b[at] = v;
    return std::make_shared<vorn::CVectorBuf>(b);
  };
  EXPECT_EQ(unwrap_payload(bytes(1, 99, 0).get()), nullptr);           // cut short
  EXPECT_EQ(unwrap_payload(bytes(0, 0, 0).get()), nullptr);            // other magic
  EXPECT_EQ(unwrap_payload(bytes(0, 7, 13).get()), nullptr);           // length beyond the bytes
  EXPECT_EQ(unwrap_payload(bytes(0, 7, 11).get()), nullptr);           // length short of the bytes
  EXPECT_EQ(unwrap_payload(bytes(8 + 12 - 3, 99, 0).get()), nullptr);  // shorter than a header
  EXPECT_EQ(unwrap_payload(nullptr), nullptr);
}

TEST(IpcFrame, AnAnnouncedPayloadIsNotHeldBeforeItsBytesArrive) {
  FrameDecoder decoder(64u << 20);
  std::uint8_t header[kHeaderSize];
  encode_header(header, FrameKind::message, 4101, 64u << 20);
  int frames = 0;
  auto sink = [&](Frame&&) { ++frames; };
  decoder.feed(header, sizeof(header), sink);
  EXPECT_LE(decoder.held(), kPayloadStep) << "a bare header reserved its whole payload";
  const std::vector<std::uint8_t> chunk(1u << 20, 'x');
  for (int i = 0; i < 3; ++i) decoder.feed(chunk.data(), chunk.size(), sink);
  EXPECT_GE(decoder.held(), 3u << 20);
  EXPECT_LE(decoder.held(), 8u << 20) << "held far more than what arrived";
  for (int i = 3; i < 64; ++i) decoder.feed(chunk.data(), chunk.size(), sink);
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(decoder.idle());
}

TEST(IpcFrame, APayloadIsHeldOnlyAsItsBytesArriveWhateverItsHeaderAnnounces) {
  const std::size_t announced = 64u << 20;
  const std::string body(300000, 'p');
  auto frame = encode_frame(FrameKind::message, 9, body.data(), body.size());
  // The header claims 64 MiB; the bytes that follow are far fewer.
  vorn::write_be(frame.data() + 12, announced, 4);
  FrameDecoder decoder(announced);
  int frames = 0;
  decoder.feed(frame.data(), kHeaderSize, [&](Frame&&) { ++frames; });
  EXPECT_LE(decoder.held(), kPayloadStep) << "a bare header reserved its announced length";
  std::size_t fed = 0;
  // Feeds 300 runs of 1000 payload bytes. The bound leaves room for a buffer that doubles as it
  // grows, plus one step: after the first run, 2000 bytes and kPayloadStep.
  for (std::size_t at = kHeaderSize; at < frame.size(); at += 1000) {
    const std::size_t n = std::min<std::size_t>(1000, frame.size() - at);
    decoder.feed(frame.data() + at, n, [&](Frame&&) { ++frames; });
    fed += n;
    ASSERT_LE(decoder.held(), 2 * fed + kPayloadStep) << "after " << fed << " bytes";
  }
  EXPECT_EQ(frames, 0);
  EXPECT_FALSE(decoder.idle());
}

TEST(IpcFrame, PayloadsReadStraightIntoTheirWindowComeOutWhole) {
  std::vector<Seen> sent = {{FrameKind::message, 1, std::string(200000, 'a')},
                            {FrameKind::message, 2, "small"},
                            {FrameKind::message, 3, std::string(70000, 'c')}};
  std::vector<std::uint8_t> stream;
  std::vector<std::size_t> ends;  // where each frame's bytes end in the stream
  for (const auto& s : sent) {
    auto f = encode_frame(s.kind, s.code, s.payload.data(), s.payload.size());
    stream.insert(stream.end(), f.begin(), f.end());
    ends.push_back(stream.size());
  }
  // As the link reads: into the window while a payload is under way, else
  // through a small buffer; the stream comes in pieces of at most 5000 bytes.
  // A message that is not admitted is read past through the buffer and held
  // nowhere; the ones around it come out whole.
  for (std::uint32_t refused : {0u, 1u, 3u}) {
    // No message has code 0, so the first round admits all; the others refuse a large payload at
    // the start and at the end of the stream.
    SCOPED_TRACE(refused);
    FrameDecoder decoder(1u << 20, [&](const FrameHeader& h) { return h.code != refused; });
    std::vector<Seen> out;
    const auto sink = [&](Frame&& f) { out.push_back({f.kind, f.code, text(f.payload)}); };
    std::size_t at = 0;
    while (at < stream.size()) {
      std::uint8_t* window = nullptr;
      const std::size_t left = stream.size() - at;
      // No room means that nothing is to be read into a window now, so the bytes go through feed,
      // as headers and refused payloads do.
      if (const std::size_t room = decoder.payload_window(window, 4096)) {
        const std::size_t n = std::min({room, left, std::size_t{5000}});
        std::memcpy(window, stream.data() + at, n);
        decoder.commit(n, sink);
        at += n;
      } else {
        const std::size_t n = std::min(left, std::size_t{300});
        decoder.feed(stream.data() + at, n, sink);
        at += n;
        // True only strictly inside the refused payload: that of message 3 runs from 200053 to
        // 270053. Past a payload's end the decoder may rightly hold bytes of the next frame.
        if (refused && at > ends[refused - 1] - sent[refused - 1].payload.size() && at < ends[refused - 1]) {
          ASSERT_EQ(decoder.held(), 0u) << "a payload that is not admitted was kept";
        }
      }
    }
    EXPECT_TRUE(decoder.idle());
    std::vector<Seen> admitted;
    for (const auto& s : sent)
      if (s.code != refused) admitted.push_back(s);
    EXPECT_EQ(out, admitted);
  }
}
