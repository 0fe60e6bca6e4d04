// The notice senders against stand-in services on loopback (HTTP, and HTTPS
// with CAs made here) that record every request.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "fakes/arg_records.h"
#include "fakes/fakes.h"
#include "fakes/http_standin.h"
#include "fakes/support_registry.h"
#include "fakes/test_pki.h"
#include "newsgull_impl.h"
#include "vorn/cfg.h"
#include "vorn/log_ids.h"

using namespace vorn::testing;
namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

// Certificates of the stand-in sites, made once per process: two sites of
// one CA, and a site of another CA.
struct SitePki {
  // The function-local static is built on the first call and then shared, so later tests reuse the
  // same certificates and CA files.
  static SitePki& get() {
    static SitePki pki;
    return pki;
  }
  // This member has to stay first: members are initialised in the order they are declared, and the
  // initialisers below call it.
  TestPki pki;
  TestCert ca = pki.make_ca("service ca");
  TestCert site = pki.make_cert(ca, "localhost");
  TestCert other_ca = pki.make_ca("other ca");
  TestCert other_site = pki.make_cert(other_ca, "other-site");
};

// Makes text fit for use between two tags. Quotes stay as they are, so the result does not suit an
// attribute value. The text is read once, so the ampersands written here are not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c".
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// Only the value is escaped; the name goes in as given and must already be a valid element name.
std::string element(const std::string& name, const std::string& value) {
  return "<" + name + ">" + xml_escape(value) + "</" + name + ">";
}

const std::string kOkAnswer = R"({"result":true,"statusCode":200,"message":"ok","info":{}})";

class NewsgullTest : public ::testing::Test {
 protected:
  // The registry is shared between tests, so log lines and settings outlast a test. Each test
  // therefore writes the settings it needs.
  static SupportRegistry& reg() { return support_registry(); }

  // Without this, the tests that count log lines would also count those of earlier tests.
  void SetUp() override { reg().log->clear(); }

  // The notice settings (inner XML of <newsgull>) with both time-outs.
  static void configure(const std::string& settings, std::uint32_t timeout_ms = 10000) {
    // The settings are inserted as XML without escaping, so callers build them with element(). The
    // whole file is replaced: a section that is not passed is gone, and configure("") leaves
    // nothing but the two time-outs.
    reg().dir.write_cfg("<newsgull>" + element("connect_timeout_ms", std::to_string(timeout_ms)) +
                        element("receive_timeout_ms", std::to_string(timeout_ms)) + settings + "</newsgull>");
    reg().registry->get_cfg()->cfg_refresh();
  }

  static std::string mail_settings(const std::string& url, const std::string& ca = SitePki::get().ca.cert) {
    return "<mail>" + element("url", url) + element("api_user", "mailer") + element("api_key", "k3y-Mail") +
           element("from", "alerts@example.org") + element("from_name", "Vorn Alerts") + element("ca_file", ca) +
           "</mail>";
  }

  static std::string sms_settings(const std::string& url, const std::string& ca = SitePki::get().ca.cert) {
    return "<sms>" + element("url", url) + element("user", "vorn_sms") + element("key", "k3y-Secret") +
           element("ca_file", ca) + "</sms>";
  }

