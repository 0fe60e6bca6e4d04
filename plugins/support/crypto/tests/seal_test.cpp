/*
 * Checks that sealed streams and protected files open again only under the data key they were made
 * with, and that a key file opens only with its pass phrase. A DataKey object puts the key file in
 * place; seal() then pushes a string through a writer from the shared CryptoEnv, and unseal()
 * pulls it back through a reader. The key must exist before the writer or reader is made, so a
 * test declares its DataKey first. The key path is the same for each DataKey, so two must not be
 * alive at once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "crypto_env.h"

namespace fs = std::filesystem;
using vorn::testing::CryptoEnv;

namespace {

// The installation's data key in the environment's program directory, for one test.
class DataKey {
 public:
  explicit DataKey(char fill) : path_(CryptoEnv::get().temp() / "cfg" / "data.key") { write(fill); }
  // Taking the file away again is what gives the no-key test its missing key once its inner block
  // ends.
  ~DataKey() { fs::remove(path_); }
  // The temporary stream closes at the end of the statement, so the 32 bytes are on disk before
  // the next crypto call. Truncation lets a test swap the key in place.
  void write(char fill) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(32, fill); }

 private:
  fs::path path_;
};

std::string seal(const std::string& plain) {
  std::ostringstream out;
  auto w = CryptoEnv::get().crypto->crypto_make_seal_writer(out);
  // Written in uneven pieces: chunks do not follow the writes.
  for (std::size_t at = 0; at < plain.size(); at += 7777)
    w->seal_write(plain.data() + at, std::min<std::size_t>(7777, plain.size() - at));
  // For an empty string the loop above writes nothing, and this call alone must still yield a
  // complete stream that unseal() accepts.
  w->seal_finish();
  return out.str();
}

// Reads until seal_read returns 0. The 5000-byte buffer does not divide a 65536-byte chunk (13
// reads leave 536 bytes), so reads and chunks end at different places. An exception from the
// reader passes through and the partial text is dropped.
std::string unseal(const std::string& sealed) {
  std::istringstream in(sealed);
  auto r = CryptoEnv::get().crypto->crypto_make_seal_reader(in);
  std::string plain;
  char buf[5000];
  while (std::size_t n = r->seal_read(buf, sizeof buf)) plain.append(buf, n);
  return plain;
}

std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 2654435761u >> 13);
  return s;
}

TEST(CryptoSeal, RoundTripAcrossChunkBoundaries) {
  DataKey key('a');
  for (std::size_t n : {0, 1, 65535, 65536, 65537, 200000}) {
    const std::string plain = bytes(n);
    const std::string sealed = seal(plain);
    EXPECT_EQ(unseal(sealed), plain) << n;
    // Header, then one chunk per 64 KiB begun (one empty chunk for nothing).
    const std::size_t chunks = n == 0 ? 1 : (n + 65535) / 65536;
    // A header of 32 bytes plus 21 bytes around each chunk. For 65537 bytes, (65537 + 65535) /
    // 65536 gives 2 chunks and 32 + 42 + 65537 = 65611; for 0 bytes the sum is 53.
    EXPECT_EQ(sealed.size(), 32 + chunks * 21 + n) << n;
    if (n >= 64) EXPECT_EQ(sealed.find(plain.substr(0, 64)), std::string::npos) << n;
  }
  // Two streams of the same bytes differ (a fresh nonce each).
  EXPECT_NE(seal("same"), seal("same"));
}

TEST(CryptoSeal, EveryChangedCutOrLengthenedStreamIsRefused) {
  DataKey key('a');
  const std::string sealed = seal(bytes(70000));
  for (std::size_t at = 0; at < sealed.size(); at += (at < 64 || at > sealed.size() - 64) ? 1 : 997) {
    std::string changed = sealed;
    changed[at] ^= 0x20;
    EXPECT_THROW(unseal(changed), std::runtime_error) << "byte " << at;
  }
  // Cuts inside the header (0, 31), right after it (32), five bytes into the first chunk (37),
  // 4074 bytes in, and within the last chunk. Even a stream cut to a whole header must not pass
  // for an empty one.
  for (std::size_t len : {std::size_t(0), std::size_t(31), std::size_t(32), std::size_t(37), sealed.size() - 70000 + 4000,
                          sealed.size() - 16, sealed.size() - 1})
    EXPECT_THROW(unseal(sealed.substr(0, len)), std::runtime_error) << "cut at " << len;
  EXPECT_THROW(unseal(sealed + "x"), std::runtime_error);
}

TEST(CryptoSeal, AnotherKeyOrNoKeyOpensNothing) {
  std::string sealed;
  {
    DataKey key('a');
    sealed = seal("secret");
    // The same path now holds other bytes, so the next reader works with a key that did not seal
    // this stream.
    key.write('b');
    try {
      unseal(sealed);
      // Reached only if unseal() returns. The try block is used in place of EXPECT_THROW because
      // the message is compared too.
      ADD_FAILURE() << "opened with another key";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "[seal] the stream was sealed with another key");
    }
  }
  std::istringstream in(sealed);
  EXPECT_THROW(CryptoEnv::get().crypto->crypto_make_seal_reader(in), std::runtime_error);
  std::ostringstream out;
  EXPECT_THROW(CryptoEnv::get().crypto->crypto_make_seal_writer(out), std::runtime_error);
  // The refusal must come before the first output byte, or a caller would be left with the start
  // of a stream that cannot be completed.
  EXPECT_TRUE(out.str().empty());
}

TEST(CryptoSeal, ProtectedFilesReadBackPlainAndSayWhichTheyWere) {
  DataKey key('a');
  auto& c = *CryptoEnv::get().crypto;
  const fs::path plain_file = CryptoEnv::get().temp() / "plain.xml", sealed_file = CryptoEnv::get().temp() / "p.xml";
  std::ofstream(plain_file) << "<a/>";
  CBufPtr sealed = c.crypto_protect_bytes("<b/>", 4);
  std::ofstream(sealed_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(sealed->cbuf_data()), static_cast<std::streamsize>(sealed->cbuf_size()));
  // Starts as true so that a call which leaves the flag alone fails the next check; the second
  // read starts from false for the same reason.
  bool is_protected = true;
  CBufPtr got = c.crypto_read_protected_file(vorn::from_fs_path(plain_file), is_protected);
  EXPECT_FALSE(is_protected);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->cbuf_data()), got->cbuf_size()), "<a/>");
  got = c.crypto_read_protected_file(vorn::from_fs_path(sealed_file), is_protected);
  EXPECT_TRUE(is_protected);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->cbuf_data()), got->cbuf_size()), "<b/>");
}

TEST(CryptoKeyPassword, OpensOnlyWithItsPassPhrase) {
  auto& c = *CryptoEnv::get().crypto;
  const std::wstring key = CryptoEnv::get().file("key.pem");
  EXPECT_TRUE(c.crypto_test_key_password(key, CryptoEnv::kPass));
  EXPECT_FALSE(c.crypto_test_key_password(key, "wrong"));
  EXPECT_FALSE(c.crypto_test_key_password(key, ""));
  // A key without a pass phrase opens with any.
  EXPECT_TRUE(c.crypto_test_key_password(CryptoEnv::get().file("other_key.pem"), "anything"));
  // A wrong pass phrase is an answer, false; a file that holds no key, or cannot be opened, is an
  // error and throws.
  EXPECT_THROW(c.crypto_test_key_password(CryptoEnv::get().file("cert.pem"), "x"), std::runtime_error);
  EXPECT_THROW(c.crypto_test_key_password(L"/nonexistent/key.pem", "x"), std::runtime_error);
}

}  // namespace
