// The other-program sender: each configured program is started with the
// notice as three arguments of an argument vector; no shell sees them, so
// the text reaches the program exactly as it stands.
#include <stdexcept>

#include "newsgull_impl.h"
#include "vorn/cfg.h"
#include "vorn/log_ids.h"
#include "vorn/utility.h"

CSendOtherProgram::CSendOtherProgram(const CGlobalClsPtr& registry) : CLanguage(registry) {
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
  cfg_ = vorn::required(registry->get_cfg(), "bad cfg init!");
}

void CSendOtherProgram::send(const std::string& dst, const std::string& info, std::uint32_t message_type) {
  const auto programs = cfg_->cfg_get_other_programs();
  if (!programs) return;
  const std::vector<std::string> args = {
      "--dst=" + dst,
      "--mt=" + utility_->util_u32_to_text(message_type, 1),
      "--info=" + info,
  };
  const std::string tag = "[Other-Program-Send-Result]";
  for (const auto& path : *programs) {
    if (path.empty()) continue;
    std::string error;
    try {
      if (!utility_->util_path_exists(utility_->util_utf8_to_wide(path), 1)) {
        utility_->util_log_event(vorn::log_id::NEWSGULL, tag + translate("Other program NOT exist! [path]=") + path,
                                 vorn::log_level::CRITICAL);
        continue;
      }
      // op38: the launcher starts the program and gives its process id.
      const std::uint32_t pid = utility_->util_make_launcher()->launch(path, args);
      utility_->util_log_event(vorn::log_id::NEWSGULL,
                               tag + translate("Launch other program OK. [PID]=") + std::to_string(pid) +
                                   translate(" [path]=") + path,
                               vorn::log_level::NOTICE);
    } catch (...) {
      error = vorn::failure_text(*utility_, "sop,s");
    }
    if (!error.empty()) utility_->util_log_event(vorn::log_id::NEWSGULL, error, vorn::log_level::CRITICAL);
  }
}
