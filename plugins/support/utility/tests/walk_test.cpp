// The recursive enumerator, through the loaded plug-in, over a real tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "fakes/support_registry.h"
#include "vorn/enum_object_plc.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

// Notes every call as a line; answers can be set per path.
class RecordingPolicy : public CEnumObjectPLC {
 public:
  // The base ends in a slash, so that stripping it leaves paths relative to the root.
  RecordingPolicy(fs::path root, bool skip_links, bool recursive = true)
      : root_(vorn::from_fs_path(root)),
        base_(root.string() + "/"),
        skip_(skip_links),
        recursive_(recursive) {}
  const std::wstring& get_root_dir() override { return root_; }
  bool is_recursive() override { return recursive_; }
  void start() override { calls.push_back("start"); }
  void wait_done() override { calls.push_back("done"); }
  std::uint32_t on_dir(const std::wstring& dir) override { return answer("dir ", dir); }
  std::uint32_t on_object(const std::wstring& path, bool is_dir) override {
    // Thrown before the call is noted, so the path that throws is missing from the recorded lines.
    if (throw_at == rel(path)) throw std::runtime_error("Policy stopped!");
    return answer(is_dir ? "D " : "F ", path);
  }
  std::uint32_t after_dir(const std::wstring& dir) override { return answer("after ", dir); }
  bool skip_symbolic_links() override { return skip_; }
  bool follow_directory_links() override { return follow; }

  std::vector<std::string> calls;
  bool follow = false;
  // Keyed by the whole recorded line, such as "after d/e", so one directory can get different
  // answers before, at and after its content.
  std::map<std::string, std::uint32_t> answers;
  std::string throw_at;

 private:
  // Strips the base where the path starts with it. The root itself and paths outside it come back
  // whole.
  std::string rel(const std::wstring& path) {
    std::string p = vorn::to_utf8(path);
    return p.rfind(base_, 0) == 0 ? p.substr(base_.size()) : p;
  }
  std::uint32_t answer(const char* kind, const std::wstring& path) {
    const std::string line = kind + rel(path);
    calls.push_back(line);
    auto it = answers.find(line);
    return it == answers.end() ? ACTION_GO_ON : it->second;
  }
  std::wstring root_;
  std::string base_;
  bool skip_, recursive_;
};

class WalkTest : public ::testing::Test {
 protected:
  // Builds the tree anew for each test. ld points to d and lf to a.txt, while d/loop points back
  // to the root and would make a walk that follows links endless without a check for cycles.
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root / "d" / "e");
    fs::create_directories(root / "s");
    for (auto f : {"a.txt", "d/b.txt", "d/e/c.txt", "s/x.txt"}) std::ofstream(root / f) << "x";
    fs::create_directory_symlink(root / "d", root / "ld");
    fs::create_symlink(root / "a.txt", root / "lf");
    fs::create_directory_symlink(root, root / "d" / "loop");
  }
  // The policy lives on the test's stack, so the shared pointer gets a deleter that does nothing.
  // Errors are cleared per walk but the policy's calls are not, so each walk needs a policy of its
  // own.
  std::vector<std::string> walk(RecordingPolicy& policy) {
    errors.clear();
    u.util_walk_tree(errors, std::shared_ptr<CEnumObjectPLC>(&policy, [](CEnumObjectPLC*) {}));
    return policy.calls;
  }

  CUtility& u = *support_registry().registry->get_utility();
  fs::path root = support_registry().dir / "walk";
  std::vector<std::string> errors;
};

// A directory gives "dir" before it is entered, "D" for the object, then its content and "after".
// Links that are not followed give a single "D" or "F" line, according to what they point to.
TEST_F(WalkTest, ParentsBeforeChildrenInNameOrderWithLinksAsObjects) {
  RecordingPolicy policy(root, false);
  EXPECT_EQ(walk(policy),
            (std::vector<std::string>{"start", "F a.txt", "dir d", "D d", "F d/b.txt", "dir d/e", "D d/e",
                                      "F d/e/c.txt", "after d/e", "D d/loop", "after d", "D ld", "F lf",
                                      "dir s", "D s", "F s/x.txt", "after s", "done"}));
  EXPECT_TRUE(errors.empty());
}

