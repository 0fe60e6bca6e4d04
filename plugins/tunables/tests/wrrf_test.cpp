// The restore request: its bytes, its readers' bounds and the paths it may name.
#include "vorn/wrrf.h"

#include <filesystem>
#include <functional>

#include "test_util.h"
#include "tunables_fixture.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

// The tests build requests as raw bytes, so they can send lengths and paths that to_buffer is
// never asked to write, and read them back through one codec per test.
class WrrfTest : public TunablesTest {
 protected:
  void SetUp() override {
    TunablesTest::SetUp();
    role_file("");
    codec = make()->create_wrrf();
  }
  // A request as a peer may send it, lengths as given.
  static std::vector<std::uint8_t> request(std::uint32_t alg, std::uint32_t l1, std::uint32_t windows,
                                           std::uint32_t l2, const std::string& hash,
                                           const std::string& path) {
    // Four 4-byte fields come first: the algorithm at 0, the hash length at 4, the Windows flag at
    // 8 and the path length at 12. The hash starts at 16 and the path at 17 plus the hash's
    // length. The lengths are written as given and not measured, so a test can make them disagree
    // with the text.
    std::vector<std::uint8_t> out;
    put(out, alg, 4);
    put(out, l1, 4);
    put(out, windows, 4);
    put(out, l2, 4);
    put(out, hash);
    // Neither length counts the zero byte that ends its text.
    out.push_back(0);
    put(out, path);
    out.push_back(0);
    return out;
  }
  CBufPtr buf(const std::vector<std::uint8_t>& bytes) { return buf_of(*reg.registry->get_utility(), bytes); }
  std::string path_of(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    return codec->get_obj_path(out, buf(bytes));
  }
  std::string hash_of(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    return codec->get_wanted_hash(out, buf(bytes));
  }

  std::shared_ptr<CWRRF> codec;
};

TEST_F(WrrfTest, WritesTheRequestByteForByte) {
  CBufPtr out;
  codec->to_buffer(out, 4, "", "dir/a.js");
  EXPECT_EQ(bytes_of(out), request(4, 0, 0, 8, "", "dir/a.js"));
  // 16 bytes of header, an empty hash with its zero byte, 8 bytes of path and its zero byte make
  // 26. Byte 16 therefore ends the hash and byte 25 the path.
  ASSERT_EQ(out->cbuf_size(), 26u);
  EXPECT_EQ(out->cbuf_data()[16], 0);
  EXPECT_EQ(out->cbuf_data()[25], 0);

  // The same pointer is written again with a shorter request, 16 + 4 + 1 + 1 + 1 = 23 bytes, so
  // anything left over from the 26-byte one would show in the comparison.
  codec->to_buffer(out, 7, "ab12", "x");
  EXPECT_EQ(bytes_of(out), request(7, 4, 0, 1, "ab12", "x"));
  EXPECT_FALSE(codec->is_from_windows(out));
  EXPECT_EQ(codec->get_hash_algorithm(out), 7u);
  EXPECT_EQ(hash_of(bytes_of(out)), "ab12");
  EXPECT_EQ(path_of(bytes_of(out)), "x");
}

TEST_F(WrrfTest, ReadsARequestFromWindowsInThisPlatformsForm) {
  // The flag of 1 is what makes the backslash a separator, so the path comes back with a slash.
  auto bytes = request(8, 2, 1, 9, "ff", "dir\\a.asp");
  EXPECT_TRUE(codec->is_from_windows(buf(bytes)));
  EXPECT_EQ(codec->get_hash_algorithm(buf(bytes)), 8u);
  EXPECT_EQ(path_of(bytes), "dir/a.asp");
  // The refusal names the largest value taken.
  for (std::uint32_t alg : {9u, 0xFFFFFFFFu}) {
    // The text of the exception matters here, so it is caught by hand. 8 was accepted above, 9 is
    // the first value refused, and 0xFFFFFFFF must be printed as 4294967295, not as -1.
    try {
      codec->get_hash_algorithm(buf(request(alg, 0, 0, 0, "", "")));
      ADD_FAILURE() << alg;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Bad hash alg,val=" + std::to_string(alg) + ",it must NOT bigger than 8");
    }
  }
}

