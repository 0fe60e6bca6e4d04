// The httpd module in a real Debian apache2 of the test's own (ServerRoot,
// configuration, loopback port), loaded with the installer's LoadModule line
// from <ServerRoot>/modules/wcm_install, asking a fake master.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "engine_dir.h"
#include "fake_master.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "httpd_fixture.h"
#include "vorn/web_epoch.h"
#include "vorn/webmoat.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

const std::string kDefaultPage = vorn::webmoat::kDefaultDenyPage;
// The line the module installer prints for httpd 2.4 (".so" on this platform).
const std::string kLoadModule = "LoadModule vorn_module modules/wcm_install/mod_vorn_2_4_x.so";

class ModVornTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = httpd_missing(); !why.empty()) GTEST_SKIP() << why;
    docroot = root.path() / "htdocs";
    fs::create_directories(docroot);
    write(docroot / "index.html", "<p>clean page</p>");
    write(docroot / "page.html", "<p>a page</p>");
    wcm = root.path() / "modules" / "wcm_install";
    copy_engine_modules(wcm, {"webmoat", "mod_vorn_2_4_x"});
    settings.port_text = std::to_string(master.port());
    // A running master here always answers: a question (and the link's first
    // connection) may wait for it as long as a loaded machine takes; the
    // default wait, 400 ms, would serve unchecked.
    settings.answer_wait_text = "60000";
    settings.rules = shipped_rule_lists();
    write_engine_config(wcm, settings);
  }

  void start() { httpd = std::make_unique<Httpd>(root.path(), HttpdSettings{docroot, {kLoadModule}}); }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string module_log() { return read_file(root.path() / "logs" / "wcm_apache.log"); }
  bool module_log_has(const std::string& fragment) {
    return eventually([&] { return module_log().find(fragment) != std::string::npos; });
  }
  HttpResponse get(const std::string& target, const std::string& method = "GET") {
    return http_request(httpd->port(), method, target);
  }

  TempDir root;
  fs::path docroot, wcm;
  FakeMaster master;
  WcmSettings settings;
  std::unique_ptr<Httpd> httpd;
};

TEST_F(ModVornTest, CleanPageIsServedAfterTheMasterWasAsked) {
  start();
  auto r = get("/page.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>a page</p>");
  ASSERT_FALSE(master.queries().empty());
  EXPECT_EQ(master.queries().back().path, (docroot / "page.html").string());
  EXPECT_TRUE(module_log_has("Loading DSO: " + (wcm / "webmoat.so").string()));
  EXPECT_TRUE(module_log_has("WCM VORN is ready."));
  EXPECT_TRUE(module_log_has("Reload configuration ok."));
}

