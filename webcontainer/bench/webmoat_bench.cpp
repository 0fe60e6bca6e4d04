// webmoat_bench: first the shipped rules' shares refused of the project's
// sets of injections and of ordinary requests (webcontainer/webmoat/tests/sqli);
// then the engine's decisions, measured two ways, each paired within every
// repetition with a plain tool doing the same work:
//  1. URL rules: CWebmoat::user_access with the shipped default rule set over
//     a list of real-looking URLs (no question to the master), against
//     `grep -P -c` with the same expressions over the same list;
//  2. hostile queries (a quote and two dozen empty comments, 8 KB of quotes
//     and blanks, of comment openings, of the rules' own tokens in random
//     order): the rules' CPU time per query, as a request takes them, from
//     a fresh load on (the matcher's state cache empty), against the CPU time
//     of `grep -P -c` with the same expressions over a file of the same queries;
//  3. the question to the master: one request with the tamper check on,
//     answered over the ipc plug-in by a master (the fake one of the tests,
//     or a running host A's with --master-port=N), against a plain loopback
//     TCP exchange of the same bytes.
//  4. with --against=<tunables.xml>: the shipped rules beside another file's
//     on the benign URLs and on posts of a forum, CPU per request and the
//     ratio, and each shipped rule's cost per post.
// Prints min/median/max. Usage: webmoat_bench [--repetitions=N] [--urls=N]
// [--hostile=N] [--requests=N] [--master-port=N] [--generated=N] [--missed=N]
// [--seed=N] [--shares-only=1] [--against=<tunables.xml> [--posts=N] [--against-only=1]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "anti_sql_injection.h"
#include "engine_dir.h"
#include "fake_master.h"
#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"
#include "sqli_corpus.h"
#include "sqli_sets.h"
#include "vorn/text.h"
#include "vorn/unique_fd.h"
#include "webmoat_impl.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace vorn::testing;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Paths and queries as a shop, a blog and a search page see them, with one
// request in fifty an injection attempt.
std::vector<std::string> make_urls(int n) {
  std::mt19937 rng(42);
  auto pick = [&](std::initializer_list<const char*> xs) {
    return std::string(xs.begin()[rng() % xs.size()]);
  };
  auto num = [&](int max) { return std::to_string(rng() % max); };
  std::vector<std::string> urls;
  for (int i = 0; i < n; ++i) {
    switch (rng() % 8) {
      case 0:
        urls.push_back("/wp-content/uploads/20" + num(25) + "/0" + num(9) + "/photo-" + num(99999) + ".jpg");
        break;
      case 1:
        urls.push_back("/index.php?page=product&id=" + num(100000) +
                       "&sort=" + pick({"price", "name", "date"}));
        break;
      case 2:
        urls.push_back(
            "/search?q=" + pick({"red+shoes", "o%27reilly+books", "union+station", "select+committee"}) +
            "&page=" + num(20));
        break;
      case 3:
        urls.push_back("/blog/20" + num(25) + "/" +
                       pick({"a-day-out", "sleep-well", "reunion-selection", "or-not"}) + ".html");
        break;
      case 4:
        urls.push_back("/static/js/app." + num(1 << 30) + ".js?v=" + num(1000));
        break;
      case 5:
        urls.push_back("/api/v1/items?ids=" + num(1000) + "," + num(1000) + "," + num(1000) +
                       "&fields=name,price");
        break;
      case 6:
        urls.push_back("/cart/add?sku=SKU-" + num(99999) + "&qty=" + num(5) +
                       "&ref=" + pick({"home", "mail", "ad"}));
        break;
      default:
        urls.push_back("/");
        break;
    }
    if (rng() % 50 == 0)
      urls.back() +=
          pick({"&id=1'%20OR%20'1'='1", "&id=1+UNION+SELECT+1,2", "&x=1;DROP%20TABLE%20t", "&s=SLEEP(5)"});
  }
  return urls;
}

