/*
 * Resolves the services that redirector objects log with and turns text into log lines. build_base
 * takes the native log and the utility from the registry and tests the console switch once, so a
 * marker file created later changes nothing until a base is built again. log_item composes the
 * description of a redirect item and hands it to log_line, which does the output.
 */
#include "net_data_base.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "net_data_cfg.h"
#include "vorn/native_log.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/utility.h"

bool switch_file_present(const CGlobalClsPtr& registry, const std::string& name) {
  if (!registry) return false;
  std::error_code ec;
  const auto path = vorn::to_fs_path(join_path(registry->get_program_dir(), vorn::from_utf8(name)));
  // The status call has to stay on the left: it fills ec, which the right side then tests. This
  // overload also reports a bad path through ec instead of throwing.
  return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

// After a normal return the registry, log and utility pointers are all set. A throw leaves the
// ones assigned before it in place.
void CNetDataBase::build_base(const CGlobalClsPtr& registry) {
  if (!registry) throw std::runtime_error("Bad global init!");
  base_registry_ = registry;
  native_log_ = registry->get_native_log();
  if (!native_log_) throw std::runtime_error("Bad ntv log init!");
  base_utility_ = registry->get_utility();
  if (!base_utility_) throw std::runtime_error("Bad util init!");
  console_time_ = switch_file_present(registry, kSwitchLogConsole);
}

void CNetDataBase::log_line(const std::string& text) const {
  // One write per line, so that lines of other threads interleave only whole.
  std::string line;
  // Only the console copy carries the time; the native log gets the bare text.
  if (console_time_ && base_utility_) line = base_utility_->util_now_text(0) + " ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (native_log_) native_log_->write(text);
}

void CNetDataBase::log_item(const std::shared_ptr<CNetDataCfgItem>& item, const std::string& info,
                            bool verbose) const {
  if (!item) return;
  auto flag = [](bool on) { return on ? "1" : "0"; };
  std::string text = (item->is_server() ? "[Server-TUNNELRUN]: [name]=" : "[Client-TUNNELRUN]: [name]=") + item->name();
  if (verbose) {
    // Both ends are dereferenced unchecked below, so an item must give non-null settings for its
    // own role, even for an end that is not framed.
    const auto front = item->is_server() ? item->server_front_ipc() : item->client_front_ipc();
    const auto back = item->is_server() ? item->server_back_ipc() : item->client_back_ipc();
    text += std::string(" [front_use_ipc]=") + flag(front->active());
    if (front->active()) text += std::string(" [front_ipc_comm_use_encrypt]=") + flag(front->encrypt_comm());
    if (item->is_server()) {
      text += " [front_bind_ip]=" + item->front_bind_ip();
      text += " [front_bind_port]=" + std::to_string(item->front_bind_port());
    } else {
      text += " [front_ip]=" + item->front_ip();
      text += " [front_port]=" + std::to_string(item->front_port());
    }
    text += std::string(" [back_use_ipc]=") + flag(back->active());
    if (back->active()) text += std::string(" [back_ipc_comm_use_encrypt]=") + flag(back->encrypt_comm());
    if (item->is_server()) {
      text += " [back_bind_ip]=" + item->back_bind_ip();
      text += " [back_bind_port]=" + std::to_string(item->back_bind_port());
    } else {
      text += " [back_ip]=" + item->back_ip();
      text += " [back_port]=" + std::to_string(item->back_port());
    }
  }
  text += " [info]=" + info;
  log_line(text);
}
