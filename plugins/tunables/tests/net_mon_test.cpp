// Port-defender policies: loading product.program.net_mon and matching records.
#include <arpa/inet.h>

#include <boost/regex.hpp>
#include <functional>

#include "net_mon_plc_impl.h"
#include "tunables_fixture.h"
#include "vorn/registry.h"
#include "vorn/vector_buf.h"

using namespace vorn::testing;

namespace {

class NetMonLoadTest : public TunablesTest {
 protected:
  // Goes through a configuration file and a full load, not through the policy's setters. An empty
  // argument leaves the net_mon node out altogether, which is not the same as a node without
  // content.
  std::shared_ptr<CNetMonPlcList> load_with(const std::string& net_mon) {
    role_file("", net_mon.empty() ? "" : "<net_mon>" + net_mon + "</net_mon>");
    tunables = load();
    return tunables->get_net_mon_plcs();
  }
  static std::string policy(const std::string& name, const std::string& rest = "") {
    return "<plc><name>" + name + "</name><active>1</active>" + rest + "</plc>";
  }
  std::vector<std::string> names(const CNetMonPlcList& list) {
    std::vector<std::string> out;
    for (auto& p : list) out.push_back(p->get_name());
    return out;
  }
  // The cast is unchecked and relies on the loader creating CNetMonPlcImpl objects.
  static CNetMonPlcImpl& impl(const std::shared_ptr<CNetMonPlc>& p) {
    return static_cast<CNetMonPlcImpl&>(*p);
  }

