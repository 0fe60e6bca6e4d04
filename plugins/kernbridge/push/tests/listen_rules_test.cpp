// The port-defender policies as listen rules: what the kernel can check is
// kept, what it cannot leaves the listen to the judgement, and never a rule
// that decides otherwise than its policy would.
#include "listen_rules.h"

#include <gtest/gtest.h>

#include <map>

using namespace vorn::drv;
using vorn::kernbridge::listen_rules_of;
using vorn::kernbridge::ListenRuleLookups;

namespace {

// A policy whose terms the test dictates; constructed with nullopt it stands for one that cannot
// give any. The matching itself is not used here.
class TermsPolicy : public CNetMonPlc {
 public:
  explicit TermsPolicy(std::optional<CNetMonPlcTerms> terms) : terms_(std::move(terms)) {}
  const std::string& get_name() override { return name_; }
  bool is_match(const CARPPtr&) override { return false; }
  bool get_terms(CNetMonPlcTerms& out) override {
    // Without terms out is left as it was, and the false result tells the caller not to read it.
    if (terms_) out = *terms_;
    return terms_.has_value();
  }

 private:
  std::optional<CNetMonPlcTerms> terms_;
  std::string name_ = "p";
};

ListenRuleLookups lookups() {
  ListenRuleLookups l;
  l.uids_of = [](const std::string& name) {
    static const std::map<std::string, std::vector<std::uint32_t>> users = {
        {"www-data", {33}}, {"WWW-Data", {33}}, {"root", {0}}, {"4242", {4242}}};
    // Makes up a user for each second letter, so "ua" has uid 5000 + 97 = 5097 and "ub" has 5098.
    // Distinct uids are needed to overrun the uid limit, as equal ones would be merged.
    if (name.rfind("u", 0) == 0 && name.size() > 1 && name != "u")
      return std::vector<std::uint32_t>{5000u + name[1]};
    auto it = users.find(name);
    return it == users.end() ? std::vector<std::uint32_t>{} : it->second;
  };
  l.program_of = [](const std::wstring& path) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    if (path == L"/usr/sbin/nginx") return std::make_pair(std::uint64_t{8} << 20 | 1, std::uint64_t{77});
    if (path == L"/usr/bin/python3") return std::make_pair(std::uint64_t{8} << 20 | 1, std::uint64_t{78});
    // The last character serves as the inode, so /opt/pa and /opt/pb are different programs on
    // device 9:0.
    if (path.rfind(L"/opt/p", 0) == 0)
      return std::make_pair(std::uint64_t{9} << 20, std::uint64_t(path.back()));
    return std::nullopt;
  };
  return l;
}

ListenRule compiled(const CNetMonPlcTerms& t) {
  auto rules = listen_rules_of({std::make_shared<TermsPolicy>(t)}, lookups());
  EXPECT_EQ(rules.size(), 1u);
  // EXPECT_EQ does not stop the test, so an empty result must not be indexed.
  return rules.empty() ? ListenRule{} : rules[0];
}

