// The decision order on one record: host role x policy mode x what the HDB knows.
#include "judge_fixture.h"

namespace vorn::testing {
namespace {

const std::wstring kDir = L"/srv/www";
const std::wstring kFile = L"/srv/www/index.html";

struct DecisionCase {
  const char* name;
  const char* role;
  std::uint32_t mode;  // 1 RW-Switch, 2 Timing-Sync, 3 Smart-Sync
  bool in_hdb;
  bool allow_read;
  bool allow_write;
  std::uint32_t sfop;
  std::uint32_t pos;
  std::uint32_t expect;
  const char* line;  // a line that must be written (nullptr: no intercept line at all)
  std::uint32_t line_id;
};

const DecisionCase kDecisions[] = {
    {"A RW write forbidden", "A", 1, false, true, false, ARP_OP_KD_OPEN_WRITE, 1, 3,
     "Intercept tamper attempt! [Append Info]=", log_id::DEEDHAND},
    {"A RW write allowed", "A", 1, false, true, true, ARP_OP_KD_OPEN_WRITE, 1, 2, nullptr, 0},
    {"A RW read forbidden", "A", 1, false, false, false, ARP_OP_KD_READ, 1, 3,
     "Intercept illegal read attempt! [Append Info]=", log_id::DEEDHAND_JUDGE},
    {"A RW read allowed", "A", 1, false, true, false, ARP_OP_KD_READ, 1, 2, nullptr, 0},
    {"A RW known object still refused", "A", 1, true, true, false, ARP_OP_KD_OPEN_WRITE, 1, 3,
     "Intercept tamper attempt!", log_id::DEEDHAND},
    {"A RW ring-3 data", "A", 1, false, true, false, ARP_OP_DM_MODIFIED, 3, 3,
     "[deedhand,aoda,STDE] info=[Bad logic]RW-Switch do NOT support ring3 monitor data!", log_id::KERNBRIDGE},
    {"A Timing known object passes", "A", 2, true, true, false, ARP_OP_KD_OPEN_WRITE, 1, 2, nullptr, 0},
    {"A Timing unknown write", "A", 2, false, true, false, ARP_OP_KD_OPEN_WRITE, 1, 3,
     "Intercept tamper attempt! [Append Info]=", log_id::DEEDHAND},
    {"A Timing unknown read: engine's answer", "A", 2, false, true, false, ARP_OP_KD_READ, 1, 5, nullptr, 0},
    {"A Timing remove seen after", "A", 2, false, true, false, ARP_OP_KD_DELETE, 2, 3,
     "Intercept tamper attempt!", log_id::DEEDHAND},
    // Off Windows the driver tells host A of what it saw only afterwards:
    // checked later like ring-3 data, or in RW-Switch put right at once.
    {"A Timing write seen after", "A", 2, false, true, false, ARP_OP_KD_WRITE, 2, 7, nullptr, 0},
    {"A Timing known object written, seen after: checked at once", "A", 2, true, true, false, ARP_OP_KD_WRITE,
     2, 7, nullptr, 0},
    {"A RW remove seen after", "A", 1, false, true, false, ARP_OP_KD_DELETE, 2, 3,
     "Intercept tamper attempt! [Append Info]=", log_id::DEEDHAND},
    {"A RW attributes seen after", "A", 1, false, true, false, ARP_OP_KD_SET_BASIC_INFO, 2, 3,
     "Intercept tamper attempt! [Append Info]=", log_id::DEEDHAND},
    {"A RW remove seen after, writing allowed", "A", 1, false, true, true, ARP_OP_KD_DELETE, 2, 2, nullptr,
     0},
    {"A Timing ring-3 write deferred", "A", 2, false, true, false, ARP_OP_DM_MODIFIED, 3, 7, nullptr, 0},
    {"A Smart ignores the HDB", "A", 3, true, true, false, ARP_OP_KD_OPEN_WRITE, 1, 3,
     "Intercept tamper attempt!", log_id::DEEDHAND},
    {"B Timing known object passes", "B", 2, true, true, false, ARP_OP_KD_OPEN_WRITE, 1, 2, nullptr, 0},
    {"B Timing write asked before", "B", 2, false, true, false, ARP_OP_KD_OPEN_WRITE, 1, 3,
     "[deedhand,aoda,STDE] info=[aoa,jk] Can NOT trigger here!", log_id::KERNBRIDGE},
    {"B Timing create seen after", "B", 2, false, true, false, ARP_OP_KD_OPEN_WRITE, 2, 2, nullptr, 0},
    {"B Smart remove seen after", "B", 3, false, true, false, ARP_OP_KD_DELETE, 2, 2, nullptr, 0},
    {"B read", "B", 2, false, true, false, ARP_OP_KD_READ, 1, 2, nullptr, 0},
    {"AB judges as B", "AB", 2, false, true, false, ARP_OP_KD_OPEN_WRITE, 1, 3,
     "[aoa,jk] Can NOT trigger here!", log_id::KERNBRIDGE},
    {"AB known object passes", "AB", 2, true, true, false, ARP_OP_KD_OPEN_WRITE, 1, 2, nullptr, 0},
};

class DecisionTest : public JudgeFixture, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, ResultAndLines) {
  const auto& c = GetParam();
  const bool b = std::string(c.role).find('B') != std::string::npos;
  auto plc = add_policy(b ? "site-b" : "site-a", kDir, b, c.mode);
  plc->allow_read = c.allow_read;
  plc->allow_write = c.allow_write;
  plc->action = c.sfop == ARP_OP_KD_READ ? 5 : 3;
  if (c.in_hdb) plc->in_hdb.insert(kFile);
  auto actions = actions_for(c.role);