  std::shared_ptr<CTunablesImpl> tunables;
};

TEST_F(NetMonLoadTest, PoliciesLoadInOrderAndBadOnesAreDroppedWithTheirName) {
  // A mix of good and bad policies in one file, to show that a bad one costs only itself. The
  // inactive one has an empty name but leaves no error line, because a policy that is switched off
  // is passed over quietly.
  auto list =
      load_with(policy("Web",
                       "<plc_type>1</plc_type><port_group><i>80</i><i>8000-8080</i></port_group>"
                       "<address_group><i>10.0.0.1</i><i>fe80::1</i></address_group>"
                       "<process_path_group><p>/usr/sbin/nginx</p><p>/opt/*</p><regex>.*/php[0-9.]*</regex></"
                       "process_path_group>"
                       "<process_user_name_group><u>www-data</u><u></u></process_user_name_group>"
                       "<pid_group><i>1-100</i></pid_group><session_id_group>3</session_id_group>"
                       "<time_group><i>0-43200</i></time_group>") +
                "<plc><active>0</active><name></name></plc>" + policy("web") +
                "<plc><active>1</active></plc>" + "<plc><name></name><active>1</active></plc>" +
                policy("reversed", "<port_group><i>8080-8000</i></port_group>") +
                policy("badaddr", "<address_group><i>10.0.0.256</i></address_group>") +
                "<plc><name>noactive</name><active></active></plc>" +
                policy("twice", "<port_group><i>1</i></port_group><port_group><i>2</i></port_group>"));
  // "web" is dropped because names are compared without case and the first holder, "Web", wins.
  // "twice" shows that a repeated group is no error.
  EXPECT_EQ(names(*list), (std::vector<std::string>{"Web", "twice"}));
  auto& web = impl(list->at(0));
  EXPECT_EQ(web.plc_type, 1u);
  // A single number becomes a range with equal ends, so matching deals with ranges alone.
  EXPECT_EQ(web.port_ranges, (CNetMonPlcImpl::Ranges<std::uint16_t>{{80, 80}, {8000, 8080}}));
  EXPECT_EQ(web.ipv4_addresses.size(), 1u);
  EXPECT_EQ(web.ipv6_addresses.size(), 1u);
  EXPECT_EQ(web.exact_paths, std::vector<std::wstring>{L"/usr/sbin/nginx"});
  EXPECT_EQ(web.path_patterns, std::vector<std::string>{"/opt"});
  EXPECT_EQ(web.path_regexes.size(), 1u);
  // The empty u element is skipped and does not become an empty name in the list.
  EXPECT_EQ(web.process_user_names, std::vector<std::string>{"www-data"});
  EXPECT_EQ(web.pid_ranges, (CNetMonPlcImpl::Ranges<std::uint64_t>{{1, 100}}));
  // This group holds its number as plain text, without an i element, and is still read as one
  // value.
  EXPECT_EQ(web.session_ranges, (CNetMonPlcImpl::Ranges<std::uint32_t>{{3, 3}}));
  EXPECT_EQ(web.time_ranges, (CNetMonPlcImpl::Ranges<std::uint32_t>{{0, 43200}}));
  // The second port_group replaces the first, so port 1 is gone.
  EXPECT_EQ(impl(list->at(1)).port_ranges, (CNetMonPlcImpl::Ranges<std::uint16_t>{{2, 2}}));

  EXPECT_EQ(reg.log->find("T:[Port-Defender] Load one policy:").size(), 2u);
  auto failed = critical_lines();
  // The lines follow the order of the policies in the file. A missing name and an empty one give
  // the same text, hence the two equal lines.
  ASSERT_EQ(failed.size(), 6u);
  EXPECT_EQ(failed[0],
            "[anmp,STDE]info=T:Policy name conflict! Current will be ignored. [Net Monitor Policy Name]=web");
  EXPECT_EQ(failed[1], "[anmp,STDE]info=bad val-1 [Net Monitor Policy Name]=");
  EXPECT_EQ(failed[2], "[anmp,STDE]info=bad val-1 [Net Monitor Policy Name]=");
  EXPECT_EQ(failed[3],
            "[anmp,STDE]info=[nmpi,sgux] End value can NOT smaller than start value! [Net Monitor Policy "
            "Name]=reversed");
  // Only the tail with the policy's name is compared; the reason in front of it is left open.
  EXPECT_NE(failed[4].find(" [Net Monitor Policy Name]=badaddr"), std::string::npos);
  EXPECT_EQ(failed[5], "[anmp,STDE]info=bad val-2 [Net Monitor Policy Name]=noactive");
}

// What a policy hands the driver: its lists as loaded, addresses in network
// order.
TEST_F(NetMonLoadTest, TermsForTheDriver) {
  auto list = load_with(policy("Web",
                               "<plc_type>1</plc_type><port_group><i>80</i></port_group>"
                               "<address_group><i>10.0.0.1</i><i>fe80::1</i></address_group>"
                               "<process_path_group><p>/usr/sbin/nginx</p><p>/opt/*</p></process_path_group>"
                               "<time_group><i>0-43200</i></time_group>"));
  ASSERT_EQ(list->size(), 1u);
  CNetMonPlcTerms t;
  ASSERT_TRUE(list->at(0)->get_terms(t));
  EXPECT_EQ(t.plc_type, 1u);
  EXPECT_EQ(t.ports, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{80, 80}}));
  EXPECT_EQ(t.ipv4, (std::vector<std::array<std::uint8_t, 4>>{{10, 0, 0, 1}}));
  ASSERT_EQ(t.ipv6.size(), 1u);
  // Network order puts the leading fe of fe80::1 in byte 0 and the final 1 in byte 15, whatever
  // the machine's own byte order.
  EXPECT_EQ(t.ipv6[0][0], 0xfe);
  EXPECT_EQ(t.ipv6[0][15], 1);
  EXPECT_EQ(t.program_paths, std::vector<std::wstring>{L"/usr/sbin/nginx"});
  // Patterns and time of day are checked as yes or no, unlike the port, address and exact path
  // lists above. Sessions stays false because this policy has no session group.
  EXPECT_TRUE(t.program_patterns);
  EXPECT_TRUE(t.time_of_day);
  EXPECT_FALSE(t.sessions);
}

TEST_F(NetMonLoadTest, EmptyAndMissingNodes) {
  // With no earlier list to keep, a load without the node gives an empty list, not a null pointer.
  EXPECT_TRUE(load_with("")->empty());
  auto list = load_with(policy("a"));
  ASSERT_EQ(list->size(), 1u);
  // Without the node the list of the load before stays.
  role_file("");
  tunables->reload_tunables();
  // Compares the pointers, so the very same list object must still be in place, not an equal one
  // built anew.
  EXPECT_EQ(tunables->get_net_mon_plcs(), list);
  // A node that is present but empty replaces the list, so this is how all policies are removed.
  role_file("", "<net_mon></net_mon>");
  tunables->reload_tunables();
  EXPECT_TRUE(tunables->get_net_mon_plcs()->empty());
}

