#pragma once
// The sessions users are logged on in, and programs started in them, on the
// session stand-in (login records, programs started as the session's user).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn::winchore {

std::shared_ptr<std::vector<std::uint32_t>> list_sessions();
// A start that fails is written to the debugger output; false then.
bool run_in_session(const std::wstring& application, const std::string& command_line, std::uint32_t session);

}  // namespace vorn::winchore
