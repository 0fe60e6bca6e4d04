// The filter on our filter host: loaded from a directory laid out as the web
// server's, with the engine and its plug-ins beside it and a fake master.
#include <gtest/gtest.h>

#include "engine_dir.h"
#include "fake_master.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "isapi/filter_host.h"
#include "vorn/webmoat.h"

namespace fs = std::filesystem;
using namespace vorn::testing;
using vorn::isapi::FilterHost;
using vorn::isapi::FilterRequest;

namespace {

const std::string kDefaultPage = vorn::webmoat::kDefaultDenyPage;

std::string deny_response(const std::string& page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\n\r\n" + page;
}

class IsapiFilterTest : public ::testing::Test {
 protected:
  // One filter directory per process: the filter and its engine stay loaded.
  static fs::path dir() {
    static TempDir* d = [] {
      auto* t = new TempDir;
      remove_at_exit(t->path());
      copy_engine_modules(t->path(), {"webmoat", "isapi_vorn"});
      return t;
    }();
    return d->path();
  }
  static FakeMaster& master() {
    static FakeMaster* m = new FakeMaster;
    return *m;
  }
  static FilterHost& host() {
    static FilterHost* h = new FilterHost((dir() / "isapi_vorn.so").string());
    return *h;
  }

  void SetUp() override {
    if (auto why = loopback_problem(); !why.empty()) GTEST_SKIP() << why;
    settings.port_text = std::to_string(master().port());
    // The master here always answers: a question may wait for it as long as
    // a loaded machine takes (the default wait, 400 ms, would serve unchecked).
    settings.answer_wait_text = "60000";
    settings.rules = "<non_para_url/><para_url><item>DROP</item></para_url>";
    write_engine_config(dir(), settings);
    master().answer(FakeMaster::Answer::allow);
    // A configuration change reaches a running filter by its end and restart.
    host().terminate();
  }

  FilterRequest request(const std::string& url, const std::string& file = "/www/index.html") {
    FilterRequest r;
    r.server_variables = {{"REMOTE_ADDR", "10.1.2.3"},
                          {"REQUEST_METHOD", "GET"},
                          {"SERVER_NAME", "site.test"},
                          {"HTTP_URL", url}};
    r.url = url;
    r.physical_path = file;
    return r;
  }

  WcmSettings settings;
};

TEST_F(IsapiFilterTest, VersionRecordNamesTheFilterAndItsNotifications) {
  HTTP_FILTER_VERSION v;
  ASSERT_EQ(host().get_version(v), TRUE);
  EXPECT_EQ(v.dwFilterVersion, 10u << 16);
  EXPECT_STREQ(v.lpszFilterDesc, "isapi_vorn");
  EXPECT_EQ(v.dwFlags, DWORD(SF_NOTIFY_URL_MAP | SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT));
}

TEST_F(IsapiFilterTest, OtherNotificationsPassWithoutAQuestion) {
  const auto before = master().queries().size();
  auto r = host().notify(SF_NOTIFY_PREPROC_HEADERS, request("/index.html"));
  EXPECT_EQ(r.status, DWORD(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_TRUE(r.written.empty());
  EXPECT_EQ(master().queries().size(), before);
}

TEST_F(IsapiFilterTest, ThreeDecisionsAndTheResponsesWritten) {
  auto served = host().url_map(request("/index.html"));
  EXPECT_EQ(served.status, DWORD(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_TRUE(served.written.empty());
  ASSERT_FALSE(master().queries().empty());
  EXPECT_EQ(master().queries().back().path, "/www/index.html");

  auto by_rule = host().url_map(request("/a.asp?id=1;DROP"));
  EXPECT_EQ(by_rule.status, DWORD(SF_STATUS_REQ_FINISHED));
  EXPECT_EQ(by_rule.written, deny_response(kDefaultPage));
  EXPECT_EQ(by_rule.write_calls, 1);
  EXPECT_TRUE(master().await_report("[Para-URL-Intercept] 10.1.2.3 GET site.test/a.asp?id=1;DROP"));

  master().answer(FakeMaster::Answer::refuse);
  auto by_master = host().url_map(request("/index.html", "/www/tampered.html"));
  EXPECT_EQ(by_master.status, DWORD(SF_STATUS_REQ_FINISHED));
  EXPECT_EQ(by_master.written, deny_response(kDefaultPage));
  EXPECT_NE(by_master.written.find("Content-Length: 103\r\n\r\n<html>"), std::string::npos);
}

TEST_F(IsapiFilterTest, PageOfTheBufferSizeIsSentWholeAndARestartLoadsANewOne) {
  settings.deny_page = std::string(255, 'p');
  write_engine_config(dir(), settings);
  host().terminate();
  master().answer(FakeMaster::Answer::refuse);
  EXPECT_EQ(host().url_map(request("/x.html")).written, deny_response(std::string(255, 'p')));

  settings.deny_page = "<p>later</p>";
  write_engine_config(dir(), settings);
  EXPECT_EQ(host().url_map(request("/x.html")).written, deny_response(std::string(255, 'p')))
      << "loaded only once while running";
  host().terminate();
  EXPECT_EQ(host().url_map(request("/x.html")).written, deny_response("<p>later</p>"));
}

TEST_F(IsapiFilterTest, UnreadableServerVariablesGiveTheirFallbackTexts) {
  FilterRequest r = request("/x?DROP");
  r.server_variables.clear();
  auto response = host().url_map(r);
  // Without HTTP_URL the URL is "<invalid URL>", which no rule matches: the master decides.
  EXPECT_EQ(response.status, DWORD(SF_STATUS_REQ_NEXT_NOTIFICATION));
  master().answer(FakeMaster::Answer::refuse);
  EXPECT_EQ(host().url_map(r).status, DWORD(SF_STATUS_REQ_FINISHED));
  EXPECT_TRUE(master().await_report(
      "[ZRP-IN-WEB] Illegal Access! <invalid remote ip> <invalid request method> <invalid host name><invalid URL>"));
}

// The host program, with the engine missing from the filter's directory:
// the request is served and the filter says why.
TEST(IsapiHostProgramTest, FilterWithoutItsEngineServesAndSaysWhy) {
  TempDir bare;
  copy_engine_modules(bare.path(), {"isapi_vorn"});
  const auto result = run_program(ISAPI_HOST, {(bare.path() / "isapi_vorn.so").string(), "/www/index.html",
                                               "REMOTE_ADDR=1.2.3.4", "HTTP_URL=/index.html"});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_NE(result.out.find("version: 1 10.0 \"isapi_vorn\""), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("status: next"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("engine or configuration NOT loaded"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("requests are served unchecked"), std::string::npos) << result.out;
}

}  // namespace
