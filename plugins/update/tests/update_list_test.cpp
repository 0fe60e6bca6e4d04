// The update list's parser: which entries a reader sees, and which key set
// of the running system gives their values.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "update_list.h"
#include "vorn/nesting.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

using namespace vorn::testing;

namespace {

// Hands the parser the file's text as it stands; signatures are the crypto
// plug-in's business and tested with it.
class PlainListCrypto : public FakeCrypto {
 public:
  // The content does not matter, because crypto_read_update_list below ignores the certificate.
  void crypto_get_update_cert(CBufPtr& out) override { out = std::make_shared<vorn::CVectorBuf>(std::string("ca")); }
  // Empty text becomes an exception, so a list that could not be read fails the parse and is not
  // taken for a list without entries.
  void crypto_read_update_list(const std::wstring& path, const CBufPtr&, CBufPtr& out) override {
    std::string text = read_file(vorn::to_fs_path(path));
    if (text.empty()) throw std::runtime_error("no list at " + vorn::to_utf8(path));
    out = std::make_shared<vorn::CVectorBuf>(text);
  }
};

// Keeps a copy of each entry the parser hands over, so the tests can look at them after the parse.
// With stop_after at 0 it never asks the parser to stop.
class Reader : public CUpdateXMLParser {
 public:
  using CUpdateXMLParser::CUpdateXMLParser;
  bool on_entry(const CXMLValPtr& entry) override {
    seen.push_back(*entry);
    // The entry is stored before the answer is given, so a stop_after of 1 still leaves one entry
    // in seen.
    return stop_after != 0 && seen.size() >= stop_after;
  }
  std::vector<CXMLVal> seen;
  std::size_t stop_after = 0;
};

class UpdateListTest : public ::testing::Test {
 protected:
  // Both plug-ins must be registered before a Reader is constructed; UpdateListConstruction shows
  // the constructor throwing without them.
  UpdateListTest() {
    registry->set_utility(utility);
    registry->set_crypto(std::make_shared<PlainListCrypto>());
  }

  // The body is wrapped in the product and update_list elements the parser expects. Each call uses
  // a new Reader, so entries from an earlier call do not add up.
  std::vector<CXMLVal> parse(const std::string& update_list_body, std::size_t stop_after = 0) {
    write("<?xml version=\"1.0\"?>\n<product><update_list>" + update_list_body + "</update_list></product>\n");
    Reader reader(registry);
    reader.stop_after = stop_after;
    reader.parse_update_list(vorn::from_fs_path(dir / "update.xml"));
    return reader.seen;
  }
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before the parser opens it.
  void write(const std::string& text) { std::ofstream(dir / "update.xml") << text; }

