// The start-up settings dump; it prints nothing until its lines are built.
#include "main_impl.h"

void dump_startup_settings(const std::shared_ptr<CSystemInfo>&) {}
