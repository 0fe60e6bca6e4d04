#pragma once
// A directory laid out as a web server's wcm_install: copies (not links) of
// the staged engine's plug-ins, so that the engine's registry gets plug-in
// instances of its own beside the test's, and its two configuration files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/free_port.h"

namespace vorn::testing {

// The four plug-ins the engine loads, then what else is asked for (the
// engine itself, a connector), copied from the staged program directory.
void copy_engine_modules(const std::filesystem::path& dir, const std::vector<std::string>& extra = {},
                         const std::vector<std::string>& leave_out = {});

struct WcmSettings {
  bool active = true;
  bool anti_tamper = true;
  bool anti_sql = true;
  // Empty: no deny_info (the built-in page); else stored as base64.
  std::string deny_page;
  // Set: the deny_info element's text as it stands (not base64 encoded).
  std::string raw_deny_info;
  // Raw XML of the anti_sql_injection lists; empty: both lists empty.
  std::string rules;
  // Raw text of a_port; empty: the fake master's port is not known here.
  std::string port_text;
  // product.program.driver.web_read_timeout_ms; empty: not written.
  std::string answer_wait_text;
  std::string addr = "127.0.0.1";
  // product.program.ipc.web_epoch_file: none unless a test makes one, never
  // the file a real master on the same port may have left.
  std::string epoch_file = "/nonexistent/vorn-web-epoch";
};

std::string base64(const std::string& bytes);
// The rule lists (<non_para_url> and <para_url>) of the shipped template.
std::string shipped_rule_lists();
// Writes a_cfg.xml and a_tunables.xml into dir.
void write_engine_config(const std::filesystem::path& dir, const WcmSettings& s);

}  // namespace vorn::testing
