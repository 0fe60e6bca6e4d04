#pragma once
// What every program of the system does with its command line, as Linux
// commands do: --help (or -h) prints the usage on standard output and ends
// the program with status 0 before it has done anything else; a command line
// it cannot take prints the reason and the usage on standard error and ends
// it with status 2.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace vorn::command_line {

inline constexpr int kUsageStatus = 2;

// True when a word before a lone "--" asks for the usage.
inline bool asks_help(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (w == "--") return false;
    if (w == "--help" || w == "-h") return true;
  }
  return false;
}

inline std::vector<std::string> words_of(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
  return words;
}

inline bool asks_help(int argc, char** argv) { return asks_help(words_of(argc, argv)); }

// The usage on standard output; the status to end with.
inline int print_help(const std::string& usage) {
  std::cout << usage;
  if (!usage.empty() && usage.back() != '\n') std::cout << '\n';
  std::cout.flush();
  return 0;
}

// "<program>: <reason>" and the usage on standard error; the status to end with.
inline int usage_error(const std::string& program, const std::string& reason, const std::string& usage) {
  std::cerr << program << ": " << reason << '\n' << usage;
  if (!usage.empty() && usage.back() != '\n') std::cerr << '\n';
  std::cerr.flush();
  return kUsageStatus;
}

}  // namespace vorn::command_line
