// Renames into, out of and inside a monitored directory.
#include "judge_fixture.h"

namespace vorn::testing {
namespace {

const std::wstring kDir = L"/srv/www";

// One rename with the policy's answers, and what judge_rename must return and leave in the record.
// A refused record keeps its rename operation and old path. One turned into a remove keeps the old
// path, and one turned into a create takes the new path.
struct RenameCase {
  const char* name;
  const char* role;
  bool is_dir;
  const wchar_t* from;
  const wchar_t* to;
  // Policy answers.
  bool guarded_inside;                 // a guarded item lies in the renamed directory
  // Which set it goes into depends on the role; nullptr leaves both sets empty.
  const wchar_t* exempt_or_untracked;  // host A: exempt object; host B: untracked object
  // Expected.
  bool refused;
  std::uint32_t fop_after;
  const wchar_t* path_after;
  // With nullptr the test only checks that no line speaks of the monitor dir.
  const char* line;
  // Expected for host B when a directory arrives at a name from a place it did not track, or moves
  // to an untracked name; the scan is then of the new path.
  const wchar_t* scan;  // directory scan posted, or nullptr
};

// Example: /srv/www/a.html to /tmp/a.html leaves kDir, so it becomes a remove of /srv/www/a.html.
// The opposite direction, /tmp/b.html to /srv/www/b.html, becomes a create of /srv/www/b.html.
// Guarded content inside a directory makes host A refuse the move both ways, while host B lets it
// through.
const RenameCase kRenames[] = {
    {"A file out", "A", false, L"/srv/www/a.html", L"/tmp/a.html", false, nullptr, false, ARP_FOP_REMOVE,
     L"/srv/www/a.html", "New obj path is OUT of monitor dir. We treat this as remove operation.", nullptr},
    {"A dir out with guarded content", "A", true, L"/srv/www/cache", L"/tmp/cache", true, nullptr, true,
     ARP_FOP_RENAME, L"/srv/www/cache",
     "Intercept potential dangerous rename operation -1! [Append Info]=", nullptr},
    {"A dir out without guarded content", "A", true, L"/srv/www/cache", L"/tmp/cache", false, nullptr, false,
     ARP_FOP_REMOVE, L"/srv/www/cache", "New obj path is OUT of monitor dir.", nullptr},
    {"B dir out", "B", true, L"/srv/www/d", L"/tmp/d", true, nullptr, false, ARP_FOP_REMOVE, L"/srv/www/d",
     "New obj path is OUT of monitor dir.", nullptr},
    {"A file in", "A", false, L"/tmp/b.html", L"/srv/www/b.html", false, nullptr, false, ARP_FOP_CREATE,
     L"/srv/www/b.html", "Old obj path is OUT of monitor dir. We treat this as create operation.", nullptr},
    {"A dir in with guarded content", "A", true, L"/tmp/d", L"/srv/www/d", true, nullptr, true,
     ARP_FOP_RENAME, L"/tmp/d", "Intercept potential dangerous rename operation -2! [Append Info]=", nullptr},
    {"A dir in", "A", true, L"/tmp/d", L"/srv/www/d", false, nullptr, false, ARP_FOP_CREATE, L"/srv/www/d",
     "Old obj path is OUT of monitor dir.", nullptr},
    {"B dir in posts a scan", "B", true, L"/tmp/d", L"/srv/www/d", true, nullptr, false, ARP_FOP_CREATE,
     L"/srv/www/d", "Old obj path is OUT of monitor dir.", L"/srv/www/d"},
    {"A inside, both guarded", "A", false, L"/srv/www/a", L"/srv/www/b", false, nullptr, false,
     ARP_FOP_RENAME, L"/srv/www/a", nullptr, nullptr},
    {"A inside, from exempt", "A", false, L"/srv/www/a.tmp", L"/srv/www/b", false, L"/srv/www/a.tmp", false,
     ARP_FOP_CREATE, L"/srv/www/b", nullptr, nullptr},
    {"A inside, to exempt", "A", false, L"/srv/www/a", L"/srv/www/b.tmp", false, L"/srv/www/b.tmp", false,
     ARP_FOP_REMOVE, L"/srv/www/a", nullptr, nullptr},
    {"A inside, old name excluded", "A", false, L"/srv/www/a.part", L"/srv/www/a.html", false, nullptr, false,
     ARP_FOP_CREATE, L"/srv/www/a.html", nullptr, nullptr},
    {"A inside dir keeps an excluded-looking name", "A", true, L"/srv/www/d.part", L"/srv/www/d", false,
     nullptr, false, ARP_FOP_RENAME, L"/srv/www/d.part", nullptr, nullptr},
    {"B inside, from untracked", "B", false, L"/srv/www/a.tmp", L"/srv/www/b", false, L"/srv/www/a.tmp",
     false, ARP_FOP_CREATE, L"/srv/www/b", nullptr, nullptr},
    {"B inside dir, to untracked", "B", true, L"/srv/www/d", L"/srv/www/e.tmp", false, L"/srv/www/e.tmp",
     false, ARP_FOP_REMOVE, L"/srv/www/d", nullptr, L"/srv/www/e.tmp"},
    {"B inside dir, both tracked", "B", true, L"/srv/www/d", L"/srv/www/e", false, nullptr, false,
     ARP_FOP_RENAME, L"/srv/www/d", nullptr, nullptr},
};

class RenameTest : public JudgeFixture, public ::testing::WithParamInterface<RenameCase> {};

// Calls judge_rename directly, so the return value tells only whether the rename itself is
// refused, not the verdict that handle_arp would give for the rewritten record.
TEST_P(RenameTest, RewritesOrRefuses) {
  const auto& c = GetParam();
  const bool b = c.role[0] == 'B';
  auto plc = add_policy("site", kDir, b, 2);
  plc->guarded_inside = c.guarded_inside;
  if (c.exempt_or_untracked) (b ? plc->untracked : plc->exempt).insert(c.exempt_or_untracked);
  // Set for all rows, but it matters to the two with a .part name: the file a.part renamed to
  // a.html becomes a create, while the directory d.part renamed to d stays a rename.
  cfg->excluded_suffixes.push_back(L".part");
  auto actions = actions_for(c.role);

  auto r = record(c.from, ARP_OP_KD_RENAME, ARP_POS_PRE, c.to);
  r->set_is_dir(c.is_dir ? 1 : 0);
  EXPECT_EQ(actions->judge_rename(r, plc), c.refused);
  EXPECT_EQ(r->get_fop(), c.fop_after);
  EXPECT_EQ(r->get_obj_path_w(), c.path_after);
  if (c.line) {
    // Looks in the plug-in log and the utility's event log together, so a row need not say which
    // of them gets its line.
    EXPECT_EQ(lines_with(c.line).size(), 1u) << c.line;
  } else {
    EXPECT_TRUE(lines_with("monitor dir").empty());
  }
  if (c.scan) {
    EXPECT_EQ(plc->scans, std::vector<std::wstring>{c.scan});
  } else {
    EXPECT_TRUE(plc->scans.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameTest, ::testing::ValuesIn(kRenames), [](const auto& info) {
  std::string name = info.param.name;
  // GoogleTest accepts only letters, digits and underscores in these names and needs them unique:
  // "A file out" becomes A_file_out. Two rows differing only in punctuation would clash.
  for (auto& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// Takes the whole way through handle_arp: the rename is first rewritten, then the RW-Switch policy
// judges the result as a write on the old path.
TEST_F(JudgeFixture, RenamedOutOfTheDirectoryIsJudgedAsRemove) {
  auto plc = add_policy("site", kDir, false, 1);
  auto actions = actions_for("A");
  auto r = record(L"/srv/www/index.html", ARP_OP_KD_RENAME, ARP_POS_PRE, L"/tmp/index.html");
  EXPECT_EQ(actions->handle_arp(r), 3u);
  auto intercept = log->find("Intercept tamper attempt! [Append Info]=");
  ASSERT_EQ(intercept.size(), 1u);
  // The operation field is checked as well, since a refused rename could give the same verdict and
  // the same opening words.
  EXPECT_NE(intercept[0].text.find("[fop]=8"), std::string::npos) << intercept[0].text;

  plc->allow_write = true;
  // Uses a fresh record, because judging has already rewritten the first one. With only the write
  // switch changed, the answer 2 shows that the switch caused the refusal above.
  EXPECT_EQ(actions->handle_arp(record(L"/srv/www/index.html", ARP_OP_KD_RENAME, ARP_POS_PRE, L"/tmp/x")),
            2u);
}

// A policy plug-in that names one policy for every record.
class OnePolicy : public FakePolicy {
 public:
  // Ignores the record's paths. A lookup by path would find no policy for a rename that touches no
  // monitored directory, and the record would pass before the rename was judged.
  std::shared_ptr<CMonitorPLC> policy_find_plc_for_arp(const std::shared_ptr<CARP>&) override { return plc; }
  std::shared_ptr<CMonitorPLC> plc;
};

TEST_F(JudgeFixture, RenameBetweenTwoOutsidePlacesIsRefused) {
  auto one = std::make_shared<OnePolicy>();
  one->plc = std::make_shared<FakeMonitorPLC>("site", kDir, false, 1);
  one->plc->rw_allow_write(true, true);
  // Takes the place of the fixture's policies in the registry, so add_policy would have no effect
  // in this test.
  registry->set_policy(one);
  auto actions = actions_for("A");
  EXPECT_EQ(actions->handle_arp(record(L"/tmp/a", ARP_OP_KD_RENAME, ARP_POS_PRE, L"/tmp/b")), 3u);
  // This is the line of a judgement that ended in an error: handle_arp writes the error text after
  // this prefix and answers 3, instead of letting the error reach the caller.
  auto lines = log->find("[deedhand,aoda,STDE] info=Old obj and new obj are both NOT under monitor dir.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, log_id::KERNBRIDGE);
  EXPECT_EQ(lines[0].level, 2u);
}

}  // namespace
}  // namespace vorn::testing
