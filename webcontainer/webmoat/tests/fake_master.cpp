#include "fake_master.h"

#include "fakes/fakes.h"
#include "vorn/byte_order.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/utility.h"
#include "vorn/vector_buf.h"

namespace vorn::testing {

namespace {
// The staged plug-ins, once per test program: a plug-in publishes once per process.
CGlobalClsPtr master_registry() {
  static CGlobalClsPtr registry = [] {
    auto r = std::make_shared<CGlobalClsImp>();
    r->get_program_dir() = vorn::from_utf8(VORN_STAGE_DIR);
    r->load_plugin("utility");
    r->load_plugin("ipc");
    return CGlobalClsPtr(r);
  }();
  return registry;
}
}  // namespace

FakeMaster::FakeMaster() : registry_(master_registry()) {
  registry_->get_ipc()->ipc_create_link(
      server_, false, true, false, "127.0.0.1", 0, 0,
      gate_.wrap([this](const CIPC_SOCKET_RECV_CALL_BACK_PARA& para) { return on_receive(para); }),
      gate_.wrap([this](const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& para) {
        if (!para.ipc_conn_para_is_disconnect()) ++opened_;
      }));
  port_ = server_->ipc_link_port();
}

FakeMaster::~FakeMaster() {
  stop();
  gate_.shut();
}

void FakeMaster::stop() {
  if (server_) server_->ipc_link_close();
}

void FakeMaster::decide(std::function<Answer(const std::string&)> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  decide_ = std::move(fn);
}

CBufPtr FakeMaster::on_receive(const CIPC_SOCKET_RECV_CALL_BACK_PARA& para) {
  const CBufPtr& payload = para.ipc_recv_para_payload();
  const auto* data = payload->cbuf_data();
  const std::size_t size = payload->cbuf_size();
  if (para.ipc_recv_para_cmd() == 4100) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.emplace_back(reinterpret_cast<const char*>(data), size);
    return nullptr;
  }
  if (para.ipc_recv_para_cmd() != 4101 || size < 8) return nullptr;
  AccessQuery q;
  q.sequence = static_cast<std::uint32_t>(read_be(data, 4));
  q.length_field = static_cast<std::uint32_t>(read_be(data + 4, 4));
  q.path.assign(reinterpret_cast<const char*>(data) + 8, size - 8);
  q.payload_size = size;
  Answer a = answer_.load();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queries_.push_back(q);
    if (decide_) a = decide_(q.path);
  }
  if (a == Answer::silent) return nullptr;
  auto reply = std::make_shared<vorn::CVectorBuf>(8);
  write_be(reply->cbuf_data(), q.sequence, 4);
  write_be(reply->cbuf_data() + 4, a == Answer::allow ? 1 : 0, 4);
  return reply;
}

std::vector<AccessQuery> FakeMaster::queries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

std::vector<std::string> FakeMaster::reports() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

bool FakeMaster::await_report(const std::string& fragment) {
  return eventually([&] {
    for (const auto& r : reports())
      if (r.find(fragment) != std::string::npos) return true;
    return false;
  });
}

std::size_t FakeMaster::connections_now() { return server_->ipc_link_peer_count(); }

void FakeMaster::send_reload(const std::string& payload) {
  server_->ipc_link_send_all(4097, payload.data(), static_cast<std::uint32_t>(payload.size()));
}

void FakeMaster::send_reply(const std::string& payload) {
  server_->ipc_link_send_all(4098, payload.data(), static_cast<std::uint32_t>(payload.size()));
}

}  // namespace vorn::testing
