// The engine in this process with its own plug-ins, talking to a fake master
// on a real ipc server: configuration loading, the deny page, the decisions
// and the link's life.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <set>

#include "engine_dir.h"
#include "fake_master.h"
#include "fakes/fakes.h"
#include "fakes/manual_clock.h"
#include "fakes/program_dir.h"
#include "vorn/byte_order.h"
#include "vorn/text.h"
#include "vorn/web_epoch.h"
#include "webmoat_impl.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

constexpr int kAllowed = 1, kError = 2, kNonPara = 3, kPara = 4, kRefused = 5;
const std::string kDefaultPage = vorn::webmoat::kDefaultDenyPage;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every engine of a process shares its registry and so its directory.
const fs::path& engine_dir() {
  static TempDir* dir = [] {
    auto* d = new TempDir;
    remove_at_exit(d->path());
    copy_engine_modules(d->path());
    return d;
  }();
  return dir->path();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = loopback_problem(); !why.empty()) GTEST_SKIP() << why;
    master = std::make_unique<FakeMaster>();
    settings.port_text = std::to_string(master->port());
    file = (engine_dir() / "www" / "index.html").string();
  }

  // quick: pauses of the clock service a thousand times shorter, for tests
  // whose waits cannot be driven step by step.
  std::shared_ptr<CWebmoatImpl> start(bool load = true, bool quick = false) {
    write_engine_config(engine_dir(), settings);
    auto e = std::make_shared<CWebmoatImpl>(vorn::from_fs_path(engine_dir() / "webmoat.so"));
    e->set_local_log([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(lines_mutex);
      lines.push_back(line);
    });
    EXPECT_TRUE(e->init());
    e->registry()->get_utility()->util_set_clock(quick ? CClockPtr(std::make_shared<QuickClock>()) : CClockPtr(clock));
    if (load) {
      EXPECT_TRUE(e->load_config(page, sizeof page));
    }
    return e;
  }

  // The settings written, then loaded through the remembered buffer.
  bool reload(CWebmoat& e) {
    write_engine_config(engine_dir(), settings);
    return e.load_config(nullptr, 0);
  }

  int ask(CWebmoat& e, const std::string& url = "/index.html") {
    return e.user_access("10.0.0.7", "GET", "www.example.test", url, vorn::from_utf8(file));
  }

  std::vector<std::string> local_lines() {
    std::lock_guard<std::mutex> lock(lines_mutex);
    return lines;
  }
  std::size_t local_lines_with(const std::string& fragment) {
    std::size_t n = 0;
    for (const auto& l : local_lines()) n += l.find(fragment) != std::string::npos;
    return n;
  }

  std::unique_ptr<FakeMaster> master;
  WcmSettings settings;
  std::string file;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  char page[256] = {};
  std::mutex lines_mutex;
  std::vector<std::string> lines;
};

TEST_F(EngineTest, BeforeTheFirstLoadAndWithTheModuleOffEveryRequestIsServed) {
  auto e = start(false);
  EXPECT_EQ(ask(*e, "/x.php?id=1'%20or%20'1'='1"), kAllowed);
  EXPECT_TRUE(master->queries().empty());

  settings.active = false;
  settings.rules = "<non_para_url/><para_url><item>or</item></para_url>";
  write_engine_config(engine_dir(), settings);
  ASSERT_TRUE(e->load_config(page, sizeof page));
  EXPECT_EQ(ask(*e, "/x.php?id=1'%20or%20'1'='1"), kAllowed);
  EXPECT_TRUE(master->queries().empty());
  EXPECT_EQ(std::string(page), "") << "no page until the module is on";
  EXPECT_EQ(e->copy_deny_page(), "");
}

TEST_F(EngineTest, DenyPageIsTheDefaultOrTheConfiguredOneCutToTheBuffer) {
  auto e = start();
  EXPECT_EQ(std::string(page), kDefaultPage);
  EXPECT_EQ(kDefaultPage.size(), 103u);
  EXPECT_TRUE(master->await_report("Deny info=" + kDefaultPage));

  settings.deny_page = std::string(300, 'x') + "tail";
  ASSERT_TRUE(reload(*e)) << "the remembered buffer is used";
  EXPECT_EQ(std::string(page), std::string(255, 'x'));
  EXPECT_EQ(page[255], '\0');
  EXPECT_EQ(e->copy_deny_page(), std::string(255, 'x'));
  EXPECT_TRUE(master->await_report("Deny info=" + std::string(255, 'x')));

  // Active off keeps the page of the last load.
  settings.active = false;
  ASSERT_TRUE(reload(*e));
  EXPECT_EQ(e->copy_deny_page(), std::string(255, 'x'));
}

