#pragma once
// The web verdict epoch: a counter host A keeps in a small file that only it
// may write and the web server's account may read. Host A moves it on before
// it answers anything that could turn a served file into a refused one (a
// write-intent open or any other change it judges, a file found tampered,
// being put back or being changed, new rules), so a web-container engine may
// keep host A's "serve" for a file it sees unchanged for as long as the
// counter stands still.
#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

// The a_cfg.xml setting naming the file; empty or absent:
// kWebEpochDefaultPrefix followed by the master's port, one file per
// installation on a host.
inline constexpr const char* kWebEpochSetting = "product.program.ipc.web_epoch_file";
inline constexpr const char* kWebEpochDefaultPrefix = "/run/vorn-web-epoch-";

// setting as it stands when not empty (blanks around it dropped), else the
// default path for the port's decimal text (44311 when it is none).
std::string web_epoch_file(const std::string& setting, const std::string& port_text);

// Host A's file under its configuration (a CCfg); empty, and so never
// published, while the master's port is left to the system (0).
template <class Cfg>
std::string web_epoch_file_of(Cfg& cfg) {
  std::string address;
  std::uint16_t port = 0;
  cfg.cfg_get_master_ipc_addr(address, port, 0, cfg.cfg_is_host_b());
  const std::string setting = cfg.cfg_get_text(kWebEpochSetting, "");
  if (port == 0 && setting.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  return web_epoch_file(setting, std::to_string(port));
}

// Host A at its start: a file of its own (mode 0644) in place of whatever
// lies at path, its counter moved on. A file that cannot be made leaves the
// counter unpublished, and an engine then asks host A about every request.
void web_epoch_publish(const std::string& path);
// Before a judgement: moves the published counter on (nothing while none is).
void web_epoch_bump(const std::string& path);
// Host A at its end: engines ask again, and find out that nobody answers.
void web_epoch_withdraw(const std::string& path);
// Never raises: the judgement it comes before goes on either way.
template <class Cfg>
void web_epoch_bump_of(Cfg& cfg) noexcept {
  try {
    web_epoch_bump(web_epoch_file_of(cfg));
  } catch (...) {
  }
}

// An engine's view of the counter: nothing while the file is missing, is not
// a regular file of root, can be written by anyone else, or was removed since
// it was mapped. Safe for concurrent readers.
class WebEpochView {
 public:
  explicit WebEpochView(std::string path);
  ~WebEpochView();
  WebEpochView(const WebEpochView&) = delete;
  WebEpochView& operator=(const WebEpochView&) = delete;

  std::optional<std::uint64_t> read();
  const std::string& path() const { return path_; }

 private:
  bool still_trusted() const;
  std::string path_;
  int fd_ = -1;
  const volatile std::uint64_t* page_ = nullptr;
};

}  // namespace vorn
