/*
 * Checks the frame encoder and decoder on byte vectors, without a socket. One test fixes the exact
 * layout; the others encode a frame, cut or alter it, and look at what decode_frame returns. A
 * return of 0 asks for more bytes, a positive one is the length of the frame consumed, and a
 * broken header throws FrameError.
 */
#include "frame.h"

#include <gtest/gtest.h>

using namespace vorn::net;

namespace {

// Takes the body as a string, so that cases can hold zero bytes; the length comes from size(), not
// from a terminator.
std::vector<std::uint8_t> encode(MsgType type, bool flag, std::uint32_t cmd, std::uint32_t no,
                                 const std::string& name, const std::string& body) {
  return encode_frame(type, flag, cmd, no, name, reinterpret_cast<const std::uint8_t*>(body.data()),
                      body.size());
}

TEST(Frame, LayoutIsTheDocumentedOne) {
  auto bytes = encode(MsgType::request, true, 0x10002, 0x01020304, "pol", "xy");
  // Numbers go high byte first. The header is 4+1+1+2+4+4+4 = 20 bytes, and name and body follow
  // without a gap, 25 bytes in all.
  const std::vector<std::uint8_t> expected = {0x56, 0x4E, 0x4C, 0x4B,  // magic
                                              0x01, 0x01,              // request, flag
                                              0x00, 0x03,              // name length
                                              0x00, 0x01, 0x00, 0x02,  // command
                                              0x01, 0x02, 0x03, 0x04,  // request number
                                              0x00, 0x00, 0x00, 0x02,  // body length
                                              'p',  'o',  'l',  'x',  'y'};
  EXPECT_EQ(bytes, expected);
}

TEST(Frame, RoundTripsAndAsksForMoreUntilWhole) {
  struct Case {
    MsgType type;
    bool flag;
    std::uint32_t cmd, no;
    std::string name, body;
  };
  const Case cases[] = {
      {MsgType::request, false, 107, 1, "", ""},
      {MsgType::send, true, 15, 0, "", std::string(70000, '\x7f')},
      {MsgType::reply, false, 0x1000B, 0xFFFFFFFF, "web-root", std::string("a\0b", 3)},
      {MsgType::hello, false, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto bytes = encode(c.type, c.flag, c.cmd, c.no, c.name, c.body);
    bytes.push_back(0xEE);  // the start of the next frame stays unread
    Frame f;
    // Stops one short of the whole frame: an empty frame of 20 bytes is tried with 0 to 19. Beyond
    // 64 bytes the steps grow to 997, which keeps the 70000-byte case short.
    for (std::size_t n = 0; n + 1 < bytes.size(); n += (n < 64 ? 1 : 997))
      ASSERT_EQ(decode_frame(bytes.data(), n, kDefaultMaxBody, f), 0u) << n;
    ASSERT_EQ(decode_frame(bytes.data(), bytes.size(), kDefaultMaxBody, f), bytes.size() - 1);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.flag, c.flag);
    EXPECT_EQ(f.command, c.cmd);
    EXPECT_EQ(f.request_no, c.no);
    EXPECT_EQ(f.policy_name, c.name);
    EXPECT_EQ(std::string(f.body->cbuf_data(), f.body->cbuf_data() + f.body->cbuf_size()), c.body);
  }
}

TEST(Frame, HeaderChecksRefuseBeforeTheBodyArrives) {
  auto good = encode(MsgType::send, false, 1, 0, "", "");
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    const char* fragment;
  };
  // The last case declares a body of 80 MiB.
  const Case cases[] = {
      {0, 0x00, "magic"},        {3, 0x4C, "magic"}, {4, 0x00, "message type"},
      {4, 0x05, "message type"}, {5, 0x02, "flag"},  {16, 0x05, "exceeds"},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    bytes[c.offset] = c.value;
    Frame f;
    try {
      // Only the header is handed over, so a refusal here cannot depend on the body having
      // arrived.
      decode_frame(bytes.data(), kHeaderSize, kDefaultMaxBody, f);
      ADD_FAILURE() << "offset " << c.offset << " accepted";
    } catch (const FrameError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  // One byte over a limit of 10, which shows that the caller's limit counts and not just the
  // default.
  auto big = encode(MsgType::send, false, 1, 0, "", std::string(11, 'b'));
  Frame f;
  EXPECT_THROW(decode_frame(big.data(), kHeaderSize, 10, f), FrameError);
}

TEST(Frame, EveryCorruptedByteIsRefusedOrStaysWithinTheBytesPresent) {
  auto good = encode(MsgType::reply, true, 77, 9, "policy", "body bytes");
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      auto bytes = good;
      bytes[i] ^= mask;
      Frame f;
      try {
        // A changed length may make the frame shorter, or longer than what is there: a body length
        // of 10 turned into 11 lacks one byte and gives 0. The decoder may accept a changed byte,
        // but must not claim bytes beyond the vector.
        std::size_t n = decode_frame(bytes.data(), bytes.size(), 1024, f);
        EXPECT_LE(n, bytes.size());
        if (n) {
          EXPECT_EQ(f.policy_name.size() + f.body->cbuf_size() + kHeaderSize, n);
        }
      } catch (const FrameError&) {
      }
    }
  }
}

TEST(Frame, EncodingRefusesANameThatDoesNotFit) {
  EXPECT_THROW(encode(MsgType::send, false, 1, 0, std::string(kMaxPolicyName + 1, 'n'), ""), FrameError);
}

}  // namespace