// The template's rule lists (switched on) and PCRE alternations of them.
pt::ptree shipped_rules() {
  pt::ptree tree;
  pt::read_xml(std::string(VORN_SOURCE_DIR) + "/cfg/tunables.xml", tree);
  return tree.get_child("product.program.web_container_module.anti_sql_injection");
}

// grep -P takes one expression, and its PCRE refuses one of more than about
// 32,000 characters ("regular expression is too large"): the rules are split
// into as few alternations as stay below that, each a grep of the same lines.
constexpr std::size_t kGrepPatternBytes = 30000;

int wait_child_cpu(int pid, double& cpu_us);

// Whether grep -P takes the expression: PCRE also refuses one whose compiled
// form outgrows its limit, which the expression's length does not tell.
bool grep_takes(const std::string& pattern) {
  double cpu = 0;
  return wait_child_cpu(spawn_quiet("/usr/bin/grep", {"-c", "-P", pattern, "/dev/null"}), cpu) != 2;
}

std::vector<std::string> grep_patterns(const pt::ptree& rules) {
  CAntiSQLInjection::text_list texts, patterns;
  for (const char* node : {"non_para_url", "para_url"})
    CAntiSQLInjection::read_rule_list(rules.get_child(node), texts, patterns);
  std::vector<std::vector<std::string>> parts(1);
  std::size_t bytes = 0;
  auto add = [&](const std::string& alt) {
    if (!parts.back().empty() && bytes + 1 + alt.size() > kGrepPatternBytes) {
      parts.emplace_back();
      bytes = 0;
    }
    bytes += (parts.back().empty() ? 0 : 1) + alt.size();
    parts.back().push_back(alt);
  };
  for (const auto& t : texts) add("\\Q" + t + "\\E");
  for (const auto& e : patterns) add("(?:" + e + ")");
  // A part grep refuses is halved until each half is taken.
  std::vector<std::string> out;
  std::vector<std::vector<std::string>> todo(parts.rbegin(), parts.rend());
  while (!todo.empty()) {
    auto alts = std::move(todo.back());
    todo.pop_back();
    std::string joined;
    for (const auto& a : alts) joined += (joined.empty() ? "" : "|") + a;
    if (alts.size() > 1 && !grep_takes(joined)) {
      const auto half = alts.begin() + static_cast<std::ptrdiff_t>(alts.size() / 2);
      todo.emplace_back(half, alts.end());
      todo.emplace_back(alts.begin(), half);
      continue;
    }
    out.push_back(std::move(joined));
  }
  return out;
}

// The greps of a list of lines, one after another; the worst exit code (0:
// some line matched, 1: none did) and their CPU time in cpu_us.
int run_greps(const std::vector<std::string>& patterns, const fs::path& list, double* cpu_us = nullptr);

// The template's rules built as a configuration load builds them.
std::unique_ptr<CAntiSQLInjection> shipped_matcher(const pt::ptree& rules) {
  const auto lists = vorn::testing::read_rule_lists(rules);
  auto m = std::make_unique<CAntiSQLInjection>(nullptr);
  if (!m->set_rules(true, lists.non_para_texts, lists.non_para_patterns, lists.para_texts,
                    lists.para_patterns)
           .empty())
    throw std::runtime_error("a shipped rule was dropped");
  return m;
}

