// The published plug-in: links made through CIpc take its settings, and what
// goes wrong in a callback reaches the product's log.
#include <gtest/gtest.h>

#include "fakes/support_registry.h"
#include "vorn/ipc.h"
#include "vorn/log_ids.h"
#include "vorn/vector_buf.h"

using vorn::testing::eventually;

// Loads the plug-in, joins a server and a client link over loopback, and sends two messages. The
// server callback throws on 13 and answers 14, so one run covers both the reply path and the
// logging of a callback failure. Where loopback_problem reports something, the test is skipped
// rather than failed.
TEST(IpcPlugin, LinksOfThePluginCarryMessagesAndLogCallbackFailures) {
  const std::string problem = vorn::testing::loopback_problem();
  if (!problem.empty()) GTEST_SKIP() << problem;
  auto& s = vorn::testing::support_registry();
  s.registry->load_plugin("ipc");
  auto ipc = s.registry->get_ipc();
  ASSERT_TRUE(ipc);
  CIpcSettings settings = ipc->ipc_get_settings();
  EXPECT_EQ(settings.reconnect_ms, 1000u);
  settings.reconnect_ms = 20;
  ipc->ipc_set_settings(settings);

  // Declared before the links, so it is destroyed after them; the client callback holds a
  // reference to it.
  std::atomic<int> answered{0};
  CIpcLinkPtr server, client;
  ipc->ipc_create_link(
      server, false, true, false, "127.0.0.1", 0, 0,
      [](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
        if (p.ipc_recv_para_cmd() == 13) throw std::runtime_error("handler broke");
        return std::make_shared<vorn::CVectorBuf>(std::string("ok"));
      },
      nullptr);
  // The server comes first because the client needs the port number that the server link reports.
  ipc->ipc_create_link(
      client, false, false, false, "127.0.0.1", server->ipc_link_port(), 0,
      [&](const CIPC_SOCKET_RECV_CALL_BACK_PARA& p) -> CBufPtr {
        if (p.ipc_recv_para_cmd() == kIpcReplyCode) ++answered;
        return nullptr;
      },
      nullptr);
  ASSERT_TRUE(
      eventually([&] { return server->ipc_link_peer_count() == 1 && client->ipc_link_peer_count() == 1; }));
  client->ipc_link_send(13, "x", 1);
  client->ipc_link_send(14, "y", 1);
  // The log is read only after the answer to 14 has been counted.
  ASSERT_TRUE(eventually([&] { return answered == 1; }));
  auto lines = s.log->find("handler broke");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, vorn::log_id::IPC);
  EXPECT_NE(lines[0].text.find("[ipc,recv,STDE]"), std::string::npos);
  client->ipc_link_close();
  server->ipc_link_close();
}
