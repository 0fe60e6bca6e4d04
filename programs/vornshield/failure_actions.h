#pragma once
// What the daemon answers a held operation when it cannot have the driver's
// decision, one row per situation (failure_actions.md beside this file).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "driver/driver_core.h"

namespace vorn::shield {

// The driver's no-client verdict at that moment (command 6), or a fixed open
// (allow) or closed (refuse).
enum class FailAction { no_client_verdict, open, closed };

struct FailureActions {
  FailAction full_queue = FailAction::no_client_verdict;
  FailAction stuck_verdict = FailAction::no_client_verdict;
  FailAction lost_link = FailAction::no_client_verdict;
  FailAction decision_error = FailAction::no_client_verdict;
};

// One row of the failure-action table: a situation, the option that sets
// it (null: not settable) and what happens.
struct FailureRow {
  const char* situation;
  const char* option;
  FailAction FailureActions::*setting;
  const char* fixed;  // what happens when not settable
};
extern const std::array<FailureRow, 8> kFailureTable;

// "open", "closed" or "no-client".
std::optional<FailAction> parse_fail_action(std::string_view text);
const char* fail_action_name(FailAction a);
// Applies one "--on-...=..." argument; false when it is not one of them or
// its value is not known.
bool apply_failure_option(FailureActions& actions, std::string_view argument);
// The fanotify response an action gives under the switches in force.
std::uint32_t response_of(FailAction a, const drv::Switches& sw);

}  // namespace vorn::shield