TEST_F(WrrfTest, EveryTruncationIsRefused) {
  // The whole request is 16 + 3 + 1 + 5 + 1 = 26 bytes, so the loop tries lengths 0 to 25. At 20
  // bytes the hash and its zero byte are complete, yet hash_of must still refuse, and at 25 only
  // the last zero byte is missing.
  const auto whole = request(4, 3, 0, 5, "abc", "a/b.c");
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> part(whole.begin(), whole.begin() + size);
    EXPECT_THROW(hash_of(part), std::runtime_error);
    EXPECT_THROW(path_of(part), std::runtime_error);
    // The algorithm needs only the 16-byte header, so it is still answered when the texts behind
    // it are cut off.
    if (size < 16) {
      EXPECT_THROW(codec->is_from_windows(buf(part)), std::runtime_error);
      EXPECT_THROW(codec->get_hash_algorithm(buf(part)), std::runtime_error);
    } else {
      EXPECT_EQ(codec->get_hash_algorithm(buf(part)), 4u);
    }
  }
  EXPECT_EQ(path_of(whole), "a/b.c");
  EXPECT_THROW(codec->is_from_windows(nullptr), std::runtime_error);
}

TEST_F(WrrfTest, LyingLengthsAreRefused) {
  // The true lengths are 3 and 5. The first two cases are one too long, so the request would need
  // 27 bytes of the 26 there are. The large ones catch sums made in 32 bits: 0x80000000 twice adds
  // up to 0, and 0xFFFFFFFF + 5 to 4, which would seem to fit.
  struct Case {
    std::uint32_t l1, l2;
  } cases[] = {
      {4, 5}, {3, 6}, {0xFFFFFFFF, 5}, {3, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x80000000, 0x80000000}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.l1) + "," + std::to_string(c.l2));
    auto bytes = request(4, c.l1, 0, c.l2, "abc", "a/b.c");
    EXPECT_THROW(hash_of(bytes), std::runtime_error);
    EXPECT_THROW(path_of(bytes), std::runtime_error);
  }
}

TEST_F(WrrfTest, PathsThatLeaveThePolicyDirectoryAreRefused) {
  // Two dots count only as a whole component, so "..a/b.." is taken, while "a/.." is refused
  // although it leads no higher than the policy directory. With the Windows flag set, backslashes
  // separate components, and drive letters and network names are refused like a leading slash.
  struct Case {
    std::string path;
    std::uint32_t windows;
    bool refused;
  } cases[] = {
      {"a/b", 0, false},       {"..a/b..", 0, false},
      {"", 0, false},          {"/etc/passwd", 0, true},
      {"../x", 0, true},       {"a/../../x", 0, true},
      {"a/..", 0, true},       {std::string("a\0b", 3), 0, true},
      {"a\\..\\x", 1, true},   {"C:\\x", 1, true},
      {"\\\\srv\\x", 1, true}, {"a\\b", 1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The length comes from the string object, so the path with a zero byte inside is sent as 3
    // bytes and not cut at the "a".
    auto bytes = request(4, 0, c.windows, static_cast<std::uint32_t>(c.path.size()), "", c.path);
    if (c.refused)
      EXPECT_THROW(path_of(bytes), std::runtime_error);
    else
      EXPECT_NO_THROW(path_of(bytes));
  }
}

TEST_F(WrrfTest, FullPathsStayUnderThePolicyDirectory) {
  fs::create_directories(sites / "www" / "sub");
  // The secret directory lies beside www, and both links below lead to it. They differ in use:
  // "link" is asked for as the last component, "out" is passed through as a parent.
  fs::create_directories(sites / "secret");
  fs::create_directory_symlink(sites / "secret", sites / "www" / "out");
  fs::create_symlink(sites / "secret", sites / "www" / "link");
  const std::wstring policy_dir = vorn::from_fs_path(sites / "www");
  auto full = [&](const std::string& path) {
    return codec->get_obj_full_path(policy_dir,
                                    buf(request(4, 0, 0, static_cast<std::uint32_t>(path.size()), "", path)));
  };
  EXPECT_EQ(full("sub/a.html"), vorn::from_fs_path(sites / "www" / "sub" / "a.html"));
  EXPECT_EQ(full(""), policy_dir);
  // The link itself may be restored; what lies behind it may not be read through it.
  EXPECT_EQ(full("link"), vorn::from_fs_path(sites / "www" / "link"));
  EXPECT_THROW(full("out/a.html"), std::runtime_error);
  EXPECT_THROW(full("../secret/a.html"), std::runtime_error);
  // Parents not made yet, and a link that stays inside, are under it.
  EXPECT_EQ(full("new/deeper/a.html"), vorn::from_fs_path(sites / "www" / "new" / "deeper" / "a.html"));
  // The link's own name stays in the answer: the result is under "inside", not under the "sub" it
  // points to.
  fs::create_directory_symlink(sites / "www" / "sub", sites / "www" / "inside");
  EXPECT_EQ(full("inside/a.html"), vorn::from_fs_path(sites / "www" / "inside" / "a.html"));
  // A policy directory reached through a link of its own: the same rules.
  fs::create_directory_symlink(sites / "www", sites / "www-link");
  const std::wstring linked = vorn::from_fs_path(sites / "www-link");
  auto through_link = [&](const std::string& path) {
    return codec->get_obj_full_path(linked, buf(request(4, 0, 0, static_cast<std::uint32_t>(path.size()), "", path)));
  };
  EXPECT_EQ(through_link("sub/a.html"), vorn::from_fs_path(sites / "www-link" / "sub" / "a.html"));
  EXPECT_THROW(through_link("out/a.html"), std::runtime_error);
}

// Every way a parent directory may lead out of the policy directory, and
// links that stay inside it, however they are written.
TEST_F(WrrfTest, LinksAmongTheParentsLeadNowhereOutside) {
  // A relative target is followed from the directory holding the link, so "../secret" in www and
  // "../../secret" in www/sub reach the same place, and "../sub" in www/sub comes back to sub.
  // "hop" gets out only through a second link, "up".
  const fs::path www = sites / "www";
  fs::create_directories(www / "sub" / "deep");
  fs::create_directories(sites / "secret");
  fs::create_directory_symlink("../secret", www / "up");
  fs::create_directory_symlink("..", www / "dotdot");
  fs::create_directory_symlink("/", www / "top");
  fs::create_directory_symlink("../../secret", www / "sub" / "back");
  fs::create_directory_symlink("up", www / "hop");
  fs::create_directory_symlink("../sub", www / "sub" / "again");
  fs::create_directory_symlink("sub/deep", www / "near");
  fs::create_directory_symlink(www / "sub" / "deep", www / "far");
  const std::wstring policy_dir = vorn::from_fs_path(www);
  struct Case {
    std::string path;
    bool refused;
  } const cases[] = {
      {"up/a.html", true},          {"dotdot/secret/a.html", true}, {"top/etc/passwd", true},
      {"sub/back/a.html", true},    {"hop/a.html", true},
      {"sub/again/deep/a.html", false}, {"near/a.html", false},     {"far/a.html", false},
      {"sub/deep/a.html", false},   {"a.html", false},              {"missing/deeper/a.html", false},
  };
  // None of the files asked for under www is created, so an accepted path need not exist. Accepted
  // paths come back as asked, with their links unresolved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto bytes = buf(request(4, 0, 0, static_cast<std::uint32_t>(c.path.size()), "", c.path));
    if (c.refused)
      EXPECT_THROW(codec->get_obj_full_path(policy_dir, bytes), std::runtime_error);
    else
      EXPECT_EQ(codec->get_obj_full_path(policy_dir, bytes), vorn::from_fs_path(www / c.path));
  }
}

