#pragma once
// The web-container module installer's kernel: copies the connectors, the
// engine, the plug-ins it loads and its two configuration files into
// <install path>/wcm_install, makes the program directory's libraries known
// to the system through a script of ours, and prints the LoadModule line;
// or removes that directory again. Everything it runs gets an argument
// vector: an install path is never read by a shell.
#include <memory>
#include <string>
#include <vector>

#include "vorn/crypto.h"
#include "vorn/global_cls.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"

namespace vorn::admin {

class CWCMI_Kernel {
 public:
  // program_path: the program's own path; install_path: the --p value (empty: none).
  CWCMI_Kernel(const std::wstring& program_path, const std::wstring& install_path);
  // False when a step failed (each named in the frame's closing lines).
  bool install();
  bool uninstall();

 private:
  bool frame(bool install);
  void run(bool install);
  std::wstring read_install_path();
  void ensure_command_processor();
  void add_lib_dir_to_system(const std::wstring& target, int counter);
  void print_tips(const std::wstring& target);

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CWinchore> winchore_;
  std::wstring program_dir_;
  std::wstring install_path_;
  std::wstring config_dir_;
  std::wstring tunables_path_;
  std::vector<std::string> errors_;
  // A copy failed: the install ended there.
  bool stopped_at_copy_ = false;
};

}  // namespace vorn::admin
