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
}  // namespace vorn