TEST_F(ModVornTest, PageTheMasterRefusesGetsTheDenyPage) {
  start();
  master.decide([](const std::string& path) {
    return path.find("page.html") != std::string::npos ? FakeMaster::Answer::refuse : FakeMaster::Answer::allow;
  });
  auto r = get("/page.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kDefaultPage);
  EXPECT_EQ(r.headers["content-length"], "103");
  EXPECT_EQ(r.headers["content-type"], "text/html");
  EXPECT_TRUE(module_log_has("[Intercept]: 127.0.0.1 GET 127.0.0.1 /page.html \"" + (docroot / "page.html").string() +
                             "\"\r\n"));
  EXPECT_TRUE(master.await_report("[ZRP-IN-WEB] Illegal Access! 127.0.0.1 GET 127.0.0.1/page.html"));

  auto head = get("/page.html", "HEAD");
  EXPECT_EQ(head.headers["content-length"], "103");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(get("/index.html").body, "<p>clean page</p>");
}

// As Debian lays apache2 out (modules in /usr/lib/apache2/modules, ServerRoot
// /etc/apache2): the module, loaded from outside ServerRoot, finds its engine
// beside it and refuses what the master refuses.
TEST_F(ModVornTest, ModuleLoadedFromOutsideServerRootFindsItsEngineBesideIt) {
  const fs::path elsewhere = root.path() / "usr-lib-modules" / "wcm_install";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(wcm, elsewhere);
  httpd = std::make_unique<Httpd>(
      root.path(), HttpdSettings{docroot, {"LoadModule vorn_module " + (elsewhere / "mod_vorn_2_4_x.so").string()}});
  master.decide([](const std::string& path) {
    return path.find("page.html") != std::string::npos ? FakeMaster::Answer::refuse : FakeMaster::Answer::allow;
  });
  EXPECT_EQ(get("/page.html").body, kDefaultPage) << module_log();
  EXPECT_TRUE(module_log_has("Loading DSO: " + (elsewhere / "webmoat.so").string())) << module_log();
  EXPECT_EQ(get("/index.html").body, "<p>clean page</p>");
}

// "/" is served through mod_dir's look-up of the index page: its refusal
// reaches the client as the deny page, not as an empty directory answer.
TEST_F(ModVornTest, DirectoryWhoseIndexPageIsRefusedGetsTheDenyPage) {
  start();
  master.decide([](const std::string& path) {
    return path.find("index.html") != std::string::npos ? FakeMaster::Answer::refuse : FakeMaster::Answer::allow;
  });
  auto r = get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kDefaultPage);
  EXPECT_EQ(r.headers["content-type"], "text/html");
  EXPECT_TRUE(master.await_report("[ZRP-IN-WEB] Illegal Access! 127.0.0.1 GET 127.0.0.1/"));
  EXPECT_EQ(get("/", "HEAD").headers["content-length"], "103");

  // An allowed index page is served as ever.
  master.decide([](const std::string&) { return FakeMaster::Answer::allow; });
  EXPECT_EQ(get("/").body, "<p>clean page</p>");
}

// A file changed after the master allowed it (here while the question is
// answered, before httpd opens it) is not sent: the deny page goes instead.
// Unchanged files go out whole, also those sent in several parts.
TEST_F(ModVornTest, FileChangedAfterTheAnswerGetsTheDenyPage) {
  std::string big(3u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  write(docroot / "big.bin", big);
  start();
  struct Case {
    const char* target;
    std::string intact;
  } cases[] = {{"/page.html", "<p>a page</p>"}, {"/big.bin", big}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    master.answer(FakeMaster::Answer::allow);
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == c.intact) << "unchanged file not sent whole: " << r.body.size() << " bytes";

    const fs::path file = docroot / std::string(c.target).substr(1);
    master.decide([&](const std::string& path) {
      if (path == file.string()) write(file, "defaced");
      return FakeMaster::Answer::allow;
    });
    r = get(c.target);
    EXPECT_EQ(r.body, kDefaultPage);
    EXPECT_EQ(r.headers["content-length"], "103");
    EXPECT_EQ(r.headers.count("etag"), 0u);
    EXPECT_TRUE(module_log_has(std::string("[Intercept]: GET 127.0.0.1 ") + c.target + " \"" + file.string() +
                               "\" changed after it was allowed."));
    master.decide([](const std::string&) { return FakeMaster::Answer::allow; });
    write(file, c.intact);
  }
}