void bench_rules(int repetitions, int n) {
  TempDir dir;
  copy_engine_modules(dir.path());
  const auto rules = shipped_rules();
  WcmSettings s;
  s.anti_tamper = false;
  s.port_text = std::to_string(free_loopback_port());  // nobody listens: no question is asked
  s.rules = shipped_rule_lists();
  write_engine_config(dir.path(), s);
  auto e = std::make_shared<CWebmoatImpl>(vorn::from_fs_path(dir.path() / "webmoat.so"));
  char page[256];
  if (!e->init() || !e->load_config(page, sizeof page)) throw std::runtime_error("engine did not start");

  const auto urls = make_urls(n);
  const fs::path list = dir.path() / "urls.txt";
  {
    std::ofstream out(list);
    for (const auto& u : urls) out << u << "\n";
  }
  const auto patterns = grep_patterns(rules);
  if (patterns.size() > 1)
    std::printf("(grep -P runs %zu times over each list: the rules in as many parts)\n", patterns.size());

  std::vector<double> engine_rate, grep_rate, ratio;
  for (int r = 0; r < repetitions; ++r) {
    auto t0 = Clock::now();
    std::size_t refused = 0;
    for (const auto& u : urls) refused += e->user_access("10.0.0.1", "GET", "shop.test", u, L"") != 1;
    const double te = seconds_since(t0);
    t0 = Clock::now();
    const int rc = run_greps(patterns, list);
    const double tg = seconds_since(t0);
    if (rc < 0 || rc > 1) throw std::runtime_error("grep failed: " + std::to_string(rc));
    engine_rate.push_back(urls.size() / te);
    grep_rate.push_back(urls.size() / tg);
    ratio.push_back(engine_rate.back() / grep_rate.back());
    if (r == 0) std::printf("%zu of %zu URLs refused by the rules\n", refused, urls.size());
  }
  print_spread("rules: engine decisions/s", engine_rate);
  print_spread("rules: grep -P lines/s", grep_rate);
  print_spread("rules: engine / grep", ratio);
}

void report_corpora() {
  const auto m = shipped_matcher(shipped_rules());
  for (const char* name :
       {"attacks.txt", "scanner_attacks.txt", "benign.txt", "site_urls.txt", "query_strings.txt", "ordinary_values.txt",
        "second_order.txt"}) {
    const auto urls = vorn::testing::corpus_urls(VORN_SQLI_CORPUS, name);
    std::size_t refused = 0;
    for (const auto& u : urls) refused += m->match(u, false) || m->match(u, true);
    std::printf("rules on %s: %zu of %zu refused (%.2f%%)\n", name, refused, urls.size(),
                urls.empty() ? 0.0 : 100.0 * static_cast<double>(refused) / static_cast<double>(urls.size()));
  }
}

// Shares refused of sets generated afresh (sqli_sets.h): the rules were not
// written from them. --missed=N prints up to N lines of each set the rules
// got wrong.
void report_generated(int n, int missed, unsigned seed) {
  const auto m = shipped_matcher(shipped_rules());
  vorn::bench::SqliSets sets(seed);
  struct Named {
    const char* name;
    bool attacks;
    std::vector<vorn::bench::Sample> samples;
  } named[] = {{"classic injections", true, sets.classic(n)},
               {"injections in evasion forms", true, sets.evasion(n)},
               {"ordinary values in new styles", false, sets.ordinary(n)},
               {"injections of further families", true, sets.families(n)},
               {"ordinary values that look like them", false, sets.family_lookalikes(n)}};
  for (const auto& s : named) {
    std::size_t refused = 0, once = 0, once_refused = 0;
    int shown = 0;
    for (const auto& v : s.samples) {
      const bool r = m->match("/item.php?q=" + v.value, true);
      refused += r;
      once += v.one_decoding;
      once_refused += r && v.one_decoding;
      if (r != s.attacks && shown++ < missed)
        std::printf("  %s: %s\n", s.attacks ? "passed" : "refused", v.value.c_str());
    }
    std::printf("rules on generated %s: %zu of %zu refused (%.2f%%)", s.name, refused, s.samples.size(),
                100.0 * static_cast<double>(refused) / static_cast<double>(s.samples.size()));
    if (once != s.samples.size())
      std::printf("; of those that reach SQL after one decoding %.2f%%",
                  100.0 * static_cast<double>(once_refused) / static_cast<double>(once));
    std::printf("\n");
  }
}

