// One host of the transfer's two-process tests and benchmark: the real
// utility, crypto, compress, taskcrew, ssl, net and bytebarge plug-ins.
//   xfer_peer recv <ca> <cert> <key> <dir> [setting=value ...]
//     prints "port <n>" once listening; accepts every transfer into <dir>.
//   xfer_peer send <ca> <cert> <key> <port> <source> <rel> [setting=value ...]
//     sends the file <source> as <rel>, or every file under the directory
//     <source> below <rel>; prints "sent <files> files <bytes> bytes <us> us"
//     and exits 0, or "failed: ..." and exits 5.
//   Settings: the transfer's (block_size, resume_unit, flush_interval_ms,
//   log_progress, compress_kind, compress_mode, pool_threads, use_file_hash),
//   and kill_after_blocks=<n> with receiver_out=<file>: the sender kills
//   itself with SIGKILL once it has sent n blocks and the receiver's output
//   <file> shows that it wrote a block (its progress line comes after the
//   break-point file is saved); it exits 6 when that does not happen in time.
//   stage=<dir>, or else the environment variable XFER_PEER_STAGE, names
//   another staged program directory whose plug-ins are loaded (another
//   build's, to compare).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "vorn/aoad.h"
#include "vorn/bytebarge.h"
#include "vorn/net.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace {

std::mutex out_mutex;
std::atomic<long> kill_after{-1};
std::atomic<long> blocks_sent{0};
std::string receiver_out;
bool quiet = false;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << line << std::endl;
}

class PrintingLog : public vorn::testing::FakeLog {
 public:
  // As the product's log: lines it would drop are not made. The break-point
  // test watches the progress lines.
  bool log_wants(std::uint32_t level) override { return !quiet || level <= 3 || kill_after >= 0; }
  void log_at(std::uint32_t level, std::uint32_t, const std::string& t) override {
    if (t.find("[Sending Progress]=") != std::string::npos && kill_after >= 0 && ++blocks_sent > kill_after) {
      if (!vorn::testing::wait_for_text(receiver_out, "[Receiving Progress]=")) {
        say("failed: the receiver wrote no block");
        std::_Exit(6);
      }
      say("killing myself");
      vorn::testing::signal_process(::getpid(), SIGKILL);
    }
    if (!quiet || level <= 3) say("log: " + t);
  }
};

class AcceptInto : public CNetProactorActionOnAskData {
 public:
  explicit AcceptInto(std::wstring dir) : dir_(std::move(dir)) {}
  void on_ask_data(bool, std::uint32_t cmd, std::uint32_t, const std::shared_ptr<CBuf>&,
                   const std::shared_ptr<CNetLink>&) override {
    say("command " + std::to_string(cmd));
  }
  std::uint32_t on_file_transfer(bool, const std::shared_ptr<CBytebargeTransferPolicy>& task) override {
    task->set_local_dir(dir_);
    return 1;
  }

 private:
  std::wstring dir_;
};

std::map<std::string, std::string> settings(int argc, char** argv, int from) {
  std::map<std::string, std::string> out;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq != std::string::npos) out[a.substr(0, eq)] = a.substr(eq + 1);
  }
  return out;
}

void apply_settings(CTransferCfg& t, const std::map<std::string, std::string>& s) {
  auto num = [&](const char* k, std::uint32_t& v) {
    if (s.count(k)) v = static_cast<std::uint32_t>(std::stoul(s.at(k)));
  };
  auto flag = [&](const char* k, bool& v) {
    if (s.count(k)) v = s.at(k) != "0";
  };
  num("block_size", t.block_size);
  num("resume_unit", t.resume_unit);
  num("flush_interval_ms", t.flush_interval_ms);
  num("compress_kind", t.compress_kind);
  num("compress_mode", t.compress_mode);
  num("pool_threads", t.pool_threads);
  num("receive_expiry_ms", t.receive_expiry_ms);
  flag("log_progress", t.log_progress);
  flag("use_file_hash", t.use_file_hash);
  flag("resume_mode", t.resume_mode);
  t.result_wait_s = 600;
}

int recv(const CGlobalClsPtr& registry, const std::string& dir) {
  auto net = registry->get_net();
  auto handler = std::make_shared<AcceptInto>(vorn::from_utf8(dir));
  net->net_set_aoad(handler);
  registry->get_bytebarge()->set_ask_data_handler(handler);
  auto server = net->net_make_server();
  say("port " + std::to_string(server->net_server_port()));
  server->net_server_run();
  return 0;
}

