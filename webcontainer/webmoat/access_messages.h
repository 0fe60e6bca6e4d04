#pragma once
// Payloads of the messages between the web-container engine and the master
// (access_messages.md); integers big-endian.
#include <cstdint>
#include <optional>
#include <string>

#include "vorn/utility.h"

namespace vorn::webmoat {

enum class ipc_cmd : std::uint32_t {
  reload_config = 4097,  // IPC_CMD_RELOAD_CONFIG, master to engine
  access_reply = 4098,   // IPC_CMD_ACCESS_REPLY, master to engine
  web_alert = 4100,      // IPC_CMD_WEB_ALERT, engine to master
  access_query = 4101,   // IPC_CMD_ACCESS_QUERY, engine to master
};

// 4101: sequence number, path length n, n bytes of path; into a zero-filled
// buffer of exactly 8 + n bytes made by the utility plug-in.
CBufPtr make_access_query(CUtility& utility, std::uint32_t sequence, const std::string& path);

struct AccessReply {
  std::uint32_t sequence = 0;
  bool allow = true;
};
// 4098: nothing when fewer than 8 bytes arrived; further bytes are ignored.
std::optional<AccessReply> read_access_reply(const std::uint8_t* data, std::size_t size);

}  // namespace vorn::webmoat