// Posts of a forum as a query value, those in plain prose and those that
// name SQL in running text apart: the share refused of each, and which
// parameter rules refuse them (a post may meet several).
void report_posts(const pt::ptree& rules, const char* name, int n, unsigned seed) {
  const auto m = shipped_matcher(rules);
  vorn::bench::SqliSets sets(seed);
  std::vector<std::string> kinds[2];  // [0]: plain prose, [1]: SQL words in it
  const auto posts = sets.forum_posts(n);  // every other one names SQL, the first among them
  for (std::size_t i = 0; i < posts.size(); ++i) kinds[i % 2 == 0].push_back("/forum/post.php?msg=" + posts[i].value);
  CAntiSQLInjection::text_list texts, patterns;
  CAntiSQLInjection::read_rule_list(rules.get_child("para_url"), texts, patterns);
  for (int k : {0, 1}) {
    std::vector<std::size_t> by_rule(patterns.size());
    std::size_t refused = 0;
    for (const auto& u : kinds[k]) refused += m->match(u, true);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      CAntiSQLInjection one(nullptr);
      one.set_rules(true, {}, {}, {}, {patterns[i]});
      for (const auto& u : kinds[k]) by_rule[i] += one.match(u, true);
    }
    std::printf("rules of the %s file on forum posts %s: %zu of %zu refused (%.2f%%)\n", name,
                k ? "naming SQL in prose" : "in plain prose", refused, kinds[k].size(),
                kinds[k].empty() ? 0.0 : 100.0 * static_cast<double>(refused) / static_cast<double>(kinds[k].size()));
    for (std::size_t i = 0; i < patterns.size(); ++i)
      if (by_rule[i]) std::printf("  parameter rule %zu refuses %zu (%.60s...)\n", i, by_rule[i], patterns[i].c_str());
  }
}

struct HostileSet {
  std::string name;
  std::vector<std::string> urls;
};

std::vector<HostileSet> hostile_sets(int n) {
  auto repeated = [](const std::string& unit, std::size_t bytes) {
    std::string s;
    while (s.size() + unit.size() <= bytes) s += unit;
    return s;
  };
  std::vector<HostileSet> sets;
  std::string comments;
  for (int i = 0; i < 24; ++i) comments += "/**/";
  sets.push_back(
      {"quote and 24 empty comments", std::vector<std::string>(n, "/index.php?id=%27" + comments)});
  sets.push_back({"8 KB of %27+", std::vector<std::string>(n, "/index.php?q=" + repeated("%27+", 8192))});
  sets.push_back({"8 KB of /*", std::vector<std::string>(n, "/index.php?q=" + repeated("/*", 8192))});
  // The rules' own tokens in random order, another order in every query: no
  // state the matcher built for one query serves the next.
  const char* tokens[] = {"%27", "/*",     "*/",     "+",   "or",  "1",  "=",   "(",
                          ")",   "%2f%2a", "%2a%2f", "%23", "%0a", "--", "'",   "\"",
                          "a",   "select", "union",  "%25", "and", "#",  "%20", "%41"};
  std::mt19937 rng(76);
  HostileSet soup{"8 KB of the rules' tokens", {}};
  for (int i = 0; i < n; ++i) {
    std::string q = "/index.php?q=";
    while (q.size() < 8192) q += tokens[rng() % std::size(tokens)];
    soup.urls.push_back(q);
  }
  sets.push_back(std::move(soup));
  return sets;
}

