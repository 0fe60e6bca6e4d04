// Byte layouts of the transfer messages and the break-point state.
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "message.h"
#include "rfbp.h"
#include "test_host.h"
#include "vorn/byte_order.h"
#include "vorn/bytebarge.h"
#include "vorn/compress.h"
#include "vorn/raw_buf.h"
#include "vorn/registry.h"
#include "vorn/text.h"

using namespace vorn::bytebarge;

namespace {

using Bytes = std::vector<std::uint8_t>;

// "00 01 ..." in groups; anything else between pairs is ignored.
Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

Bytes zeros(std::size_t n) {
  return Bytes(n, 0);
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(const std::string& s, bool nul = true) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

// Block buffers let go return to their pool for the next block of about
// their size, never for a much smaller one, and the pool keeps no more than
// its limit; a buffer that outlives its pool is simply freed.
TEST(RawBufPool, BuffersComeBackForTheNextBlockWithinTheLimit) {
  auto pool = vorn::RawBufPool::make(3u << 20);
  const std::uint8_t* first_bytes = nullptr;
  {
    auto first = pool->take(1u << 20);
    ASSERT_EQ(first->cbuf_size(), 1u << 20);
    first_bytes = first->cbuf_data();
  }
  auto again = pool->take((1u << 20) - 100);
  EXPECT_EQ(again->cbuf_data(), first_bytes) << "a buffer let go is taken again";
  EXPECT_EQ(again->cbuf_size(), (1u << 20) - 100);
  again.reset();
  auto small = pool->take(4096);
  EXPECT_NE(small->cbuf_data(), first_bytes) << "a small block does not hold a large buffer";
  small.reset();  // 4 KiB and 1 MiB kept
  std::vector<std::shared_ptr<vorn::RawBuf>> many;
  for (int i = 0; i < 5; ++i) many.push_back(pool->take(1u << 20));
  EXPECT_EQ(pool->kept_bytes(), 4096u) << "the kept 1 MiB buffer was taken again";
  many.clear();
  EXPECT_EQ(pool->kept_bytes(), 4096u + (2u << 20)) << "kept up to the limit of 3 MiB";
  many.push_back(pool->take(1u << 20));
  pool.reset();
  many.clear();  // outlives the pool: freed, no crash
}

// The kept buffers are freed only by a call with no take since the one
// before it: a period with a transfer running keeps them, a quiet one frees
// them, and a buffer held through it still comes back to be kept.
TEST(RawBufPool, KeptBuffersAreFreedOnlyAfterAPeriodWithNoTake) {
  auto pool = vorn::RawBufPool::make(16u << 20);
  EXPECT_EQ(pool->let_go_if_idle(), 0u) << "nothing kept";
  auto held = pool->take(1u << 20);
  pool->take(1u << 20).reset();
  ASSERT_EQ(pool->kept_bytes(), 1u << 20);
  EXPECT_EQ(pool->let_go_if_idle(), 0u) << "taken since the last call";
  EXPECT_EQ(pool->kept_bytes(), 1u << 20);
  pool->take(1u << 20).reset();  // a transfer still running in the next period
  EXPECT_EQ(pool->let_go_if_idle(), 0u);
  EXPECT_EQ(pool->let_go_if_idle(), 1u << 20) << "a period with no take";
  EXPECT_EQ(pool->kept_bytes(), 0u);
  held.reset();
  EXPECT_EQ(pool->kept_bytes(), 1u << 20) << "a buffer held through the quiet spell is kept again";
  EXPECT_EQ(pool->let_go_if_idle(), 1u << 20) << "no take since: the quiet spell goes on";
  auto again = pool->take(1u << 20);
  EXPECT_EQ(again->cbuf_size(), 1u << 20);
}

TEST(TransferMessage, EncodedBytesMatchTheLayout) {
  TransferMessage add;
  add.op = NFT_OP_ADD_FILE;
  add.attributes = 0x81A4;
  add.transfer_id = 0x0102030405060708ull;
  add.create_time = 0x1111;
  add.modify_time = 0x2222;
  add.file_size = 10485760;
  add.hash_alg = 4;
  add.result_code = 9;  // not written outside op 12
  add.policy_name = "web1";
  add.attached = {0, 0, 0, 2, 0xAB};
  add.rel_path = "D/index.html";
  add.file_hash = "ab12";

  TransferMessage rename;
  rename.op = NFT_OP_FILE_RENAME;
  rename.transfer_id = 5;
  rename.sender_is_windows = true;
  rename.policy_name = std::string(70, 'p');  // cut to its field
  rename.rel_path = "a";
  rename.new_rel_path = "b";

  struct Case {
    const char* what;
    Bytes encoded;
    Bytes expected;
  } cases[] = {
      {"add file", encode_transfer_message(add),
       cat({hex("00000005 000081A4 0102030405060708 0000000000001111 0000000000002222 0000000000A00000"
                "00000004 00000000 00000000 00000005"),
            text("web1", false), zeros(60), zeros(8), hex("00000002AB"), text("D/index.html"), text(""),
            text("ab12")})},
      {"rename from a Windows sender", encode_transfer_message(rename),
       cat({hex("00000009 00000000 0000000000000005 0000000000000000 0000000000000000 0000000000000000"
                "00000000 00000000 00000001 00000000"),
            Bytes(64, 'p'), zeros(8), text("a"), text("b"), text("")})},
      {"result control message", encode_control_message(NFT_OP_TRANSFER_RESULT, 0xAABBCCDDEEFF0011ull, 3),
       cat({hex("0000000C 00000000 AABBCCDDEEFF0011"), zeros(28), hex("00000003"), zeros(131 - 48)})},
      {"cancel control message", encode_control_message(NFT_OP_CANCEL_TRANSFER, 7, 3),
       cat({hex("0000000B 00000000 0000000000000007"), zeros(131 - 16)})},
      {"data block", encode_block_message({0x0102030405060708ull, 0x10000, 6, 2, 3}, hex("C0FFEE").data()),
       hex("0102030405060708 0000000000010000 0000000000000006 00000002 00000003 C0FFEE")},
      {"reply send all", encode_reply(NFT_REPLY_SEND_ALL, {}), hex("0000000B 00000000 43444353 0000007E")},
      {"reply resume", encode_reply(NFT_REPLY_RESUME, Bytes(176, 7)),
       cat({hex("0000000C 000000B0"), Bytes(176, 7), hex("43444353 0000007E")})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.what;
}

TEST(TransferMessage, DecodingReadsBackWhatWasSentAndCutsTheName) {
  TransferMessage m;
  m.op = NFT_OP_ADD_FILE;
  m.transfer_id = 42;
  m.file_size = 99;
  m.hash_alg = 4;
  m.result_code = 5;
  m.policy_name = std::string(64, 'x');
  m.attached = {1, 2, 3};
  m.rel_path = "dir/file";
  m.file_hash = "abc";
  auto bytes = encode_transfer_message(m);
  for (int i = 120; i < 128; ++i) bytes[i] = 0x55;  // reserved bytes are ignored
  auto d = decode_transfer_message_bytes(bytes);
  EXPECT_EQ(d.op, 5u);
  EXPECT_EQ(d.transfer_id, 42u);
  EXPECT_EQ(d.file_size, 99u);
  EXPECT_EQ(d.policy_name, std::string(64, 'x'));
  EXPECT_EQ(d.attached, (Bytes{1, 2, 3}));
  EXPECT_EQ(d.rel_path, "dir/file");
  EXPECT_EQ(d.new_rel_path, "");
  EXPECT_EQ(d.file_hash, "abc");

  // The smallest message: three empty strings.
  auto empty = decode_transfer_message_bytes(zeros(131));
  EXPECT_EQ(empty.rel_path, "");
  EXPECT_EQ(empty.file_hash, "");

  // An unterminated last string is read with its last byte as NUL.
  auto unterminated = encode_transfer_message(m);
  unterminated.back() = 'Z';
  EXPECT_EQ(decode_transfer_message_bytes(unterminated).file_hash, "abc");
}

// A small file's data rides behind the strings, marked in the reserved
// field; a reader that ignores the mark (an older one) reads the same
// message, and a mark whose length does not fit is ignored.
TEST(TransferMessage, AWholeFileRidesBehindTheStringsWhereAnOlderReaderSkipsIt) {
  TransferMessage m;
  m.op = NFT_OP_ADD_FILE;
  m.transfer_id = 9;
  m.file_size = 4;
  m.rel_path = "d/f";
  m.file_hash = "abcd";
  m.inline_block = encode_block_message({9, 0, 4, 1, 4}, Bytes{1, 2, 3, 0}.data());
  const Bytes bytes = encode_transfer_message(m);
  TransferMessage back = decode_transfer_message_bytes(bytes);
  EXPECT_EQ(back.inline_block, m.inline_block);  // its last byte, 0 here, is kept too
  EXPECT_EQ(back.rel_path, "d/f");
  EXPECT_EQ(back.file_hash, "abcd");
  Bytes older = bytes;
  std::fill(older.begin() + 120, older.begin() + 128, 0);
  TransferMessage seen = decode_transfer_message_bytes(older);
  EXPECT_TRUE(seen.inline_block.empty());
  EXPECT_EQ(seen.rel_path, "d/f");
  EXPECT_EQ(seen.file_hash, "abcd");
  Bytes too_long = bytes;
  vorn::write_be(too_long.data() + 124, bytes.size(), 4);
  TransferMessage ignored = decode_transfer_message_bytes(too_long);
  EXPECT_TRUE(ignored.inline_block.empty());
  EXPECT_EQ(ignored.file_hash, "abcd");
}

// A request whose hash follows the data carries a stand-in where the hash
// goes: an older reader, which skips the mark, reads a hash no file has.
TEST(TransferMessage, AHashThatFollowsTheDataLeavesAStandInForAnOlderReader) {
  TransferMessage m;
  m.op = NFT_OP_ADD_FILE;
  m.transfer_id = 9;
  m.file_size = 64u << 20;
  m.rel_path = "d/f";
  m.hash_later = true;
  const Bytes bytes = encode_transfer_message(m);
  EXPECT_EQ(bytes.size(), 131u + 3 + 1);
  EXPECT_EQ(vorn::read_be(bytes.data() + 120, 4), 0x484C4154u);  // "HLAT"
  EXPECT_EQ(vorn::read_be(bytes.data() + 124, 4), 0u);
  TransferMessage back = decode_transfer_message_bytes(bytes);
  EXPECT_TRUE(back.hash_later);
  EXPECT_EQ(back.file_hash, "");
  EXPECT_EQ(back.rel_path, "d/f");
  Bytes older = bytes;
  std::fill(older.begin() + 120, older.begin() + 128, 0);
  TransferMessage seen = decode_transfer_message_bytes(older);
  EXPECT_FALSE(seen.hash_later);
  EXPECT_EQ(seen.file_hash, "-");
  // Only an Add File's mark, and only with zero after it, is read.
  struct Case {
    const char* what;
    std::uint32_t op, after;
  } cases[] = {{"another op", NFT_OP_CREATE_DIR, 0}, {"not zero after it", NFT_OP_ADD_FILE, 1}};
  for (const auto& c : cases) {
    Bytes other = bytes;
    vorn::write_be(other.data(), c.op, 4);
    vorn::write_be(other.data() + 124, c.after, 4);
    TransferMessage t = decode_transfer_message_bytes(other);
    EXPECT_FALSE(t.hash_later) << c.what;
    EXPECT_EQ(t.file_hash, "-") << c.what;
  }
  // A whole file goes with its hash: the inline mark wins.
  m.file_hash = "abcd";
  m.inline_block = encode_block_message({9, 0, 4, 1, 4}, Bytes{1, 2, 3, 4}.data());
  TransferMessage whole = decode_transfer_message_bytes(encode_transfer_message(m));
  EXPECT_FALSE(whole.hash_later);
  EXPECT_EQ(whole.file_hash, "abcd");
}

TEST(TransferMessage, MalformedMessagesAreRefused) {
  TransferMessage m;
  m.op = NFT_OP_ADD_FILE;
  m.rel_path = "f";
  auto good = encode_transfer_message(m);
  auto long_attached = good;
  long_attached[55] = 200;  // attached data past the end
  auto missing_strings = zeros(131);
  missing_strings[55] = 3;  // attached data eats the strings
  Bytes cases[] = {zeros(130), zeros(0), long_attached, missing_strings};
  for (const auto& c : cases) {
    try {
      decode_transfer_message_bytes(c);
      ADD_FAILURE() << "accepted " << c.size() << " bytes";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Incorrect format.");
    }
  }
}

TEST(TransferMessage, RepliesAreCheckedBeforeTheirContentIsUsed) {
  auto resume = encode_reply(NFT_REPLY_RESUME, Bytes(200, 1));
  EXPECT_EQ(decode_reply(resume.data(), resume.size()).break_point.size(), 200u);
  auto cut = resume;
  cut.resize(150);
  auto short_content = encode_reply(NFT_REPLY_RESUME, Bytes(100, 1));
  Bytes seven = zeros(7);
  for (const auto& bad : {cut, short_content, seven})
    EXPECT_THROW(decode_reply(bad.data(), bad.size()), std::runtime_error) << bad.size();
  EXPECT_THROW(decode_block_header(seven.data(), seven.size()), std::runtime_error);
}

// A reply names the kinds its receiver decodes behind its content, where an
// older sender reads past them; an older receiver's reply names none, so only
// the kinds every receiver decodes are taken. A block of a kind not decoded
// here is read as stored, as ever.
TEST(TransferMessage, RepliesNameTheKindsTheReceiverDecodes) {
  for (const auto& reply :
       {encode_reply(NFT_REPLY_SEND_ALL, {}), encode_reply(NFT_REPLY_RESUME, Bytes(200, 1))}) {
    const Reply r = decode_reply(reply.data(), reply.size());
    EXPECT_EQ(r.codecs, kCodecsDecodedHere);
    EXPECT_EQ(r.codecs >> COMPRESS_ZSTD & 1, 1u);
    // What an older sender reads: the code, and the break point's length.
    EXPECT_EQ(vorn::read_be(reply.data(), 4), r.code);
    EXPECT_EQ(vorn::read_be(reply.data() + 4, 4), r.break_point.size());
  }
  Bytes older = zeros(8);
  older[3] = NFT_REPLY_SEND_ALL;
  EXPECT_EQ(decode_reply(older.data(), older.size()).codecs, kCodecsOfEveryPeer);
  for (auto [wire, read] : {std::pair{2u, 2u}, {5u, 5u}, {6u, 6u}, {0u, 1u}, {7u, 1u}, {64u, 1u}})
    EXPECT_EQ(received_codec(wire), read) << wire;
}

class RfbpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry = vorn::testing::transfer_test_host().registry;
    cfg = vorn::testing::transfer_test_host().cfg;
    cfg->transfer.resume_unit = 100;
  }
  CGlobalClsPtr registry;
  std::shared_ptr<vorn::testing::FakeCfg> cfg;
};

TEST_F(RfbpTest, NewStateHasTheHeaderFieldsAndOneCounterPerUnit) {
  CResumeFromBreakPointFile bp(registry, 1050);
  bp.set_transfer_id(0x1122334455667788ull);
  bp.set_hash_alg(4);
  bp.set_hash_text(std::string(128, 'f'));
  auto d = bp.get_data();
  ASSERT_EQ(d->cbuf_size(), 176u + 11);
  Bytes header(d->cbuf_data(), d->cbuf_data() + 48);
  EXPECT_EQ(header, hex("000000B0 00000064 00000004 00000000 B56A9B790ABE7542 1122334455667788 "
                        "000000000000041A 000000000000000B"));
  // A 128-character hash fills the field with no NUL and reads back whole.
  CResumeFromBreakPointFile back(registry, d->cbuf_data(), d->cbuf_size());
  EXPECT_EQ(back.get_hash_text(), std::string(128, 'f'));
  EXPECT_EQ(back.get_transfer_id(), 0x1122334455667788ull);
  EXPECT_THROW(bp.set_hash_text(std::string(129, 'f')), std::runtime_error);
}

TEST_F(RfbpTest, MarkingRangesCountsEachBlockOnceAndRefusesBadRanges) {
  CResumeFromBreakPointFile bp(registry, 1050);
  bp.update_blocks(0, 300);
  bp.update_blocks(100, 100);  // again: no change
  EXPECT_EQ(bp.done_blocks(), 3u);
  bp.update_blocks(1000, 50);  // the short last block
  EXPECT_EQ(bp.done_blocks(), 4u);
  struct Case {
    std::uint64_t offset, size;
    const char* error;
  } cases[] = {
      {50, 100, "Bad offset! offset=50"},  {300, 60, "[rfbpf,ub]Bad size-1!"},
      {300, 150, "[rfbpf,ub]Bad size-2!"}, {1100, 100, "[rfbpf,ub]Bad range!"},
      {900, 300, "[rfbpf,ub]Bad range!"},
  };
  for (const auto& c : cases) {
    try {
      bp.update_blocks(c.offset, c.size);
      ADD_FAILURE() << c.offset << "+" << c.size;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(bp.done_blocks(), 4u);

  CResumeFromBreakPointFile whole(registry, 1000);
  EXPECT_THROW(whole.update_blocks(900, 50), std::runtime_error);  // no short block in an exact multiple
}

TEST_F(RfbpTest, LoadingRefusesEmptyOrInconsistentContent) {
  CResumeFromBreakPointFile bp(registry, 1050);
  auto d = bp.get_data();
  Bytes good(d->cbuf_data(), d->cbuf_data() + d->cbuf_size());
  auto extra = good;
  extra.push_back(0);
  Bytes short_header(100, 0);
  const char* texts[] = {"RFBP file block counter NOT correct!", "RFBP file block counter NOT correct!"};
  int i = 0;
  for (const auto& bad : {extra, short_header}) {
    try {
      CResumeFromBreakPointFile x(registry, bad.data(), bad.size());
      ADD_FAILURE() << bad.size();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), texts[i]);
    }
    ++i;
  }
  EXPECT_THROW(CResumeFromBreakPointFile(registry, good.data(), 0), std::runtime_error);
  good[176 + 2] = RFBP_RECEIVED;
  CResumeFromBreakPointFile loaded(registry, good.data(), good.size());
  EXPECT_EQ(loaded.done_blocks(), 1u);
}

}  // namespace
