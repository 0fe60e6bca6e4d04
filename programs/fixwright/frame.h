#pragma once
// The spine of the assistant tool: the line printer, the run-condition
// check, and one run from the command line to the command's end.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorn/global_cls.h"

class CUtility;
class CWinchore;
class CNativeLog;

namespace vorn::fixwright {

// Where the tool must lie to act on the running product.
constexpr const char* kInstalledDir = "/vorn";

// Prints a line on standard output and writes it to the native log. It holds
// the registry's utility and native-log holders, so it serves before any
// plug-in is loaded.
class CPrintLine {
 public:
  explicit CPrintLine(const CGlobalClsPtr& registry) : registry_(registry) {}
  void operator()(const std::string& text) const;
  void operator()(const std::vector<std::string>& lines) const;

 private:
  CGlobalClsPtr registry_;
};

// Whether the tool may act on the running product from here: it must run
// from the installed program directory, as root.
class CRunCondition {
 public:
  CRunCondition(const std::shared_ptr<CUtility>& utility, const std::shared_ptr<CWinchore>& winchore,
                const std::wstring& program_path, std::filesystem::path installed_dir = kInstalledDir);
  // Required mode throws; advisory mode prints a tip where rights are missing.
  void check_run_condition(bool advisory) const;
  // Administrator rights alone, wherever the tool lies: effective uid 0 here.
  void require_admin() const;

 private:
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CWinchore> winchore_;
  std::wstring program_path_;
  std::filesystem::path installed_dir_;
};

// The whole run: the native log, the registry, the command line, the five
// plug-ins and the command. Always 0; failures are printed and logged.
int run_fixwright(int argc, char** argv);

// The program's own path: the executable the kernel started.
std::wstring own_program_path(const char* argv0);

}  // namespace vorn::fixwright
