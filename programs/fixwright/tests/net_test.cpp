// The commands that talk over the network, run as the built program: the
// listen and connect test between two runs, and the upload to a stand-in
// upload server on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include "fakes/fakes.h"
#include "fakes/signals.h"
#include "fakes/test_pki.h"
#include "tool_env.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

// Binding to port 0 makes the kernel pick an unused port. The socket closes on return, so the
// number is free for the program to bind, but nothing holds it from then on.
std::uint16_t free_port() {
  Poco::Net::ServerSocket s(Poco::Net::SocketAddress("127.0.0.1", 0));
  return s.address().port();
}

TEST(FixwrightNet, ListenAndConnectBetweenTwoRuns) {
  ToolDir t;
  const std::string port = std::to_string(free_port());
  const fs::path listener_out = t.work() / "listener.out";
  // The listener has to run at the same time as the client, so it is started without waiting and
  // its output goes to a file that can be read while it is still running.
  const int listener = spawn_program(t.tool(), {"--listen", "--conn", "--addr=127.0.0.1", "--port=" + port},
                                     t.work(), listener_out);
  RunResult client;
  // The listener may not have bound its port when the first client starts, so the whole client run
  // is repeated until one receives data. The variable client keeps the last run, which is the one
  // checked below.
  ASSERT_TRUE(eventually([&] {
    client = t.run({"--conn", "--port=" + port});
    return client.out.find("[recv data]") != std::string::npos;
  })) << client.out;
  // No address was passed, hence the default address line. The explicit length 11 keeps the zero
  // byte after the ten visible characters; a plain literal would end before it.
  EXPECT_EQ(client.out, "Use default net address: 127.0.0.1\nNet port: " + port + "\n[recv data]=" +
                            std::string("It's work.\0", 11) + "\n");
  ASSERT_TRUE(wait_for_text(listener_out, "[remote addr]=127.0.0.1 [remote port]="));
  // Searching backwards from position 0 can match only at position 0, so a result of 0 means the
  // output starts with this text.
  EXPECT_EQ(read_file(listener_out).rfind("Net address: 127.0.0.1\nNet port: " + port + "\n", 0), 0u);
  // The listener must have ended before the next connect, or the refused case would still find it
  // accepting.
  vorn::testing::signal_process(listener, SIGTERM);
  EXPECT_NE(wait_program(listener), -2);

  // Nothing listens there any more: the connect fails and is reported.
  RunResult refused = t.run({"--conn", "--addr=127.0.0.1", "--port=" + port});
  EXPECT_EQ(refused.out, "Net address: 127.0.0.1\nNet port: " + port + "\n[fxw,STDE] info=connect: Connection refused\n");
  RunResult bad = t.run({"--conn", "--addr=not-an-address"});
  EXPECT_NE(bad.out.find("[fxw,STDE] info="), std::string::npos) << bad.out;
}

// One request as the server saw it. The offset and size are what the query claims and the body is
// what arrived, so a test can hold one against the other. Both numbers stay 0 when the query lacks
// them.
struct Piece {
  std::string target;
  std::string file_name;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string content_type;
  std::string body;
};

