/*
 * Turns configuration text into a property tree, or throws a runtime_error that names the source
 * and, for a parse fault, the line. The text passes a size limit, then find_xml_fault, and only
 * then the property_tree parser. The file variant reads the whole file and hands it to the same
 * path.
 */
#include "vorn/config_xml.h"

#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vorn/nesting.h"

namespace vorn {

namespace {

// What expat's terse words mean to someone editing the file.
std::string explained(std::string what) {
  // Whole texts are compared, so any other wording from the checker passes through unchanged.
  if (what == "mismatched tag") what += " (an end tag that does not close the element opened before it)";
  if (what == "no element found") what += " (the document ends before its elements are closed)";
  return what;
}

}  // namespace

boost::property_tree::ptree read_config_xml(std::string_view text, const std::string& source, int flags) {
  // A configuration file is a few KiB; anything near this is no configuration.
  constexpr std::size_t kMaxSize = std::size_t(64) << 20;
  // The limit is 67108864 bytes, and a text of exactly that size still passes.
  if (text.size() > kMaxSize)
    throw std::runtime_error(source + ": larger than " + std::to_string(kMaxSize) + " bytes, no configuration");
  XmlFault fault;
  // Checked before read_xml so that nesting is bounded before the tree is built, and so that the
  // message can give a column, which the property_tree error lacks.
  if (!find_xml_fault(text, fault))
    throw std::runtime_error(source + ", line " + std::to_string(fault.line) + ": " + explained(fault.what) +
                             " at column " + std::to_string(fault.column));
  std::istringstream in{std::string(text)};
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::read_xml(in, tree, flags);
  } catch (const boost::property_tree::xml_parser_error& e) {
    // message() is the bare reason; what() would add a file and line of its own to the ones given
    // here.
    throw std::runtime_error(source + ", line " + std::to_string(e.line()) + ": " + e.message());
  }
  return tree;
}

boost::property_tree::ptree read_config_xml_file(const std::filesystem::path& file, int flags) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file.string() + ": cannot be read (" + std::strerror(errno) + ")");
  std::ostringstream text;
  // An empty file sets failbit on `text`, not on `in`, so it goes on and is refused by the XML
  // check.
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error(file.string() + ": cannot be read");
  return read_config_xml(text.str(), file.string(), flags);
}

}  // namespace vorn
