// One host of the two-process test: the real utility, ssl and net plug-ins
// with the TLS files given on the command line.
//   net_peer serve <ca> <cert> <key>
//     prints "port <n>" once listening, then "command <id>" for each command;
//     answers a request with "answer:<policy name>:<body>".
//   net_peer ask <ca> <cert> <key> <port> <command> <policy name> <body>
//     prints "answer: <text>" and exits 0, or "refused: <reason>" and exits 3.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "fakes/fakes.h"
#include "vorn/aoad.h"
#include "vorn/net.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace {

// Held for a whole line, so callbacks and the main flow that print at the same moment cannot mix
// their text.
std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  // The flush matters: the parent test polls the server's output file for the port while this
  // process is still running.
  std::cout << line << std::endl;
}

class PrintingLog : public vorn::testing::FakeLog {
 public:
  // Stores the entry first, then prints it. The stored copy is what ask() searches for a failed
  // connection; the printed one is what the parent test counts.
  void log_at(std::uint32_t level, std::uint32_t id, const std::string& t) override {
    FakeLog::log_at(level, id, t);
    say("log: " + t);
  }
};

// A null buffer gives an empty string. The size comes from the buffer, so zero bytes inside the
// body are kept.
std::string text(const std::shared_ptr<CBuf>& b) {
  return b ? std::string(reinterpret_cast<const char*>(b->cbuf_data()), b->cbuf_size()) : std::string();
}

class Answerer : public CNetProactorActionOnAskData {
 public:
  explicit Answerer(std::shared_ptr<CUtility> utility) : utility_(std::move(utility)) {}
  void on_ask_data(bool, std::uint32_t cmd, std::uint32_t request_no, const std::shared_ptr<CBuf>& body,
                   const std::shared_ptr<CNetLink>& link) override {
    // Printed before the request check, so a command that expects no reply is reported too.
    say("command " + std::to_string(cmd));
    // Number 0 marks a command without a reply.
    if (!request_no) return;
    // Policy "web-root" and body "ping" give "answer:web-root:ping". The asking side puts its own
    // "answer: " in front when it prints this.
    std::string answer = "answer:" + link->net_link_msg_policy_name() + ":" + text(body);
    auto buf = utility_->util_make_buf(answer.size());
    std::copy(answer.begin(), answer.end(), buf->cbuf_data());
    link->net_link_reply(request_no, buf, true);
  }

 private:
  std::shared_ptr<CUtility> utility_;
};

int serve(const std::shared_ptr<CNet>& net, const std::shared_ptr<CUtility>& utility) {
  // The handler is set before the server exists, so no command can arrive without one.
  net->net_set_aoad(std::make_shared<Answerer>(utility));
  auto server = net->net_make_server();
  say("port " + std::to_string(server->net_server_port()));
  server->net_server_run();
  return 0;
}

int ask(const std::shared_ptr<CNet>& net, const std::shared_ptr<CUtility>& utility,
        const std::shared_ptr<PrintingLog>& log, char** argv) {
  // A port that is not a number throws outside the try block below, so main reports it and exits
  // 1; a bad command number is caught here and gives 4.
  auto link = net->net_open_link("127.0.0.1", static_cast<std::uint16_t>(std::stoul(argv[5])));
  link->net_link_start();
  // Ready, or the first attempt refused; bounded in case neither comes.
  for (int i = 0; i < 2000 && !link->net_link_is_ready(); ++i) {
    // This is the same log object that main registered, so the net plug-in's messages can be found
    // in it.
    auto refused = log->find("cannot connect");
    if (!refused.empty()) {
      say("refused: " + refused.front().text);
      link->net_link_stop();
      return 3;
    }
    // 2000 rounds of 10 ms make at least 20 seconds. If they run out, the request is still tried
    // and its failure is reported below.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string body = argv[8];
  auto buf = utility->util_make_buf(body.size());
  std::copy(body.begin(), body.end(), buf->cbuf_data());
  std::shared_ptr<CBuf> answer;
  int rc = 0;
  try {
    link->net_link_request_for_policy(answer, static_cast<std::uint32_t>(std::stoul(argv[6])), argv[7], buf,
                                      5000);
    say("answer: " + text(answer));
  } catch (const std::exception& e) {
    say(std::string("request failed: ") + e.what());
    // Differs from 3, so a caller can tell a failed request from a refused connection. The link is
    // stopped either way.
    rc = 4;
  }
  link->net_link_stop();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // argc includes the program name: serve with three files makes 5, ask with seven values makes 9.
  if (!((mode == "serve" && argc == 5) || (mode == "ask" && argc == 9))) {
    std::cerr << "usage: net_peer serve|ask <ca> <cert> <key> [<port> <command> <policy> <body>]\n";
    return 2;
  }
  try {
    auto registry = create_global_object();
    registry->get_program_dir() = vorn::from_utf8(VORN_STAGE_DIR);
    auto cfg = std::make_shared<vorn::testing::FakeCfg>();
    cfg->ssl_ca_file = vorn::from_utf8(argv[2]);
    cfg->ssl_cert_file = vorn::from_utf8(argv[3]);
    cfg->ssl_key_file = vorn::from_utf8(argv[4]);
    auto log = std::make_shared<PrintingLog>();
    // Configuration and log are registered before the plug-ins load, and the plug-ins load before
    // their interfaces are fetched.
    registry->set_cfg(cfg);
    registry->set_log(log);
    for (const char* name : {"utility", "ssl", "net"}) registry->load_plugin(name);
    auto net = registry->get_net();
    auto utility = registry->get_utility();
    return mode == "serve" ? serve(net, utility) : ask(net, utility, log, argv);
  } catch (const std::exception& e) {
    say(std::string("failed: ") + e.what());
    return 1;
  }
}