  static std::string file_text(const fs::path& path, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller gets the path. Binary mode keeps the bytes unchanged on each platform.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Counts matches since the last clearing of the log, which SetUp does before each test.
  static std::size_t lines_with(const std::string& fragment) { return reg().log->find(fragment).size(); }
};

// ---- the frame

TEST_F(NewsgullTest, TypeNamesAndDispatchChecks) {
  configure("");
  CNewsgullImpl notices(reg().registry);
  // 6 is the first number past the known types and 0xFFFFFFFF the largest possible one, so both
  // ends of the unknown range are covered.
  const std::pair<std::uint32_t, const char*> names[] = {
      {0, "<Mobile-Phone>"}, {1, "<E-Mail>"}, {2, "<Play-Sound>"}, {3, "<Pop-Window>"},
      {4, "<Wei-Xin>"},      {5, "<QQ>"},     {6, "<Unknown Newsgull Type>"},
      {0xFFFFFFFFu, "<Unknown Newsgull Type>"}};
  for (const auto& [type, name] : names) EXPECT_EQ(notices.type_name(type), name) << type;

  // No service is configured here, so these texts can only come from checks on the arguments. They
  // are compared whole: a change of wording in the product needs the same change here.
  const std::pair<std::function<void()>, const char*> refusals[] = {
      {[&] { notices.send_mail("", "", "", nullptr, 0); }, "Receiver is empty!"},
      {[&] { notices.send_mobile_msg("13800000000", "", 1, 0); }, "Receiver phone number or information is empty!"},
      {[&] { notices.send_mobile_msg("", "text", 1, 0); }, "Receiver phone number or information is empty!"},
      {[&] { notices.send_wechat_msg("", "text", 1); }, "Receiver wechat user openid) or information is empty!"},
      {[&] { notices.send_wechat_msg("openid", "", 1); }, "Receiver wechat user openid) or information is empty!"},
      {[&] { notices.send_other_program("ops", "", 1); }, "Information is empty!"},
  };
  for (const auto& [call, text] : refusals) EXPECT_EQ(thrown_text(call), text);
}

TEST_F(NewsgullTest, PluginPublishesOnceAndTheHostTakesIt) {
  configure("");
  reg().registry->load_plugin("newsgull");
  auto first = reg().registry->get_newsgull();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type_name(1), "<E-Mail>");
  // Loading the plugin again must not replace the published object, since a host may still hold
  // the first one.
  reg().registry->load_plugin("newsgull");
  EXPECT_EQ(reg().registry->get_newsgull(), first);
}

// ---- mail

TEST_F(NewsgullTest, MailPostsTheFormFieldsAndAttachmentsOverHttps) {
  StandinHttpService service(SitePki::get().site.cert, SitePki::get().site.key);
  service.set_answer([](const RecordedRequest&) { return StandinAnswer{200, kOkAnswer}; });
  configure(mail_settings(service.url("/apiv2/mail/send")));
  TempDir files;
  // The second file holds three zero bytes. It would arrive empty if its content were handled as a
  // C string anywhere on the way.
  auto attachments = std::make_shared<std::vector<std::string>>(std::vector<std::string>{
      file_text(files / "report.txt", "tampered: index.html"), file_text(files / "trace.log", std::string(3, '\0'))});
  CSendMail mail(reg().registry);
  // The body has markup, an ampersand and quotes, which a multipart field carries unescaped; the
  // field list below expects it back byte for byte.
  mail.send("ops@example.org", "Tamper attempt", "<p>index.html & \"more\"</p>", attachments, 0);

  auto requests = service.requests();
  // A fatal check, because the lines below index the first request and would read past the end of
  // an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].uri, "/apiv2/mail/send");
  // The boundary text is not fixed, so only the start is compared: rfind with position 0 finds the
  // prefix at the very beginning or not at all.
  EXPECT_EQ(requests[0].content_type.rfind("multipart/form-data; boundary=", 0), 0u) << requests[0].content_type;
  auto form = parse_form(requests[0]);
  using Field = std::pair<std::string, std::string>;
  // Comparing vectors checks the order of the fields as well as their values, and an extra field
  // fails too.
  EXPECT_EQ(form.fields, (std::vector<Field>{{"apiUser", "mailer"},
                                             {"apiKey", "k3y-Mail"},
                                             {"from", "alerts@example.org"},
                                             {"fromname", "Vorn Alerts"},
                                             {"to", "ops@example.org"},
                                             {"subject", "Tamper attempt"},
                                             {"html", "<p>index.html & \"more\"</p>"}}));
  ASSERT_EQ(form.parts.size(), 2u);
  EXPECT_EQ(form.parts[0].name, "attachments");
  // Only the last part of the path is sent as the file name; the directory on the sending machine
  // stays out of the request.
  EXPECT_EQ(form.parts[0].filename, "report.txt");
  EXPECT_EQ(form.parts[0].content_type, "multipart/form-data");
  EXPECT_EQ(form.parts[0].content, "tampered: index.html");
  EXPECT_EQ(form.parts[1].filename, "trace.log");
  EXPECT_EQ(form.parts[1].content, std::string(3, '\0'));

  // No attachment pointer and an empty list both send no file part.
  for (const auto& none : {std::shared_ptr<std::vector<std::string>>(),
                           std::make_shared<std::vector<std::string>>()}) {
    // Subject and body are empty as well, which the sender accepts. The request just made is the
    // last one recorded.
    mail.send("ops@example.org", "", "", none, 0);
    EXPECT_TRUE(parse_form(service.requests().back()).parts.empty());
  }
}

