#pragma once
// Reading a configuration file's XML. A parser that matches every end tag to
// its start tag (expat) checks the text first, since the tree's own reader
// takes `<active>1</actve>` as it would `<active>1</active>`; the tree is then
// read as before. A fault names the file and its line.
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "vorn/api.h"

namespace vorn {

// Where a text stops being a well-formed XML document, as expat says.
struct XmlFault {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string what;
};

// False, with the fault, when the text is not well-formed or nests deeper than
// max_depth elements (the fault then says so).
VORN_API bool find_xml_fault(std::string_view text, XmlFault& fault, std::size_t max_depth = 64);

// The tree of a configuration document; flags are those of Boost's read_xml.
// Throws std::runtime_error "<source>, line <n>: <what> at column <c>" for a
// text that is not a well-formed document.
VORN_API boost::property_tree::ptree read_config_xml(std::string_view text, const std::string& source,
                                                     int flags = 0);

// The same for a file; "<file>: <why>" when it cannot be read.
VORN_API boost::property_tree::ptree read_config_xml_file(const std::filesystem::path& file, int flags = 0);

}  // namespace vorn
