/*
 * Tests the host contexts directly and through the loaded plug-in, with certificates made once for
 * the whole suite. The direct tests look at the verify modes and at how unusable files are
 * refused. The plug-in test feeds paths through a fake configuration and checks caching and
 * recovery.
 */
#include "vorn/ssl.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "fakes/fakes.h"
#include "fakes/test_pki.h"
#include "host_context.h"
#include "vorn/registry.h"
#include "vorn/text.h"

using vorn::ssl::HostTlsFiles;
using vorn::ssl::make_host_context;
using vorn::testing::TestCert;
using vorn::testing::TestPki;

namespace {

class HostContextTest : public ::testing::Test {
 protected:
  // Both host certificates come from ca_; other_ca_ only lends its key as one that fits neither.
  // The key of locked_ is encrypted, which the pass phrase cases need.
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    ca_ = pki_->make_ca("ca");
    other_ca_ = pki_->make_ca("other-ca");
    host_ = pki_->make_cert(ca_, "host-a");
    locked_ = pki_->make_cert(ca_, "host-b", "s3cret-phrase");
  }
  static void TearDownTestSuite() { delete pki_; }

  static TestPki* pki_;
  static TestCert ca_, other_ca_, host_, locked_;
};
// Starts as null, being static, and is filled by SetUpTestSuite before the first test runs.
TestPki* HostContextTest::pki_;
TestCert HostContextTest::ca_, HostContextTest::other_ca_, HostContextTest::host_, HostContextTest::locked_;

// The client side uses the encrypted key, so this also shows that the right pass phrase opens it.
TEST_F(HostContextTest, ServerDemandsAClientCertificateAndClientChecksTheServer) {
  auto server = make_host_context(true, {ca_.cert, host_.cert, host_.key, ""});
  auto client = make_host_context(false, {ca_.cert, locked_.cert, locked_.key, "s3cret-phrase"});
  EXPECT_EQ(SSL_CTX_get_verify_mode(server->sslContext()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_EQ(SSL_CTX_get_verify_mode(client->sslContext()), SSL_VERIFY_PEER);
}

TEST_F(HostContextTest, UnusableFilesAreRefusedNamingTheFaultButNotThePassPhrase) {
  struct Case {
    const char* what;
    HostTlsFiles files;
    const char* fragment;
  };
  // The first two cases stop at the file checks. The others name existing files and fail later,
  // when the certificate is read, the key is loaded or the two are compared.
  const Case cases[] = {
      {"no CA", {pki_->dir().string() + "/missing.pem", host_.cert, host_.key, ""}, "CA file not found"},
      {"CA not set", {"", host_.cert, host_.key, ""}, "no CA file set"},
      {"a key as certificate", {ca_.cert, host_.key, host_.key, ""}, "cannot use the certificate"},
      {"foreign key", {ca_.cert, host_.cert, other_ca_.key, ""}, "does not fit"},
      {"wrong pass phrase", {ca_.cert, locked_.cert, locked_.key, "wrong-phrase"}, "cannot load the key"},
      {"no pass phrase", {ca_.cert, locked_.cert, locked_.key, ""}, "cannot load the key"},
  };
  for (const auto& c : cases) {
    // Six cases in two roles make twelve attempts, and each has to throw.
    for (bool server : {true, false}) {
      try {
        make_host_context(server, c.files);
        ADD_FAILURE() << c.what << ": accepted";
      } catch (const std::runtime_error& e) {
        std::string text = e.what();
        EXPECT_NE(text.find(c.fragment), std::string::npos) << c.what << ": " << text;
        // The prefix "s3cret" also catches a message that holds only the first part of the real
        // phrase.
        for (const char* secret : {"s3cret", "wrong-phrase"})
          EXPECT_EQ(text.find(secret), std::string::npos) << c.what << ": " << text;
      }
    }
  }
}

// One plug-in object is used throughout, so the second attempt shows that the failure left nothing
// behind in its slot.
TEST_F(HostContextTest, PluginBuildsFromSettingsOnceAndRetriesAfterAFailure) {
  auto registry = create_global_object();
  registry->get_program_dir() = vorn::from_utf8(VORN_STAGE_DIR);
  auto cfg = std::make_shared<vorn::testing::FakeCfg>();
  registry->set_cfg(cfg);
  registry->load_plugin("ssl");
  auto ssl = registry->get_ssl();
  ASSERT_TRUE(ssl);

  cfg->ssl_ca_file = vorn::from_utf8(ca_.cert);
  cfg->ssl_cert_file = vorn::from_utf8(host_.cert);
  // The CA and certificate are good, so the missing key file alone causes the throw.
  cfg->ssl_key_file = vorn::from_utf8(pki_->dir().string() + "/not-yet.key");
  EXPECT_THROW(ssl->ssl_get_host_server_context(), std::runtime_error);

  cfg->ssl_key_file = vorn::from_utf8(host_.key);
  auto first = ssl->ssl_get_host_server_context();
  ASSERT_TRUE(first);
  // The same pointer twice proves the cache; a different one for the client proves that the roles
  // have separate slots.
  EXPECT_EQ(first.get(), ssl->ssl_get_host_server_context().get());
  EXPECT_NE(first.get(), ssl->ssl_get_host_client_context().get());
}

}  // namespace