TEST_F(EngineTest, LoadWithoutAnyBufferCopiesNothing) {
  auto e = start(false);
  ASSERT_TRUE(e->load_config(nullptr, 0));
  EXPECT_EQ(e->copy_deny_page(), "");
  EXPECT_TRUE(master->await_report("Anti SQL Injection=1"));
  for (const auto& r : master->reports()) EXPECT_EQ(r.find("Deny info="), std::string::npos) << r;
}

TEST_F(EngineTest, MasterPortFallsBackToTheDefaultWhenItIsNoSixteenBitNumber) {
  // A port that is no 16-bit number gives 44311, where no fake master listens:
  // the engine then never reaches this one.
  for (const char* text : {"70000", "abc", "-1", "12 34"}) {
    settings.port_text = text;
    auto e = start(true, true);
    EXPECT_EQ(ask(*e, "/a.html"), kAllowed) << text;
    EXPECT_TRUE(master->queries().empty()) << text;
  }
  settings.port_text = " " + std::to_string(master->port()) + " ";  // blanks around a number are fine
  auto e = start();
  EXPECT_EQ(ask(*e), kAllowed);
  EXPECT_EQ(master->queries().size(), 1u);
}

TEST_F(EngineTest, AnswersOfTheMasterDecide) {
  auto e = start();
  master->answer(FakeMaster::Answer::allow);
  EXPECT_EQ(ask(*e), kAllowed);
  master->answer(FakeMaster::Answer::refuse);
  EXPECT_EQ(ask(*e), kRefused);
  EXPECT_TRUE(master->await_report("[ZRP-IN-WEB] Illegal Access! 10.0.0.7 GET www.example.test/index.html"));

  const auto queries = master->queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].path, file);
  EXPECT_EQ(queries[0].length_field, file.size());
  EXPECT_EQ(queries[0].payload_size, 8 + file.size());
  EXPECT_NE(queries[0].sequence, queries[1].sequence);
  for (const auto& r : master->reports()) EXPECT_EQ(r.rfind("[From-wallette][PID]=", 0), 0u) << r;
}

// Host A's "serve" stands for a file that looks as it did while host A's
// epoch stands still; anything else asks again, and a refusal is never kept.
TEST_F(EngineTest, ServeIsKeptOnlyWhileTheFileAndTheEpochStandStill) {
  if (::geteuid() != 0) GTEST_SKIP() << "the epoch file must be root's: run as root";
  TempDir dir;
  const fs::path epoch = dir.path() / "epoch";
  vorn::web_epoch_publish(epoch.string());
  settings.epoch_file = epoch.string();
  file = (dir.path() / "page.html").string();
  write_file(file, "page");
  auto e = start();
  auto asked = [&] { return master->queries().size(); };
  struct Step {
    const char* what;
    std::function<void()> before;
    FakeMaster::Answer answer;
    int result;
    std::size_t queries;
  } steps[] = {
      {"first request", [] {}, FakeMaster::Answer::allow, kAllowed, 1},
      {"the same file again", [] {}, FakeMaster::Answer::refuse, kAllowed, 1},
      {"the epoch moved on", [&] { vorn::web_epoch_bump(epoch.string()); }, FakeMaster::Answer::refuse, kRefused, 2},
      {"a refusal again", [] {}, FakeMaster::Answer::allow, kAllowed, 3},
      {"kept again", [] {}, FakeMaster::Answer::refuse, kAllowed, 3},
      {"the file changed", [&] { write_file(file, "changed"); }, FakeMaster::Answer::refuse, kRefused, 4},
      {"served once more", [] {}, FakeMaster::Answer::allow, kAllowed, 5},
      {"the epoch file writable by others", [&] { fs::permissions(epoch, fs::perms::others_write, fs::perm_options::add); },
       FakeMaster::Answer::refuse, kRefused, 6},
      {"the epoch file removed", [&] { fs::remove(epoch); }, FakeMaster::Answer::refuse, kRefused, 7},
  };
  for (const auto& s : steps) {
    s.before();
    master->answer(s.answer);
    EXPECT_EQ(ask(*e), s.result) << s.what;
    EXPECT_EQ(asked(), s.queries) << s.what;
  }
}