// ld is walked although d was walked before it, since the check concerns the directories the walk
// is currently inside, not those already finished. That is why d/loop and ld/loop stay empty: both
// lead to the root.
TEST_F(WalkTest, FollowedDirectoryLinksAreWalkedOnceOnTheWayDown) {
  RecordingPolicy policy(root, false);
  policy.follow = true;
  // d/loop leads back to the root the walk is inside: entered, not walked.
  EXPECT_EQ(walk(policy),
            (std::vector<std::string>{"start", "F a.txt", "dir d", "D d", "F d/b.txt", "dir d/e", "D d/e",
                                      "F d/e/c.txt", "after d/e", "dir d/loop", "D d/loop", "after d/loop",
                                      "after d", "dir ld", "D ld", "F ld/b.txt", "dir ld/e", "D ld/e",
                                      "F ld/e/c.txt", "after ld/e", "dir ld/loop", "D ld/loop", "after ld/loop",
                                      "after ld", "F lf", "dir s", "D s", "F s/x.txt", "after s", "done"}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(WalkTest, SkippedLinksAndDirectoriesAndAShallowWalk) {
  RecordingPolicy skip(root, true);
  // Skipping at "dir d" drops the object line, the content and the "after" line of d alike.
  skip.answers["dir d"] = CEnumObjectPLC::ACTION_SKIP_DIR;
  EXPECT_EQ(walk(skip), (std::vector<std::string>{"start", "F a.txt", "dir d", "dir s", "D s", "F s/x.txt",
                                                  "after s", "done"}));
  // Without recursion the subdirectories are still reported with their three lines, but nothing
  // inside them is.
  RecordingPolicy shallow(root, true, false);
  EXPECT_EQ(walk(shallow), (std::vector<std::string>{"start", "F a.txt", "dir d", "D d", "after d", "dir s",
                                                     "D s", "after s", "done"}));
}

// A stop works from whichever callback gives it, and no "after" line follows for directories still
// open. "done" must come in each case, because a policy may finish its work there.
TEST_F(WalkTest, AStopEndsTheWalkAndTheEndIsStillReported) {
  struct Case {
    std::string line;
    std::vector<std::string> calls;
  } cases[] = {
      {"F d/b.txt", {"start", "F a.txt", "dir d", "D d", "F d/b.txt", "done"}},
      {"dir d", {"start", "F a.txt", "dir d", "done"}},
      {"after d/e",
       {"start", "F a.txt", "dir d", "D d", "F d/b.txt", "dir d/e", "D d/e", "F d/e/c.txt", "after d/e",
        "done"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    RecordingPolicy policy(root, true);
    policy.answers[c.line] = CEnumObjectPLC::ACTION_STOP;
    EXPECT_EQ(walk(policy), c.calls);
    EXPECT_TRUE(errors.empty());
  }
  RecordingPolicy throwing(root, true);
  // An exception from the policy ends the walk like a stop, but its message lands in the error
  // list instead of reaching the caller.
  throwing.throw_at = "d/b.txt";
  EXPECT_EQ(walk(throwing), (std::vector<std::string>{"start", "F a.txt", "dir d", "D d", "done"}));
  EXPECT_EQ(errors, std::vector<std::string>{"Policy stopped!"});
}

TEST_F(WalkTest, RootsThatAreNoDirectory) {
  RecordingPolicy file(root / "a.txt", false);
  // Here the base is the file's path plus a slash, which the file's own path does not start with,
  // so the line carries the full path.
  EXPECT_EQ(walk(file), (std::vector<std::string>{"start", "F " + (root / "a.txt").string(), "done"}));
  RecordingPolicy missing(root / "none", false);
  EXPECT_EQ(walk(missing), (std::vector<std::string>{"start", "done"}));
  ASSERT_EQ(errors.size(), 1u);
  // The message has to name the path; its exact wording is left open.
  EXPECT_NE(errors[0].find("none"), std::string::npos);
}

}  // namespace
