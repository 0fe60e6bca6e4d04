/*
 * Turns the exception being handled into one tagged line of text, so that a catch (...) block can
 * log or rethrow it in a uniform format.
 */
#include "vorn/exc_text.h"

#include <sstream>
#include <stdexcept>

#include <Poco/Exception.h>
#include <boost/system/system_error.hpp>

namespace vorn {

// Call it only from within a handler: the bare throw ends the process when no exception is active.
// The Poco and boost types derive from std::exception, so their handlers must stay ahead of that
// one.
std::string current_exception_text(std::string_view tag, PceStyle style) {
  std::ostringstream os;
  try {
    throw;
  } catch (const Poco::Exception& e) {
    os << "[" << tag << ",PCE] ";
    if (style == PceStyle::with_code) os << "code=" << e.code() << ",";
    os << "info=" << e.displayText();
  } catch (const boost::system::system_error& e) {
    os << "[" << tag << ",BSTE] code=" << e.code().category().name() << ":" << e.code().value()
       << ",info=" << e.what();
  } catch (const std::exception& e) {
    return std_failure_text(tag, e.what());
  } catch (...) {
    os << "[" << tag << ",OTHE]";
  }
  return os.str();
}

// The tag "uas" and the info "x" give "[uas,STDE] info=x".
std::string std_failure_text(std::string_view tag, std::string_view info) {
  std::string text = "[";
  text.append(tag).append(",STDE] info=").append(info);
  return text;
}

}  // namespace vorn