// Matching runs on fakes whose time of day and path rules a test sets.
class MatchUtility : public FakeUtility {
 public:
  std::shared_ptr<boost::regex> util_make_regex(bool case_sensitive, const std::string& pattern) override {
    return std::make_shared<boost::regex>(
        pattern, case_sensitive ? boost::regex::perl : boost::regex::perl | boost::regex::icase);
  }
  // The sizes are compared first because std::equal with three iterators would otherwise read past
  // a shorter b. The casts keep std::tolower within its allowed range, as a plain char may be
  // negative.
  bool util_iequals(const std::string& a, const std::string& b) override {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
  // Empty pieces are dropped, so "8000-8080" cut at "-" gives two parts and "-80" just one. The
  // last argument is ignored, and sep must not be empty or the search would never move on.
  void util_split(std::vector<std::string>& out, const std::string& text, const std::string& sep,
                  bool) override {
    out.clear();
    std::size_t start = 0, pos;
    while ((pos = text.find(sep, start)) != std::string::npos) {
      if (pos > start) out.push_back(text.substr(start, pos - start));
      start = pos + sep.size();
    }
    if (start < text.size()) out.push_back(text.substr(start));
  }
};

class NetMonMatchTest : public ::testing::Test {
 protected:
  NetMonMatchTest() {
    // The registry is filled first, and then this fixture's utility and configuration are put in,
    // so that changes a test makes to them reach the policies.
    publish_all(registry);
    registry->set_utility(utility);
    registry->set_cfg(cfg);
  }
  std::shared_ptr<CNetMonPlcImpl> plc(std::uint32_t type = 1) {
    auto p = vorn::tunables::make_net_mon_plc(registry);
    p->plc_type = type;
    return p;
  }
  // A record on port 80 from 10.0.0.1, with a context unless told otherwise.
  std::shared_ptr<FakeArp> record(std::uint16_t port = 80, const char* v4 = "10.0.0.1",
                                  bool with_context = true) {
    auto r = std::make_shared<FakeArp>();
    r->set_socket_port(port);
    in_addr a{};
    ::inet_pton(AF_INET, v4, &a);
    // inet_pton already leaves the address in network order, and it is passed on without
    // conversion.
    r->set_socket_ipv4(a.s_addr);
    r->set_src_process(L"/usr/sbin/nginx");
    if (with_context) {
      context = std::make_shared<FakeContext>();
      // ProcessConditions builds its ranges and names around these values. The two users differ on
      // purpose, so that mixing up the process user and the thread user would show.
      context->pid = 42;
      context->session_id = 3;
      context->process_user = "www-data";
      context->thread_user = "root";
      r->set_context(context);
    }
    return r;
  }