// CPU time of the calling thread, and of a child that ended: on a machine
// shared with other work, wall time would measure the others too.
double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Waits for pid; its exit code (-1 unless it exited), and its CPU time in cpu_us.
int wait_child_cpu(int pid, double& cpu_us) {
  int status = 0;
  rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return -1;
  cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_greps(const std::vector<std::string>& patterns, const fs::path& list, double* cpu_us) {
  int worst = 0;
  if (cpu_us) *cpu_us = 0;
  for (const auto& p : patterns) {
    double cpu = 0;
    const int rc = wait_child_cpu(spawn_quiet("/usr/bin/grep", {"-c", "-P", p, list.string()}), cpu);
    if (cpu_us) *cpu_us += cpu;
    if (rc < 0) return rc;
    worst = std::max(worst, rc);
  }
  return worst;
}

void bench_hostile(int repetitions, int n) {
  TempDir dir;
  const auto rules = shipped_rules();
  const auto patterns = grep_patterns(rules);
  for (const auto& set : hostile_sets(n)) {
    const fs::path list = dir.path() / "hostile.txt";
    {
      std::ofstream out(list);
      for (const auto& u : set.urls) out << u << "\n";
    }
    std::vector<double> first_us, mean_us, worst_us, grep_us, ratio;
    int grep_rc = 0;
    std::size_t refused = 0;
    for (int r = 0; r < repetitions; ++r) {
      const auto m = shipped_matcher(rules);
      double total = 0, worst = 0;
      refused = 0;
      for (std::size_t i = 0; i < set.urls.size(); ++i) {
        const double t0 = thread_cpu_us();
        refused += m->match(set.urls[i], false) || m->match(set.urls[i], true);
        const double us = thread_cpu_us() - t0;
        if (i == 0) first_us.push_back(us);
        total += us;
        worst = std::max(worst, us);
      }
      mean_us.push_back(total / set.urls.size());
      worst_us.push_back(worst);
      double grep_cpu = 0;
      grep_rc = run_greps(patterns, list, &grep_cpu);
      grep_us.push_back(grep_cpu / set.urls.size());
      ratio.push_back(mean_us.back() / grep_us.back());
    }
    std::printf("%s: %zu bytes, %zu of %zu refused%s\n", set.name.c_str(), set.urls[0].size(), refused,
                set.urls.size(), grep_rc > 1 ? " (grep -P gave up: PCRE's backtracking limit)" : "");
    const std::string name = "hostile: " + set.name + ": ";
    print_spread(name + "rules per query, mean CPU", mean_us, " us");
    print_spread(name + "rules, slowest query", worst_us, " us");
    print_spread(name + "rules, first query after a load", first_us, " us");
    print_spread(name + "grep -P per line, CPU", grep_us, " us");
    print_spread(name + "rules / grep -P", ratio);
  }
}

// The value of "--name=text" on the command line, or empty.
std::string text_option(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind(prefix, 0) == 0) return argv[i] + prefix.size();
  return {};
}

// The rules of a configuration file built as a configuration load builds them.
std::unique_ptr<CAntiSQLInjection> matcher_of(const std::string& file) {
  pt::ptree tree;
  pt::read_xml(file, tree);
  return shipped_matcher(tree.get_child("product.program.web_container_module.anti_sql_injection"));
}

std::atomic<std::size_t> answers_kept{0};

// Mean CPU time of the rules over the requests, per request.
double rules_cpu_us(const CAntiSQLInjection& m, const std::vector<std::string>& urls) {
  const double t0 = thread_cpu_us();
  std::size_t refused = 0;
  for (const auto& u : urls) refused += m.match(u, false) || m.match(u, true);
  const double us = (thread_cpu_us() - t0) / static_cast<double>(urls.size());
  answers_kept.fetch_add(refused, std::memory_order_relaxed);  // the answers are used: the loop stays
  return us;
}