  TempDir dir;
  std::shared_ptr<CGlobalClsImp> registry = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeUtility> utility = std::make_shared<FakeUtility>();
};

// Builds the three keys that make up one set: key_set("all_os", "any") gives all_os_hash "any",
// all_os_download "d" and all_os_download_hash "dh". The defaults are not empty, so a case that
// varies only the hash is otherwise complete.
std::string key_set(const std::string& prefix, const std::string& hash, const std::string& download = "d",
                    const std::string& download_hash = "dh") {
  return "<" + prefix + "_hash>" + hash + "</" + prefix + "_hash><" + prefix + "_download>" + download + "</" +
         prefix + "_download><" + prefix + "_download_hash>" + download_hash + "</" + prefix + "_download_hash>";
}

// The exact texts fix the order of the checks: with neither plug-in present the utility is
// reported, and the crypto plug-in only once the utility is there.
TEST(UpdateListConstruction, RefusesMissingPlugins) {
  auto registry = std::make_shared<CGlobalClsImp>();
  EXPECT_EQ(thrown_text([&] { Reader r(registry); }), "[uxp]Bad util init!");
  registry->set_utility(std::make_shared<FakeUtility>());
  EXPECT_EQ(thrown_text([&] { Reader r(registry); }), "[uxp]Bad crypto init!");
}

// The prefixes run from the family with the whole version to ever shorter
// versions, then "all_os"; the first complete key set decides.
TEST_F(UpdateListTest, OperatingSystemPrefixResolution) {
  struct Case {
    std::string version;
    std::string keys;
    std::string expected_hash;  // empty: the entry is dropped
  };
  // The family "linux" stands directly before the version, with no separator. For debian_12_x86_64
  // the cases give keys to linuxdebian_12_x86_64, linuxdebian_12, linuxdebian and all_os, and each
  // hash names the set it belongs to, so the result shows which prefix won.
  const std::vector<Case> cases = {
      {"debian_12_x86_64", key_set("linuxdebian_12_x86_64", "full") + key_set("all_os", "any"), "full"},
      {"debian_12_x86_64", key_set("linuxdebian_12", "two") + key_set("linuxdebian", "one"), "two"},
      {"debian_12_x86_64", key_set("linuxdebian", "one") + key_set("all_os", "any"), "one"},
      {"debian_12_x86_64", key_set("all_os", "any"), "any"},
      // An empty "_hash" is no key set: the next shorter prefix is taken.
      {"debian_12_x86_64", key_set("linuxdebian_12_x86_64", "") + key_set("linuxdebian_12", "two"), "two"},
      // A missing "_download" the same; "_download_hash" may be empty.
      {"a_b", "<linuxa_b_hash>h</linuxa_b_hash><linuxa_b_download_hash>x</linuxa_b_download_hash>" +
                  key_set("linuxa", "short", "d", ""),
       "short"},
      // A version without "_" tries the whole text only; one starting with
      // "_" ends its series with the family alone.
      {"plain", key_set("linux", "family") + key_set("all_os", "any"), "any"},
      {"_x", key_set("linux", "family"), "family"},
      // Keys are compared with their case.
      {"debian_12_x86_64", key_set("LINUXdebian_12_x86_64", "upper"), ""},
      {"debian_12_x86_64", key_set("windows", "other"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.keys);
    // Set before parse builds its Reader, so the parser meets the new version whether it asks for
    // it on construction or later.
    utility->os_version = c.version;
    auto seen = parse("<f><name>n</name>" + c.keys + "</f>");
    if (c.expected_hash.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      // An ASSERT, since seen[0] below must not be reached with an empty vector.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].hash, c.expected_hash);
    }
  }
}

// The parser hands values on without trimming, changing case, converting separators or resolving
// the placeholder; that work is left to the code that uses the entries.
TEST_F(UpdateListTest, EntryValuesAreTakenAsTheyStand) {
  auto seen = parse(
      "<file><name> spaced.so </name><sub_dir>bin\\x</sub_dir>" + key_set("all_os", "AbC", "(%CURRENT%)p", "") +
      "<all_os_size>42</all_os_size></file>"
      // The first occurrence of a key counts.
      "<file><name>first</name><name>second</name>" +
      key_set("all_os", "h1") + key_set("all_os", "h2") + "</file>");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, " spaced.so ");
  EXPECT_EQ(seen[0].sub_dir, "bin\\x");
  EXPECT_EQ(seen[0].hash, "AbC");
  EXPECT_EQ(seen[0].download, "(%CURRENT%)p");
  EXPECT_EQ(seen[0].download_hash, "");
  EXPECT_EQ(seen[0].size, 42u);
  EXPECT_EQ(seen[1].name, "first");
  EXPECT_EQ(seen[1].hash, "h1");
  // Without a size key the field stays 0, so 0 also stands for a size that was not listed.
  EXPECT_EQ(seen[1].size, 0u);
}

// The element names a, b, c and d carry no meaning, and neither the comment nor the attribute
// disturbs the count. Of the four elements only c is left out, because it has no name.
TEST_F(UpdateListTest, EntriesAreKnownByPositionAndNeedAName) {
  auto seen = parse("<!-- a comment --><a><name>one</name>" + key_set("all_os", "1") +
                    "</a><b attr=\"x\"><name>two</name>" + key_set("all_os", "2") + "</b><c>" +
                    key_set("all_os", "nameless") + "</c><d><name>three</name>" + key_set("all_os", "3") + "</d>");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "one");
  EXPECT_EQ(seen[1].name, "two");
  EXPECT_EQ(seen[2].name, "three");

  // A reader that answers true sees no later entry.
  EXPECT_EQ(parse("<a><name>one</name>" + key_set("all_os", "1") + "</a><b><name>two</name>" +
                      key_set("all_os", "2") + "</b>",
                  1)
                .size(),
            1u);
  // An empty update_list is a valid list with nothing in it, not an error.
  EXPECT_TRUE(parse("").empty());
}

