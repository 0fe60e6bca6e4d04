/*
 * Plays the master's end of the link for tests. The plug-in's callbacks record messages and
 * connection changes under one mutex, and the test's thread polls those records through the wait
 * and count methods. Sending goes the other way, to the peer that the latest connect recorded. The
 * callbacks use the object directly, so they are wrapped in a gate that the destructor shuts.
 */
#include "fake_master.h"

#include <stdexcept>

#include "fakes/fakes.h"
#include "helper_harness.h"

namespace vorn::testing {

FakeMaster::FakeMaster(std::uint16_t port) {
  auto ipc = helper_registry()->get_ipc();
  if (!ipc) throw std::runtime_error("no ipc plug-in");
  ipc->ipc_create_link(
      link_, false, true, false, "127.0.0.1", port, 0,
      gate_.wrap([this](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
        Message m;
        m.code = p.ipc_recv_para_cmd();
        const auto& buf = p.ipc_recv_para_payload();
        // Copies the bytes, so the record does not depend on the plug-in's buffer; a message
        // without a buffer is still recorded, with an empty payload.
        if (buf) m.payload.assign(buf->cbuf_data(), buf->cbuf_data() + buf->cbuf_size());
        {
          std::lock_guard<std::mutex> lock(mutex_);
          messages_.push_back(std::move(m));
        }
        cv_.notify_all();
        return nullptr;
      }),
      gate_.wrap([this](const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& p) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (p.ipc_conn_para_is_disconnect()) {
            ++disconnects_;
          } else {
            ++connects_;
            last_peer_ = p.ipc_conn_para_peer();
          }
        }
        cv_.notify_all();
      }));
}

FakeMaster::~FakeMaster() {
  // The link is closed before the gate is shut, and both come before the mutex and records used by
  // the callbacks are destroyed.
  close();
  gate_.shut();
}

std::uint16_t FakeMaster::port() const { return link_->ipc_link_port(); }

bool FakeMaster::wait_for(std::uint32_t code, std::size_t n) {
  return eventually([&] { return count(code) >= n; });
}

std::vector<FakeMaster::Message> FakeMaster::messages(std::uint32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Message> out;
  for (const auto& m : messages_)
    if (m.code == code) out.push_back(m);
  return out;
}

std::size_t FakeMaster::count(std::uint32_t code) { return messages(code).size(); }

bool FakeMaster::wait_connections(std::size_t c, std::size_t d) {
  // Both are running totals, not the current state: after one loss and reconnect they stand at 2
  // and 1.
  return eventually([&] { return connects() >= c && disconnects() >= d; });
}

std::size_t FakeMaster::connects() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connects_;
}

std::size_t FakeMaster::disconnects() {
  std::lock_guard<std::mutex> lock(mutex_);
  return disconnects_;
}

bool FakeMaster::send(std::uint32_t code, const std::vector<std::uint8_t>& payload) {
  CIpcPeerPtr peer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied out so that the mutex, which the callbacks also take, is free during the send.
    peer = last_peer_;
  }
  if (!peer || !link_) return false;
  try {
    link_->ipc_link_send_to(peer, code, payload.data(), static_cast<std::uint32_t>(payload.size()));
    return true;
  } catch (...) {
    return false;
  }
}

void FakeMaster::close() {
  // link_ stays set, so the destructor closes it again after an explicit close.
  if (link_) link_->ipc_link_close();
}

}  // namespace vorn::testing