// The shipped rules against the rules of another configuration file
// (--against=<tunables.xml>, say an earlier version's: git show
// <commit>:cfg/tunables.xml) on ordinary requests, the benign URLs and posts
// of a forum (quotes, dashes, new lines), each matcher warmed first: CPU per
// request of each, and shipped / other, in every repetition. Then what each
// shipped rule costs a post: a rule whose cost grows with what posts hold
// stands out beside the median.
void bench_against(int repetitions, int n, const std::string& against, unsigned seed) {
  const auto shipped = shipped_matcher(shipped_rules());
  const auto other = matcher_of(against);
  vorn::bench::SqliSets sets(seed);
  std::vector<std::string> posts;
  int topic = 0;
  for (const auto& p : sets.forum_posts(n)) posts.push_back("/forum/post.php?msg=" + p.value + "&topic=" + std::to_string(++topic));
  const struct {
    const char* name;
    std::vector<std::string> urls;
  } sets_of[] = {{"benign URLs", make_urls(n)}, {"forum posts", posts}};
  for (const auto& set : sets_of) {
    std::size_t bytes = 0, refused_shipped = 0, refused_other = 0;
    for (const auto& u : set.urls) {
      bytes += u.size();
      refused_shipped += shipped->match(u, false) || shipped->match(u, true);
      refused_other += other->match(u, false) || other->match(u, true);
    }
    std::vector<double> a_us, b_us, ratio;
    for (int r = 0; r < repetitions; ++r) {
      double a = 0, b = 0;
      if (r % 2 == 0) {
        a = rules_cpu_us(*shipped, set.urls);
        b = rules_cpu_us(*other, set.urls);
      } else {
        b = rules_cpu_us(*other, set.urls);
        a = rules_cpu_us(*shipped, set.urls);
      }
      a_us.push_back(a);
      b_us.push_back(b);
      ratio.push_back(a / b);
    }
    std::printf("%s: %zu requests of %zu bytes on average; refused %zu by the shipped rules, %zu by the other\n",
                set.name, set.urls.size(), bytes / set.urls.size(), refused_shipped, refused_other);
    print_spread(std::string("  ") + set.name + ": shipped rules, CPU per request", a_us, " us");
    print_spread(std::string("  ") + set.name + ": other rules, CPU per request", b_us, " us");
    print_spread(std::string("  ") + set.name + ": shipped / other", ratio, "x");
  }
  // Each rule of either file alone over the posts, as the parameter part's
  // rules meet them: a rule whose cost grows with what posts hold stands out
  // beside the median, and beside the other file's costliest.
  auto each_rule = [&](const pt::ptree& rules, const char* name) {
    CAntiSQLInjection::text_list texts, patterns;
    CAntiSQLInjection::read_rule_list(rules.get_child("para_url"), texts, patterns);
    std::vector<std::pair<double, std::size_t>> cost;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      CAntiSQLInjection one(nullptr);
      one.set_rules(true, {}, {}, {}, {patterns[i]});
      rules_cpu_us(one, posts);
      cost.emplace_back(rules_cpu_us(one, posts), i);
    }
    std::sort(cost.rbegin(), cost.rend());
    double sum = 0;
    for (const auto& c : cost) sum += c.first;
    std::printf("  forum posts, each of the %zu parameter rules of the %s file alone: sum %.1f us, median %.2f us; "
                "costliest:\n",
                cost.size(), name, sum, cost[cost.size() / 2].first);
    for (std::size_t k = 0; k < std::min<std::size_t>(3, cost.size()); ++k)
      std::printf("    rule %zu: %.2f us (%.60s...)\n", cost[k].second, cost[k].first, patterns[cost[k].second].c_str());
  };
  each_rule(shipped_rules(), "shipped");
  pt::ptree tree;
  pt::read_xml(against, tree);
  each_rule(tree.get_child("product.program.web_container_module.anti_sql_injection"), "other");
}

// A plain loopback exchange: 8 + n bytes there, 8 back, on one connection.
struct EchoServer {
  vorn::UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  std::thread thread;
  EchoServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener.get(), 1);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      vorn::UniqueFd c(::accept(listener.get(), nullptr, nullptr));
      int one = 1;
      ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buf[4096];
      for (;;) {
        std::uint32_t len = 0;
        if (::recv(c.get(), &len, 4, MSG_WAITALL) != 4) return;
        len = ntohl(len);
        if (len > sizeof buf || ::recv(c.get(), buf, len, MSG_WAITALL) != static_cast<ssize_t>(len)) return;
        if (::send(c.get(), buf, 8, 0) != 8) return;
      }
    });
  }
  ~EchoServer() { thread.join(); }
};

