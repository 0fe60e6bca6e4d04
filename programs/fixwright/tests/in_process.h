#pragma once
// The tool's dispatch run inside the test, on a registry with the staged
// plug-ins, with its console output captured.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch.h"
#include "fakes/support_registry.h"
#include "frame.h"
#include "options.h"

namespace vorn::testing {

// Standard output goes to a string while the object lives.
class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(out_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::streambuf* old_;
};

// The shared registry with every plug-in the tool loads.
inline SupportRegistry& tool_registry() {
  SupportRegistry& s = support_registry();
  static bool loaded = [&] {
    for (const char* name : {"winchore", "compress", "ipc"}) s.registry->load_plugin(name);
    return true;
  }();
  (void)loaded;
  return s;
}

// One dispatch of a command line, as the tool installed in the shared
// registry's program directory would run it; what it printed, or the
// frame's failure line. A run condition given replaces the installed one.
inline std::string dispatch(const std::vector<std::string>& args,
                            const vorn::fixwright::CRunCondition* run_condition = nullptr) {
  SupportRegistry& s = tool_registry();
  const vorn::fixwright::FixwrightOptions options;
  std::vector<std::wstring> wide;
  for (const auto& a : args) wide.push_back(vorn::from_utf8(a));
  const vorn::fixwright::CPrintLine print(s.registry);
  const vorn::fixwright::CRunCondition condition(s.registry->get_utility(), s.registry->get_winchore(),
                                                 vorn::from_fs_path(s.dir.path() / "fixwright"), s.dir.path());
  CoutCapture capture;
  try {
    const auto vm = options.parse(wide);
    vorn::fixwright::CFixwrightDispatch(s.registry, options, vm, print, run_condition ? *run_condition : condition)
        .dispatch();
  } catch (const std::exception& e) {
    std::cout << "[fxw,STDE] info=" << e.what() << std::endl;
  }
  return capture.text();
}

}  // namespace vorn::testing
