// An alarm-only host (the product with its alert handler) links to a console
// of the test's; the console's alert starts the sound player, the real
// chimehall_svc standing in as "alert", in every login session of a login
// records file of the test's, as that session's user, with SDL's dummy
// audio driver.
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <utmp.h>

#include <cstring>
#include <map>
#include <set>

#include "fakes/test_pki.h"
#include "fakes/silent_wav.h"
#include "frame.h"
#include "host_context.h"
#include "staged_programs.h"
#include "vorn/byte_order.h"

namespace fs = std::filesystem;
using namespace vorn::system_test;
using vorn::testing::TempProgramDir;
using vorn::testing::TestPki;
using vorn::testing::write_silent_wav;

namespace {

constexpr std::uint32_t kAlertCommand = 46;
constexpr std::uint32_t kSoundAlert = 1;

// Login sessions: (login process id, user) each.
void write_logins(const fs::path& file, const std::vector<std::pair<int, std::string>>& sessions) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  int n = 0;
  for (const auto& [pid, user] : sessions) {
    utmp u{};
    u.ut_type = USER_PROCESS;
    u.ut_pid = pid;
    std::strncpy(u.ut_line, ("pts/" + std::to_string(n++)).c_str(), sizeof u.ut_line - 1);
    std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user - 1);
    out.write(reinterpret_cast<const char*>(&u), sizeof u);
  }
}

