// File operations of the restore road, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fakes/program_dir.h"
#include "fakes/staged_utility.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;

namespace {

// Binary mode returns the bytes as stored; a file that cannot be opened reads as empty.
std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory on another file system than the temporary directory, if there is one.
class OtherFsDir {
 public:
  // Takes the first base whose device number differs from that of the temporary directory and
  // makes a directory of its own there. If a base cannot be examined or written, the next is
  // tried; with none left the path stays empty, and the test has to check for that.
  OtherFsDir() {
    for (const char* base : {"/dev/shm", "/run"}) {
      struct stat a {
      }, b{};
      if (::stat(base, &a) != 0 || ::stat(fs::temp_directory_path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        continue;
      char templ[256];
      std::snprintf(templ, sizeof templ, "%s/vorn-move-XXXXXX", base);
      // mkdtemp fills in the X's in the array itself, so the array holds the real name afterwards.
      if (::mkdtemp(templ)) {
        dir_ = templ;
        return;
      }
    }
  }
  ~OtherFsDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

}  // namespace

TEST(UtilityRestoreOps, MovesReportErrorsAndCrossFileSystems) {
  auto u = staged_utility();
  vorn::testing::TempDir tmp;
  // Failures come back as a list of texts, one for this missing source; an empty list means
  // success.
  EXPECT_EQ(u->util_move_path_texts((tmp / "missing").wstring(), (tmp / "to").wstring(), false).size(), 1u);

  std::ofstream(tmp / "a") << "a";
  EXPECT_TRUE(u->util_move_path_texts((tmp / "a").wstring(), (tmp / "deep/er/a").wstring(), true).empty());
  EXPECT_EQ(content(tmp / "deep/er/a"), "a");

  OtherFsDir other;
  // Skipped only here, after the checks that need one file system have run.
  if (other.path().empty()) GTEST_SKIP() << "no second file system to move across";
  fs::create_directories(other.path() / "tree/sub");
  std::ofstream(other.path() / "tree/sub/f") << "far";
  fs::create_symlink("sub/f", other.path() / "tree/link");
  // A rename cannot cross file systems, so the tree has to be copied and its source removed. The
  // relative link must arrive with its text unchanged, not as a copy of the file it names.
  auto errors = u->util_move_path_texts((other.path() / "tree").wstring(), (tmp / "moved").wstring(), true);
  // front() on an empty list would be undefined, but the message is built only if the check fails,
  // when there is an entry.
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(content(tmp / "moved/sub/f"), "far");
  EXPECT_EQ(fs::read_symlink(tmp / "moved/link"), fs::path("sub/f"));
  EXPECT_FALSE(fs::exists(other.path() / "tree"));
}

TEST(UtilityRestoreOps, AFileWrittenAfreshNeverWritesThroughALink) {
  auto u = staged_utility();
  vorn::testing::TempDir tmp;
  std::ofstream(tmp / "outside") << "keep me";
  fs::create_symlink(tmp / "outside", tmp / "link");
  // Opening the link for writing would have emptied "outside"; the link itself has to be replaced
  // by a new empty file.
  u->util_write_empty_file((tmp / "link").wstring());
  EXPECT_FALSE(fs::is_symlink(tmp / "link"));
  EXPECT_EQ(fs::file_size(tmp / "link"), 0u);
  EXPECT_EQ(content(tmp / "outside"), "keep me");
  std::ofstream(tmp / "f") << "data";
  u->util_write_empty_file((tmp / "f").wstring());
  EXPECT_EQ(fs::file_size(tmp / "f"), 0u);

  // A page whose file has another name too (a tampered page linked into
  // evidence): written afresh, empty or as a copy, the other name keeps its content.
  std::ofstream(tmp / "good") << "good";
  // Both ways of writing a page anew go through the same checks.
  const std::function<void(const fs::path&)> writes[] = {
      [&](const fs::path& p) { u->util_write_empty_file(p.wstring()); },
      [&](const fs::path& p) { EXPECT_TRUE(u->util_copy_path((tmp / "good").wstring(), p.wstring(), true, 0)); },
  };
  for (const auto& write_afresh : writes) {
    std::ofstream(tmp / "page") << "defaced";
    // Both names now share one file, so truncating "page" in place would empty "kept" as well. A
    // link count of 1 afterwards shows that "page" is a new file.
    fs::create_hard_link(tmp / "page", tmp / "kept");
    write_afresh(tmp / "page");
    EXPECT_EQ(content(tmp / "kept"), "defaced");
    EXPECT_EQ(fs::hard_link_count(tmp / "page"), 1u);
    // Both names have to go before the next round, as create_hard_link fails on an existing one.
    fs::remove(tmp / "kept");
    fs::remove(tmp / "page");
  }
}

TEST(UtilityRestoreOps, TimesModesAndEvidenceNames) {
  auto u = staged_utility();
  vorn::testing::TempDir tmp;
  const std::wstring f = (tmp / "f").wstring();
  std::ofstream(tmp / "f") << "x";
  // 2020-01-02 03:04:05.1234567 UTC in 100 ns units since 1601.
  const std::uint64_t t = 132224030451234567ull;
  EXPECT_TRUE(u->util_set_modify_time(f, t));
  // Equality down to the last digit: the seven decimals of the second survive being stored and
  // read back.
  EXPECT_EQ(u->util_get_modify_time(f), t);
  EXPECT_FALSE(u->util_set_create_time(f, t)) << "Linux cannot set a creation time";
  EXPECT_TRUE(u->util_set_security_info(f, "mode=0604", false, false));
  EXPECT_EQ(u->util_get_security_data(f, false), "mode=0604");
  // A text that cannot be read is reported by false, not by an exception.
  EXPECT_FALSE(u->util_set_security_info(f, "not a security text", false, false));
  // The value carries the file type as well; only the permission bits can take effect, hence the
  // mask below.
  EXPECT_TRUE(u->util_set_file_attributes(f, 0100640));
  EXPECT_EQ(u->util_get_attributes(f) & 07777, 0640u);

  // A free name is returned as it is. A taken one gets the first free number: ".1", then ".2" once
  // ".1" exists too.
  EXPECT_EQ(u->util_free_evidence_path((tmp / "e").wstring()), (tmp / "e").wstring());
  EXPECT_EQ(u->util_free_evidence_path(f), f + L".1");
  std::ofstream(tmp / "f.1") << "y";
  EXPECT_EQ(u->util_free_evidence_path(f), f + L".2");
  EXPECT_TRUE(u->util_has_free_space(f, 1));
  EXPECT_FALSE(u->util_has_free_space(f, ~0ull));
}
