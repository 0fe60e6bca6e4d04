#pragma once
// For the launchers: load_main with an empty registry holder, run the product
// until it exits, and let SIGINT and SIGTERM (closing the program) ask it to
// exit. Call before any other thread starts: both signals are blocked and
// waited for on a thread of their own. Failures are thrown to the caller.
// False when the product did not start (it never handed its registry over):
// the launcher then ends with a failure status.
#include <string>

bool launch_until_exit(const std::wstring& program_path);

// An upgrade left midway (or handed over and not come to its end) is
// carried out first; when it replaced the running program, the new program
// is run in its place with the same arguments and environment. Call before
// any thread starts or signal is blocked: both would outlive the exec.
void finish_upgrade_then_run_new_self(const std::wstring& program_path);
