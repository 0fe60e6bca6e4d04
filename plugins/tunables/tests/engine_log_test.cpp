// The policy lines of HDB loading and the scan guard, read back from the file
// that the real log plug-in writes; the locale gives the texts back as they are.
#include <fstream>

#include "fakes/engine_fixture.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

// Drives host A's HDB load through its refusals and then one success, holds a gate against a scan
// on each host, and compares the policy lines in the log file with an exact, ordered list. The log
// plug-in is loaded once for the suite; each test notes the size of the log before it acts and
// reads back only what was appended since. The order of the calls in the test is the order of the
// expected lines, so a step that is moved or added must be matched in the list.
class EngineLogTest : public EngineTest {
 protected:
  static void SetUpTestSuite() {
    EngineTest::SetUpTestSuite();
    support_registry().registry->load_plugin("log");
  }
  void SetUp() override {
    EngineTest::SetUp();
    // With an empty prefix the texts reach the file without "T:"; TearDown puts the prefix back
    // because other tests expect it.
    reg.locale->prefix.clear();
    start_size = fs::exists(log_path) ? fs::file_size(log_path) : 0;
  }
  void TearDown() override {
    reg.locale->prefix = "T:";
    EngineTest::TearDown();
  }
  // "[LEVEL] [0xid] text" of each policy line written since the test began.
  std::vector<std::string> policy_lines() {
    std::ifstream in(log_path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_size));
    std::vector<std::string> out;
    // The cut starts at the first bracket that follows a space, so whatever stands before the
    // level is dropped.
    for (std::string line; std::getline(in, line);)
      if (line.find("[Policy Name]=") != std::string::npos) out.push_back(line.substr(line.find(" [") + 1));
    return out;
  }
  fs::path log_path = reg.dir / "log" / "vorn.log";
  std::uintmax_t start_size = 0;
};

TEST_F(EngineLogTest, LoadingAndScanGuardLines) {
  const std::string a_head = "[0x10004] [Policy Name]=web1 [root-dir]=" + root.string() + " [info]=";
  const std::string b_head = "[0x1000d] [Policy Name]=web1 [root-dir]=" + root.string() + " [info]=";
  auto a = engine(1);
  CHashDBPtr empty;
  // The policy starts with an HDB that holds nothing, which is why the load that succeeds later
  // skips the search for differences.
  vault->create_hash_db(empty, a);
  a->set_hash_db(empty);
  a->load_hdb_from_files();
  write("a.txt", "a");
  build_signed_hdb();
  const std::string sig = sig_file().string();
  // The HDB file stays in place without its signature, so this load gets past the first check and
  // fails at the second.
  fs::rename(sig, sig + ".aside");
  a->load_hdb_from_files();
  fs::rename(sig + ".aside", sig);
  *a->is_policy_need_exit() = 1;
  // The stop byte takes effect after "Loading HDB from memory ..." is logged. Nothing is
  // installed: the later load still finds the old HDB empty.
  a->load_hdb_from_files();
  *a->is_policy_need_exit() = 0;
  {
    // The gate is held only within this block; the next load needs it free.
    auto busy = a->hdb_state().load_gate().enter();
    a->load_hdb_from_files();
  }
  a->load_hdb_from_files();
  {
    auto busy = a->hdb_state().load_gate().enter();
    EXPECT_FALSE(a->scan_dir_guarded(a->settings().dir, &a->exit_flag(), false));
  }
  auto b = engine(2);
  {
    auto busy = b->hdb_state().save_gate().enter();
    EXPECT_FALSE(b->scan_dir_guarded(b->settings().dir, &b->exit_flag(), false));
  }

  std::vector<std::string> lines = policy_lines();
  // The build of the signed HDB by host B writes its own lines; only host A's and the guard's are compared.
  std::vector<std::string> mine;
  // Host B's guard line is picked by its text, since its head carries another id than host A's.
  for (auto& l : lines)
    if (l.find(a_head) != std::string::npos ||
        l.find("There is another thread scanning") != std::string::npos)
      mine.push_back(l);
  EXPECT_EQ(mine,
            (std::vector<std::string>{
                "[CRITICAL] " + a_head + "HDB file NOT exist! [HDB]=" + hdb_file().string(),
                "[CRITICAL] " + a_head + "HDB PKCS#7 digital signature file NOT exist! [HDB-Sig]=" + sig,
                "[NOTICE] " + a_head + "Loading HDB from memory ...",
                "[CRITICAL] " + a_head + "[mplci,lnhd,STDE] info=[mpi,lnhd] Monitor policy is stopped-1!",
                "[DEBUG] " + a_head +
                    "There is another thread loading HDB or enumerating some dir, we should abort...",
                "[NOTICE] " + a_head + "Loading HDB from memory ...",
                "[NOTICE] " + a_head + "Old HDB is empty and skip finding different.",
                "[NOTICE] " + a_head + "New HDB loaded.",
                "[NOTICE] " + a_head +
                    "There is another thread scanning some dir or loading HDB file, we should abort. We "
                    "want scan dir=" +
                    root.string(),
                "[NOTICE] " + b_head +
                    "There is another thread scanning some dir or saving HDB file, we should abort. We "
                    "want scan dir=" +
                    root.string(),
            }));
}

}  // namespace
