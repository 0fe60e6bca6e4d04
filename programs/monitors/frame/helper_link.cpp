// The helpers' link to the master over the ipc plug-in.
#include "helper_link.h"

#include <stdexcept>

#include "helper_kernel.h"

namespace vorn::helper {

std::shared_ptr<CIpcLink> create_client_link(const CGlobalClsPtr& registry, const std::string& bad_ipc_text,
                                             const std::string&, std::uint16_t, LinkCallbacks) {
  if (!registry || !registry->get_ipc()) throw std::runtime_error(bad_ipc_text);
  throw std::runtime_error(bad_ipc_text);
}

bool link_send(const std::shared_ptr<CIpcLink>&, std::uint32_t, const void*, std::size_t) { return false; }

void link_close(const std::shared_ptr<CIpcLink>&) {}

void CHelperKernel::open_link() {
  std::weak_ptr<CHelperKernel> weak = shared_from_this();
  LinkCallbacks callbacks;
  callbacks.message = [weak](std::uint32_t code, const CBufPtr& payload) {
    if (auto k = weak.lock()) k->handle_message(code, payload);
  };
  callbacks.connection = [weak](bool disconnected, const std::shared_ptr<CIpcLink>& link) {
    if (auto k = weak.lock()) k->handle_connection(disconnected, link);
  };
  if (!registry_ || !registry_->get_ipc()) throw std::runtime_error(profile_.bad_ipc_text);
  status_line(profile_.remote_addr_text + remote_address_ + ",remote_port=" + std::to_string(remote_port_));
  auto link = create_client_link(registry_, profile_.bad_ipc_text, remote_address_, remote_port_, callbacks);
  std::lock_guard<std::mutex> lock(link_mutex_);
  link_ = link;
}

void CHelperKernel::keep_link(const std::shared_ptr<CIpcLink>& link) {
  if (!link) return;
  std::lock_guard<std::mutex> lock(link_mutex_);
  if (!link_) link_ = link;
}

bool CHelperKernel::send(IpcCode code, const void* data, std::size_t size) {
  std::shared_ptr<CIpcLink> link;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    link = link_;
  }
  return link_send(link, code_of(code), data, size);
}

void CHelperKernel::close_link() {
  std::shared_ptr<CIpcLink> link;
  {
    std::lock_guard<std::mutex> lock(link_mutex_);
    link.swap(link_);
  }
  link_close(link);
}

}  // namespace vorn::helper
