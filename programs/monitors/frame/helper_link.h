#pragma once
// A helper's client link to the master over the ipc plug-in: it connects on
// its own and again after each loss, and hands each message and each
// connect or disconnect to the callbacks (which hold the program's kernel
// weakly, so that calls after its end do nothing).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorn/global_cls.h"
#include "vorn/utility.h"

class CIpcLink;
class CIpcPeer;

namespace vorn::helper {

struct LinkCallbacks {
  std::function<void(std::uint32_t code, const CBufPtr& payload)> message;
  // The link is handed over too: a connect may be reported before the
  // creating call has returned it.
  std::function<void(bool disconnected, const std::shared_ptr<CIpcLink>& link)> connection;
  // A line about a listener that is not the master's: the connection was
  // closed before anything was said, and the link tries again later.
  std::function<void(const std::string& text)> refused;
};

// Whether the kernel says the other end of the connection is owned by root
// or by this process's own user (the master starts its helpers as itself).
bool master_owns_listener(CIpcPeer& peer, std::uint32_t& owner);

// Throws a runtime error with bad_ipc_text when the registry has no ipc interface.
std::shared_ptr<CIpcLink> create_client_link(const CGlobalClsPtr& registry, const std::string& bad_ipc_text,
                                             const std::string& address, std::uint16_t port, LinkCallbacks callbacks);
// False when there is no link or it refused the message.
bool link_send(const std::shared_ptr<CIpcLink>& link, std::uint32_t code, const void* data, std::size_t size);
// Closes the link, ignoring any failure.
void link_close(const std::shared_ptr<CIpcLink>& link);

}  // namespace vorn::helper