TEST_F(NewsgullTest, MailRefusesWhatItCannotSendBeforeConnecting) {
  StandinHttpService service;
  configure(mail_settings(service.url("/apiv2/mail/send")));
  CSendMail mail(reg().registry);
  // Provider 0 is the one the working tests use. Providers 1 to 4 are known but refused by name,
  // and 7 stands for numbers outside the known range.
  const std::pair<std::uint32_t, const char*> providers[] = {{1, "ALI_YUN NOT implemented!"},
                                                             {2, "HUAWEI_YUN NOT implemented!"},
                                                             {3, "AI_FA_XIN NOT implemented!"},
                                                             {4, "JI_YAN NOT implemented!"},
                                                             {7, "Bad NEWSGULL_PROVIDER !"}};
  for (const auto& [provider, text] : providers)
    EXPECT_EQ(thrown_text([&] { mail.send("ops@example.org", "s", "h", nullptr, provider); }), text);

  // No built-in credential: unset, the sender refuses.
  configure("<mail>" + element("url", service.url("/apiv2/mail/send")) + "</mail>");
  // A new sender is built after the settings change. It has a URL but no user or key, so the
  // missing credential is the reason for the refusal.
  CSendMail unset(reg().registry);
  EXPECT_EQ(thrown_text([&] { unset.send("ops@example.org", "s", "h", nullptr, 0); }),
            "[sm] The mail service's API user or API key is NOT configured!");
  EXPECT_TRUE(service.requests().empty());
}

// What the mail and message services answer, and whether it counts as sent.
struct ServiceAnswerCase {
  int status;
  std::string body;
  // True when the call must return without throwing; otherwise an error naming the service is
  // expected.
  bool sent;
};
// Two conditions must both hold: HTTP status 200 and a statusCode member of 200 in the body, as a
// number or as a string. The third row has a good body under HTTP 500 and fails; the last is valid
// JSON but has no such member. The mail and message tests both run through this table.
const ServiceAnswerCase kServiceAnswers[] = {
    {200, kOkAnswer, true},
    {200, R"({"statusCode":"200"})", true},
    {500, kOkAnswer, false},
    {200, "", false},
    {200, "NOT OK", false},
    // "200" appears, but not as the status
    {200, R"({"result":false,"statusCode":40005,"message":"apiKey 1200 invalid"})", false},
    {200, R"([200])", false},
};

TEST_F(NewsgullTest, MailSuccessIsTheStatusOfTheServicesAnswer) {
  StandinHttpService service;
  configure(mail_settings(service.url("/apiv2/mail/send")));
  CSendMail mail(reg().registry);
  for (const auto& c : kServiceAnswers) {
    // The lambda refers to the current row, which is fine because the send below ends within the
    // same round. One sender serves all rows, so a failed call must not spoil the next one.
    service.set_answer([&](const RecordedRequest&) { return StandinAnswer{c.status, c.body}; });
    const std::string error = thrown_text([&] { mail.send("ops@example.org", "s", "h", nullptr, 0); });
    if (c.sent) {
      EXPECT_EQ(error, "") << c.body;
    } else {
      EXPECT_NE(error.find("[SendCloud-Mail-Error]"), std::string::npos) << c.status << " " << c.body;
      // The error must quote the service's answer, so that the log shows its reason. An empty body
      // gets a visible placeholder instead.
      EXPECT_NE(error.find(c.body.empty() ? "(empty answer)" : c.body), std::string::npos) << error;
    }
  }
}

// ---- mobile message

