/*
 * Tests the plug-in's digest functions for ids 0 to 7, with 8 as the first id that is refused.
 * Published values pin the digests of texts and byte ranges; files and descriptors are then
 * compared with the digest of the same bytes in memory. Further tests cover which files are
 * refused, the name and header word of each id, and the conversion between hex text and bytes.
 * They all work on the one shared CryptoEnv.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "crypto_env.h"
#include "fakes/fakes.h"
#include "vorn/text.h"
#include "vorn/unique_fd.h"

namespace fs = std::filesystem;
using vorn::testing::CryptoEnv;

namespace {

// The first call in the process builds the whole environment, openssl runs included.
CCrypto& crypto() {
  return *CryptoEnv::get().crypto;
}

TEST(CryptoDigest, StandardVectorsForEveryId) {
  // 64 bytes, exactly one SM3 block, so the padding needs a second block.
  const std::string sixteen_abcd = [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "abcd";
    return s;
  }();
  // Digests are expected as lower-case hex. The inputs for id 0 run from empty to 80 characters,
  // which is five whole 16-byte MD2 blocks, so both partial and full last blocks occur.
  struct Case {
    std::uint32_t id;
    std::string input;
    const char* digest;
  } cases[] = {
      // RFC 1319's test suite.
      {0, "", "8350e5a3e24c153df2275c9f80692773"},
      {0, "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
      {0, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {0, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
      {0, "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
      {0, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "da33def2a42df13975352846c30338cd"},
      {0, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "d5976f79d83d3a0dc9806c3c66f3efd8"},
      {1, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {2, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {3, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {4, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {5, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {6, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423643c"
       "e80e2a9ac94fa54ca49f"},
      // The two examples of the SM3 standard.
      {7, "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {7, sixteen_abcd, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto().crypto_hash_text(c.input, c.id), c.digest) << c.id << " of \"" << c.input << "\"";
    EXPECT_EQ(crypto().crypto_hash_data(c.input.data(), c.input.size(), c.id), c.digest) << c.id;
  }
}

// 3 MiB is a multiple of 16, 64 and 128, so the 17 extra bytes leave 1 byte over for 16-byte
// blocks and 17 for the larger ones.
TEST(CryptoDigest, FileDigestEqualsTheDigestOfItsBytes) {
  // Longer than one read chunk and not a whole number of digest blocks.
  auto bytes = vorn::testing::pseudo_random_bytes((3u << 20) + 17, 7);
  fs::path big = CryptoEnv::get().temp() / "big.bin";
  fs::path empty = CryptoEnv::get().temp() / "empty.bin";
  vorn::testing::write_bytes(big, bytes);
  vorn::testing::write_bytes(empty, {});
  for (std::uint32_t id = 0; id < 8; ++id) {
    EXPECT_EQ(crypto().crypto_hash_file(vorn::from_fs_path(big), id),
              crypto().crypto_hash_data(bytes.data(), bytes.size(), id))
        << id;
    // An empty file is no error; it has the digest of the empty text.
    EXPECT_EQ(crypto().crypto_hash_file(vorn::from_fs_path(empty), id), crypto().crypto_hash_text("", id))
        << id;
  }
}

// A descriptor the caller found a regular file of some size is read whole
// from its start: at the sizes around the read buffers, when the file grew
// after its size was taken, and after a digest on the same thread failed
// half-way (the thread's kept context starts afresh).
TEST(CryptoDigest, RegularDescriptorIsReadWholeWhateverTheSizeTold) {
  // The file holds bytes, while told is the size passed to the call. Where told is smaller the
  // digest must still cover the whole file: 4096 bytes told as 100 are hashed as 4096, and 20000
  // told as 0 as 20000.
  struct Case {
    std::size_t bytes;
    std::size_t told;
  } cases[] = {{0, 0},         {1, 1},          {4096, 4096},           {16384, 16384},
               {16385, 16385}, {4096, 100},     {(1u << 20) + 3, 1u << 20}, {20000, 0}};
  const fs::path path = CryptoEnv::get().temp() / "told.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, told " + std::to_string(c.told));
    const auto bytes = vorn::testing::pseudo_random_bytes(c.bytes, 11);
    vorn::testing::write_bytes(path, bytes);
    // One descriptor serves all three ids and is never rewound here, so each call has to start at
    // the beginning of the file wherever the one before left the offset.
    vorn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    for (std::uint32_t id : {2u, 4u, 6u}) {
      // A digest left half-way on this thread: a directory cannot be read.
      vorn::UniqueFd dir(::open(CryptoEnv::get().temp().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // The directory opens without error and fails only when read. The same id follows at once on
      // this thread, so state left over from the failure would show in the next digest.
      EXPECT_THROW(crypto().crypto_hash_fd(dir.get(), id), std::runtime_error);
      EXPECT_EQ(crypto().crypto_hash_regular_fd(fd.get(), c.told, id),
                crypto().crypto_hash_data(bytes.data(), bytes.size(), id))
          << id;
    }
  }
}

// Files that cannot be read give runtime_error and unknown ids invalid_argument; the name lookup
// alone answers an unknown id with a text instead of throwing.
TEST(CryptoDigest, UnreadableFilesAndBadIdsThrow) {
  fs::path missing = CryptoEnv::get().temp() / "no such file";
  EXPECT_THROW(crypto().crypto_hash_file(vorn::from_fs_path(missing), 4), std::runtime_error);
  EXPECT_THROW(crypto().crypto_hash_file(vorn::from_fs_path(CryptoEnv::get().temp()), 4), std::runtime_error);
  EXPECT_THROW(crypto().crypto_hash_text("abc", 8), std::invalid_argument);
  EXPECT_THROW(crypto().crypto_hash_alg_info(8), std::invalid_argument);
  EXPECT_EQ(crypto().crypto_hash_alg_name(8), "UNKNOWN");
}

// Only a regular file is read: a FIFO would block the open (or the read)
// for ever, a device could be endless, a link leads elsewhere.
TEST(CryptoDigest, OnlyRegularFilesAreHashedAndNothingBlocks) {
  const fs::path dir = CryptoEnv::get().temp() / "special";
  fs::create_directories(dir);
  const fs::path fifo = dir / "fifo", link = dir / "link", file = dir / "file";
  vorn::testing::write_bytes(file, {'x'});
  // Nobody opens the FIFO for writing, so an ordinary blocking open for reading would wait without
  // end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink(file, link);
  // Runs on its own thread so that this one can watch the time. The future from std::async waits
  // for its thread when destroyed, so a failed assertion alone could not get out of a hang.
  auto hashed = std::async(std::launch::async, [&] {
    std::vector<std::string> refusals;
    for (const fs::path& p : {fifo, link, fs::path("/dev/zero")}) {
      try {
        crypto().crypto_hash_file(vorn::from_fs_path(p), 4);
        // A file hashed against expectation leaves an entry too, so the three results keep their
        // places and the comparison below shows which one it was.
        refusals.push_back("hashed " + p.string());
      } catch (const std::runtime_error& e) {
        refusals.push_back(e.what());
      }
    }
    return refusals;
  });
  vorn::testing::await_or_exit(
      [&] { return hashed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      "hashing a FIFO or a device never ended");
  const auto refusals = hashed.get();
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_EQ(refusals[0], "cannot read " + fifo.string() + ": not a regular file");
  // The link is refused at the open, though its target is a regular file; the FIFO and the device
  // are refused for their type. The message is searched for its beginning only, as more text may
  // follow.
  EXPECT_NE(refusals[1].find("cannot open " + link.string()), std::string::npos) << refusals[1];
  EXPECT_EQ(refusals[2], "cannot read /dev/zero: not a regular file");
  // The link's target can be hashed under its own path, so the refusal above was due to the link.
  EXPECT_EQ(crypto().crypto_hash_file(vorn::from_fs_path(file), 4), crypto().crypto_hash_text("x", 4));
}

TEST(CryptoDigest, NamesAndHeaderInfoPerId) {
  const char* names[] = {"MD2", "MD4", "MD5", "SHA1", "SHA256", "SHA384", "SHA512", "SM3"};
  const std::uint32_t sizes[] = {16, 16, 16, 20, 32, 48, 64, 32};
  for (std::uint32_t id = 0; id < 8; ++id) {
    EXPECT_EQ(crypto().crypto_hash_alg_name(id), names[id]);
    // The digest length in bytes sits in the low bits, the id from bit 16 and a fixed 1 from bit
    // 24. Id 4 with 32 bytes gives 0x01040020.
    EXPECT_EQ(crypto().crypto_hash_alg_info(id), 0x01000000u | id << 16 | sizes[id]) << id;
  }
}

// Two hex characters stand for one byte, so the 64 characters of id 4 become 32 bytes and must
// come back as the same text. The refused texts hold upper case, an odd length, a character that
// is no hex digit, spaces and a trailing newline.
TEST(CryptoDigest, HashTextAndBytesRoundTripExactly) {
  for (std::uint32_t id = 0; id < 8; ++id) {
    std::string text = crypto().crypto_hash_text("round trip", id);
    CBufPtr bytes = crypto().crypto_hash_text_to_bytes(text);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->cbuf_size(), text.size() / 2);
    EXPECT_EQ(crypto().crypto_hash_bytes_to_text(bytes->cbuf_data(), bytes->cbuf_size()), text);
  }
  auto two = crypto().crypto_hash_text_to_bytes("00ff");
  EXPECT_EQ(two->cbuf_data()[0], 0x00);
  EXPECT_EQ(two->cbuf_data()[1], 0xff);
  // The empty text is valid and gives a buffer of size 0, not a null pointer.
  EXPECT_EQ(crypto().crypto_hash_text_to_bytes("")->cbuf_size(), 0u);
  // Texts that would not come back unchanged are refused.
  for (const char* bad : {"ABCD", "abc", "0g", "a b ", "00ff\n"})
    EXPECT_THROW(crypto().crypto_hash_text_to_bytes(bad), std::invalid_argument) << bad;
}

}  // namespace
