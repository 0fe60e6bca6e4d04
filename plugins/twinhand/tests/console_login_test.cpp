// The console's login and user operations, and the configuration upload to
// the cloud stand-in, over real TLS links to the host's command server.
#include <sys/stat.h>

#include <fstream>

#include "console_hosts.h"

using namespace vorn::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class ConsoleLoginTest : public ConsoleHostTest {};

TEST_F(ConsoleLoginTest, LoginOpensTheLinkOnceWithAFreshChallengeFromThatLink) {
  // The fourth value fills black_ip with the loopback address, where the links of this test come
  // from; white_ip stays empty.
  users({{"admin", verifier("secret")}, {"guest", verifier("pw"), "", "127.0.0.1"}});
  start_host();
  auto link = console_link();

  // Nothing before the login: the command is dropped with the dispatcher's line.
  tell(link, UADC_GET_LOG_DIR);
  // Sent with tell, since a dropped command would leave ask waiting for an answer.
  ASSERT_TRUE(logged("Peer MUST login first![cmd]=26"));

  // Taken apart instead of calling login(), because the same challenge and answer are replayed
  // below.
  const std::uint64_t c = challenge(link);
  const std::string answer = reg.registry->get_crypto()->crypto_login_response(verifier("secret"), c);
  EXPECT_EQ(be_of(ask(link, UADC_LOGIN, login_body(c, "admin", answer))), LOGIN_RESULT_OK);
  // The answer is the directory in UTF-8 with a closing zero byte. It is built as a one-character
  // string, since the literal "\0" would convert to an empty one.
  EXPECT_EQ(text_of(ask(link, UADC_GET_LOG_DIR)), reg.registry->get_utility()->util_wide_to_utf8(
                                                      reg.registry->get_cfg()->cfg_get_log_dir()) +
                                                      std::string(1, '\0'));

  // The same challenge and answer, replayed on another link, open nothing.
  auto other = connect(ConsoleTls::get().console2_ctx);
  // The other link comes with the second console's certificate and has not logged in, so an
  // accepted replay would open it.
  EXPECT_EQ(be_of(ask(other, UADC_LOGIN, login_body(c, "admin", answer))), LOGIN_RESULT_ERROR);
  // Nor does a challenge asked on this link but answered on the other one.
  const std::uint64_t mine = challenge(link);
  // The response is right for this challenge and this user, which leaves the link it arrives on as
  // the reason for the refusal.
  EXPECT_EQ(be_of(ask(other, UADC_LOGIN,
                      login_body(mine, "admin",
                                 reg.registry->get_crypto()->crypto_login_response(verifier("secret"), mine)))),
            LOGIN_RESULT_ERROR);
  tell(other, UADC_GET_LOG_DIR);
  // One line came from the first link before its login and one comes from this link now, which
  // makes 2: the refused logins did not open it.
  ASSERT_TRUE(eventually([&] { return lines("Peer MUST login first![cmd]=26") == 2; }));
  EXPECT_GE(lines("[cm,ccl,STDE] info=Bad random value!"), 2u);

  // A challenge never issued.
  reg.log->clear();
  EXPECT_EQ(be_of(ask(other, UADC_LOGIN, login_body(12345, "admin", answer))), LOGIN_RESULT_ERROR);
  // The log was cleared just before, so the count covers this one attempt.
  EXPECT_EQ(lines("Bad random value!"), 1u);

  // The address is refused before the password is looked at.
  const std::uint64_t g = challenge(other);
  // The response is wrong as well, so the result tells which check comes first: a password check
  // ahead of the address would have given a different result and the line counted below.
  EXPECT_EQ(be_of(ask(other, UADC_LOGIN, login_body(g, "guest", "wrong"))), LOGIN_RESULT_IP_REFUSED);
  EXPECT_EQ(lines("[Login Failed] Remote IP is in black list! User name: guest [IP]=127.0.0.1"), 1u);
  EXPECT_EQ(lines("Password incorrect"), 0u);
  // A wrong password, and a user that does not exist.
  EXPECT_EQ(login(other, "admin", "Secret"), LOGIN_RESULT_DENIED);
  // An unknown user gets the same result as a wrong password, so the answer does not reveal which
  // names exist.
  EXPECT_EQ(login(other, "nobody", "secret"), LOGIN_RESULT_DENIED);
}

