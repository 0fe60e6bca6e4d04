// httpd_bench: a 4 KB static page (asked for with a search query) from a real apache2 with the module (tamper
// check answered by a master, the shipped URL rules on) against the same
// httpd without it, paired within every repetition, with ab at concurrency 1
// and 32. Prints requests/s and latency (min/median/max over repetitions)
// and the ratio with/without; then the latency of hostile queries sent one at
// a time, with the module and without. Usage: httpd_bench [--repetitions=N]
// [--requests=N] [--master-port=N] (default: the tests' fake master over the
// real ipc plug-in) [--kept] (as root: an epoch file published as host A
// publishes it, so the engine keeps the master's "serve" of the unchanged
// page; without it every request is asked about).
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine_dir.h"
#include "fake_master.h"
#include "fakes/paired_figures.h"
#include "fakes/program_dir.h"
#include "httpd_fixture.h"
#include "vorn/web_epoch.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

struct AbFigures {
  double rps = 0;
  double mean_ms = 0;  // "Time per request" (mean, across concurrent requests)
  double max_ms = 0;   // "100%" of "Percentage of the requests served within"
};

// A query string like a shop search, so that the URL rules of both parts run.
const char* const kSearch = "/page.html?q=KNICKIN%27+AND+KNACKIN%27&page=2";

