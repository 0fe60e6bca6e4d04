/*
 * Sends commands to the master over one link. The public commands lay out their payload in
 * big-endian order, if they have one, and end in send_with_retries, which makes the link on first
 * use and repeats a failed send. The link stays in the object for later commands, so one object
 * serves one address and port. The destructor closes it.
 */
#include "send_cmd_to_master.h"

#include <chrono>
#include <cstring>
#include <iostream>

#include "vorn/byte_order.h"
#include "vorn/ipc.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

namespace {
constexpr int kAttempts = 3;
// A command that fails for good takes at least 9 s, as 3 waits of 3000 ms pass.
constexpr std::chrono::milliseconds kWaitBeforeAttempt(3000);
}  // namespace

CSendCmdToMaster::CSendCmdToMaster(const CGlobalClsPtr& registry)
    : utility_(vorn::required(registry->get_utility(), "bad util init!")),
      ipc_(vorn::required(registry->get_ipc(), "bad ipc init!")) {}

// The link goes with the command, right after the message went out.
CSendCmdToMaster::~CSendCmdToMaster() {
  // The link is made by the first send, so an object that sent nothing has none to close.
  if (link_) link_->ipc_link_close();
}

void CSendCmdToMaster::stop_product(const std::string& address, std::uint16_t port, const fs::path& signed_file) {
  CBufPtr file = utility_->util_read_file_buffer(vorn::from_fs_path(signed_file), 0);
  const std::size_t n = file->cbuf_size();
  // The total of 12 + n must fit the 32-bit size of the send, which leaves 4294967283 bytes as the
  // largest file.
  if (n > 0xFFFFFFFFu - 12) throw std::runtime_error("p7 file too large! [p7 file path]=" + signed_file.string());
  // Names are "0x" and the number in hexadecimal, then ".p7".
  const std::uint64_t number = utility_->util_text_to_u64(signed_file.filename().string(), 1);
  CBufPtr payload = utility_->util_make_buf(12 + n);
  vorn::write_be(payload->cbuf_data(), number, 8);
  vorn::write_be(payload->cbuf_data() + 8, n, 4);
  if (n) std::memcpy(payload->cbuf_data() + 12, file->cbuf_data(), n);
  send_with_retries(address, port, IPC_CMD_EXIT, payload->cbuf_data(), static_cast<std::uint32_t>(12 + n));
}

// The mode stands at offset 8, behind the 8-byte instance number: mode 1 ends the payload with 00
// 00 00 01.
void CSendCmdToMaster::net_control(const std::string& address, std::uint16_t port, std::uint32_t mode) {
  CBufPtr payload = utility_->util_make_buf(12);
  vorn::write_be(payload->cbuf_data(), utility_->util_instance_u64(), 8);
  vorn::write_be(payload->cbuf_data() + 8, mode, 4);
  send_with_retries(address, port, IPC_CMD_NET_CONTROL, payload->cbuf_data(), 12);
}

void CSendCmdToMaster::send_plain(const std::string& address, std::uint16_t port, std::uint32_t code) {
  send_with_retries(address, port, code, nullptr, 0);
}

void CSendCmdToMaster::send_with_retries(const std::string& address, std::uint16_t port, std::uint32_t code,
                                         const std::uint8_t* data, std::uint32_t size) {
  // A client link connects by itself in the background; failing to make it is not retried.
  if (!link_) ipc_->ipc_create_link(link_, false, false, false, address, port, 0, {}, {});
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // The wait lets the link connect; it also comes before the first attempt.
    utility_->util_clock()->sleep_for(kWaitBeforeAttempt);
    std::cout << "Try times: " << attempt << std::endl;
    try {
      // Only an exception counts as failure: it is printed and the next attempt follows. Returning
      // at the first success keeps the command from being sent again.
      link_->ipc_link_send(code, data, size);
      std::cout << "Command send OK." << std::endl;
      return;
    } catch (const std::exception& e) {
      std::cout << "[nc,s,STDE] info=" << e.what() << std::endl;
    } catch (...) {
      std::cout << "[nc,s,OTHE]" << std::endl;
    }
  }
  // Reached only when each attempt has thrown, so a normal return means that one send went
  // through.
  throw std::runtime_error("After several attempts still failed!");
}

}  // namespace vorn::fixwright