TEST_F(NewsgullTest, MobileMessageIsCutReplacedSignedAndPostedAsAForm) {
  StandinHttpService service(SitePki::get().site.cert, SitePki::get().site.key);
  service.set_answer([](const RecordedRequest&) { return StandinAnswer{200, kOkAnswer}; });
  configure(sms_settings(service.url("/smsapi/send")));
  CSendMobileMsg sms(reg().registry);
  // The literal is split before the b because a hex escape takes in every hex digit that follows,
  // and "\x95b" would be read as one escape. In the result each square or lenticular bracket and
  // each of CR and LF becomes one space, the two long bars become two hyphens and the backslash a
  // slash. CR, LF and the opening bracket thus give the three spaces before "web".
  const std::string info = "Disk [C] \"full\"\r\n\xE3\x80\x90web\xE3\x80\x91 a\xE2\x80\x95\xE2\x80\x95" "b \\x";
  const std::string sent = sms.send("13800000000", info, 1, 0);
  EXPECT_EQ(sent, "Disk  C  \"full\"   web  a--b /x");

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].uri, "/smsapi/send");
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  // The expected text is the exact serialised form, including the slash written as "\/". This
  // string is itself one of the posted parameters, so its bytes matter and not just its parsed
  // meaning.
  const std::string vars = R"({"info_tips":"Disk  C  \"full\"   web  a--b \/x"})";
  // MD5 of key & the sorted parameters & key, computed apart from the product.
  const std::string signature = "2b66208852ded86095a8c88b4e004dc7";
  using Field = std::pair<std::string, std::string>;
  // The parameters go out in alphabetical order with the signature last, and the key is not among
  // them. Changing the key or a signed value in this test means computing the signature constant
  // anew.
  EXPECT_EQ(parse_form(requests[0]).fields, (std::vector<Field>{{"msgType", "0"},
                                                                {"phone", "13800000000"},
                                                                {"smsUser", "vorn_sms"},
                                                                {"templateId", "7683"},
                                                                {"vars", vars},
                                                                {"signature", signature}}));
  // The quote in the text stays inside the one template variable.
  pt::ptree parsed;
  std::istringstream in(vars);
  pt::read_json(in, parsed);
  // Had the quote ended the string early, the text would fail to parse or give further members;
  // exactly one child rules out both.
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed.get<std::string>("info_tips"), sent);
  EXPECT_EQ(lines_with("signature_final_md5=" + signature), 1u);
  EXPECT_EQ(lines_with("[Newsgull] Info be send=" + sent), 1u);
  // The sender logs the signature it made from the key, but the key itself must not reach the log.
  EXPECT_EQ(lines_with("k3y-Secret"), 0u);

  // Type 0 fills the validation-code variable of its own template.
  sms.send("13800000000", "123456", 0, 0);
  auto form = parse_form(service.requests().back());
  // Indexes 3 and 4 rely on the field order checked above: templateId, then vars.
  EXPECT_EQ(form.fields[3], Field("templateId", "7266"));
  EXPECT_EQ(form.fields[4], Field("vars", R"({"validate_code":"123456"})"));
}

TEST_F(NewsgullTest, MobileMessageTextIsCutToWholeCharactersWithin250Bytes) {
  StandinHttpService service;
  service.set_answer([](const RecordedRequest&) { return StandinAnswer{200, kOkAnswer}; });
  configure(sms_settings(service.url("/smsapi/send")));
  CSendMobileMsg sms(reg().registry);
  EXPECT_EQ(sms.send("1", std::string(300, 'a'), 1, 0), std::string(250, 'a'));
  // A two-byte character across byte 250 is left out whole.
  EXPECT_EQ(sms.send("1", std::string(249, 'a') + "\xC3\xA9" + "zz", 1, 0), std::string(249, 'a'));
  // The replacements run after the cut: each bracket pair becomes two bytes.
  EXPECT_EQ(sms.send("1", std::string(248, 'a') + "[]", 1, 0), std::string(248, 'a') + "  ");
}