AbFigures run_ab(std::uint16_t port, int requests, int concurrency, const fs::path& out,
                 const std::string& target = kSearch) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  std::vector<std::string> args = {"-q", "-k", "-n", std::to_string(requests), "-c", std::to_string(concurrency), url};
  const auto r = run_program("/usr/bin/ab", args);
  std::ofstream(out) << r.out;
  if (r.exit_code != 0) throw std::runtime_error("ab failed: " + r.out);
  AbFigures f;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Requests per second:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(Time per request:\s+([0-9.]+) \[ms\] \(mean\))"))) f.mean_ms = std::stod(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(\n\s+100%\s+([0-9]+))"))) f.max_ms = std::stod(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(Failed requests:\s+([0-9]+))")) && std::stoi(m[1]) != 0)
    throw std::runtime_error("ab saw failed requests: " + r.out);
  // A refusal is short and quick: a side that answered anything but the page measured something else.
  if (std::regex_search(r.out, m, std::regex(R"(Non-2xx responses:\s+([0-9]+))")))
    throw std::runtime_error("ab saw answers other than the page: " + r.out);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = httpd_missing(); !why.empty()) {
    std::fprintf(stderr, "httpd_bench: %s\n", why.c_str());
    return 1;
  }
  if (!fs::exists("/usr/bin/ab")) {
    std::fprintf(stderr, "httpd_bench: ab is not installed (apt-get install apache2-utils)\n");
    return 1;
  }
  const int repetitions = int_option(argc, argv, "repetitions", 7);
  const int requests = int_option(argc, argv, "requests", 20000);
  int master_port = int_option(argc, argv, "master-port", 0);
  bool kept = false;
  for (int i = 1; i < argc; ++i) kept = kept || std::string(argv[i]) == "--kept";
  try {
    TempDir plain_root, module_root, site;
    std::ofstream(site.path() / "page.html") << std::string(4096 - 1, 'x') << "\n";
    std::unique_ptr<FakeMaster> fake;
    if (!master_port) {
      fake = std::make_unique<FakeMaster>();
      master_port = fake->port();
    }
    const fs::path wcm = module_root.path() / "modules" / "wcm_install";
    copy_engine_modules(wcm, {"webmoat", "mod_vorn_2_4_x"});
    WcmSettings s;
    s.port_text = std::to_string(master_port);
    s.rules = shipped_rule_lists();
    if (kept) {
      s.epoch_file = (module_root.path() / "epoch").string();
      vorn::web_epoch_publish(s.epoch_file);
    }
    write_engine_config(wcm, s);

    // Both the same httpd at its fastest here: with its default of mapping
    // each file it sends, the plain side served a third as many requests at
    // concurrency 32 (every request's map and unmap is costly on a virtual
    // machine), and the pair compared the module with a slowed httpd.
    const std::vector<std::string> fastest = {"EnableMMAP Off", "EnableSendfile Off"};
    Httpd plain(plain_root.path(), HttpdSettings{site.path(), fastest, 64});
    auto with_lines = fastest;
    with_lines.push_back("LoadModule vorn_module modules/wcm_install/mod_vorn_2_4_x.so");
    Httpd with(module_root.path(), HttpdSettings{site.path(), with_lines, 64});
    // Warm both: the module loads its engine on the first request.
    run_ab(plain.port(), 200, 4, plain_root.path() / "ab.txt");
    run_ab(with.port(), 200, 4, module_root.path() / "ab.txt");
    if (fake && fake->queries().empty())
      throw std::runtime_error("the module asked no master; its log:\n" +
                               read_file(module_root.path() / "logs" / "wcm_apache.log") + with.error_log());

    for (int concurrency : {1, 32}) {
      std::vector<double> rps_with, rps_plain, ratio, med_with, med_plain, max_with, max_plain;
      for (int r = 0; r < repetitions; ++r) {
        // Alternate who goes first within the pair.
        AbFigures a, b;
        if (r % 2) {
          a = run_ab(with.port(), requests, concurrency, module_root.path() / "ab.txt");
          b = run_ab(plain.port(), requests, concurrency, plain_root.path() / "ab.txt");
        } else {
          b = run_ab(plain.port(), requests, concurrency, plain_root.path() / "ab.txt");
          a = run_ab(with.port(), requests, concurrency, module_root.path() / "ab.txt");
        }
        rps_with.push_back(a.rps);
        rps_plain.push_back(b.rps);
        ratio.push_back(a.rps / b.rps);
        med_with.push_back(a.mean_ms);
        med_plain.push_back(b.mean_ms);
        max_with.push_back(a.max_ms);
        max_plain.push_back(b.max_ms);
      }
      const std::string c = "c=" + std::to_string(concurrency) + ": ";
      print_spread(c + "requests/s with the module", rps_with);
      print_spread(c + "requests/s without", rps_plain);
      print_spread(c + "with / without", ratio);
      print_spread(c + "mean latency with", med_with, " ms");
      print_spread(c + "mean latency without", med_plain, " ms");
      print_spread(c + "longest latency with", max_with, " ms");
      print_spread(c + "longest latency without", max_plain, " ms");
    }
    // Hostile queries one at a time: a quote and 24 empty comments (which
    // held a backtracking matcher for seconds; a rule refuses it: the deny
    // page), and close to 8 KB of quotes and blanks (no rule matches: the page).
    std::string comments, quotes;
    for (int i = 0; i < 24; ++i) comments += "/**/";
    while (quotes.size() < 8000) quotes += "%27+";
    const std::pair<const char*, std::string> hostile[] = {
        {"quote and 24 empty comments", "/page.html?id=%27" + comments},
        {"8 KB of %27+", "/page.html?q=" + quotes},
    };
    for (const auto& [name, target] : hostile) {
      std::vector<double> mean_with, mean_plain, max_with, max_plain;
      const int n = std::max(1, requests / 20);
      for (int r = 0; r < repetitions; ++r) {
        const AbFigures a = run_ab(with.port(), n, 1, module_root.path() / "ab.txt", target);
        const AbFigures b = run_ab(plain.port(), n, 1, plain_root.path() / "ab.txt", target);
        mean_with.push_back(a.mean_ms);
        mean_plain.push_back(b.mean_ms);
        max_with.push_back(a.max_ms);
        max_plain.push_back(b.max_ms);
      }
      const std::string h = std::string(name) + " (" + std::to_string(n) + " requests, c=1): ";
      print_spread(h + "mean latency with", mean_with, " ms");
      print_spread(h + "mean latency without", mean_plain, " ms");
      print_spread(h + "longest latency with", max_with, " ms");
      print_spread(h + "longest latency without", max_plain, " ms");
    }
    if (fake) std::printf("master questions answered: %zu\n", fake->queries().size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "httpd_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
