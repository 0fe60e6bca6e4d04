#pragma once
// A host A's net with one link to host B, made by the test; it serves nothing.
#include <memory>
#include <string>

#include "vorn/net.h"

namespace vorn::testing {

class OneLinkNet : public CNet {
 public:
  explicit OneLinkNet(CNetLinkPtr l) : link(std::move(l)) {}
  void net_set_aoad(const std::shared_ptr<CNetProactorActionOnAskData>&) override {}
  void net_register_handler(const std::shared_ptr<CBytebargeTransferMgmt>&) override {}
  CNetServerPtr net_make_server() override { return nullptr; }
  CNetLinkPtr net_open_link(const std::string&, std::uint16_t) override { return link; }
  // The cloud's link when a test sets one.
  CNetLinkPtr net_open_cloud_link(const std::string&, std::uint16_t) override { return cloud_link; }
  CNetLinkPtr cloud_link;
  std::shared_ptr<CNetConsoleHook>& net_console_hook() override { return hook; }
  std::uint32_t net_server_host_count() override { return 0; }
  std::uint32_t net_client_host_count() override { return 1; }
  CNetLinkPtr link;
  std::shared_ptr<CNetConsoleHook> hook;
};

}  // namespace vorn::testing
