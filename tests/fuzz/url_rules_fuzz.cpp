// The web engine's URL rules with the URLs they match, timed: the rules
// answer in time linear in the URL whatever they say. An input whose first
// byte is even is a URL for the shipped rules; an odd one holds rules, one a
// line up to its first zero byte ("t:" before a plain text), and the URL
// after it. A match slower than its bound fails like a crash.
#include <time.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "anti_sql_injection.h"
#include "fuzz_check.h"

namespace {

double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

const CAntiSQLInjection& shipped() {
  static const std::unique_ptr<CAntiSQLInjection> m = [] {
    namespace pt = boost::property_tree;
    pt::ptree tree;
    pt::read_xml(std::string(VORN_SOURCE_DIR) + "/cfg/tunables.xml", tree);
    const auto& rules = tree.get_child("product.program.web_container_module.anti_sql_injection");
    CAntiSQLInjection::text_list npt, npp, pt_, pp;
    CAntiSQLInjection::read_rule_list(rules.get_child("non_para_url"), npt, npp);
    CAntiSQLInjection::read_rule_list(rules.get_child("para_url"), pt_, pp);
    auto out = std::make_unique<CAntiSQLInjection>(nullptr);
    FUZZ_CHECK(out->set_rules(true, npt, npp, pt_, pp).empty());
    return out;
  }();
  return *m;
}

// Rules of the input: each line a rule for both parts of the URL.
std::unique_ptr<CAntiSQLInjection> rules_of(const std::string& text, CAntiSQLInjection::text_list& texts) {
  CAntiSQLInjection::text_list patterns;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.rfind("t:", 0) == 0)
      texts.push_back(line.substr(2));
    else if (!line.empty())
      patterns.push_back(line);
    at = end + 1;
  }
  auto m = std::make_unique<CAntiSQLInjection>(nullptr);
  const auto dropped = m->set_rules(true, texts, patterns, texts, patterns);
  // A dropped rule is named, with why.
  for (const auto& d : dropped) FUZZ_CHECK(!d.text.empty() && !d.why.empty());
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<CAntiSQLInjection> own;
  CAntiSQLInjection::text_list texts;
  std::string url = input;
  if (data[0] & 1) {
    const auto zero = input.find('\0');
    if (zero == std::string::npos) return 0;
    own = rules_of(input.substr(0, zero), texts);
    url = input.substr(zero + 1);
  }
  const CAntiSQLInjection& m = own ? *own : shipped();

  const double t0 = cpu_ms();
  const bool non_para = m.match(url, false);
  const bool para = m.match(url, true);
  const double spent = cpu_ms() - t0;
  // Linear: a few nanoseconds per byte and instruction, with room to spare;
  // a matcher that backtracks exceeds it by orders of magnitude.
  const double bound =
      50 + 20e-6 * static_cast<double>(url.size() + 1) * static_cast<double>(m.program_size() + 1);
  if (spent > bound) {
    std::fprintf(stderr, "slow match: %.1f ms of CPU for %zu bytes and %zu instructions (bound %.1f ms)\n",
                 spent, url.size(), m.program_size(), bound);
    std::abort();
  }

  // A plain text is a plain substring of its part; a part longer than the
  // rules read is refused unread.
  for (const bool parameter_part : {false, true}) {
    const std::string part = CAntiSQLInjection::url_part(url, parameter_part);
    const bool matched = parameter_part ? para : non_para;
    if (part.size() > CAntiSQLInjection::kMaxCheckedBytes) FUZZ_CHECK(matched);
    if (part.empty()) FUZZ_CHECK(!matched);
    for (const auto& t : texts)
      if (!t.empty() && part.find(t) != std::string::npos) FUZZ_CHECK(matched);
  }
  return 0;
}
