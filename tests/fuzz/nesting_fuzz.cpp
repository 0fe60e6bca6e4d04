// Text from outside as XML and JSON: what the nesting bounds let through the
// parsers take without running out of stack. Each input is tried as it
// stands and repeated until it is large, so that a short nesting pattern
// ("<a>", "[{") becomes a deep one.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <sstream>
#include <string>

#include "vorn/nesting.h"

namespace {

void try_text(const std::string& text) {
  namespace pt = boost::property_tree;
  try {
    vorn::check_xml_bounds(text);
    std::istringstream in(text);
    pt::ptree tree;
    pt::read_xml(in, tree);
  } catch (const std::exception&) {
    // Refused or not XML.
  }
  try {
    vorn::check_json_bounds(text);
    std::istringstream in(text);
    pt::ptree tree;
    pt::read_json(in, tree);
  } catch (const std::exception&) {
    // Refused or not JSON.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try_text(text);
  if (size == 0 || size > 64) return 0;
  std::string deep;
  deep.reserve(400000);
  while (deep.size() < 400000) deep += text;
  try_text(deep);
  return 0;
}