int send(const CGlobalClsPtr& registry, std::uint16_t port, const fs::path& source, const std::string& rel) {
  auto link = registry->get_net()->net_open_link("127.0.0.1", port);
  link->net_link_start();
  if (!vorn::testing::eventually([&] { return link->net_link_is_ready(); })) {
    say("failed: no link");
    return 5;
  }
  auto manager = registry->get_bytebarge();
  std::vector<std::pair<fs::path, std::string>> files;
  std::vector<std::string> dirs;
  if (fs::is_directory(source)) {
    // Lexically: no resolving of links (fs::relative) for each file, which
    // is no part of the transfer.
    for (auto& e : fs::recursive_directory_iterator(source)) {
      std::string r = rel + "/" + e.path().lexically_relative(source).generic_string();
      if (e.is_directory())
        dirs.push_back(r);
      else
        files.emplace_back(e.path(), r);
    }
    dirs.insert(dirs.begin(), rel);
  } else {
    files.emplace_back(source, rel);
  }
  auto start = std::chrono::steady_clock::now();
  auto make = [&](std::uint32_t op, const std::wstring& path, const std::string& r) {
    auto task = manager->create_transfer_policy();
    task->set_peer_connection(link);
    task->set_op(op);
    task->set_file_obj_path(path);
    task->set_rel_path(r);
    task->set_peer_plc_name("bench");
    manager->submit_transfer(task);
    return task;
  };
  for (const auto& d : dirs)
    if (!make(NFT_OP_CREATE_DIR, L"", d)->wait_result()) {
      say("failed: directory " + d);
      return 5;
    }
  std::vector<CBytebargeTransferPolicyPtr> tasks;
  std::uint64_t bytes = 0;
  for (const auto& [path, r] : files) {
    bytes += fs::file_size(path);
    tasks.push_back(make(NFT_OP_ADD_FILE, vorn::from_utf8(path.string()), r));
  }
  std::size_t failed = 0;
  for (const auto& t : tasks) {
    try {
      failed += !t->wait_result();
    } catch (const std::exception& e) {
      ++failed;
    }
  }
  auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  link->net_link_stop();
  if (failed) {
    say("failed: " + std::to_string(failed) + " transfers");
    return 5;
  }
  say("sent " + std::to_string(files.size()) + " files " + std::to_string(bytes) + " bytes " +
      std::to_string(us) + " us");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "recv" && argc >= 6) || (mode == "send" && argc >= 8))) {
    std::cerr
        << "usage: xfer_peer recv <ca> <cert> <key> <dir> | send <ca> <cert> <key> <port> <source> <rel>\n";
    return 2;
  }
  try {
    auto s = settings(argc, argv, mode == "recv" ? 6 : 8);
    if (s.count("kill_after_blocks")) {
      if (!s.count("receiver_out")) throw std::runtime_error("kill_after_blocks needs receiver_out");
      kill_after = std::stol(s.at("kill_after_blocks"));
      receiver_out = s.at("receiver_out");
    }
    quiet = s.count("quiet") && s.at("quiet") != "0";
    auto registry = create_global_object();
    const char* stage = std::getenv("XFER_PEER_STAGE");
    std::string dir = s.count("stage") ? s.at("stage") : stage && *stage ? stage : VORN_STAGE_DIR;
    registry->get_program_dir() = vorn::from_utf8(dir);
    auto cfg = std::make_shared<vorn::testing::FakeCfg>();
    cfg->ssl_ca_file = vorn::from_utf8(argv[2]);
    cfg->ssl_cert_file = vorn::from_utf8(argv[3]);
    cfg->ssl_key_file = vorn::from_utf8(argv[4]);
    cfg->hash_algorithm = 4;
    apply_settings(cfg->transfer, s);
    auto log = std::make_shared<PrintingLog>();
    registry->set_cfg(cfg);
    registry->set_log(log);
    auto locale = std::make_shared<vorn::testing::FakeLocale>();
    locale->prefix = "";
    registry->set_locale(locale);
    for (const char* name : {"utility", "crypto", "compress", "taskcrew", "ssl", "net", "bytebarge"})
      registry->load_plugin(name);
    if (mode == "recv") return recv(registry, argv[5]);
    return send(registry, static_cast<std::uint16_t>(std::stoul(argv[5])), argv[6], argv[7]);
  } catch (const std::exception& e) {
    say(std::string("failed: ") + e.what());
    return 1;
  }
}
