// A save killed half way leaves the previous HDB and its signature valid.
#include <gtest/gtest.h>
#include <signal.h>

#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "fakes/test_pki.h"
#include "hdb_fixture.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

// Adds nothing to the fixture; it gives this test a suite name of its own.
class HdbKillTest : public SignedHdbTest {};

TEST_F(HdbKillTest, AKilledSaveLeavesThePreviousPair) {
  for (int i = 0; i < 20; ++i)
    write("d" + std::to_string(i % 4) + "/f" + std::to_string(i), std::string(500, 'a' + i));
  for (const char* step : {"write", "sign"}) {
    SCOPED_TRACE(step);
    // Both passes use the same HDB name, so files of the first must not be taken for those of the
    // second.
    fs::remove_all(tmp / "hdb");
    const fs::path out = tmp / (std::string(step) + ".out");
    // The child completes one save, prints its mark, changes the tree and blocks in the second
    // save at the given step.
    int pid = spawn_program(
        HDB_SAVE_CHILD, {reg.dir.path().string(), root.string(), hdb_file().string(), step}, tmp.path(), out);
    ASSERT_TRUE(wait_for_text(out, "blocked")) << read_file(out);
    // SIGKILL can't be caught, so the child gets no chance to clean up.
    vorn::testing::signal_process(pid, SIGKILL);
    wait_program(pid);

    const std::string text = read_file(out);
    // Skips the six characters of "saved "; the number ends at the line break.
    const std::uint64_t first = std::stoull(text.substr(text.find("saved ") + 6));
    EXPECT_TRUE(fs::exists(tmp / "hdb/web1.hdb.tmp"));  // the second save was under way
    auto loaded = load_saved();
    ASSERT_TRUE(loaded);
    // The mark of the first save shows that the unfinished one replaced nothing.
    EXPECT_EQ(loaded->get_rdm(), first);
    EXPECT_FALSE(loaded->is_empty());
    auto verified =
        run_program(openssl_program(),
                    {"cms", "-verify", "-binary", "-inform", "DER", "-in", sig_file().string(), "-content",
                     hdb_file().string(), "-CAfile", ca.cert, "-purpose", "any", "-out", "/dev/null"});
    EXPECT_EQ(verified.exit_code, 0) << verified.out;

    // The next save in this process cleans up after the killed one.
    loaded->save_hdb();
    EXPECT_FALSE(fs::exists(tmp / "hdb/web1.hdb.tmp") || fs::exists(tmp / "hdb/web1.hdb.tmp.p7s"));
    EXPECT_TRUE(load_saved());
  }
}

}  // namespace