// With host A's epoch published, a page served once is sent again from the
// module's copy, with httpd's own headers and answers to conditions and
// ranges; a changed file or a moved epoch is never answered from the copy.
TEST_F(ModVornTest, KeptCopyIsSentOnlyWhileTheFileAndTheEpochStandStill) {
  if (::geteuid() != 0) GTEST_SKIP() << "the epoch file must be root's: run as root";
  const fs::path epoch = root.path() / "epoch";
  vorn::web_epoch_publish(epoch.string());
  settings.epoch_file = epoch.string();
  write_engine_config(wcm, settings);
  // httpd makes a file's ETag weak within a second of its change, so a page
  // written just now would change its ETag between the two answers.
  fs::last_write_time(docroot / "page.html", fs::file_time_type::clock::now() - std::chrono::seconds(10));
  start();
  const auto first = get("/page.html");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body, "<p>a page</p>");
  const auto again = get("/page.html");
  EXPECT_EQ(again.body, first.body);
  for (const char* header : {"etag", "last-modified", "content-type", "content-length", "accept-ranges"})
    EXPECT_EQ(again.headers.at(header), first.headers.at(header)) << header;
  EXPECT_EQ(master.queries().size(), 1u);

  auto head = get("/page.html", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], first.headers.at("content-length"));
  EXPECT_TRUE(head.body.empty());
  // A header line of the test's own goes into the target (the client sends the target as given).
  const auto unchanged = get("/page.html HTTP/1.1\r\nIf-None-Match: " + first.headers.at("etag") + "\r\nX-Test: x");
  EXPECT_EQ(unchanged.status, 304);
  const auto part = get("/page.html HTTP/1.1\r\nRange: bytes=3-5\r\nX-Test: x");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "a p");
  EXPECT_EQ(master.queries().size(), 1u) << "the master was asked about a kept page";

  write(docroot / "page.html", "<p>new text</p>");
  EXPECT_EQ(get("/page.html").body, "<p>new text</p>") << "a changed file was answered from the copy";
  EXPECT_EQ(get("/page.html").body, "<p>new text</p>");
  master.answer(FakeMaster::Answer::refuse);
  vorn::web_epoch_bump(epoch.string());
  EXPECT_EQ(get("/page.html").body, kDefaultPage) << "a moved epoch was answered from the copy";
}

TEST_F(ModVornTest, InjectionUrlGetsTheDenyPageWithoutAskingTheMaster) {
  start();
  ASSERT_EQ(get("/index.html").status, 200);
  const auto asked = master.queries().size();
  auto r = get("/index.html?id=1'%20OR%20'1'='1");
  EXPECT_EQ(r.body, kDefaultPage);
  EXPECT_EQ(master.queries().size(), asked);
  EXPECT_TRUE(master.await_report("[Para-URL-Intercept] 127.0.0.1 GET 127.0.0.1/index.html?id=1'%20OR%20'1'='1"));
  EXPECT_TRUE(module_log_has("[Intercept]: 127.0.0.1 GET 127.0.0.1 /index.html?id=1'%20OR%20'1'='1"));
}

// A quote and forty empty comments: a backtracking matcher's time doubles
// with each comment (seconds at two dozen) until it gives up, and the
// request is refused for the failure whatever the rules say. The comment
// that ends the value is refused by a rule; with a blank after the quote and
// a word after the comments no rule matches, and the page is served.
TEST_F(ModVornTest, QuoteAndManyEmptyCommentsAreDecidedByTheRules) {
  start();
  std::string comments;
  for (int i = 0; i < 40; ++i) comments += "/**/";
  EXPECT_EQ(get("/index.html?id=%27" + comments).body, kDefaultPage);
  EXPECT_EQ(get("/index.html?id=%27+" + comments + "x").body, "<p>clean page</p>");
}

// A rule the engine cannot take costs that rule alone: the other rules and
// the tamper check stay on, and the module's log names the rule.
TEST_F(ModVornTest, RuleTheEngineCannotTakeCostsThatRuleAlone) {
  settings.rules.insert(settings.rules.find("</para_url>"), "<item_regex>(unclosed</item_regex>");
  write_engine_config(wcm, settings);
  start();
  EXPECT_EQ(get("/index.html?id=1'%20OR%20'1'='1").body, kDefaultPage);
  EXPECT_EQ(get("/index.html").body, "<p>clean page</p>");
  master.answer(FakeMaster::Answer::refuse);
  EXPECT_EQ(get("/page.html").body, kDefaultPage) << "the tamper check asked the master";
  EXPECT_TRUE(module_log_has("URL rule dropped: para_url item_regex \"(unclosed\""));
  EXPECT_EQ(module_log().find("Configuration NOT loaded"), std::string::npos) << module_log();
}

