/*
 * Reads the log size limit and the number of files to keep from the program's configuration. The
 * first of the two files that exists decides alone, and whatever is absent or malformed leaves the
 * LogRotation default in place.
 */
#include "vorn/log_rotation.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <string>

#include "vorn/config_xml.h"

namespace fs = std::filesystem;

namespace vorn {

namespace {

// A whole decimal number, else nothing.
bool whole_number(const std::string& text, std::uint64_t& out) {
  // Twelve digits at most, so that neither stoull nor the later shift by 20 bits can overflow.
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoull(text);
  return true;
}

}  // namespace

LogRotation log_rotation_of(const fs::path& program_dir) {
  namespace pt = boost::property_tree;
  LogRotation r;
  for (const char* name : {"a_cfg.xml", "b_cfg.xml"}) {
    const fs::path file = program_dir / "cfg" / name;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    pt::ptree tree;
    try {
      tree = read_config_xml_file(file, pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace);
    } catch (...) {
      // A file that cannot be parsed ends the search with the defaults; the second file is not
      // tried.
      return r;
    }
    std::uint64_t v = 0;
    // Megabytes to bytes: "5" gives 5242880. "0" gives 0, which CNativeLog::write takes as no
    // rotation.
    if (whole_number(tree.get<std::string>("product.log.max_size_mb", ""), v)) r.max_bytes = v << 20;
    if (whole_number(tree.get<std::string>("product.log.keep", ""), v))
      r.keep = static_cast<unsigned>(std::min<std::uint64_t>(v, 100));
    return r;
  }
  return r;
}

}  // namespace vorn
