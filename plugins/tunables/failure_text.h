#pragma once
// Failure texts of the extended configuration. A system error carries the
// utility plug-in's text of its code; the rest as vorn::current_exception_text.
#include <boost/system/system_error.hpp>
#include <string>
#include <string_view>

#include "vorn/exc_text.h"
#include "vorn/utility.h"

namespace vorn::tunables {

// Call only inside a catch block.
inline std::string failure_text(std::string_view tag, CUtility& utility) {
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    return "[" + std::string(tag) + ",BSTE] code=" + e.code().category().name() + ":" +
           std::to_string(e.code().value()) + ",info=" + utility.util_error_code_text(e.code());
  } catch (...) {
    return vorn::current_exception_text(tag);
  }
}

}  // namespace vorn::tunables