TEST_F(ModVornTest, StoppedMasterServesAndTheLogSaysWhy) {
  start();
  ASSERT_EQ(get("/index.html").body, "<p>clean page</p>");
  master.stop();
  ASSERT_TRUE(eventually([&] {
    return get("/page.html").body == "<p>a page</p>" &&
           module_log().find("Served unchecked: the question could not be sent to the master") != std::string::npos;
  }));
  // Told once, not for every request.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/page.html").body, "<p>a page</p>");
  const std::string log = module_log();
  EXPECT_EQ(log.find("Served unchecked: the question could not be sent"),
            log.rfind("Served unchecked: the question could not be sent"));
}

TEST_F(ModVornTest, EngineMissingFromItsDirectoryServesAndSaysSoOnce) {
  fs::remove(wcm / "webmoat.so");
  start();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/index.html").body, "<p>clean page</p>");
  const std::string line = "[mwh,STDE] info=DSO NOT exist! [obj]=" + (wcm / "webmoat.so").string() +
                           " The request was served unchecked.";
  ASSERT_TRUE(module_log_has(line));
  const std::string log = module_log();
  EXPECT_EQ(log.find(line), log.rfind(line));
}

TEST_F(ModVornTest, ControlCharactersFromTheRequestAreEscapedInTheLog) {
  write(docroot / "a\nb.html", "x");
  start();
  master.answer(FakeMaster::Answer::refuse);
  EXPECT_EQ(get("/a%0Ab.html").body, kDefaultPage);
  EXPECT_TRUE(module_log_has("/a%0Ab.html \"" + docroot.string() + "/a\\x0Ab.html\"\r\n"));
  EXPECT_EQ(module_log().find("a\nb"), std::string::npos);
}

// A full log (here one left at the size before the start) is rotated by
// httpd's parent; the workers' lines go on in the emptied file.
TEST_F(ModVornTest, FullLogIsRotatedAndLinesGoOnInTheEmptiedFile) {
  fs::create_directories(root.path() / "logs");
  const fs::path log = root.path() / "logs" / "wcm_apache.log";
  write(log, "oldest line\r\n");
  fs::resize_file(log, 20u << 20);
  start();
  const fs::path rotated = log.string() + ".1";
  ASSERT_TRUE(eventually([&] { return fs::exists(rotated) && fs::file_size(rotated) >= (20u << 20); }))
      << httpd->error_log();
  EXPECT_EQ(read_file(rotated).rfind("oldest line\r\n", 0), 0u);
  master.answer(FakeMaster::Answer::refuse);
  EXPECT_EQ(get("/page.html").body, kDefaultPage);
  EXPECT_TRUE(module_log_has("[Intercept]: 127.0.0.1 GET 127.0.0.1 /page.html"));
  EXPECT_LT(fs::file_size(log), 1u << 20);
  EXPECT_EQ(module_log().find("oldest line"), std::string::npos);
}

TEST_F(ModVornTest, LogIsNotOpenedThroughALink) {
  fs::create_directories(root.path() / "logs");
  const fs::path elsewhere = root.path() / "elsewhere.log";
  write(elsewhere, "");
  fs::create_symlink(elsewhere, root.path() / "logs" / "wcm_apache.log");
  start();
  EXPECT_EQ(get("/index.html").status, 200);
  EXPECT_TRUE(eventually([&] { return httpd->error_log().find("[mwrh,STDE] info=Open log file failed!") != std::string::npos ||
                                      read_file(root.path() / "logs" / "console.log").find("Open log file failed!") != std::string::npos; }));
  EXPECT_EQ(read_file(elsewhere), "");
}

}  // namespace