TEST(ListenRulesOf, EachPolicyBecomesTheRuleTheKernelCanCheck) {
  CNetMonPlcTerms web;
  web.plc_type = 0;
  web.ports = {{80, 80}, {8000, 8080}};
  web.ipv4 = {{10, 0, 0, 1}};
  web.ipv6 = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  web.pids = {{1, 100}};
  // Two spellings of uid 33 and one name the lookup does not know.
  web.process_users = {"www-data", "WWW-Data", "nobody-here"};
  web.thread_users = {"4242"};
  web.program_paths = {L"/usr/sbin/nginx", L"/no/such/program"};
  ListenRule r = compiled(web);
  EXPECT_EQ(r.kind, LISTEN_RULE_UNLESS);
  EXPECT_EQ(r.conditions,
            LISTEN_COND_PIDS | LISTEN_COND_UIDS | LISTEN_COND_THREAD_UIDS | LISTEN_COND_PROGRAMS);
  EXPECT_EQ(r.ports, web.ports);
  ASSERT_EQ(r.ipv4.size(), 1u);
  // Read byte by byte, so the check holds whatever the byte order of the host.
  const std::uint8_t* v4 = reinterpret_cast<const std::uint8_t*>(&r.ipv4[0]);
  EXPECT_EQ(std::vector<std::uint8_t>(v4, v4 + 4), (std::vector<std::uint8_t>{10, 0, 0, 1}))
      << "network order";
  EXPECT_EQ(r.ipv6, web.ipv6);
  EXPECT_EQ(r.pids, web.pids);
  EXPECT_EQ(r.uids, std::vector<std::uint32_t>{33}) << "each uid once; a name of nobody names none";
  EXPECT_EQ(r.thread_uids, std::vector<std::uint32_t>{4242});
  EXPECT_EQ(r.programs, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{8ull << 20 | 1, 77}}))
      << "a path with no file names no program";

  // Each case changes a fresh set of terms that already names port 22. Cases that leave the type
  // alone expect UNLESS, the kind for type 0.
  struct Case {
    const char* what;
    std::function<void(CNetMonPlcTerms&)> terms;
    std::uint8_t kind, conditions;
  } cases[] = {
      {"type 1", [](auto& t) { t.plc_type = 1; }, LISTEN_RULE_WHEN, 0},
      {"no valid type",
       [](auto& t) {
         // The user is there to show that a type other than 0 or 1 drops the conditions even when
         // the policy names some.
         t.plc_type = 2;
         t.process_users = {"root"};
       },
       LISTEN_RULE_ALWAYS, 0},
      {"any user",
       [](auto& t) {
         // The "*" comes second, so it must count even after a name that could be looked up.
         t.process_users = {"root", "*"};
         t.thread_users = {"*"};
       },
       LISTEN_RULE_UNLESS, 0},
      {"any program",
       [](auto& t) {
         // The "*" outweighs both the path beside it and the patterns.
         t.program_paths = {L"/usr/sbin/nginx", L"*"};
         t.program_patterns = true;
       },
       LISTEN_RULE_UNLESS, 0},
      {"patterns beside a path",
       [](auto& t) {
         // The kernel can compare the path but not the patterns, so both conditions are set side
         // by side.
         t.program_paths = {L"/usr/sbin/nginx"};
         t.program_patterns = true;
       },
       LISTEN_RULE_UNLESS, LISTEN_COND_PROGRAMS | LISTEN_COND_PROGRAM_UNSEEN},
      {"patterns alone", [](auto& t) { t.program_patterns = true; }, LISTEN_RULE_UNLESS,
       LISTEN_COND_PROGRAM_UNSEEN},
      {"paths none of which is there", [](auto& t) { t.program_paths = {L"/gone"}; }, LISTEN_RULE_UNLESS,
       LISTEN_COND_PROGRAMS},
      {"a time of day", [](auto& t) { t.time_of_day = true; }, LISTEN_RULE_UNLESS, LISTEN_COND_UNSEEN},
      {"a session",
       [](auto& t) {
         // What the kernel can check, the pids, is kept next to the mark for what it cannot see.
         t.sessions = true;
         t.pids = {{5, 5}};
       },
       LISTEN_RULE_UNLESS, LISTEN_COND_PIDS | LISTEN_COND_UNSEEN},
      // Lists longer than a rule holds: left to the judgement, never decided on part of a list.
      {"many ports",
       [](auto& t) {
         // One entry above the limit, the smallest list that no longer fits.
         t.ports.assign(kMaxListenPorts + 1, {1, 1});
       },
       LISTEN_RULE_ASK, 0},
      {"many IPv4 addresses",
       [](auto& t) {
         t.ipv4.assign(kMaxListenV4 + 1, {1, 2, 3, 4});
       },
       LISTEN_RULE_ASK, 0},
      {"many IPv6 addresses", [](auto& t) { t.ipv6.assign(kMaxListenV6 + 1, {}); }, LISTEN_RULE_ASK, 0},
      {"many pid ranges",
       [](auto& t) {
         t.pids.assign(kMaxListenPids + 1, {1, 1});
       },
       LISTEN_RULE_ASK, 0},
      {"one program named many times",
       [](auto& t) { t.program_paths.assign(kMaxListenPrograms + 1, L"/usr/bin/python3"); },
       LISTEN_RULE_UNLESS, LISTEN_COND_PROGRAMS},
      {"many programs",
       [](auto& t) {
         // The <= gives one path more than the limit, each with its own inode. The case before has
         // as many paths but a single program, and so still fits.
         for (std::size_t i = 0; i <= kMaxListenPrograms; ++i)
           t.program_paths.push_back(L"/opt/p" + std::wstring(1, L'a' + i));
       },
       LISTEN_RULE_ASK, 0},
      {"many users",
       [](auto& t) {
         // One user too many, again with distinct uids so that merging does not bring the list
         // back within the limit.
         for (std::size_t i = 0; i <= kMaxListenUids; ++i)
           t.process_users.push_back("u" + std::string(1, 'a' + i));
       },
       LISTEN_RULE_ASK, 0},
  };
  for (const auto& c : cases) {
    CNetMonPlcTerms t;
    // Set before the case's own change, so that the port case can replace it.
    t.ports = {{22, 22}};
    c.terms(t);
    ListenRule r = compiled(t);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.conditions, c.conditions) << c.what;
    // An ASK rule must not keep remains of the lists it was built from.
    if (c.kind == LISTEN_RULE_ASK) {
      EXPECT_TRUE(r.uids.empty() && r.pids.empty() && r.programs.empty()) << c.what;
      // The list that did not fit takes any value; the others still narrow what is asked.
      EXPECT_TRUE(t.ports.size() > kMaxListenPorts ? r.ports.empty() : r.ports == t.ports) << c.what;
    }
  }
}

TEST(ListenRulesOf, APolicyWithoutTermsAndPoliciesPastTheLastRuleAreLeftToTheJudgement) {
  // The null policy gets no rule, so two entries give one rule.
  auto rules = listen_rules_of({std::make_shared<TermsPolicy>(std::nullopt), nullptr}, lookups());
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].kind, LISTEN_RULE_ASK);
  EXPECT_TRUE(rules[0].ports.empty() && rules[0].ipv4.empty() && rules[0].ipv6.empty());

  CNetMonPlcTerms one;
  one.plc_type = 1;
  one.ports = {{1, 1}};
  // All entries point to one policy object; entries are counted, not distinct policies.
  std::vector<std::shared_ptr<CNetMonPlc>> many(kMaxListenRules, std::make_shared<TermsPolicy>(one));
  rules = listen_rules_of(many, lookups());
  ASSERT_EQ(rules.size(), kMaxListenRules);
  EXPECT_EQ(rules.back().kind, LISTEN_RULE_WHEN) << "64 policies fit";
  // One policy past the limit: the count of rules stays at 64, and the last place changes from
  // WHEN to ASK.
  many.push_back(many.front());
  rules = listen_rules_of(many, lookups());
  ASSERT_EQ(rules.size(), kMaxListenRules);
  // The 63rd rule still belongs to its own policy; the last place alone is given up.
  EXPECT_EQ(rules[kMaxListenRules - 2].kind, LISTEN_RULE_WHEN);
  EXPECT_EQ(rules.back().kind, LISTEN_RULE_ASK);
  EXPECT_TRUE(rules.back().ports.empty()) << "the last rule asks of every listen";
}

}  // namespace