void bench_round_trip(int repetitions, int requests, int master_port) {
  TempDir dir;
  copy_engine_modules(dir.path());
  std::unique_ptr<FakeMaster> fake;
  if (!master_port) {
    fake = std::make_unique<FakeMaster>();
    master_port = fake->port();
  }
  WcmSettings s;
  s.anti_sql = false;
  s.port_text = std::to_string(master_port);
  write_engine_config(dir.path(), s);
  fs::create_directories(dir.path() / "www");
  const fs::path file = dir.path() / "www" / "index.html";
  std::ofstream(file) << "page";
  auto e = std::make_shared<CWebmoatImpl>(vorn::from_fs_path(dir.path() / "webmoat.so"));
  char page[256];
  if (!e->init() || !e->load_config(page, sizeof page)) throw std::runtime_error("engine did not start");
  const std::wstring wfile = vorn::from_fs_path(file);
  e->user_access("c", "GET", "h", "/", wfile);  // the link is up

  EchoServer echo;
  vorn::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(echo.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string path = file.string();
  std::string msg(4, '\0');
  const std::uint32_t len = htonl(static_cast<std::uint32_t>(8 + path.size()));
  std::memcpy(msg.data(), &len, 4);
  msg += std::string(8, '\0') + path;

  std::vector<double> engine_us, plain_us, ratio;
  for (int r = 0; r < repetitions; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < requests; ++i)
      if (e->user_access("c", "GET", "h", "/", wfile) != 1) throw std::runtime_error("not allowed");
    const double te = seconds_since(t0) * 1e6 / requests;
    t0 = Clock::now();
    char back[8];
    for (int i = 0; i < requests; ++i) {
      ::send(c.get(), msg.data(), msg.size(), 0);
      ::recv(c.get(), back, 8, MSG_WAITALL);
    }
    const double tp = seconds_since(t0) * 1e6 / requests;
    engine_us.push_back(te);
    plain_us.push_back(tp);
    ratio.push_back(te / tp);
  }
  c = vorn::UniqueFd(-1);
  print_spread(std::string("round trip: engine check per request") + (fake ? " (fake master)" : " (host A)"),
               engine_us, " us");
  print_spread("round trip: plain TCP exchange", plain_us, " us");
  print_spread("round trip: engine / plain", ratio);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = int_option(argc, argv, "repetitions", 9);
  try {
    report_corpora();
    report_generated(int_option(argc, argv, "generated", 4000), int_option(argc, argv, "missed", 0),
                     static_cast<unsigned>(int_option(argc, argv, "seed", 1234)));
    const std::string against = text_option(argc, argv, "against");
    report_posts(shipped_rules(), "shipped", int_option(argc, argv, "posts", 2000),
                 static_cast<unsigned>(int_option(argc, argv, "seed", 1234)));
    if (!against.empty()) {
      pt::ptree tree;
      pt::read_xml(against, tree);
      report_posts(tree.get_child("product.program.web_container_module.anti_sql_injection"), "other",
                   int_option(argc, argv, "posts", 2000), static_cast<unsigned>(int_option(argc, argv, "seed", 1234)));
    }
    if (int_option(argc, argv, "shares-only", 0)) return 0;
    if (!against.empty()) {
      std::printf("load average %.2f\n", load_average());
      bench_against(repetitions, int_option(argc, argv, "posts", 2000), against,
                    static_cast<unsigned>(int_option(argc, argv, "seed", 1234)));
      if (int_option(argc, argv, "against-only", 0)) return 0;
    }
    bench_rules(repetitions, int_option(argc, argv, "urls", 20000));
    bench_hostile(repetitions, int_option(argc, argv, "hostile", 200));
    bench_round_trip(repetitions, int_option(argc, argv, "requests", 2000),
                     int_option(argc, argv, "master-port", 0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webmoat_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
