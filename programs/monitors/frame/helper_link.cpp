// The helpers' link to the master over the ipc plug-in.
#include "helper_link.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "helper_kernel.h"
#include "vorn/ipc.h"
#include "vorn/line_limiter.h"
#include "vorn/utility.h"

namespace vorn::helper {

// The two callbacks given to the plug-in cooperate through one shared atomic pointer: the
// connection callback stores the peer whose owner it accepted, and the message callback compares
// each sender with it. The pointer is shared rather than local because the callbacks go on running
// after this function has returned.
std::shared_ptr<CIpcLink> create_client_link(const CGlobalClsPtr& registry, const std::string& bad_ipc_text,
                                             const std::string& address, std::uint16_t port, LinkCallbacks callbacks) {
  auto ipc = registry ? registry->get_ipc() : nullptr;
  if (!ipc) throw std::runtime_error(bad_ipc_text);
  auto on_message = std::move(callbacks.message);
  auto on_connection = std::move(callbacks.connection);
  auto on_refused = std::move(callbacks.refused);
  // The connection whose listener was found to be the master's; messages of
  // any other reach nobody, and its connect and end are not reported.
  auto trusted = std::make_shared<std::atomic<const CIpcPeer*>>(nullptr);
  // Tried again every second while it holds the port: told once a minute,
  // with the count of the attempts left out.
  auto refusal_lines = std::make_shared<vorn::CLineLimiter>();
  // Weak, so the link's callbacks do not keep the utility alive; once it is gone, the refusal
  // below is timed by the plain steady clock.
  std::weak_ptr<CUtility> weak_utility = registry->get_utility();
  CIpcLinkPtr link;
  ipc->ipc_create_link(
      link, false, false, false, address, port, 0,
      [on_message, trusted](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
        // A peer that was refused, or whose end has already been handled, does not match the
        // stored pointer, so its message is dropped here.
        if (p.ipc_recv_para_peer().get() != trusted->load()) return nullptr;
        if (on_message) on_message(p.ipc_recv_para_cmd(), p.ipc_recv_para_payload());
        return nullptr;
      },
      [on_connection, on_refused, trusted, address, port, refusal_lines,
       weak_utility](const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA& p) {
        const CIpcPeerPtr& peer = p.ipc_conn_para_peer();
        if (p.ipc_conn_para_is_disconnect()) {
          const CIpcPeer* expected = peer.get();
          // Clears the pointer only while it still names this peer. If B was stored after A, a
          // late end of A finds B, changes nothing and goes unreported. The end of a refused
          // connection stops here as well, so the program sees no disconnect without its connect.
          if (!peer || !trusted->compare_exchange_strong(expected, nullptr)) return;
        } else {
          std::uint32_t owner = 0;
          if (!peer || !master_owns_listener(*peer, owner)) {
            if (peer) peer->ipc_peer_shutdown();
            // With owner 1001 the line says "uid 1001"; a missing peer, or an owner still at ~0u
            // because it could not be read, gives "unknown".
            const std::string who = peer && owner != ~0u ? std::to_string(owner) : std::string("unknown");
            const auto u = weak_utility.lock();
            const auto now = u ? u->util_clock()->steady_now() : std::chrono::steady_clock::now();
            std::uint64_t left_out = 0;
            if (on_refused && refusal_lines->due("uid " + who, "not the master's", now, left_out))
              on_refused("The listener at " + address + ":" + std::to_string(port) +
                         " is not the master's (its owner is uid " + who +
                         "); connection closed, tried again later." +
                         vorn::CLineLimiter::left_out_text(left_out));
            return;
          }
          // Stored before the program hears of the connect, so an answer arriving while its
          // callback still runs already passes the comparison above.
          trusted->store(peer.get());
        }
        if (on_connection) on_connection(p.ipc_conn_para_is_disconnect(), p.ipc_conn_para_link());
      });
  return link;
}

bool master_owns_listener(CIpcPeer& peer, std::uint32_t& owner) {
  // The accepted socket at the other end is owned as its listening socket is.
  owner = ~0u;
  // An owner that cannot be read counts as a refusal. For a helper running as uid 1000, owners 0
  // and 1000 pass and 1001 does not; owner keeps the value for the caller's message.
  if (!peer.ipc_peer_uid(owner)) return false;
  return owner == 0 || owner == static_cast<std::uint32_t>(::geteuid());
}

bool link_send(const std::shared_ptr<CIpcLink>& link, std::uint32_t code, const void* data, std::size_t size) {
  if (!link) return false;
  try {
    link->ipc_link_send(code, data, static_cast<std::uint32_t>(size));
    return true;
  } catch (...) {
    return false;
  }
}

void link_close(const std::shared_ptr<CIpcLink>& link) {
  if (!link) return;
  try {
    link->ipc_link_close();
  } catch (...) {
  }
}

void CHelperKernel::open_link() {
  // The kernel must already be held by a shared_ptr here. It owns the link through link_, so
  // callbacks holding the kernel strongly could keep both alive for ever.
  std::weak_ptr<CHelperKernel> weak = shared_from_this();
  LinkCallbacks callbacks;
  callbacks.message = [weak](std::uint32_t code, const CBufPtr& payload) {
    if (auto k = weak.lock()) k->handle_message(code, payload);
  };
  callbacks.connection = [weak](bool disconnected, const std::shared_ptr<CIpcLink>& link) {
    if (auto k = weak.lock()) k->handle_connection(disconnected, link);
  };
  callbacks.refused = [weak](const std::string& text) {
    if (auto k = weak.lock()) k->status_line(text);
  };
  // Checked ahead of the status line, so a missing plug-in ends in the exception without an
  // address being announced first.
  if (!registry_ || !registry_->get_ipc()) throw std::runtime_error(profile_.bad_ipc_text);
  status_line(profile_.remote_addr_text + remote_address_ + ",remote_port=" + std::to_string(remote_port_));
  // Called without link_mutex_: a connect reported during the call may lead to keep_link or send,
  // which lock that same non-recursive mutex.
  auto link = create_client_link(registry_, profile_.bad_ipc_text, remote_address_, remote_port_, callbacks);
  std::lock_guard<std::mutex> lock(link_mutex_);
  link_ = link;
}

void CHelperKernel::keep_link(const std::shared_ptr<CIpcLink>& link) {
  if (!link) return;
  std::lock_guard<std::mutex> lock(link_mutex_);
  // Fills only an empty slot, so a link already stored by open_link is not replaced.
  if (!link_) link_ = link;
}

bool CHelperKernel::send(IpcCode code, const void* data, std::size_t size) {
  std::shared_ptr<CIpcLink> link;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    // The copy keeps the link alive during the send even if close_link empties link_ meanwhile,
    // and the mutex is not held while sending.
    link = link_;
  }
  return link_send(link, code_of(code), data, size);
}

void CHelperKernel::close_link() {
  std::shared_ptr<CIpcLink> link;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    // After the swap, send finds no link and returns false, and a second close_link has nothing to
    // close. The close itself runs outside the mutex.
    link.swap(link_);
  }
  link_close(link);
}

}  // namespace vorn::helper
