#pragma once
// The command line of the assistant tool: 25 option groups with their help
// texts, parsed from the wide arguments, and the reads of their values.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

namespace vorn::fixwright {

// The groups and the combined description that parses and prints the help.
class FixwrightOptions {
 public:
  FixwrightOptions();
  const boost::program_options::options_description& all() const { return all_; }
  // Throws the parser's error on a bad command line.
  boost::program_options::variables_map parse(const std::vector<std::wstring>& args) const;

 private:
  std::vector<std::shared_ptr<boost::program_options::options_description>> groups_;
  boost::program_options::options_description all_;
};

// Reads of parsed values as the commands take them.
class OptionValues {
 public:
  explicit OptionValues(const boost::program_options::variables_map& vm) : vm_(vm) {}
  bool given(const char* name) const { return vm_.count(name) > 0; }
  // The value as a path: absolute against the current directory, a trailing
  // "." element dropped. A quoted value ("..." with & escapes, as programs of
  // the product pass paths) is unquoted first. An absent option fails with the
  // library's conversion error.
  std::filesystem::path path(const char* name) const;
  // The same, empty when the option is absent.
  std::filesystem::path path_or_empty(const char* name) const;
  // The value's text as UTF-8 (wide text and text kinds).
  std::string text(const char* name) const;
  std::uint16_t port(const char* name) const;
  std::uint64_t count(const char* name, std::uint64_t fallback) const;

 private:
  const std::wstring& wide(const char* name) const;
  const boost::program_options::variables_map& vm_;
};

// The quoted form of a path in printed lines: enclosed in double quotes, an
// ampersand put before every double quote or ampersand inside it.
std::string quoted(const std::filesystem::path& p);

}  // namespace vorn::fixwright