// One Reader goes through the whole series, so a parse that threw must not get in the way of the
// next. The first three cases are a missing update_list element, text that breaks off, and a file
// that does not exist.
TEST_F(UpdateListTest, BadListsThrow) {
  Reader reader(registry);
  const std::wstring path = vorn::from_fs_path(dir / "update.xml");
  write("<product><other/></product>");
  EXPECT_NE(thrown_text([&] { reader.parse_update_list(path); }), "");
  write("<product><update_list>");
  EXPECT_NE(thrown_text([&] { reader.parse_update_list(path); }), "");
  EXPECT_NE(thrown_text([&] { reader.parse_update_list(vorn::from_fs_path(dir / "missing.xml")); }), "");
  // Nesting that would exhaust the parser's stack is refused before it parses.
  std::string deep;
  // The tags are left unclosed on purpose: getting the depth message, not one about broken XML,
  // shows that the bound is applied first.
  for (int i = 0; i < 60000; ++i) deep += "<a>";
  write("<product><update_list><file><name>n</name>" + deep + "</file></update_list></product>");
  EXPECT_EQ(thrown_text([&] { reader.parse_update_list(path); }), "the XML text nests deeper than 64 elements");
}

// What the nesting bounds let through and what they refuse.
TEST(NestingBounds, XmlAndJsonDepthAndSize) {
  // Repeats the text without closing anything, which also gives the unbalanced inputs below.
  auto deep = [](const std::string& open, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    return s;
  };
  // Nests n elements properly. Inside the surrounding <a> the depth is n + 1, so closed(63)
  // reaches 64 and passes, while closed(64) reaches 65 and is refused.
  auto closed = [&](int n) { return deep("<b>", n) + deep("</b>", n); };
  // Tags in comments, CDATA sections and attribute values do not count as nesting, nor do brackets
  // in JSON strings, even after an escaped quote. The first JSON case opens 1 + 31 * 2 = 63 levels
  // and passes although nothing is closed; unclosed XML is refused.
  const struct {
    std::string text;
    bool xml;
    bool refused;
  } cases[] = {
      {"<a>" + closed(63) + "</a>", true, false},
      {"<a>" + closed(64) + "</a>", true, true},
      {"<a>" + deep("<b/>", 1000) + "</a>", true, false},  // empty elements nest nothing
      {"<a><!-- " + deep("<b>", 100) + " --><![CDATA[" + deep("<b>", 100) + "]]></a>", true, false},
      {"<a x='&lt;/b&gt;'>" + closed(10) + "</a>", true, false},
      {deep("<a>", 100000), true, true},
      {"<a>" + deep("<b>", 10), true, true},                         // not well-formed
      {deep("<\xff<\xff\xff'>'\x81", 1000), true, true},         // a name holding '<'
      {deep("<a x='</a>'>", 1000), true, true},
      {"[" + deep("{\"k\":[", 31) + "1", false, false},
      {deep("[", 65), false, true},
      {"\"" + deep("[", 100) + "\"", false, false},  // brackets in a string
      {"\"\\\"" + deep("[", 100) + "\"", false, false},
  };
  for (const auto& c : cases) {
    const std::string why = thrown_text([&] {
      if (c.xml)
        vorn::check_xml_bounds(c.text);
      else
        vorn::check_json_bounds(c.text);
    });
    // The input is cut to 80 characters for the message, because some cases repeat their tag up to
    // 100000 times.
    EXPECT_EQ(!why.empty(), c.refused) << c.text.substr(0, 80) << " " << why;
  }
  // The third argument limits the size: "<a/>" has 4 bytes against 3, and "[1]" below has 3
  // against 2. Their depth is far under 64, so only the size can be the reason.
  EXPECT_NE(thrown_text([] { vorn::check_xml_bounds("<a/>", 64, 3); }), "");
  EXPECT_NE(thrown_text([] { vorn::check_json_bounds("[1]", 64, 2); }), "");
}

TEST(UpdateListPaths, EntryPathsStayBelowTheirDirectory) {
  struct Case {
    std::string sub_dir, name;
    bool plain;
  };
  // Only a whole ".." component climbs, so "bin/..x" is plain. The directory may be empty or have
  // several parts but not be absolute; the name must be a single component. The explicit length of
  // 3 keeps the zero byte in the last directory, which would otherwise end the string at "a".
  const std::vector<Case> cases = {
      {"", "a.so", true},          {"bin/x", "a.so", true},       {"bin/..x", "a", true},
      {"", "..", false},           {"", ".", false},              {"", "", false},
      {"", "a/b", false},          {"..", "a", false},            {"bin/../..", "a", false},
      {"/etc", "passwd", false},   {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vorn::update::entry_path_is_plain(c.sub_dir, c.name), c.plain) << c.sub_dir << " | " << c.name;
}

}  // namespace
