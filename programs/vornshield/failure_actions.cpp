#include "failure_actions.h"

#include <sys/fanotify.h>

namespace vorn::shield {

const std::array<FailureRow, 8> kFailureTable = {{
    {"full queue (more held operations than decision threads can take)", "--on-full-queue",
     &FailureActions::full_queue, nullptr},
    {"stuck verdict (no decision within the reply time-out)", "--on-stuck-verdict",
     &FailureActions::stuck_verdict, nullptr},
    {"lost link (no client 1 connected)", "--on-lost-link", &FailureActions::lost_link, nullptr},
    {"decision error (a name that cannot be read, an exception)", "--on-decision-error",
     &FailureActions::decision_error, nullptr},
    {"crashed or stopped daemon", nullptr, nullptr,
     "open: the kernel lets every held and later operation through"},
    {"fanotify refused at start", nullptr, nullptr, "open: logged once, the daemon observes only"},
    {"event without a descriptor (the daemon's descriptors exhausted)", nullptr, nullptr,
     "open: the kernel does not hold it"},
    {"write intent that cannot be read", nullptr, nullptr, "decided as a write"},
}};

std::optional<FailAction> parse_fail_action(std::string_view text) {
  if (text == "open") return FailAction::open;
  if (text == "closed") return FailAction::closed;
  if (text == "no-client") return FailAction::no_client_verdict;
  return std::nullopt;
}

const char* fail_action_name(FailAction a) {
  switch (a) {
    case FailAction::open:
      return "open";
    case FailAction::closed:
      return "closed";
    default:
      return "no-client";
  }
}

bool apply_failure_option(FailureActions& actions, std::string_view argument) {
  const auto eq = argument.find('=');
  if (eq == std::string_view::npos) return false;
  const auto value = parse_fail_action(argument.substr(eq + 1));
  if (!value) return false;
  for (const FailureRow& row : kFailureTable) {
    if (row.option && argument.substr(0, eq) == row.option) {
      actions.*row.setting = *value;
      return true;
    }
  }
  return false;
}

std::uint32_t response_of(FailAction a, const drv::Switches& sw) {
  switch (a) {
    case FailAction::open:
      return FAN_ALLOW;
    case FailAction::closed:
      return FAN_DENY;
    default:
      return sw.no_client_deny ? FAN_DENY : FAN_ALLOW;
  }
}

}  // namespace vorn::shield