// The upload server: records every piece and answers with a fixed body.
class UploadStandIn {
 public:
  // A null tls selects plain HTTP; with a context the same server speaks TLS.
  UploadStandIn(Poco::Net::Context::Ptr tls, std::string answer,
                Poco::Net::HTTPResponse::HTTPStatus status = Poco::Net::HTTPResponse::HTTP_OK)
      : answer_(std::move(answer)), status_(status) {
    Poco::Net::SocketAddress at("127.0.0.1", 0);
    // Poco sockets are handles on a shared implementation, so the secure socket stays secure when
    // it is stored as a plain ServerSocket.
    socket_ = tls ? Poco::Net::SecureServerSocket(at, 64, tls) : Poco::Net::ServerSocket(at);
    // The server takes over the factory and the parameters, so neither is deleted here. Starting
    // it in the constructor body matters: the mutex and the list that its threads use exist by
    // then.
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), socket_, new Poco::Net::HTTPServerParams);
    server_->start();
  }
  // Handlers write to pieces_ under mutex_, and both are destroyed before server_ because they are
  // declared after it. The server therefore has to stop first, here.
  ~UploadStandIn() { server_->stopAll(true); }
  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.address().port()); }
  // Returns a copy made under the lock, since server threads may append while a test looks at the
  // list.
  std::vector<Piece> pieces() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pieces_;
  }

 private:
  class Handler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit Handler(UploadStandIn& s) : s_(s) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& res) override {
      Piece p;
      p.target = req.getURI();
      p.content_type = req.getContentType();
      Poco::StreamCopier::copyToString(req.stream(), p.body);
      // The parsed query is percent-decoded while target keeps the raw form, so a test can check
      // both the name and its encoding. A value that is not a number makes stoull throw, and the
      // request is then not recorded.
      for (const auto& [k, v] : Poco::URI(p.target).getQueryParameters()) {
        if (k == "file_name") p.file_name = v;
        if (k == "offset") p.offset = std::stoull(v);
        if (k == "size") p.size = std::stoull(v);
      }
      {
        // The piece is stored before the answer goes out, so a run that has received its reply has
        // its piece in the list. The lock is released before sending.
        std::lock_guard<std::mutex> lock(s_.mutex_);
        s_.pieces_.push_back(p);
      }
      res.setStatus(s_.status_);
      res.setContentType("text/plain");
      res.send() << s_.answer_;
    }

   private:
    UploadStandIn& s_;
  };
  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit Factory(UploadStandIn& s) : s_(s) {}
    // The server deletes the handler once the request is done.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      return new Handler(s_);
    }

   private:
    UploadStandIn& s_;
  };

  std::string answer_;
  Poco::Net::HTTPResponse::HTTPStatus status_;
  Poco::Net::ServerSocket socket_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  std::mutex mutex_;
  std::vector<Piece> pieces_;
};

// Bytes that repeat only every 251 positions. Since 65536 leaves 25 when divided by 251, the
// second piece starts with byte 12 (25 * 131 % 251) and not 0, so swapped or shifted pieces do not
// compare equal.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

class FixwrightUpload : public ::testing::Test {
 protected:
  FixwrightUpload() {
    ca_ = pki_.make_ca("upload test CA");
    server_cert_ = pki_.make_cert(ca_, "127.0.0.1");
    tls_ = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, server_cert_.key, server_cert_.cert, "",
                                  Poco::Net::Context::VERIFY_NONE);
    t_.dir().write_cfg("<upload><token>tok-3f9a</token></upload>");
  }
  std::vector<std::string> https_args(const UploadStandIn& s, const std::string& file) {
    return {"--uftc_src=" + file, "--uftc_wa=" + s.address(), "--uftc_rt_ca=" + ca_.cert};
  }

  ToolDir t_;
  TestPki pki_;
  TestCert ca_, server_cert_;
  Poco::Net::Context::Ptr tls_;
};

TEST_F(FixwrightUpload, PiecesCarryTheirOffsetsAndAnEncodedNameOverHttps) {
  // The newline belongs to the case: the answer still counts as OK with it.
  UploadStandIn server(tls_, "OK\n");
  const std::string name = "a b&c#d.bin";
  const std::string content = pattern(150000);
  write_bytes(t_.work() / name, content);
  RunResult r = t_.run(https_args(server, name));
  EXPECT_EQ(r.out, "[OK]All done.\n");
  auto pieces = server.pieces();
  ASSERT_EQ(pieces.size(), 3u) << r.out;
  // No unit size is passed, so the default of 65536 applies: 150000 = 65536 + 65536 + 18928.
  const std::uint64_t offsets[] = {0, 65536, 131072}, sizes[] = {65536, 65536, 18928};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pieces[i].file_name, name);
    EXPECT_EQ(pieces[i].offset, offsets[i]);
    EXPECT_EQ(pieces[i].size, sizes[i]);
    EXPECT_EQ(pieces[i].content_type, "application/octet-stream");
    EXPECT_EQ(pieces[i].body, content.substr(offsets[i], sizes[i]));
    // The raw target is checked because an unencoded & would split the query and an unencoded #
    // would cut it off.
    EXPECT_NE(pieces[i].target.find("/tok-3f9a/u.php?file_name=a%20b%26c%23d.bin&offset="), std::string::npos)
        << pieces[i].target;
  }
}

TEST_F(FixwrightUpload, AFileOfWholeUnitsEndsWithAnEmptyPieceOverHttp) {
  UploadStandIn server(nullptr, "OK");
  // 8192 is exactly two units of 4096. Both pieces are full, so a third one at offset 8192 with no
  // bytes marks the end.
  write_bytes(t_.work() / "f", pattern(8192));
  RunResult r = t_.run({"--uftc_src=f", "--uftc_wa=" + server.address(), "--uftc_http_only", "--uftc_mbpu=4096"});
  EXPECT_EQ(r.out, "[OK]All done.\n");
  auto pieces = server.pieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[2].offset, 8192u);
  EXPECT_EQ(pieces[2].size, 0u);
  EXPECT_EQ(pieces[2].body, "");
}