TEST_F(EngineTest, NoQueryWhenTheCheckIsOffOrThePathIsEmpty) {
  settings.anti_tamper = false;
  auto e = start();
  master->answer(FakeMaster::Answer::refuse);
  EXPECT_EQ(ask(*e), kAllowed);
  settings.anti_tamper = true;
  ASSERT_TRUE(reload(*e));
  EXPECT_EQ(e->user_access("10.0.0.7", "GET", "h", "/", L""), kAllowed);
  EXPECT_TRUE(master->queries().empty());
}

TEST_F(EngineTest, UrlRulesRefuseBeforeTheMasterIsAsked) {
  settings.rules =
      "<non_para_url><item>admin.php?</item></non_para_url>"
      "<para_url><item_regex>(?i)union\\s+select</item_regex></para_url>";
  auto e = start();
  EXPECT_EQ(ask(*e, "/admin.php?x=1"), kNonPara);
  EXPECT_EQ(ask(*e, "/a.php?id=1 UNION  select 2"), kPara);
  EXPECT_EQ(ask(*e, "/a.php?id=1"), kAllowed);
  EXPECT_EQ(master->queries().size(), 1u);
  EXPECT_TRUE(master->await_report("[Non-Para-URL-Intercept] 10.0.0.7 GET www.example.test/admin.php?x=1"));
  EXPECT_TRUE(master->await_report("[Para-URL-Intercept] 10.0.0.7 GET www.example.test/a.php?id=1 UNION  select 2"));
  // A line break in a field cannot start a line of its own in a log.
  EXPECT_EQ(e->user_access("1.2.3.4", "GET", "evil\nhost", "/admin.php?", L""), kNonPara);
  EXPECT_TRUE(master->await_report("GET evil\\x0Ahost/admin.php?"));
}

// The question waits two fifths of the driver's setting for the web server's
// reads (400 ms unless configured; the page's open may wait as much), then the page
// is served and one line a minute says so. While the master stays silent the
// next requests are served at once, one question per wait still going to it;
// once it answers, questions wait for its answers again.
TEST_F(EngineTest, SilentMasterLetsTheRequestThroughWithinTheReadTimeOutAndSaysSo) {
  struct Case {
    std::string setting;
    std::chrono::milliseconds wait;
  };
  for (const Case& c : {Case{"", std::chrono::milliseconds(400)}, Case{"250", std::chrono::milliseconds(100)}}) {
    SCOPED_TRACE(c.setting);
    settings.answer_wait_text = c.setting;
    auto e = start();
    const std::size_t asked = master->queries().size();
    const std::size_t lines = local_lines_with("Served unchecked: no answer");
    master->answer(FakeMaster::Answer::silent);
    std::atomic<int> done{0};
    auto first = std::async(std::launch::async, [&] {
      int r = ask(*e);
      ++done;
      return r;
    });
    ASSERT_TRUE(eventually([&] { return master->queries().size() == asked + 1; }));
    clock->await_waiters(1);
    EXPECT_TRUE(advance_through(*clock, c.wait, [&] { return std::size_t(done.load()); }));
    EXPECT_EQ(first.get(), kAllowed);
    EXPECT_EQ(local_lines_with("Served unchecked: no answer from the master within " +
                               std::to_string(c.wait.count()) + " ms"),
              1u);

    // Served without a wait (the clock stands still), counted, not written again.
    EXPECT_EQ(ask(*e), kAllowed);
    EXPECT_EQ(local_lines_with("Served unchecked: no answer"), lines + 1);
    EXPECT_EQ(master->queries().size(), asked + 1);
    clock->advance(std::chrono::seconds(60));
    EXPECT_EQ(ask(*e), kAllowed);
    EXPECT_EQ(local_lines_with("(1 more like it since the last line)"), lines == 0 ? 1u : 2u);
    ASSERT_TRUE(eventually([&] { return master->queries().size() == asked + 2; }))
        << "no question went to the silent master";

    // The master answers again: the next probe's answer ends the silence.
    master->answer(FakeMaster::Answer::refuse);
    clock->advance(c.wait);
    EXPECT_EQ(ask(*e), kAllowed);
    EXPECT_TRUE(eventually([&] { return ask(*e) == kRefused; })) << "questions never waited again";
    clock->advance(std::chrono::seconds(60));
  }
}