  CGlobalClsPtr registry = create_global_object();
  std::shared_ptr<MatchUtility> utility = std::make_shared<MatchUtility>();
  std::shared_ptr<FakeCfg> cfg = std::make_shared<FakeCfg>();
  std::shared_ptr<FakeContext> context;
};

// A record over IPv6, whose address bytes the record hands out.
class V6Arp : public FakeArp {
 public:
  explicit V6Arp(const char* text) {
    in6_addr a{};
    ::inet_pton(AF_INET6, text, &a);
    std::copy(a.s6_addr, a.s6_addr + 16, bytes);
    // Marks the record as IPv6, so a policy looks at the bytes below and its IPv6 list.
    set_socket_is_ipv6(1);
  }
  // Puts a fresh copy of the 16 bytes into the caller's pointer and returns that same pointer by
  // reference.
  std::shared_ptr<CBuf>& get_socket_ipv6(std::shared_ptr<CBuf>& out) override {
    out = std::make_shared<vorn::CVectorBuf>(std::vector<std::uint8_t>(bytes, bytes + 16));
    return out;
  }
  std::uint8_t bytes[16];
};

// With type 1 the outcome of the conditions is the answer, with type 0 it is reversed. A record
// without a context fails the conditions, so type 0 answers true for it.
TEST_F(NetMonMatchTest, APolicyWithoutGroupsNeedsAContextAndItsTypeTurnsTheAnswer) {
  EXPECT_TRUE(plc(1)->is_match(record()));
  EXPECT_FALSE(plc(1)->is_match(record(80, "10.0.0.1", false)));
  EXPECT_FALSE(plc(0)->is_match(record()));
  EXPECT_TRUE(plc(0)->is_match(record(80, "10.0.0.1", false)));
}

TEST_F(NetMonMatchTest, PortsAndAddresses) {
  // Range ends count as inside. In a port list a star ends the reading but keeps what came before,
  // so 80, *, 90 admits 80 and not 90, while a lone star leaves no limit. In an address list a
  // star lifts the limit even after 10.0.0.2. The value 70000 is cut to 16 bits: 70000 - 65536 =
  // 4464. With only an IPv6 address given, the IPv4 list is empty and IPv4 records are not
  // limited.
  struct Case {
    std::vector<std::string> ports, addresses;
    std::uint16_t port;
    const char* v4;
    bool match;
  } cases[] = {
      {{"80", "8000-8080"}, {}, 80, "10.0.0.1", true},
      {{"80", "8000-8080"}, {}, 8000, "10.0.0.1", true},
      {{"80", "8000-8080"}, {}, 8080, "10.0.0.1", true},
      {{"80", "8000-8080"}, {}, 8081, "10.0.0.1", false},
      {{"80", "8000-8080"}, {}, 79, "10.0.0.1", false},
      {{"*"}, {}, 1, "10.0.0.1", true},
      {{"80", "*", "90"}, {}, 80, "10.0.0.1", true},
      {{"80", "*", "90"}, {}, 90, "10.0.0.1", false},
      {{"", "70000"}, {}, 4464, "10.0.0.1", true},
      {{}, {"10.0.0.1"}, 1, "10.0.0.1", true},
      {{}, {"10.0.0.1"}, 1, "10.0.0.2", false},
      {{}, {"10.0.0.2", "*"}, 1, "10.0.0.1", true},
      {{}, {"fe80::1"}, 1, "10.0.0.9", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ports) + ::testing::PrintToString(c.addresses) + " " +
                 std::to_string(c.port) + " " + c.v4);
    auto p = plc();
    // The groups are set directly on a new policy, so each row depends on its own lists and on no
    // configuration file.
    p->parse_u16_ranges(c.ports, p->port_ranges);
    p->set_address_group(c.addresses);
    EXPECT_EQ(p->is_match(record(c.port, c.v4)), c.match);
  }
}

TEST_F(NetMonMatchTest, Ipv6AddressesMatchTheirOwnList) {
  auto p = plc();
  p->set_address_group({"10.0.0.1", "fe80::1"});
  EXPECT_EQ(p->ipv6_addresses.size(), 1u);
  auto v6 = [&](const char* text) {
    auto r = std::make_shared<V6Arp>(text);
    // A context is needed even here, since without one the policy would not match whatever the
    // address.
    r->set_context(std::make_shared<FakeContext>());
    return r;
  };
  EXPECT_TRUE(p->is_match(v6("fe80::1")));
  EXPECT_FALSE(p->is_match(v6("fe80::2")));
  // Two double colons, an octet above 255 and a host name are each refused: entries must be
  // literal addresses, and names are not looked up.
  EXPECT_THROW(p->set_address_group({"fe80::1::2"}), std::exception);
  EXPECT_THROW(p->set_address_group({"10.0.0.256"}), std::exception);
  EXPECT_THROW(p->set_address_group({"host.example"}), std::exception);
}