TEST_F(NewsgullTest, MobileMessageFailuresAreOneErrorEach) {
  StandinHttpService service;
  configure(sms_settings(service.url("/smsapi/send")));
  CSendMobileMsg sms(reg().registry);
  // The two checks for empty arguments give their own text alone, while errors from the later
  // steps come wrapped in the "[smm,s,STDE] info=" prefix. Types 0 and 1 are the ones that can be
  // sent; 2 and 3 are refused with different texts.
  const std::pair<std::function<void()>, std::string> refusals[] = {
      {[&] { sms.send("", "x", 1, 0); }, "[smm]mobile phone is empty!"},
      {[&] { sms.send("1", "", 1, 0); }, "[smm]mobile msg is empty!"},
      {[&] { sms.send("1", "x", 2, 0); }, "[smm,s,STDE] info=Bad template id-2!"},
      {[&] { sms.send("1", "x", 3, 0); }, "[smm,s,STDE] info=Bad template id!"},
      {[&] { sms.send("1", "x", 1, 1); }, "[smm,s,STDE] info=ALI_YUN NOT implemented!"},
      {[&] { sms.send("1", "x", 1, 5); }, "[smm,s,STDE] info=Bad NEWSGULL_PROVIDER !"},
  };
  for (const auto& [call, text] : refusals) EXPECT_EQ(thrown_text(call), text);
  EXPECT_TRUE(service.requests().empty());

  for (const auto& c : kServiceAnswers) {
    service.set_answer([&](const RecordedRequest&) { return StandinAnswer{c.status, c.body}; });
    const std::string error = thrown_text([&] { sms.send("1", "x", 1, 0); });
    if (c.sent) {
      EXPECT_EQ(error, "") << c.body;
    } else {
      // The wrapper must come first and the service's own tag somewhere after it, so a reader can
      // tell a refused message from one that never left.
      EXPECT_EQ(error.rfind("[smm,s,STDE] info=", 0), 0u) << error;
      EXPECT_NE(error.find("[SendCloud-MobileMsg-Error]"), std::string::npos) << error;
    }
  }

  configure("<sms>" + element("url", service.url("/smsapi/send")) + "</sms>");
  CSendMobileMsg unset(reg().registry);
  EXPECT_EQ(thrown_text([&] { unset.send("1", "x", 1, 0); }),
            "[smm,s,STDE] info=[smm] The message service's account user or API key is NOT configured!");
}

// ---- WeChat

class WeChatTest : public NewsgullTest {
 protected:
  // The token site under the first CA, the message site under the other.
  StandinHttpService token_site{SitePki::get().site.cert, SitePki::get().site.key};
  // Different CAs for the two sites make a mix-up of the two CA settings fail in the TLS
  // handshake. Both sites are members, so each test gets new ones with empty request lists.
  StandinHttpService message_site{SitePki::get().other_site.cert, SitePki::get().other_site.key};

  void SetUp() override {
    // An override replaces the base version, so the log is cleared only because it is called here.
    NewsgullTest::SetUp();
    token_site.set_answer([](const RecordedRequest&) {
      // The token contains "+" and "/" on purpose: both have to be percent-encoded when it goes
      // into the query of the message request.
      return StandinAnswer{200, R"({"access_token":"T0K+EN/1","expires_in":7200})"};
    });
    message_site.set_answer(
        [](const RecordedRequest&) { return StandinAnswer{200, R"({"errcode":0,"errmsg":"ok","msgid":1})"}; });
    configure_wechat({});
  }

  // The WeChat settings with some replaced.
  void configure_wechat(const std::map<std::string, std::string>& changes, std::uint32_t timeout_ms = 10000) {
    // A complete set that works, so a test can change one entry and know that this entry causes
    // the outcome. ca_file belongs to the message site and token_ca_file to the token site.
    std::map<std::string, std::string> s = {
        {"app_id", "wx-app"},
        {"app_secret", "s3cret"},
        {"token_address", token_site.url("/cgi-bin/token?grant_type=client_credential")},
        {"send_address", message_site.url("/cgi-bin/message/template/send?")},
        {"ca_file", SitePki::get().other_ca.cert},
        {"token_ca_file", SitePki::get().ca.cert},
        {"first_color", "#FF0000"},
        {"content_color", "#00FF00"},
        {"occurtime_color", "#0000FF"},
        {"remark_color", "#777777"},
        {"template_0", "tmpl-0"},
        {"template_1", "tmpl-1"},
        {"template_2", "tmpl-2"},
        {"first_value", "Alert"},
        {"occurtime_value", "2024-05-01 10:00"},
        {"url", "https://console.example/detail?id=1"},
        {"remark_value", "Check the site"},
    };
    // An empty value blanks a setting but does not remove it: its element is still written,
    // without text.
    for (const auto& [k, v] : changes) s[k] = v;
    std::string xml = "<wechat>";
    for (const auto& [k, v] : s) xml += element(k, v);
    configure(xml + "</wechat>", timeout_ms);
  }

  static pt::ptree json(const std::string& text) {
    pt::ptree tree;
    std::istringstream in(text);
    pt::read_json(in, tree);
    return tree;
  }
};