TEST_F(ConsoleLoginTest, SecondLoginMovesTheFirstIntoTheLastLoginColumns) {
  auto link = logged_in_console();
  // Asks for the login columns of admin and decodes the answer into a record of its own, so no
  // field of the request can be mistaken for an answer.
  auto info = [&] {
    auto request = reg.registry->get_cfg()->cfg_new_user_op_record();
    request->user_op_fields().op = USER_OP_LOGIN_INFO;
    request->user_op_fields().user_name = "admin";
    request->user_op_fields().query = true;
    auto answer = reg.registry->get_cfg()->cfg_new_user_op_record();
    answer->user_op_decode_answer(ask(link, UADC_USER_INFO_OP, request->user_op_encode_request()));
    return answer->user_op_fields();
  };
  const CUserOpFields first = info();
  EXPECT_EQ(first.login_ip, "127.0.0.1");
  // The first login was made by logged_in_console on a new database, so there is no earlier login
  // to show.
  EXPECT_EQ(first.last_login_time, "");
  // A link that is already logged in may log in again, with a new challenge.
  ASSERT_EQ(login(link, "admin", "secret"), LOGIN_RESULT_OK);
  const CUserOpFields second = info();
  // Compared with the values read before the second login, so the test need not know the time or
  // its format.
  EXPECT_EQ(second.last_login_time, first.login_time);
  EXPECT_EQ(second.last_login_ip, first.login_ip);
  // The users database and its pristine copy are root's alone.
  for (const char* name : {"users.db", "users.db.ori"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0) << name;
    // The mask drops the file type and leaves the permission bits; 0600 is read and write for the
    // owner alone. users() sets no mode itself when it creates the pristine copy.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(ConsoleLoginTest, UserOperationsKeepNamesUniqueAndCompareOldPasswordsExactly) {
  auto link = logged_in_console();
  // Sends one operation and returns the number in its answer: 1 for done, 0 for refused.
  auto op = [&](std::uint32_t code, const std::string& user, const std::string& other = "",
                const std::string& password = "", const std::string& new_password = "") {
    auto request = reg.registry->get_cfg()->cfg_new_user_op_record();
    auto& f = request->user_op_fields();
    f.op = code;
    f.op_text = "op" + std::to_string(code);
    f.user_name = user;
    f.new_user_name = other;
    f.password = password;
    f.new_password = new_password;
    return be_of(ask(link, UADC_USER_INFO_OP, request->user_op_encode_request()));
  };
  // The rows run in order on one database and build on each other. The refused second creation of
  // ops must leave its password alone: after the rename to ops2, verifier("b") is refused as the
  // old password and verifier("a") is accepted.
  struct Case {
    std::uint32_t code;
    std::string user, other, password, new_password;
    std::uint64_t outcome;
  } cases[] = {
      {USER_OP_CREATE, "ops", "", verifier("a"), "", 1},
      {USER_OP_CREATE, "ops", "", verifier("b"), "", 0},           // exists
      {USER_OP_RENAME, "ops", "admin", "", "", 0},                  // onto another user's name
      {USER_OP_RENAME, "ops", "ops2", "", "", 1},
      {USER_OP_DELETE, "ghost", "", "", "", 1},                     // nothing to delete is no failure
      {USER_OP_SET_PASSWORD, "ops2", "", verifier("b"), verifier("c"), 0},
      // The stored verifier in upper case is not the same value.
      {USER_OP_SET_PASSWORD, "ops2", "", "", verifier("c"), 0},
      {USER_OP_SET_PASSWORD, "ops2", "", verifier("a"), verifier("c"), 1},
  };
  for (const auto& c : cases) {
    std::string password = c.password;
    // An empty password in a password change stands for verifier("a") in upper case, filled in
    // here. The code is checked too, because rename and delete rows also leave the password empty.
    if (c.code == USER_OP_SET_PASSWORD && password.empty())
      for (char ch : verifier("a")) password += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(op(c.code, c.user, c.other, password, c.new_password), c.outcome)
        << c.code << " " << c.user << " " << c.other;
  }
  EXPECT_EQ(lines("[Create User Failed] User already exist: ops"), 1u);
  EXPECT_EQ(lines("[Rename User Failed] User already exist: admin"), 1u);
  // The new password logs in; no password text reaches the log.
  auto other = connect(ConsoleTls::get().console2_ctx);
  // Works only if the rename and the password change both reached the stored row.
  EXPECT_EQ(login(other, "ops2", "c"), LOGIN_RESULT_OK);
  // The text looked for travelled twice, when ops was created and as the old password of the
  // change that succeeded.
  for (const auto& line : reg.log->lines()) EXPECT_EQ(line.text.find(verifier("a")), std::string::npos);

  auto request = reg.registry->get_cfg()->cfg_new_user_op_record();
  request->user_op_fields().op = USER_OP_LIST_USERS;
  request->user_op_fields().query = true;
  auto answer = reg.registry->get_cfg()->cfg_new_user_op_record();
  answer->user_op_decode_answer(ask(link, UADC_USER_INFO_OP, request->user_op_encode_request()));
  // The old name ops is gone after the rename, and deleting ghost has added nothing.
  EXPECT_EQ(answer->user_op_fields().names, (std::vector<std::string>{"admin", "ops2"}));
}

TEST_F(ConsoleLoginTest, RepeatedFailuresFromOneAddressAreHeldBackUntilTheirTimeIsOver) {
  users({{"admin", verifier("secret")}});
  start_host();
  auto link = console_link();
  // Counts with the limit of the implementation, so the test follows when it changes. Each guess
  // takes its own challenge and fails on the password.
  for (std::uint32_t i = 0; i < vorn::twinhand::CClientMgmtImpl::kFailuresBeforeBackoff; ++i)
    EXPECT_EQ(login(link, "admin", "guess" + std::to_string(i)), LOGIN_RESULT_DENIED);
  // Held back now, even with the right password; the line is written once.
  EXPECT_EQ(login(link, "admin", "secret"), LOGIN_RESULT_DENIED);
  EXPECT_EQ(login(link, "admin", "secret"), LOGIN_RESULT_DENIED);
  EXPECT_EQ(lines("Repeated failed logins from one address"), 1u);
  // Both held attempts are logged, while the line about the address appears when the hold begins
  // and not again.
  EXPECT_EQ(lines("Held back after repeated failures"), 2u);
  // The hold is measured on the manual clock, so no real waiting is needed. The two attempts made
  // meanwhile did not push its end beyond this second.
  clock->advance(1s);
  EXPECT_EQ(login(link, "admin", "secret"), LOGIN_RESULT_OK);
}

// ---- the configuration upload

class CloudUploadTest : public ConsoleHostTest {
 protected:
  void SetUp() override {
    ConsoleHostTest::SetUp();
    // GTEST_SKIP in the base returns from the base SetUp alone. Going on would start a host whose
    // cores were never made.
    if (IsSkipped()) return;
    // The path that the base SetUp gave to the fake tunables as their file.
    std::ofstream(reg.dir / "cfg" / "a_tunables.xml") << "<product><monitor/></product>";
    // Read back after settings("B") has written it, so the digest is taken over the exact bytes on
    // disk. A later call of settings() makes this copy stale.
    cfg_content = text_of(reg.registry->get_utility()->util_read_file_buffer(
        reg.registry->get_cfg()->cfg_get_cfg_file_path(), 0));
    // The cloud accepts the main configuration with 1 and refuses the tunables with 0, so both
    // outcomes can be tested.
    cloud->answer(UADC_UPLOAD_CFG, u32_buf(1));
    cloud->answer(UADC_UPLOAD_TUNABLES, u32_buf(0));
    start_host();
  }
  // Sets the two digests the cloud reports from now on; an empty one stands for a file it does not
  // hold.
  void cloud_holds(const std::string& cfg_digest, const std::string& tunables_digest) {
    cloud->answer(UADC_QUERY_CLOUD_CFG_DIGESTS, reg.registry->get_cfg()->cfg_new_cloud_digest_reader()->digest_encode(
                                                    {"", cfg_digest, tunables_digest, "", ""}));
  }
  std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  std::string cfg_content;
};

TEST_F(CloudUploadTest, OnlyAFileWhoseDigestDiffersGoesUp) {
  const std::string cfg_digest = verifier(cfg_content);
  // The service holds the main configuration (its digest in upper case) but not the extended one.
  cloud_holds(upper(cfg_digest), "");
  // Each file asks for the digests itself, hence two queries. The first finds the main
  // configuration equal despite the upper case, the second leads to the upload of the tunables.
  handler->upload_all_to_cloud();
  EXPECT_EQ(cloud->cmds(), (std::vector<std::uint32_t>{UADC_QUERY_CLOUD_CFG_DIGESTS, UADC_QUERY_CLOUD_CFG_DIGESTS,
                                                        UADC_UPLOAD_TUNABLES}));
  EXPECT_EQ(lines("[C/S] Cloud cfg is already the same with local ones."), 1u);
  // The body travels encoded, so it is decoded before it is compared with the file.
  auto sent = reg.registry->get_cfg()->cfg_new_cloud_data_codec()->data_decode(bytes_of(cloud->got().back().body));
  EXPECT_EQ(text_of(sent), "<product><monitor/></product>");
  // The service refused it (answer 0): logged, not retried.
  EXPECT_EQ(lines("[C/S] Upload tunables configuration to cloud failed!"), 1u);

  cloud_holds("0000", verifier("<product><monitor/></product>"));
  handler->upload_all_to_cloud();
  // Three commands from the first round and three from this one: index 3 is a query, 4 the upload
  // of the main configuration, 5 the query that finds the tunables equal.
  EXPECT_EQ(cloud->cmds().size(), 6u);
  EXPECT_EQ(cloud->cmds()[4], UADC_UPLOAD_CFG);
  EXPECT_EQ(lines("[C/S] Upload cfg configuration to cloud success."), 1u);
}

TEST_F(CloudUploadTest, RefusedOffTheConsoleLinkBeforeAnyConnection) {
  // Changed after the host has started, so the check has to read the settings at the time of the
  // call. Here the role fits and the switch is off; below the switch is on and the role does not
  // fit.
  settings("B", false);
  EXPECT_EQ(thrown_text([&] { handler->upload_cfg_to_cloud(); }),
            "[npaoadi,uctc] Current host is NOT A/B, or CS is not enabled!");
  settings("none", true);
  EXPECT_EQ(thrown_text([&] { handler->upload_tunables_to_cloud(); }),
            "[npaoadi,uctc] Current host is NOT A/B, or CS is not enabled!");
  // Not even the digest query went out, so the refusal comes before the first command.
  EXPECT_TRUE(cloud->cmds().empty());
}

}  // namespace