TEST_F(EngineTest, LateUnknownAndShortAnswersChangeNothing) {
  auto e = start();
  master->answer(FakeMaster::Answer::silent);
  auto pending = std::async(std::launch::async, [&] { return ask(*e); });
  ASSERT_TRUE(eventually([&] { return master->queries().size() == 1; }));
  const std::uint32_t seq = master->queries()[0].sequence;
  auto reply = [](std::uint32_t s, std::uint32_t result, std::size_t size = 8) {
    std::string p(8, '\0');
    vorn::write_be(reinterpret_cast<std::uint8_t*>(p.data()), s, 4);
    vorn::write_be(reinterpret_cast<std::uint8_t*>(p.data()) + 4, result, 4);
    return p.substr(0, size) + std::string(size > 8 ? size - 8 : 0, 'z');
  };
  master->send_reply(reply(seq + 1000, 0));  // nobody waits for it
  master->send_reply(reply(seq, 0, 7));      // too short
  clock->await_waiters(1);
  // Now the real answer, refusing, with bytes beyond the eight.
  master->send_reply(reply(seq, 0, 12));
  EXPECT_EQ(pending.get(), kRefused);
  // An answer after its question gave up is dropped.
  master->send_reply(reply(seq, 1));
  EXPECT_EQ(e->current_checker()->pending_count(), 0u);
}

TEST_F(EngineTest, ConcurrentQuestionsGetTheirOwnAnswers) {
  auto e = start();
  master->decide([](const std::string& path) {
    return path.find("bad") != std::string::npos ? FakeMaster::Answer::refuse : FakeMaster::Answer::allow;
  });
  std::vector<std::future<int>> results;
  for (int i = 0; i < 16; ++i)
    results.push_back(std::async(std::launch::async, [&, i] {
      return e->user_access("c", "GET", "h", "/", vorn::from_utf8((i % 2 ? "/www/bad" : "/www/good") + std::to_string(i)));
    }));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(results[i].get(), i % 2 ? kRefused : kAllowed) << i;
  std::set<std::uint32_t> sequences;
  for (const auto& q : master->queries()) sequences.insert(q.sequence);
  EXPECT_EQ(sequences.size(), 16u);
}

TEST_F(EngineTest, ReloadCommandReadsTheFilesAgainAndReopensTheLink) {
  auto e = start();
  ASSERT_EQ(ask(*e), kAllowed);
  const auto opened = master->connections_opened();
  settings.deny_page = "<p>closed for repair</p>";
  write_engine_config(engine_dir(), settings);
  master->send_reload("any payload is ignored");
  ASSERT_TRUE(eventually([&] { return e->copy_deny_page() == "<p>closed for repair</p>"; }));
  EXPECT_EQ(std::string(page), "<p>closed for repair</p>");
  ASSERT_TRUE(eventually([&] { return master->connections_opened() > opened; }));
  EXPECT_TRUE(eventually([&] { return master->connections_now() == 1; })) << "the old link is closed";
  master->answer(FakeMaster::Answer::refuse);
  EXPECT_EQ(ask(*e), kRefused) << "the new link carries questions";
}

TEST_F(EngineTest, FailedLoadKeepsWhatWasInForce) {
  settings.rules = "<non_para_url/><para_url><item>DROP</item></para_url>";
  auto e = start();
  ASSERT_EQ(ask(*e, "/a?DROP"), kPara);

  // A file that is no XML fails the whole load.
  settings.rules = "<non_para_url/><para_url/>";
  settings.deny_page = "<p>new</p>";
  write_engine_config(engine_dir(), settings);
  write_file((engine_dir() / "a_tunables.xml").string(), "<product><program><web_container_module>");
  EXPECT_FALSE(e->load_config(nullptr, 0));
  EXPECT_EQ(ask(*e, "/a?DROP"), kPara);
  EXPECT_EQ(e->copy_deny_page(), kDefaultPage);
  EXPECT_GE(local_lines_with("[mwi,STDE] info="), 1u);

  // So does a missing file, named in the line.
  fs::remove(engine_dir() / "a_tunables.xml");
  EXPECT_FALSE(e->load_config(nullptr, 0));
  EXPECT_GE(local_lines_with("configuration-ex file NOT found! path=\"" + (engine_dir() / "a_tunables.xml").string()), 1u);
  EXPECT_EQ(ask(*e, "/a?DROP"), kPara);
}