TEST_F(WeChatTest, TokenThenTemplateMessageEachSiteUnderItsOwnCa) {
  CSendWeChatMsg wechat(reg().registry);
  // One send makes two exchanges: a GET for the token, then a POST of the message that carries
  // this token.
  wechat.send("open-id-1", "index.html was changed", 1);

  auto tokens = token_site.requests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "GET");
  // The configured address already has a query, so the id and secret are added with "&" and not
  // with a second "?".
  EXPECT_EQ(tokens[0].uri, "/cgi-bin/token?grant_type=client_credential&appid=wx-app&secret=s3cret");
  auto messages = message_site.requests();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].method, "POST");
  // "+" has become %2B and "/" %2F. A bare "+" in a query is commonly read as a space, which would
  // change the token.
  EXPECT_EQ(messages[0].uri, "/cgi-bin/message/template/send?access_token=T0K%2BEN%2F1");
  EXPECT_EQ(messages[0].content_type, "application/json");
  EXPECT_EQ(messages[0].header("Content-Length"), std::to_string(messages[0].body.size()));
  auto m = json(messages[0].body);
  // A property tree keeps its children in the order they were read, so this list also checks the
  // order of the top-level keys.
  std::vector<std::string> top;
  for (const auto& [k, v] : m) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"touser", "template_id", "url", "data"}));
  EXPECT_EQ(m.get<std::string>("touser"), "open-id-1");
  EXPECT_EQ(m.get<std::string>("template_id"), "tmpl-1");
  EXPECT_EQ(m.get<std::string>("url"), "https://console.example/detail?id=1");
  // The dots are path separators: "data.first.value" is the member value of first inside data.
  const std::pair<const char*, const char*> data[] = {{"data.first.value", "Alert"},
                                                      {"data.first.color", "#FF0000"},
                                                      {"data.content.value", "index.html was changed"},
                                                      {"data.content.color", "#00FF00"},
                                                      {"data.occurtime.value", "2024-05-01 10:00"},
                                                      {"data.occurtime.color", "#0000FF"},
                                                      {"data.remark.value", "Check the site"},
                                                      {"data.remark.color", "#777777"}};
  for (const auto& [path, value] : data) EXPECT_EQ(m.get<std::string>(path), value) << path;
  EXPECT_EQ(lines_with("[WeChat-Send-Result]1"), 1u);

  // Type 0 sends no link and no remark.
  wechat.send("open-id-1", "text", 0);
  auto t0 = json(message_site.requests().back().body);
  EXPECT_EQ(t0.get<std::string>("template_id"), "tmpl-0");
  // get throws for a missing path, so the link and the remark must still be present in the
  // message, only empty.
  EXPECT_EQ(t0.get<std::string>("url"), "");
  EXPECT_EQ(t0.get<std::string>("data.remark.value"), "");
}

TEST_F(WeChatTest, RefusalsBeforeAnyNetworkUse) {
  // Each row spoils one thing: a blank setting, a CA file that is missing, or a type beyond the
  // three templates. The text for a missing file differs between the two sites, so the error tells
  // which setting to correct.
  const struct {
    std::map<std::string, std::string> changes;
    std::uint32_t type;
    std::string error;
  } cases[] = {
      {{{"send_address", ""}}, 1, "[swcm,s] empty configuration para!"},
      {{{"app_secret", ""}}, 1, "[swcm,s] empty configuration para!"},
      {{{"remark_color", ""}}, 1, "[swcm,s] empty configuration para!"},
      {{{"ca_file", "/nonexistent/wechat-ca.pem"}},
       1,
       "T:[swcm,s]wechat https root ca file NOT exist! /nonexistent/wechat-ca.pem"},
      {{{"token_ca_file", "/nonexistent/token-ca.pem"}},
       1,
       "T:[swcm,s]local token cache site https root ca file NOT exist! /nonexistent/token-ca.pem"},
      {{}, 3, "T:[swcm,s]Unknown template type: 3"},
  };
  for (const auto& c : cases) {
    configure_wechat(c.changes);
    // Built anew for each row, after the changed settings have been written.
    CSendWeChatMsg wechat(reg().registry);
    EXPECT_EQ(thrown_text([&] { wechat.send("open-id", "text", c.type); }), c.error);
  }
  // Checked after all rows: a single request from any of them would show here.
  EXPECT_TRUE(token_site.requests().empty());
  EXPECT_TRUE(message_site.requests().empty());
}

