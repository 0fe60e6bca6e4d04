// The backup archive's reader over plain bytes (the seal is tested with the
// crypto plug-in): every changed or cut archive is refused cleanly, and
// nothing is ever written outside the destination.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "backup_archive.h"
#include "tool_env.h"
#include "vorn/crypto.h"

namespace fs = std::filesystem;
using namespace vorn::testing;
using vorn::fixwright::read_archive;
using vorn::fixwright::write_archive;

namespace {

// Keeps what write_archive emits in memory, so a test can copy the bytes and damage them one at a
// time.
class PlainWriter : public CSealWriter {
 public:
  void seal_write(const void* data, std::size_t size) override {
    bytes.append(static_cast<const char*>(data), size);
  }
  void seal_finish() override {}
  std::string bytes;
};

class PlainReader : public CSealReader {
 public:
  explicit PlainReader(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t seal_read(void* data, std::size_t size) override {
    // Clamped to what is left, so a read at the end returns 0 and one across it returns a short
    // count. at_ never passes the size, so the subtraction cannot wrap.
    const std::size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(data, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// Most significant byte first, whatever the host order: 0x00000102 gives 00 00 01 02.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One file entry by hand.
std::string file_entry(const std::string& path, const std::string& content) {
  // The lengths are taken from the strings, so only the path itself is hostile. Path "../x" with
  // content "bad" gives 1+4+4+4+8+4+4+3 = 32 bytes.
  return std::string(1, '\x02') + be32(static_cast<std::uint32_t>(path.size())) + path + be32(0644) +
         std::string(8, '\0') + std::string(4, '\0') + be32(static_cast<std::uint32_t>(content.size())) + content;
}

TEST(FixwrightArchive, RoundTripAndEveryDamagedArchiveStaysInsideTheDestination) {
  TempDir tmp;
  const fs::path src = tmp / "src", outside = tmp / "outside";
  write_bytes(src / "a.html", "page");
  write_bytes(src / "d" / "b.css", "css");
  fs::create_symlink("a.html", src / "l");
  fs::create_directories(outside);
  PlainWriter w;
  std::vector<std::string> report;
  write_archive(w, src, report);
  {
    PlainReader r(w.bytes);
    read_archive(r, tmp / "back", report);
    EXPECT_EQ(tree_contents(tmp / "back"), tree_contents(src));
  }
  // Runs one step past the last index: each earlier step changes one byte, the last one cuts the
  // final byte off.
  for (std::size_t at = 0; at <= w.bytes.size(); ++at) {
    std::string damaged = w.bytes;
    if (at < damaged.size())
      damaged[at] = static_cast<char>(damaged[at] ^ 0x41);
    else
      damaged.pop_back();
    const fs::path dst = tmp / "dst";
    // Each round starts without a destination, so nothing restored from the previous damage
    // remains.
    fs::remove_all(dst);
    PlainReader r(damaged);
    // Damage may go unnoticed or be refused with a runtime_error; an exception of another type
    // fails the test.
    try {
      read_archive(r, dst, report);
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(fs::is_empty(outside)) << at;
    std::size_t in_tmp = 0;
    // dst is left out of the count because a refused archive may or may not have created it.
    for (auto& e : fs::directory_iterator(tmp.path())) in_tmp += e.path() != dst;
    EXPECT_EQ(in_tmp, 3u) << at;  // src, outside, back
  }
}

TEST(FixwrightArchive, PathsThatLeaveAreRefused) {
  TempDir tmp;
  // The explicit length 3 keeps the NUL inside the last path; without it the string would end at
  // "a".
  for (const std::string& path : {std::string("../x"), std::string("/etc/vorn-x"), std::string("a/../../x"),
                                  std::string("a\\..\\x"), std::string("a\0b", 3)}) {
    PlainReader r("VORNBAK1" + file_entry(path, "bad") + std::string(1, '\0'));
    std::vector<std::string> report;
    EXPECT_THROW(read_archive(r, tmp / "dst", report), std::runtime_error) << path;
  }
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_FALSE(fs::exists("/etc/vorn-x"));
  // A link in the destination does not lead a file out of it.
  fs::create_directory_symlink(tmp.path(), tmp / "dst" / "up");
  // The link made above needs dst to exist already, which the refused reads have to leave behind.
  // Through it the entry would land at tmp/escaped. Here the reader must not throw but report the
  // one entry.
  PlainReader r("VORNBAK1" + file_entry("up/escaped", "bad") + std::string(1, '\0'));
  std::vector<std::string> report;
  read_archive(r, tmp / "dst", report);
  EXPECT_FALSE(fs::exists(tmp / "escaped"));
  // An assertion, because the next line indexes the first report line.
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].rfind("[Restore failed] ", 0), 0u) << report[0];
}

}  // namespace