// A rule the engine cannot take (a back-reference, a look-around, a syntax
// error) costs that rule alone: it is named in a line, and the other rules
// and the tamper check are in force.
TEST_F(EngineTest, RuleTheEngineCannotTakeIsDroppedWithALineAndTheRestStaysOn) {
  settings.rules =
      "<non_para_url><item_regex>admin(?=\\.php)</item_regex><item>admin.php?</item></non_para_url>"
      "<para_url><item_regex>(unclosed</item_regex><item_regex>(\\d+)=\\1</item_regex>"
      "<item_regex>(?&lt;![a-z])sleep\\(</item_regex><item_regex>(?i)union\\s+select</item_regex>"
      "<item>DROP</item></para_url>";
  auto e = start();
  EXPECT_EQ(ask(*e, "/admin.php?x=1"), kNonPara);
  EXPECT_EQ(ask(*e, "/a.php?id=1 UNION  select 2"), kPara);
  EXPECT_EQ(ask(*e, "/a.php?DROP"), kPara);
  EXPECT_EQ(ask(*e, "/a.php?id=1=1"), kAllowed);
  master->answer(FakeMaster::Answer::refuse);
  EXPECT_EQ(ask(*e), kRefused) << "the tamper check asked the master";
  for (const char* named :
       {"non_para_url item_regex \"admin(?=\\.php)\"", "para_url item_regex \"(unclosed\"",
        "para_url item_regex \"(\\d+)=\\1\"", "para_url item_regex \"(?<![a-z])sleep\\(\""})
    EXPECT_EQ(local_lines_with(std::string("URL rule dropped: ") + named), 1u) << named;
  EXPECT_EQ(local_lines_with("URL rule dropped"), 4u);
  EXPECT_TRUE(master->await_report("URL rule dropped: para_url item_regex \"(unclosed\""));
}

// A deny page that is not base64 costs the page alone: the built-in one is
// served, and the rules and the tamper check are in force.
TEST_F(EngineTest, UnreadableDenyPageFallsBackToTheBuiltInOneWithTheChecksOn) {
  settings.rules = "<non_para_url/><para_url><item>DROP</item></para_url>";
  settings.raw_deny_info = "not*base64*at*all";
  auto e = start();
  EXPECT_EQ(std::string(page), kDefaultPage);
  EXPECT_EQ(e->copy_deny_page(), kDefaultPage);
  EXPECT_EQ(local_lines_with("The deny page (deny_info) cannot be read; the built-in page is used."), 1u);
  EXPECT_EQ(ask(*e, "/a?DROP"), kPara);
  master->answer(FakeMaster::Answer::refuse);
  EXPECT_EQ(ask(*e), kRefused) << "the tamper check asked the master";
}

TEST_F(EngineTest, MissingRuleNodeIsReportedAndNothingMatches) {
  settings.rules = "<para_url><item>DROP</item></para_url>";
  auto e = start();
  EXPECT_GE(local_lines_with("[mwi,asi,STDE] info=No such node"), 1u);
  EXPECT_EQ(ask(*e, "/a?DROP"), kAllowed);
  EXPECT_TRUE(master->await_report("Anti SQL Injection=1"));
}

TEST_F(EngineTest, StoppedMasterLetsRequestsThroughAndSaysSo) {
  auto e = start(true, true);
  ASSERT_EQ(ask(*e), kAllowed);
  master->stop();
  // Once the link has seen the master go, a question cannot be sent: it is
  // served at once, without an answer wait.
  ASSERT_TRUE(eventually([&] {
    return ask(*e) == kAllowed && local_lines_with("Served unchecked: the question could not be sent") == 1;
  }));
}

}  // namespace

TEST_F(EngineTest, NothingUnderAPartialFilesDirectoryIsServed) {
  auto e = start();
  master->answer(FakeMaster::Answer::allow);
  struct Case {
    const wchar_t* path;
    int result;
  } cases[] = {{L"/var/www/site/.vorn-partial/shell.php", kRefused},
               {L"/var/www/site/uploads/.vorn-partial/x.php", kRefused},
               {L"/var/www/site/.vorn-partial", kRefused},
               {L"/var/www/site/x.vorn-partial", kAllowed},
               {L"/var/www/site/.vorn-partials/a.html", kAllowed}};
  for (const auto& c : cases)
    EXPECT_EQ(e->user_access("10.0.0.7", "GET", "h", "/x", c.path), c.result) << vorn::to_utf8(c.path);
  EXPECT_EQ(master->queries().size(), 2u) << "the master was asked about a partial file";
}
