// sysglean: reports CPU, memory, drives and one network card to the master.
#include "sysglean_kernel.h"

int main(int argc, char** argv) {
  return vorn::helper::run_helper(
      argc, argv, [] { return std::make_shared<vorn::sysglean::CSysglean_Kernel>(); }, "sysglean", false);
}