// The directory under the policy's name is the one looked at, as it is at
// each request: one moved aside and replaced by a tree whose link leads out
// lends it nothing.
TEST_F(WrrfTest, APolicyDirectoryReplacedIsLookedAtAsItIsNow) {
  const fs::path www = sites / "www";
  fs::create_directories(www / "sub");
  fs::create_directories(sites / "secret");
  // The name is taken once, before the directory is replaced, and the same codec serves each
  // request, so an answer kept from an earlier look would show up below.
  const std::wstring policy_dir = vorn::from_fs_path(www);
  auto full = [&](const std::string& path) {
    return codec->get_obj_full_path(policy_dir, buf(request(4, 0, 0, static_cast<std::uint32_t>(path.size()), "", path)));
  };
  EXPECT_EQ(full("sub/a.html"), vorn::from_fs_path(www / "sub" / "a.html"));
  // The old tree lives on as www-old with a real "sub" in it, so a check still tied to that
  // directory would wrongly accept the path.
  fs::rename(www, sites / "www-old");
  fs::create_directories(www);
  fs::create_directory_symlink(sites / "secret", www / "sub");
  EXPECT_THROW(full("sub/a.html"), std::runtime_error);
  // Removing a symlink takes away the link and leaves its target, so "sub" can be made anew, this
  // time with a relative target.
  fs::remove(www / "sub");
  fs::create_directory_symlink("../secret", www / "sub");
  EXPECT_THROW(full("sub/a.html"), std::runtime_error);
  fs::remove(www / "sub");
  // With a real directory back in place the path is accepted again, so a refusal must not be
  // remembered either.
  fs::create_directory(www / "sub");
  EXPECT_EQ(full("sub/a.html"), vorn::from_fs_path(www / "sub" / "a.html"));
}

}  // namespace
