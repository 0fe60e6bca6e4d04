// shellsift: the web-shell scanner, beside the master (link mode) or once
// over a directory from the command line (--scan).
#include "av_kernel.h"

int main(int argc, char** argv) {
  return vorn::helper::run_helper(
      argc, argv, [] { return std::make_shared<vorn::shellsift::CQEL_ANTI_VIRUS_Kernel>(); }, "shellsift", false);
}
