#pragma once
// The tool's client side of the local IPC: one command message to the
// running master, three attempts, each after a wait of 3 s.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "vorn/global_cls.h"

class CBuf;
class CIpcLink;

namespace vorn::fixwright {

constexpr std::uint32_t IPC_CMD_EXIT = 4102;
constexpr std::uint32_t IPC_CMD_NET_CONTROL = 4115;

class CSendCmdToMaster : public std::enable_shared_from_this<CSendCmdToMaster> {
 public:
  explicit CSendCmdToMaster(const CGlobalClsPtr& registry);
  ~CSendCmdToMaster();

  // IPC_CMD_EXIT: u64 the number that begins the file's name, u32 N, the
  // file's N bytes (a PKCS#7 signed message).
  void stop_product(const std::string& address, std::uint16_t port, const std::filesystem::path& signed_file);
  // IPC_CMD_NET_CONTROL: u64 util_instance_u64, u32 mode.
  void net_control(const std::string& address, std::uint16_t port, std::uint32_t mode);
  // A command without payload.
  void send_plain(const std::string& address, std::uint16_t port, std::uint32_t code);
  void send_with_retries(const std::string& address, std::uint16_t port, std::uint32_t code,
                         const std::uint8_t* data, std::uint32_t size);

 private:
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CIpc> ipc_;
  std::shared_ptr<CIpcLink> link_;
};

}  // namespace vorn::fixwright