TEST_F(WeChatTest, FailedExchangesCarryTheirCauseAndNeverTheSecret) {
  // The inner tag tells which exchange failed, the token request or the message post.
  const std::string token_error = "[STE,CWHR,swp] info = [STE,CWXHT,gat] info = ";
  const std::string send_error = "[STE,CWHR,swp] info = [STE,CWXHR,sntc] info = ";
  // In the first four rows the token step fails, so their message answer is only a filler. A
  // redirect counts as a failure and is not followed. The row with errmsg "OK" but no errcode must
  // fail too: the friendly text alone does not mean success.
  const struct {
    StandinAnswer token;
    StandinAnswer message;
    std::string error;  // the error starts with it
  } cases[] = {
      {{500, "{}"}, {200, "{}"},
       token_error + "Download failed, http code=500,download addr=" + token_site.url("/cgi-bin/token?<redacted>")},
      {{302, ""}, {200, "{}"}, token_error + "Download failed, http code=302,"},
      {{200, R"({"errcode":40013,"errmsg":"invalid appid"})"}, {200, "{}"}, token_error + "No such node (access_token)"},
      {{200, ""}, {200, "{}"}, token_error + "empty answer from the token site"},
      {{200, R"({"access_token":"t"})"}, {200, R"({"errcode":40037,"errmsg":"invalid template_id"})"},
       send_error + "invalid template_id\n"},
      {{200, R"({"access_token":"t"})"}, {200, R"({"errmsg":"OK"})"}, send_error + "OK\n"},
      {{200, R"({"access_token":"t"})"}, {200, ""}, send_error + "empty answer from the message site"},
      {{200, R"({"access_token":"t"})"}, {500, "NOT OK"}, send_error + "Download failed, http code=500,"},
  };
  CSendWeChatMsg wechat(reg().registry);
  for (const auto& c : cases) {
    token_site.set_answer([&](const RecordedRequest&) { return c.token; });
    message_site.set_answer([&](const RecordedRequest&) { return c.message; });
    const std::string error = thrown_text([&] { wechat.send("open-id", "text", 1); });
    // Only the start is compared, because some rows give just the first part of a longer text.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    // The app secret travels in the query of the token address, so an error that quotes this
    // address has to cut the query off.
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
  EXPECT_EQ(lines_with("[WeChat-Send-Result]"), 0u);

  // The scheme is refused with an error of its own, and even there the query of the address is
  // replaced.
  configure_wechat({{"token_address", "ftp://127.0.0.1/token?grant_type=x"}});
  CSendWeChatMsg ftp(reg().registry);
  EXPECT_EQ(thrown_text([&] { ftp.send("open-id", "text", 1); }),
            token_error + "[Unsupported Protocol] URL=ftp://127.0.0.1/token?<redacted> [scheme]=ftp\n\n");
}

// ---- what every sender does with a server it must not trust, or one that never answers

TEST_F(WeChatTest, SitesUnderAnotherCaAreRefused) {
  // The message site's certificate comes from the CA that the token site's file names.
  configure_wechat({{"ca_file", SitePki::get().ca.cert}});
  CSendWeChatMsg wechat(reg().registry);
  const std::string error = thrown_text([&] { wechat.send("open-id", "text", 1); });
  EXPECT_EQ(error.rfind("[STE,CWHR,swp] info = [STE,CWXHR,sntc] info = ", 0), 0u) << error;
  // The token exchange succeeds under its own CA, and the message post then fails in the
  // handshake. No HTTP request is read before the handshake is complete, so the message site
  // records nothing and the token is not given away.
  EXPECT_EQ(token_site.requests().size(), 1u);
  EXPECT_TRUE(message_site.requests().empty());

  // This site's certificate comes from the other CA, while both settings below name the first one
  // by default.
  StandinHttpService rogue(SitePki::get().other_site.cert, SitePki::get().other_site.key);
  configure(mail_settings(rogue.url("/apiv2/mail/send")) + sms_settings(rogue.url("/smsapi/send")));
  CSendMail mail(reg().registry);
  EXPECT_NE(thrown_text([&] { mail.send("ops@example.org", "s", "h", nullptr, 0); }), "");
  CSendMobileMsg sms(reg().registry);
  // A failed connection carries another tag than the "[smm,s,STDE]" of refusals and bad answers,
  // followed by a code.
  EXPECT_EQ(thrown_text([&] { sms.send("1", "x", 1, 0); }).rfind("[smm,s,PCE] code=", 0), 0u);
  EXPECT_TRUE(rogue.requests().empty());
}

TEST_F(WeChatTest, StalledServersAreFailuresAfterTheReceiveTimeout) {
  StalledService stalled;
  const std::string http = "http://127.0.0.1:" + std::to_string(stalled.port());
  const std::string https = "https://127.0.0.1:" + std::to_string(stalled.port());
  // 300 sets both the connect and the receive time-out, as configure() writes the same number to
  // each.
  configure_wechat({{"token_address", https + "/cgi-bin/token?x=1"}}, 300);
  CSendWeChatMsg wechat(reg().registry);
  // The steady clock does not jump when the system time is changed, so the limit at the end
  // measures real waiting.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(thrown_text([&] { wechat.send("open-id", "text", 1); }).find("Timeout"), std::string::npos);

  configure(mail_settings(http + "/apiv2/mail/send") + sms_settings(https + "/smsapi/send"), 300);
  CSendMail mail(reg().registry);
  // The mail sender passes the bare text on, so it is compared whole; the other two wrap it, so
  // there it is only searched for.
  EXPECT_EQ(thrown_text([&] { mail.send("ops@example.org", "s", "h", nullptr, 0); }), "Timeout");
  CSendMobileMsg sms(reg().registry);
  EXPECT_NE(thrown_text([&] { sms.send("1", "x", 1, 0); }).find("Timeout"), std::string::npos);
  // Three waits of 300 ms (a TLS handshake waits under the connect time-out), far from the defaults.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

// ---- other programs

TEST_F(NewsgullTest, OtherProgramsGetTheNoticeAsThreeArguments) {
  TempDir dir;
  const fs::path program = dir / "notify";
  // The recorder is copied into a new directory, and its runs are looked up by that path, which
  // keeps runs from other tests out of the count.
  fs::copy_file(ARG_RECORDER, program);
  // The empty entry and the missing program come first on purpose: neither may keep the last one
  // from being started.
  configure("<other_programs><program></program><program>/nonexistent/notify</program>" +
            element("program", program.string()) + "</other_programs>");
  CNewsgullImpl notices(reg().registry);
  // An empty destination is passed on like any other.
  notices.send_other_program("", "he said \" --x 'y' $(id)", 7);

  EXPECT_EQ(lines_with("[Other-Program-Send-Result]T:Other program NOT exist! [path]=/nonexistent/notify"), 1u);
  auto launched = reg().log->find("[Other-Program-Send-Result]T:Launch other program OK. [PID]=");
  ASSERT_EQ(launched.size(), 1u);
  // A launch is a notice, while a configured program that does not exist is critical, since its
  // notices would be lost.
  EXPECT_EQ(launched[0].level, vorn::log_level::NOTICE);
  EXPECT_NE(launched[0].text.find("T: [path]=" + program.string()), std::string::npos);
  EXPECT_EQ(reg().log->find("Other program NOT exist!")[0].level, vorn::log_level::CRITICAL);
  // The program runs as a process of its own and may still be starting when the send returns, so
  // its record is waited for. The check is fatal because the next one indexes the first run.
  ASSERT_TRUE(eventually([&] { return recorded_runs(program).size() == 1; })) << "the program never ran";
  // Quotes, spaces and "$(id)" arrive unchanged inside one argument, which shows that no shell has
  // split or expanded the text. An empty destination still gives "--dst=", so there are three
  // arguments here as well.
  EXPECT_EQ(recorded_runs(program)[0].args,
            (std::vector<std::string>{"--dst=", "--mt=7", "--info=he said \" --x 'y' $(id)"}));

  // Nothing configured: nothing started, nothing logged.
  configure("");
  // Cleared after the settings are reread, so that neither the launches above nor the refresh can
  // leave a line for the last check.
  reg().log->clear();
  CSendOtherProgram none(reg().registry);
  none.send("ops", "text", 1);
  EXPECT_TRUE(reg().log->lines().empty());
}

}  // namespace