std::string alert_body(std::uint32_t event_id, std::uint32_t methods, const std::string& text) {
  std::string bytes(12, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
  vorn::write_be(p, event_id, 4);
  vorn::write_be(p + 4, methods, 4);
  vorn::write_be(p + 8, text.size(), 4);
  return bytes + text;
}

// The console's end of the host link: TLS with its own certificate (the
// host's checked against the CA), the link's frames written and read as the
// host speaks them.
class Console {
 public:
  explicit Console(const vorn::ssl::HostTlsFiles& tls)
      : context_(vorn::ssl::make_host_context(true, tls)), listener_(Poco::Net::SocketAddress("127.0.0.1", 0)) {}
  ~Console() { close(); }
  std::uint16_t port() const { return listener_.address().port(); }

  // Takes the host's connection, runs the handshake and answers its hello.
  void accept_host() {
    listener_.setReceiveTimeout(Poco::Timespan(60, 0));
    socket_ = listener_.acceptConnection();
    socket_.setReceiveTimeout(Poco::Timespan(60, 0));
    ssl_ = SSL_new(context_->sslContext());
    SSL_set_fd(ssl_, socket_.impl()->sockfd());
    if (SSL_accept(ssl_) != 1) throw std::runtime_error("the TLS handshake with the host failed");
    const auto first = read_frame();
    if (first.type != vorn::net::MsgType::hello) throw std::runtime_error("the host did not say hello first");
    send(vorn::net::MsgType::hello, 0, "");
  }
  void send(vorn::net::MsgType type, std::uint32_t command, const std::string& body) {
    const auto bytes = vorn::net::encode_frame(type, false, command, 0, {},
                                               reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
      throw std::runtime_error("cannot write to the host");
  }
  void close() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    socket_.close();
  }

 private:
  vorn::net::Frame read_frame() {
    std::vector<std::uint8_t> in;
    vorn::net::Frame frame;
    for (;;) {
      if (!in.empty() && vorn::net::decode_frame(in.data(), in.size(), vorn::net::kDefaultMaxBody, frame) > 0)
        return frame;
      std::uint8_t chunk[4096];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("no frame from the host within 60 s, or it closed the link");
      in.insert(in.end(), chunk, chunk + n);
    }
  }
  Poco::Net::Context::Ptr context_;
  Poco::Net::ServerSocket listener_;
  Poco::Net::StreamSocket socket_;
  SSL* ssl_ = nullptr;
};

// The processes running the program file, with their owners.
std::map<int, uid_t> players_of(const fs::path& program) {
  std::map<int, uid_t> out;
  for (int pid : processes_under(program.parent_path())) {
    std::error_code ec;
    const fs::path proc = "/proc/" + std::to_string(pid);
    if (fs::read_symlink(proc / "exe", ec) != program) continue;
    struct stat st {};
    if (::stat(proc.c_str(), &st) == 0) out[pid] = st.st_uid;
  }
  return out;
}

TEST(AlertSystemTest, ConsoleAlertPlaysTheEventsSoundInEveryLoginSessionAsItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the player starts as each session's user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody to own the second login session";
  const uid_t nobody_uid = nobody->pw_uid;

  TestPki pki;
  const auto ca = pki.make_ca("alarm installation ca");
  const auto host = pki.make_cert(ca, "alarm-host");
  const auto console_cert = pki.make_cert(ca, "alarm-console");
  Console console({ca.cert, console_cert.cert, console_cert.key, ""});

  TempProgramDir dir("alarm");
  // The player, started as nobody, reads its sound below the program directory.
  open_to_others(dir.path().parent_path());
  fs::copy_file(dir / "chimehall_svc", dir / "alert");
  fs::create_directories(dir / "sound");
  write_silent_wav(dir / "sound" / "17.wav", 1.0);
  write_silent_wav(dir / "sound" / "default.wav", 0.1);
  std::ofstream(dir / "cfg" / "alarm_only");
  dir.write_cfg("<exit_delay_s>0</exit_delay_s><cs_enabled>0</cs_enabled>"
                "<peers><l_hosts>alarm-console</l_hosts></peers>"
                "<further_link><host>127.0.0.1</host><port>" +
                std::to_string(console.port()) +
                "</port></further_link>"
                "<net><server_port>" +
                std::to_string(free_port()) + "</server_port><reconnect_ms>500</reconnect_ms><ca_file>" + ca.cert +
                "</ca_file><cert_file>" + host.cert + "</cert_file><key_file>" + host.key +
                "</key_file></net>"
                "<ipc><a_port>" +
                std::to_string(free_port()) + "</a_port><b_port>" + std::to_string(free_port()) +
                "</b_port></ipc>"
                "<cloud><cc><disabled>1</disabled></cc><log><disabled>1</disabled></log></cloud>");
  // Two login sessions, root's and nobody's, in a records file of the test's.
  write_logins(dir / "utmp", {{4100, "root"}, {4200, "nobody"}});

  fs::create_directories(dir / "tmp");
  Started product(dir / "deskhand", {"--d"}, dir.path(), dir / "console.out",
                  {"VORN_UTMP=" + (dir / "utmp").string(), "VORN_STATE_DIR=" + (dir / "state").string(),
                   "SDL_AUDIODRIVER=dummy", "TMPDIR=" + (dir / "tmp").string()});
  ASSERT_NO_THROW(console.accept_host()) << product.out();

  console.send(vorn::net::MsgType::send, kAlertCommand, alert_body(17, kSoundAlert, "index.html tampered"));
  // Each player plays its second of sound: long enough to be seen with its
  // owner. Done once two players have run and ended.
  std::map<int, uid_t> players;
  const fs::path player = dir / "alert";
  EXPECT_TRUE(wait_until(
      [&] {
        const auto now = players_of(player);
        players.insert(now.begin(), now.end());
        return players.size() == 2 && now.empty();
      },
      std::chrono::seconds(60)))
      << product.out() << dir.read("log/vorn.log");
  std::set<uid_t> owners;
  for (const auto& [pid, uid] : players) owners.insert(uid);
  EXPECT_EQ(owners, (std::set<uid_t>{0, nobody_uid})) << "the player did not run as each session's user";
  EXPECT_NE(product.out().find("Sound played: \"" + (dir / "sound" / "17.wav").string() + "\""), std::string::npos)
      << product.out();
  EXPECT_EQ(product.out().find("[sak,"), std::string::npos) << product.out();
  EXPECT_NE(dir.read("log/vorn.log").find("Alert Notification: [alert_method]=Sound, [event_id]=17"),
            std::string::npos)
      << dir.read("log/vorn.log");

  console.close();
  EXPECT_EQ(product.stop(SIGINT), 0) << product.out();
  EXPECT_TRUE(wait_until([&] { return programs_running_under(dir.path()).empty(); }, std::chrono::seconds(20)))
      << ::testing::PrintToString(programs_running_under(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the programs left temporary files";
}

}  // namespace
