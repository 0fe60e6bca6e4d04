/*
 * Checks that a hash tree is saved and signed as a pair or refused, and that a load which times
 * out leaves its tree empty. The save tests first put a good pair on disk, then wrap the real file
 * operations so that one named step fails and signings are counted. After a refused save they
 * compare disk, log and generation mark with the state before. The load test reaches the time-out
 * with a manual clock while a blocked pool thread keeps the restore work queued.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "fakes/manual_clock.h"
#include "hdb_fixture.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

// The product's file work with one step made to fail.
class FailingFiles : public CHdbFileSeam {
 public:
  explicit FailingFiles(std::shared_ptr<CHdbFileSeam> real) : real_(std::move(real)) {}
  std::unique_ptr<std::ostream> open_new(const std::wstring& path) override {
    return fail == "open" ? nullptr : real_->open_new(path);
  }
  void finish(std::unique_ptr<std::ostream> out, const std::wstring& path) override {
    real_->finish(std::move(out), path);
  }
  void sign(const std::wstring& path) override {
    // Counted before the failure, so signs tells attempts and not successes; an unchanged count
    // shows that signing was not reached.
    ++signs;
    if (fail == "sign") throw std::runtime_error("no signer");
    real_->sign(path);
  }
  bool remove(const std::wstring& path) override { return real_->remove(path); }
  bool move(const std::wstring& from, const std::wstring& to) override {
    // Moves are numbered from 1 over the life of the object, failed ones included: with fail set
    // to move2 the first goes through, the second returns false and a third would pass.
    if (fail == "move" + std::to_string(++moves)) return false;
    return real_->move(from, to);
  }
  // The step to fail: open, sign, move1 or move2. Empty, it lets all steps through.
  std::string fail;
  int moves = 0;
  int signs = 0;

 private:
  std::shared_ptr<CHdbFileSeam> real_;
};

class HdbSaveTest : public SignedHdbTest {
 protected:
  std::shared_ptr<CHashDBImpl> saved_tree() {
    write("a", "abc");
    auto hdb = make_hdb();
    insert(*hdb, "a");
    hdb->save_hdb();
    return hdb;
  }
  std::shared_ptr<FailingFiles> failing(CHashDBImpl& hdb, const std::string& step) {
    // A new wrapper for each call: its counts start at 0, so move1 is the first move after the
    // swap and not one made by saved_tree.
    auto files = std::make_shared<FailingFiles>(
        make_hdb_files(utility(), reg.registry->get_crypto(), reg.registry->get_cfg()));
    files->fail = step;
    hdb.set_file_seam(files);
    return files;
  }
};

TEST_F(HdbSaveTest, AFailingStepLeavesThePreviousPairAndMark) {
  for (const char* step : {"open", "sign", "move1", "move2"}) {
    SCOPED_TRACE(step);
    auto hdb = saved_tree();
    const std::uint64_t rdm = hdb->get_rdm();
    const std::string old_hdb = file_text(hdb_file()), old_sig = file_text(sig_file());
    // Makes the tree differ from the saved one, so an unchanged pair on disk proves that the
    // failed save did not reach it.
    write("b", "new");
    insert(*hdb, "b");
    failing(*hdb, step);
    reg.log->clear();
    EXPECT_THROW(hdb->save_hdb(), std::runtime_error);
    EXPECT_EQ(hdb->get_rdm(), rdm);
    EXPECT_TRUE(reg.log->find("HDB saved.").empty());
    EXPECT_FALSE(fs::exists(tmp / "hdb/web1.hdb.tmp.p7s"));
    if (std::string(step) != "move2") {
      EXPECT_EQ(file_text(hdb_file()), old_hdb);
      EXPECT_EQ(file_text(sig_file()), old_sig);
      EXPECT_FALSE(fs::exists(tmp / "hdb/web1.hdb.tmp"));
      EXPECT_TRUE(load_saved());
    } else {
      // The new file is in place without its signature: no load takes it.
      EXPECT_FALSE(load_saved());
    }
    // With the real steps back, the same tree object must save again, even after move2 left files
    // that do not load.
    hdb->set_file_seam(make_hdb_files(utility(), reg.registry->get_crypto(), reg.registry->get_cfg()));
    hdb->save_hdb();
    EXPECT_TRUE(load_saved());
  }
}

TEST_F(HdbSaveTest, PartsBeyondTheirLimitsAreNeverSigned) {
  auto hdb = saved_tree();
  auto files = failing(*hdb, "");
  struct Case {
    const char* what;
    std::function<void(CHashNode&)> edit;
    bool saved;
  };
  // The cases stand on either side of a limit: 510 hex digits are 255 bytes and pass, 512 are 256
  // bytes and fail.
  const Case cases[] = {
      {"hash of 255 bytes", [](CHashNode& n) { n.file_hash.assign(std::string(510, 'a')); },
       true},
      {"hash of 256 bytes", [](CHashNode& n) { n.file_hash.assign(std::string(512, 'a')); },
       false},
      {"link of 65535 bytes", [](CHashNode& n) { n.rare.set_symlink_target(std::string(65535, 'l')); }, true},
      {"link of 65536 bytes", [](CHashNode& n) { n.rare.set_symlink_target(std::string(65536, 'l')); }, false},
      {"security of 65536 bytes", [](CHashNode& n) { n.security_data.assign(65536, 's'); }, false},
      {"path of 65535 bytes", [](CHashNode& n) { n.name.assign(65535, 'p'); }, true},
      {"path of 65536 bytes", [](CHashNode& n) { n.name.assign(65536, 'p'); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = hdb->get_or_create_node(L"limits");
    // get_or_create_node makes directories, so the node is turned into a file by hand before it
    // gets a hash.
    node->is_dir = false;
    node->file_hash.assign(std::string(64, 'b'));
    c.edit(*node);
    const int signs = files->signs;
    const std::string old_hdb = file_text(hdb_file());
    if (c.saved) {
      ASSERT_NO_THROW(hdb->save_hdb());
      // What was written at the limit reads back whole.
      auto loaded = load_saved();
      ASSERT_TRUE(loaded);
      // Looked up by the name the edit left, which in the path case is 65535 letters and no longer
      // limits.
      auto back = loaded->find_node(vorn::from_utf8(node->name.str()));
      ASSERT_TRUE(back);
      EXPECT_TRUE(hdb->same_node(node, back));
      EXPECT_EQ(back->file_hash.text(), node->file_hash.text());
    } else {
      EXPECT_THROW(hdb->save_hdb(), std::runtime_error);
      // The same count as before shows that the refusal came ahead of signing.
      EXPECT_EQ(files->signs, signs);
      EXPECT_EQ(file_text(hdb_file()), old_hdb);
      EXPECT_FALSE(fs::exists(tmp / "hdb/web1.hdb.tmp"));
      EXPECT_FALSE(reg.log->find("HDB tree walk failed, nothing saved").empty());
    }
    node->name = "limits";  // the next case starts from a fresh node
  }
}

TEST_F(HdbSaveTest, RestoreTasksPastTheirTimeOutLeaveTheTreeAlone) {
  auto saved = saved_tree();
  auto clock = std::make_shared<ManualClock>();
  utility()->util_set_clock(clock);
  one_reader();
  // The only reader is busy, so the restore task waits in the queue.
  std::promise<void> release;
  // A shared future can be copied, which std::function asks of the lambda that captures it.
  auto busy = release.get_future().share();
  vault->get_read_pool()->submit(std::make_shared<std::function<void()>>([busy] { busy.wait(); }));

  auto p = policy("web1", root);
  p->settings().single_thread_restore_nodes_work_timeout_val_ms = 1000;
  auto hdb = std::make_shared<CHashDBImpl>(reg.registry, 4, vorn::from_fs_path(hdb_file()), p);
  auto loading = std::async(std::launch::async, [&] {
    return hdb->read_hdb_file(nullptr, true, hdb_file().string(), file_buf(hdb_file()), file_buf(sig_file()));
  });
  // The clock may move once the load is waiting; an earlier advance might not count toward its
  // time-out.
  ASSERT_TRUE(eventually([&] { return !reg.log->find("Waiting all nodes to be restored").empty(); }));
  clock->advance(std::chrono::milliseconds(999));
  // The wait has taken in the advance: still waiting, not ended.
  clock->await_settled();
  EXPECT_EQ(loading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // 999 + 1 ms reaches the limit of 1000 set above.
  clock->advance(std::chrono::milliseconds(1));
  try {
    loading.get();
    FAIL() << "no time-out";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(
        std::string(e.what()).find("[hdbi,rlne] Please contact product manufacturer for technique support."),
        std::string::npos);
  }
  EXPECT_EQ(reg.log->find("Please contact product manufacturer").at(0).level, 0u);

  // Frees the reader, so the queued restore task can run now, after its load has already failed.
  release.set_value();
  ASSERT_TRUE(eventually([&] { return !reg.log->find("HDB load ended.").empty(); }));
  EXPECT_TRUE(hdb->is_empty());
  EXPECT_FALSE(hdb->is_loaded());
}

}  // namespace
