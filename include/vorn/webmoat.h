#pragma once
// Interface of the web-container engine: the module a web server's connector
// loads from its own directory and asks, for every request, whether it may be
// served.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorn/api.h"

class VORN_API CWebmoat {
 public:
  virtual ~CWebmoat() = default;
  // Start-up: the engine's own registry and its plug-ins. False when it failed
  // (reported); may also raise when reporting is impossible.
  virtual bool init() = 0;
  // Reads a_cfg.xml and a_tunables.xml beside the engine and copies the deny
  // page into the connector's buffer (cut to size - 1 bytes and terminated). A
  // null buffer uses the one remembered from an earlier call.
  virtual bool load_config(char* page_buffer, std::uint32_t size) = 0;
  // One of the webmoat_result values.
  virtual int user_access(const std::string& client_address, const std::string& method, const std::string& host,
                          const std::string& url, const std::wstring& physical_path) = 0;

  // What a connector needs beyond the three operations above.
  // The text of the page buffer (up to its first NUL), read under the lock the
  // configuration loads write it under: a deny answer's body and its length
  // come from one text even while the master has the configuration reloaded.
  virtual std::string copy_deny_page() = 0;
  // Where the engine's local lines (errors, and requests served unchecked)
  // also go: the connector's own log. Set before init.
  virtual void set_local_log(std::function<void(const std::string&)> sink) = 0;
  // Host A's web verdict epoch as the engine reads it now; nothing while the
  // check is off or no epoch is published. A connector that keeps a copy of
  // a file it served may send it again while the file looks the same and
  // this value stands still (read after its look at the file both times).
  virtual std::optional<std::uint64_t> web_epoch() = 0;
};

// Results of CWebmoat::user_access.
enum class webmoat_result : int {
  allowed = 1,
  error = 2,
  non_para_url_matched = 3,
  para_url_matched = 4,
  refused_by_master = 5,
};

namespace vorn::webmoat {
// The deny page when the configuration names none (103 bytes).
inline constexpr const char* kDefaultDenyPage =
    "<html><head><meta charset=\"UTF-8\"></head><body><center>Site is being "
    "maintained.</center></body></html>";
}  // namespace vorn::webmoat

// The engine module's one export, "init": a new engine for the module at path.
using webmoat_init_fn = void (*)(const std::wstring& module_path, std::shared_ptr<CWebmoat>& engine);
