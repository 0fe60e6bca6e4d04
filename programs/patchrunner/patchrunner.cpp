// The upgrade program: applies a downloaded release while the product is
// stopped, prints the check report, restarts the product, or runs the update
// plug-in's download step (see --help).
#include "patchrunner_main.h"
#include "vorn/text.h"

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(vorn::from_utf8(argv[i]));
  return vorn::patchrunner::patchrunner_main(args);
}