  auto r = record(kFile, c.sfop, c.pos);
  EXPECT_EQ(actions->handle_arp(r), c.expect);

  // The record line comes first, under the host's own id and level.
  auto record_lines = log->find("[1] [fop]=");
  ASSERT_EQ(record_lines.size(), 1u);
  EXPECT_EQ(record_lines[0].id, b ? log_id::RECORD_B : log_id::RECORD_A);
  EXPECT_EQ(record_lines[0].level, b ? 5u : 6u);

  if (c.line) {
    auto found = log->find(c.line);
    ASSERT_EQ(found.size(), 1u) << c.line;
    EXPECT_EQ(found[0].id, c.line_id);
    if (std::string(c.line).find("[Append Info]=") != std::string::npos) {
      EXPECT_NE(found[0].text.find(r->to_text()), std::string::npos);
    }
  } else {
    EXPECT_TRUE(log->find("Intercept").empty());
    EXPECT_TRUE(log->find("[deedhand,aoda").empty());
  }

  std::uint64_t records, denied, tasks_b, tasks_a, moved;
  actions->get_counters(false, records, denied, tasks_b, tasks_a, moved);
  EXPECT_EQ(records, 1u);
  EXPECT_EQ(denied, c.expect == 3 || c.expect == 7 ? 1u : 0u);
}

// A process repeating a refused write or read in a loop: a line a minute for
// it and the file, ten a minute of each kind whatever the number of processes
// and files; the verdict and the count of denials are every one's.
TEST_F(JudgeFixture, RefusalsInALoopWriteBoundedLines) {
  auto plc = add_policy("site-a", kDir, false, 1);
  plc->allow_read = false;
  plc->allow_write = false;
  auto actions = actions_for("A");
  for (const auto& [sfop, line] : {std::pair{ARP_OP_KD_OPEN_WRITE, "Intercept tamper attempt!"},
                                   std::pair{ARP_OP_KD_READ, "Intercept illegal read attempt!"}}) {
    SCOPED_TRACE(line);
    auto refuse = [&](const std::wstring& path, std::uint64_t pid) {
      auto r = record(path, sfop, 1);
      r->set_pid(pid);
      return actions->handle_arp(r);
    };
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(refuse(kFile, 4242), 3u);
    EXPECT_EQ(log->find(line).size(), 1u);
    EXPECT_EQ(refuse(kDir + L"/other.html", 4242), 3u);
    EXPECT_EQ(log->find(line).size(), 2u) << "another file is told apart";
    for (int i = 0; i < 100; ++i)
      EXPECT_EQ(refuse(kDir + L"/p" + std::to_wstring(i) + L".html", 5000 + i), 3u);
    EXPECT_EQ(log->find(line).size(), 10u);
    utility->clock->advance(std::chrono::minutes(1));
    EXPECT_EQ(refuse(kFile, 4242), 3u);
    const auto lines = log->find(line);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_NE(lines.back().text.find(" [lines left out since the last one]=" + std::to_string(2999 + 92)),
              std::string::npos)
        << lines.back().text;
  }
  std::uint64_t records, denied, tasks_b, tasks_a, moved;
  actions->get_counters(false, records, denied, tasks_b, tasks_a, moved);
  EXPECT_EQ(denied, 2u * (3000 + 1 + 100 + 1));
}

// The ten lines a minute of a kind are each user's: reads refused in a loop
// by one user's processes never silence another user's first refusal.
TEST_F(JudgeFixture, OneUsersRefusalsNeverSilenceAnothersFirst) {
  auto plc = add_policy("site-a", kDir, false, 1);
  plc->allow_read = false;
  plc->allow_write = false;
  auto actions = actions_for("A");
  auto refuse = [&](std::uint32_t sfop, std::uint32_t pid, const std::string& user) {
    auto r = record(kDir + L"/p" + std::to_wstring(pid) + L".html", sfop, 1);
    auto context = std::make_shared<FakeContext>();
    context->pid = pid;
    context->process_user = user;
    r->set_context(context);
    return actions->handle_arp(r);
  };
  for (std::uint32_t pid = 5000; pid < 5012; ++pid) ASSERT_EQ(refuse(ARP_OP_KD_READ, pid, "nobody"), 3u);
  for (std::uint32_t pid = 6000; pid < 6012; ++pid)
    ASSERT_EQ(refuse(ARP_OP_KD_OPEN_WRITE, pid, "nobody"), 3u);
  EXPECT_EQ(log->find("Intercept illegal read attempt!").size(), 10u);
  EXPECT_EQ(log->find("Intercept tamper attempt!").size(), 10u);
  ASSERT_EQ(refuse(ARP_OP_KD_READ, 7000, "root"), 3u);
  ASSERT_EQ(refuse(ARP_OP_KD_OPEN_WRITE, 7001, "root"), 3u);
  ASSERT_EQ(refuse(ARP_OP_KD_OPEN_WRITE, 7002, "www-data"), 3u);
  const auto reads = log->find("Intercept illegal read attempt!");
  const auto tampers = log->find("Intercept tamper attempt!");
  ASSERT_EQ(reads.size(), 11u) << "root's first refused read was not written";
  ASSERT_EQ(tampers.size(), 12u) << "root's or www-data's first refused write was not written";
  EXPECT_NE(reads.back().text.find("p7000.html"), std::string::npos) << reads.back().text;
  EXPECT_NE(tampers.back().text.find("p7002.html"), std::string::npos) << tampers.back().text;
}

// Only a read-only open the driver holds, passed for the file's place in the
// HDB or by an RW-Switch policy that allows reads as a whole, may be kept by
// the driver: not one refused, judged by the engine or another host's role.
TEST_F(JudgeFixture, OnlyAReadPassedWhateverOpensItMayBeKept) {
  struct Case {
    const char* what;
    const char* role;
    std::uint32_t mode;
    bool in_hdb;
    std::uint32_t sfop, pos;
    bool keep;
    bool allow_read = true;
  } cases[] = {
      {"Timing read-only open of a known file", "A", 2, true, ARP_OP_KD_OPEN_READ, ARP_POS_POST, true},
      {"Timing unknown file", "A", 2, false, ARP_OP_KD_OPEN_READ, ARP_POS_POST, false},
      {"Timing write-intent open", "A", 2, true, ARP_OP_KD_OPEN_WRITE, ARP_POS_POST, false},
      {"Timing read of content", "A", 2, true, ARP_OP_KD_READ, ARP_POS_PRE, false},
      {"RW-Switch read allowed by the switch", "A", 1, true, ARP_OP_KD_OPEN_READ, ARP_POS_POST, true},
      {"RW-Switch read refused by the switch", "A", 1, true, ARP_OP_KD_OPEN_READ, ARP_POS_POST, false, false},
      {"RW-Switch write-intent open", "A", 1, true, ARP_OP_KD_OPEN_WRITE, ARP_POS_POST, false},
      {"RW-Switch read of content", "A", 1, true, ARP_OP_KD_READ, ARP_POS_PRE, false},
      {"host B", "B", 2, true, ARP_OP_KD_OPEN_READ, ARP_POS_POST, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const bool b = std::string(c.role) == "B";
    auto plc = add_policy("site" + std::to_string(n++), kDir, b, c.mode);
    plc->allow_read = c.allow_read;
    if (c.in_hdb) plc->in_hdb.insert(kFile);
    auto r = record(kFile, c.sfop, c.pos);
    actions_for(c.role)->handle_arp(r);
    EXPECT_EQ(r->get_verdict_keepable(), c.keep) << c.what;
    policies->policies.clear();
  }
}

// A change seen afterwards in an RW-Switch directory is refused in name and
// put right by the engine's check, counted once; Windows never sends one.
TEST_F(JudgeFixture, ChangeSeenAfterwardsInRwSwitchIsPutRight) {
  auto plc = add_policy("locked", kDir, false, 1);
  plc->allow_read = true;
  auto actions = actions_for("A");
  EXPECT_EQ(actions->handle_arp(record(kFile, ARP_OP_KD_DELETE, ARP_POS_POST)), 3u);
  EXPECT_EQ(plc->actions_asked.load(), 1);
  std::uint64_t records, denied, tasks_b, tasks_a, moved;
  actions->get_counters(true, records, denied, tasks_b, tasks_a, moved);
  EXPECT_EQ(denied, 1u);
  // A refusable post-create decision is checked too: the engine finds nothing to put right.
  EXPECT_EQ(actions->handle_arp(record(kFile, ARP_OP_KD_OPEN_WRITE, ARP_POS_POST)), 3u);
  EXPECT_EQ(plc->actions_asked.load(), 2);

  utility->is_windows = true;
  EXPECT_EQ(actions->handle_arp(record(kFile, ARP_OP_KD_SET_BASIC_INFO, ARP_POS_POST)), 3u);
  EXPECT_EQ(log->find("[aoa,jk-2] Bad logic,can NOT trigger here!").size(), 1u);
  EXPECT_EQ(actions->handle_arp(record(kFile, ARP_OP_KD_DELETE, ARP_POS_POST)), 3u);
  EXPECT_EQ(plc->actions_asked.load(), 2);
  utility->is_windows = false;
}

// Records made in user mode for an RW-Switch directory: the engine's scan of
// its HDB compares each object (throwing here ended the scan after one object
// and left every file reported lost), the web server's read follows the read
// switch, and ring-3 monitor data still has no place.
TEST_F(JudgeFixture, RwSwitchUserModeRecordsByWhereTheyComeFrom) {
  struct Case {
    const char* name;
    std::uint32_t source;
    std::uint32_t sfop;
    bool through_judge;  // the engine's call, else the one that finds the policy
    bool allow_read;
    bool allow_write;
    std::uint32_t expect;  // 0: the judgement fails
    int engine_asked;
    const char* line;
  };
  const Case cases[] = {
      {"scan: the engine compares", ARP_SRC_SCAN_DIR_AO_OBJ, ARP_OP_TPL_READ, true, true, false, 3, 1,
       nullptr},
      {"scan, reads refused: still compared", ARP_SRC_SCAN_DIR_AO_OBJ, ARP_OP_TPL_READ, true, false, false, 3,
       1, nullptr},
      {"lost object patched", ARP_SRC_SCAN_DIR_PATCH_LOST, ARP_OP_TPL_READ, true, true, false, 3, 1, nullptr},
      {"scan, writing allowed", ARP_SRC_SCAN_DIR_AO_OBJ, ARP_OP_TPL_READ, true, true, true, 2, 0, nullptr},
      {"web read allowed", ARP_SRC_ZRP_IN_WEB, ARP_OP_TPL_READ, false, true, false, 2, 0, nullptr},
      {"web read refused", ARP_SRC_ZRP_IN_WEB, ARP_OP_TPL_READ, false, false, false, 3, 0,
       "Intercept illegal read attempt! [Append Info]="},
      {"ring-3 monitor data", ARP_SRC_DIR_MONITOR, ARP_OP_DM_MODIFIED, true, true, false, 0, 0, nullptr},
      {"user-mode write", ARP_SRC_ZRP_IN_WEB, ARP_OP_DM_MODIFIED, false, true, false, 3, 0,
       "[deedhand,aoda,STDE] info=[Bad logic]RW-Switch do NOT support ring3 monitor data!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    policies->policies.clear();
    log->clear();
    auto plc = add_policy("locked", kDir, false, 1);
    plc->allow_read = c.allow_read;
    plc->allow_write = c.allow_write;
    plc->action = 3;
    auto actions = actions_for("A");
    auto r = record(kFile, ARP_OP_TPL_READ, ARP_POS_RING3);
    r->set_source(c.source);
    r->set_sfop(c.sfop);
    if (!c.through_judge) {
      EXPECT_EQ(actions->handle_arp(r), c.expect);
    } else if (c.expect == 0) {
      std::uint8_t verdict = 0;
      try {
        actions->judge_arp(plc, r, &verdict);
        ADD_FAILURE() << "judged";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[Bad logic]RW-Switch do NOT support ring3 monitor data!");
      }
    } else {
      std::uint8_t verdict = 0;
      EXPECT_EQ(actions->judge_arp(plc, r, &verdict), c.expect);
    }
    EXPECT_EQ(plc->actions_asked.load(), c.engine_asked);
    if (c.line) {
      EXPECT_EQ(log->find(c.line).size(), 1u);
    } else {
      EXPECT_TRUE(log->find("Intercept").empty());
      EXPECT_TRUE(log->find("[Bad logic]").empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Order, DecisionTest, ::testing::ValuesIn(kDecisions), [](const auto& info) {
  std::string name = info.param.name;
  for (auto& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST_F(JudgeFixture, HostBHandsChangesOnByMode) {
  auto timing = add_policy("timing", L"/srv/t", true, 2);
  auto smart = add_policy("smart", L"/srv/s", true, 3);
  auto actions = actions_for("B");
  EXPECT_EQ(actions->handle_arp(record(L"/srv/t/a", ARP_OP_KD_OPEN_WRITE, ARP_POS_POST)), 2u);
  EXPECT_EQ(actions->handle_arp(record(L"/srv/s/b", ARP_OP_KD_DELETE, ARP_POS_POST)), 2u);
  ASSERT_EQ(timing->tree_updates.size(), 1u);
  EXPECT_EQ(timing->tree_updates[0].path, L"/srv/t/a");
  // Through the driver the change waits out the continuous-write delay.
  EXPECT_FALSE(timing->tree_updates[0].immediate);
  EXPECT_EQ(smart->sync_items, std::vector<std::wstring>{L"/srv/s/b"});
  EXPECT_TRUE(smart->tree_updates.empty());

  // The engine's own records are applied at once.
  std::uint8_t verdict = 0;
  EXPECT_EQ(actions->judge_arp(timing, record(L"/srv/t/c", ARP_OP_KD_OPEN_WRITE, ARP_POS_RING3), &verdict),
            2u);
  ASSERT_EQ(timing->tree_updates.size(), 2u);
  EXPECT_TRUE(timing->tree_updates[1].immediate);
}

// Host B publishes by changing its own tree: a change it is told of after
// the fact reaches its HDB also for an object the HDB knows already.
TEST_F(JudgeFixture, HostBTakesChangesOfObjectsItsHdbKnows) {
  auto plc = add_policy("trusted", kDir, true, 2);
  const std::wstring temp = L"/srv/www/sedAb12Cd";
  plc->in_hdb = {kFile, temp};
  auto actions = actions_for("B");
  struct Case {
    const char* name;
    CARPPtr record;
    std::uint32_t fop;
  };
  const Case cases[] = {
      {"in-place write", record(kFile, ARP_OP_KD_WRITE, ARP_POS_POST), ARP_FOP_WRITE_CONTENT},
      {"an editor's temp file renamed onto the page", record(temp, ARP_OP_KD_RENAME, ARP_POS_POST, kFile),
       ARP_FOP_RENAME},
      {"removal", record(kFile, ARP_OP_KD_DELETE, ARP_POS_POST), ARP_FOP_REMOVE},
  };
  for (const auto& c : cases) {
    plc->tree_updates.clear();
    EXPECT_EQ(actions->handle_arp(c.record), 2u) << c.name;
    ASSERT_EQ(plc->tree_updates.size(), 1u) << c.name;
    EXPECT_EQ(plc->tree_updates[0].fop, c.fop) << c.name;
    EXPECT_EQ(plc->tree_updates[0].path, c.record->get_obj_path_w()) << c.name;
  }
  // Asked before the operation (no driver does so on host B), a known object still passes untouched.
  plc->tree_updates.clear();
  EXPECT_EQ(actions->handle_arp(record(kFile, ARP_OP_KD_OPEN_WRITE, ARP_POS_PRE)), 2u);
  EXPECT_TRUE(plc->tree_updates.empty());
}

TEST_F(JudgeFixture, OutsideWhatThePolicyGuardsIsAllowed) {
  auto a_plc = add_policy("a", L"/srv/a", false, 2);
  a_plc->exempt.insert(L"/srv/a/cache.tmp");
  auto b_plc = add_policy("b", L"/srv/b", true, 2);
  b_plc->untracked.insert(L"/srv/b/cache.tmp");

  std::uint8_t verdict = 0;
  auto on_a = actions_for("A");
  EXPECT_EQ(on_a->judge_arp(a_plc, record(L"/srv/a/cache.tmp", ARP_OP_KD_OPEN_WRITE), &verdict), 1u);
  EXPECT_EQ(verdict, 1);
  verdict = 0;
  auto on_b = actions_for("B");
  EXPECT_EQ(on_b->judge_arp(b_plc, record(L"/srv/b/cache.tmp", ARP_OP_KD_OPEN_WRITE), &verdict), 1u);
  EXPECT_EQ(verdict, 1);
  EXPECT_EQ(a_plc->anti_virus_checks, 1);
  EXPECT_EQ(b_plc->anti_virus_checks, 1);

  // judge_arp has no net: the errors of the judgement reach the caller.
  EXPECT_THROW(on_b->judge_arp(b_plc, record(L"/srv/b/x", ARP_OP_KD_OPEN_WRITE), &verdict),
               std::runtime_error);
}

TEST_F(JudgeFixture, PassesBeforeTheJudgement) {
  auto plc = add_policy("site", kDir, false, 1);
  auto self = add_policy("{SPT-ZRP-SCP}", L"/vorn", false, 2);
  auto actions = actions_for("A");

  struct Case {
    const char* name;
    std::function<CARPPtr()> make;
    std::uint32_t expect;
  };
  const Case cases[] = {
      {"no policy", [&] { return record(L"/elsewhere/x", ARP_OP_KD_OPEN_WRITE); }, 2},
      {"self-protection, other file", [&] { return record(L"/vorn/notes.txt", ARP_OP_KD_OPEN_WRITE); }, 2},
      {"self-protection, product file", [&] { return record(L"/vorn/QEL_Vorn.dat", ARP_OP_KD_OPEN_WRITE); },
       3},
      {"self-protection, product file read", [&] { return record(L"/vorn/qel_vorn.dat", ARP_OP_KD_READ); },
       2},
      {"own process",
       [&] {
         auto r = record(kFile, ARP_OP_KD_OPEN_WRITE);
         auto context = std::make_shared<FakeContext>();
         context->pid = static_cast<std::uint32_t>(::getpid());
         r->set_context(context);
         return r;
       },
       2},
      {"other process", [&] { return record(kFile, ARP_OP_KD_OPEN_WRITE); }, 3},
  };
  for (auto& c : cases) EXPECT_EQ(actions->handle_arp(c.make()), c.expect) << c.name;

  // The policy's own partial-files directory: the product's process alone
  // opens or moves anything there, though the policy judges nothing in it.
  plc->partial_dir = kDir + L"/.vorn-partial";
  const std::wstring partial = plc->partial_dir + L"/d/shell.php.nftcache";
  plc->exempt.insert(partial);
  auto own = [&](CARPPtr r) {
    auto context = std::make_shared<FakeContext>();
    context->pid = static_cast<std::uint32_t>(::getpid());
    r->set_context(context);
    return r;
  };
  const Case partial_cases[] = {
      {"partial file, own process", [&] { return own(record(partial, ARP_OP_KD_OPEN_WRITE)); }, 2},
      {"partial file, other process", [&] { return record(partial, ARP_OP_KD_OPEN_WRITE); }, 3},
      {"partial file read", [&] { return record(partial, ARP_OP_KD_READ); }, 3},
      {"moved into it", [&] { return record(kFile, ARP_OP_KD_RENAME, ARP_POS_PRE, partial); }, 3},
  };
  for (auto& c : partial_cases) EXPECT_EQ(actions->handle_arp(c.make()), c.expect) << c.name;
  plc->partial_dir.clear();

  auto not_found = utility->events_with("Policy not found!");
  ASSERT_EQ(not_found.size(), 1u);
  EXPECT_EQ(not_found[0].id, log_id::POLICY_A);
  EXPECT_EQ(not_found[0].level, 6u);
  EXPECT_EQ(not_found[0].text.find("Policy not found! [Append info]= [fop]="), 0u);

  plc->gate_open = true;
  EXPECT_EQ(actions->handle_arp(record(kFile, ARP_OP_KD_OPEN_WRITE)), 2u);
}

TEST_F(JudgeFixture, CountersAndEngineCounts) {
  auto plc = add_policy("site", kDir, false, 1);
  auto actions = actions_for("A");
  EXPECT_EQ(actions->handle_arp(record(kFile, ARP_OP_KD_OPEN_WRITE)), 3u);
  EXPECT_EQ(actions->handle_arp(record(kFile, ARP_OP_KD_READ)), 2u);
  EXPECT_EQ(actions->handle_arp(record(L"/elsewhere", ARP_OP_KD_READ)), 2u);
  // The engine counts records that reach its policy and its refusals.
  EXPECT_EQ(plc->counters[to_wire(CounterKind::record)], 2u);
  EXPECT_EQ(plc->counters[to_wire(CounterKind::denied)], 1u);

  std::uint64_t v[5];
  actions->get_counters(true, v[0], v[1], v[2], v[3], v[4]);
  EXPECT_EQ(v[0], 3u);
  EXPECT_EQ(v[1], 1u);
  actions->get_counters(true, v[0], v[1], v[2], v[3], v[4]);
  for (auto value : v) EXPECT_EQ(value, 0u);

  EXPECT_EQ(actions->count_result(nullptr, to_wire(CounterKind::task_a), true), 1u);
  EXPECT_EQ(actions->count_result(nullptr, 20, true), 0u);
  try {
    actions->count_result(nullptr, 26, true);
    FAIL() << "kind 26 was counted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[deedhand,ixc] bad cfs type! val=26");
  }
  // A policy that disabled the cache-file skip counts in the engine alone.
  plc->cache_skip_disabled = true;
  EXPECT_EQ(actions->count_result(plc, to_wire(CounterKind::task_b), true), 0u);
  EXPECT_EQ(plc->counters[to_wire(CounterKind::task_b)], 1u);
}

TEST_F(JudgeFixture, RingThreeRefusalFoundLaterIsCounted) {
  auto plc = add_policy("site", kDir, false, 2);
  plc->action = 3;
  auto actions = actions_for("A");
  // The test pools run a task as it is submitted.
  EXPECT_EQ(actions->handle_arp(record(kFile, ARP_OP_DM_MODIFIED, ARP_POS_RING3)), 7u);
  std::uint64_t v[5];
  actions->get_counters(false, v[0], v[1], v[2], v[3], v[4]);
  EXPECT_EQ(v[1], 1u);
  plc->action = 2;
  EXPECT_EQ(actions->handle_arp(record(kFile, ARP_OP_DM_MODIFIED, ARP_POS_RING3)), 7u);
  actions->get_counters(false, v[0], v[1], v[2], v[3], v[4]);
  EXPECT_EQ(v[1], 1u);
}

}  // namespace
}  // namespace vorn::testing