TEST_F(NetMonMatchTest, AnUnknownTypeFailsOnlyOncePortAndAddressMatch) {
  auto p = plc(2);
  p->parse_u16_ranges({"80"}, p->port_ranges);
  // Port 81 misses, so the answer is false before the type is looked at; the same policy throws
  // for port 80 below.
  EXPECT_FALSE(p->is_match(record(81)));
  try {
    p->is_match(record(80));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[nmpi,inb]bad policy type value!");
  }
}

TEST_F(NetMonMatchTest, ProcessConditions) {
  // Each row sets one condition on an otherwise open policy, so the answer hangs on that condition
  // alone. Values sit on the edges where possible: time 3600 starts its range and pid 42 ends its
  // own. The pid 99999999999 does not fit in 32 bits, hence the 64-bit ranges. A regex must cover
  // the whole path, so a bare nginx fails, and a null regex entry fits any path.
  struct Case {
    const char* what;
    std::function<void(CNetMonPlcImpl&)> set;
    bool match;
  } cases[] = {
      {"time in", [](CNetMonPlcImpl& p) { p.parse_u32_ranges({"3600-7200"}, p.time_ranges); }, true},
      {"time out",
       [](CNetMonPlcImpl& p) {
         // The time is 3600, which falls in the gap just after 3599 and well before 7201.
         p.parse_u32_ranges({"0-3599", "7201"}, p.time_ranges);
       },
       false},
      {"pid in", [](CNetMonPlcImpl& p) { p.parse_u64_ranges({"1-42"}, p.pid_ranges); }, true},
      {"pid out", [](CNetMonPlcImpl& p) { p.parse_u64_ranges({"43-99999999999"}, p.pid_ranges); }, false},
      {"session in", [](CNetMonPlcImpl& p) { p.parse_u32_ranges({"3"}, p.session_ranges); }, true},
      {"session out", [](CNetMonPlcImpl& p) { p.parse_u32_ranges({"4-5"}, p.session_ranges); }, false},
      {"exact path", [](CNetMonPlcImpl& p) { p.add_process_path("/usr/sbin/nginx"); }, true},
      {"other path", [](CNetMonPlcImpl& p) { p.add_process_path("/usr/sbin/apache2"); }, false},
      {"any path", [](CNetMonPlcImpl& p) { p.add_process_path("*"); }, true},
      {"pattern", [](CNetMonPlcImpl& p) { p.add_process_path("/usr/sbin/*"); }, true},
      {"pattern by case", [](CNetMonPlcImpl& p) { p.add_process_path("/USR/sbin/*"); }, false},
      {"regex whole", [](CNetMonPlcImpl& p) { p.path_regexes.push_back(p.make_path_regex(".*/nginx")); },
       true},
      {"regex part", [](CNetMonPlcImpl& p) { p.path_regexes.push_back(p.make_path_regex("nginx")); }, false},
      {"empty regex", [](CNetMonPlcImpl& p) { p.path_regexes.push_back(nullptr); }, true},
      {"user",
       [](CNetMonPlcImpl& p) {
         // The first name does not fit and the second differs only in case, so the whole list is
         // searched and user names ignore case.
         p.process_user_names = {"nobody", "WWW-DATA"};
       },
       true},
      {"other user", [](CNetMonPlcImpl& p) { p.process_user_names = {"nobody"}; }, false},
      {"any thread user", [](CNetMonPlcImpl& p) { p.thread_user_names = {"*"}; }, true},
      {"thread user", [](CNetMonPlcImpl& p) { p.thread_user_names = {"www-data"}; }, false},
  };
  utility->time_of_day = 3600;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = plc(1);
    c.set(*p);
    EXPECT_EQ(p->is_match(record()), c.match);
    // The same policy is asked again as type 0, so each row also shows that the reversal applies
    // whichever condition decided.
    p->plc_type = 0;
    EXPECT_EQ(p->is_match(record()), !c.match);
  }
  // Without case in path rules, the pattern fits whatever the case.
  cfg->path_case_sensitive = false;
  // The same pattern failed in the table while case counted. The policy is made after the switch,
  // so the check holds whether the setting is read when the path is added or when it is matched.
  auto p = plc(1);
  p->add_process_path("/USR/sbin/*");
  EXPECT_TRUE(p->is_match(record()));
}

}  // namespace
