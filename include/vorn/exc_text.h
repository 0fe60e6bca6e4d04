#pragma once
// Failure texts of the conventions: "[tag,PCE] code=..,info=..",
// "[tag,BSTE] code=cat:val,info=..", "[tag,STDE] info=..", "[tag,OTHE]".
#include <string>
#include <string_view>

#include "vorn/api.h"

namespace vorn {
enum class PceStyle { with_code, info_only };
// Call only inside a catch block: classifies the exception in flight.
VORN_API std::string current_exception_text(std::string_view tag, PceStyle style = PceStyle::with_code);
// The text of a standard failure with that message, as current_exception_text gives it.
VORN_API std::string std_failure_text(std::string_view tag, std::string_view info);
}  // namespace vorn