TEST_F(FixwrightUpload, OnlyTheAnswerOkAcceptsAPiece) {
  // The answer contains OK, so a mere search for that text would wrongly accept it.
  UploadStandIn server(tls_, "NOT OK");
  write_bytes(t_.work() / "f", pattern(100000));
  RunResult r = t_.run(https_args(server, "f"));
  EXPECT_EQ(r.out, "[uftc,u,STDE] info=Upload failed, receive message=NOT OK [path]=\"" + (t_.work() / "f").string() +
                       "\"\n");
  // 100000 bytes need two pieces; a single request shows that the run stops at the first one not
  // accepted.
  EXPECT_EQ(server.pieces().size(), 1u);
}

TEST_F(FixwrightUpload, RefusalsBeforeAnyRequest) {
  // The server is running and would accept a piece, so the empty list at the end shows that each
  // refusal came before a request.
  UploadStandIn server(tls_, "OK");
  write_bytes(t_.work() / "f", "x");
  write_bytes(t_.work() / "empty", "");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--uftc_src=f", "--uftc_wa=" + server.address(), "--uftc_rt_ca=" + ca_.cert, "--uftc_mbpu=0"},
       "[fxw,STDE] info=Max bytes per unit MUST be greater than 0!\n"},
      {{"--uftc_src=f", "--uftc_wa=" + server.address(), "--uftc_rt_ca=/none/ca.pem"},
       "[fxw,STDE] info=Root CA file NOT exist! [path]=/none/ca.pem\n"},
      {{"--uftc_src=empty", "--uftc_wa=" + server.address(), "--uftc_rt_ca=" + ca_.cert},
       "[uftc,u,STDE] info=Source file is empty! No need to upload! [path]=\"" + (t_.work() / "empty").string() +
           "\"\n"},
      {{"--uftc_src=gone", "--uftc_wa=" + server.address(), "--uftc_rt_ca=" + ca_.cert},
       "[uftc,u,STDE] info=Source file NOT exist! [path]=\"" + (t_.work() / "gone").string() + "\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(t_.run(c.args).out, c.out);
  // Without the installation's credential nothing is sent.
  t_.dir().write_cfg("");
  EXPECT_EQ(t_.run(https_args(server, "f")).out,
            "[fxw,STDE] info=Upload server credential NOT set! [setting]=product.program.upload.token\n");
  EXPECT_TRUE(server.pieces().empty());
}

TEST_F(FixwrightUpload, AServerOutsideTheTrustedCaGetsNothing) {
  // The certificate names the right address and differs only in its issuer, which is not the
  // authority passed to the program.
  TestCert other_ca = pki_.make_ca("someone else");
  TestCert other = pki_.make_cert(other_ca, "127.0.0.1");
  UploadStandIn server(new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, other.key, other.cert, "",
                                              Poco::Net::Context::VERIFY_NONE),
                       "OK");
  write_bytes(t_.work() / "f", "secret content");
  RunResult r = t_.run(https_args(server, "f"));
  EXPECT_EQ(r.out.rfind("[uftc,u,", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("[OK]"), std::string::npos) << r.out;
  EXPECT_TRUE(server.pieces().empty());
}

TEST_F(FixwrightUpload, AFailureLineNeverShowsTheCredential) {
  UploadStandIn server(nullptr, "", Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
  write_bytes(t_.work() / "f", "x");
  RunResult r = t_.run({"--uftc_src=f", "--uftc_wa=" + server.address(), "--uftc_http_only"});
  EXPECT_EQ(r.out, "[uftc,u,STDE] info=Upload failed, http code=500,URL=http://" + server.address() +
                       "/***/u.php?file_name=f&offset=0&size=1 [path]=\"" + (t_.work() / "f").string() + "\"\n");
  // The request itself carries the token in its path; only the printed URL has it masked as ***.
  ASSERT_EQ(server.pieces().size(), 1u);
  EXPECT_EQ(server.pieces()[0].target.rfind("http://" + server.address() + "/tok-3f9a/u.php?", 0), 0u);
}

}  // namespace
