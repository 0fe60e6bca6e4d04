// The relay's logins (4105 for a pool connection, 4108 for the master) as a
// server item's front-end receives them from a connection it accepted: the input's first byte picks the
// login, the rest is its payload. A login counts only when the text up to the
// first zero byte of the payload's first 128 bytes is the item's pass phrase:
// then the connection is in the item's table, or is its master; any other
// payload shuts the connection down and leaves no trace of it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "link_protocol.h"
#include "net_data_cfg.h"
#include "net_data_policy.h"
#include "redirector_kernel.h"
#include "vorn/native_log.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

namespace {

const std::string kPhrase = "fuzz pass phrase";

class CountingPeer : public CIpcPeer {
 public:
  int ipc_peer_socket() override { return -1; }
  void ipc_peer_shutdown() override { ++shutdowns; }
  void ipc_peer_local_endpoint(std::string& a, std::uint16_t& p) override {
    a = "127.0.0.1";
    p = 44313;
  }
  void ipc_peer_remote_endpoint(std::string& a, std::uint16_t& p) override {
    a = "127.0.0.1";
    p = 50000;
  }
  bool ipc_peer_is_connected() override { return shutdowns == 0; }
  bool ipc_peer_uid(std::uint32_t&) override { return false; }
  bool ipc_peer_held_by(std::uint64_t) override { return false; }
  int shutdowns = 0;
};

struct Relay {
  Relay() {
    // The engine writes its lines to standard output as well.
    std::freopen("/dev/null", "w", stdout);
    auto& reg = vorn::fuzz::registry();
    reg.registry->set_native_log(
        std::make_shared<CNativeLog>(vorn::from_fs_path(reg.dir.path() / "tunnelrun"), "fuzz.log"));
    kernel = std::make_shared<CNetDataRedirectorKernel>();
    kernel->set_registry(reg.registry);
    auto front = std::make_shared<CNetDataIPCCfgImpl>();
    front->active_ = true;
    front->magic_words_ = kPhrase;
    auto server = std::make_shared<CNetDataCfgItemImpl>();
    server->name_ = "fuzz";
    server->server_front_ipc_ = front;
    item = server;
  }
  std::shared_ptr<CNetDataRedirectorKernel> kernel;
  CNetDataCfgItemPtr item;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Relay relay;
  auto policy = std::make_shared<CNetDataPolicy>(vorn::fuzz::registry().registry, false);
  policy->set_item(relay.item);
  auto peer = std::make_shared<CountingPeer>();
  const bool master = (data[0] & 1) != 0;
  const std::vector<std::uint8_t> payload(data + 1, data + size);
  // Accepted, so awaited for its login as the front end's accept makes it.
  FUZZ_CHECK(policy->expect_login(peer, std::chrono::seconds(10), "127.0.0.1", 1));
  relay.kernel->on_receive(
      CIPC_SOCKET_RECV_CALL_BACK_PARA(nullptr, peer, std::make_shared<vorn::CVectorBuf>(payload),
                                      master ? TUNNELRUN_CMD_MASTER_LOGIN : TUNNELRUN_CMD_LOGIN),
      policy, false, false);

  const std::size_t field = std::min(payload.size(), kPassPhraseFieldSize);
  const std::string head(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(field));
  const bool right = !payload.empty() && head.substr(0, head.find('\0')) == kPhrase;
  const bool in_table = policy->table(false)->index_of(peer) != 0;
  const bool is_master = policy->is_server_master(peer);
  if (right) {
    FUZZ_CHECK(peer->shutdowns == 0);
    FUZZ_CHECK(master ? is_master && !in_table : in_table && !is_master);
  } else {
    FUZZ_CHECK(peer->shutdowns > 0);
    FUZZ_CHECK(!in_table && !is_master);
  }
  policy->stop_links();
  return 0;
}
