#pragma once
// For the launchers: load_main with an empty registry holder, run the product
// until it exits, and let SIGINT and SIGTERM (closing the program) ask it to
// exit. Call before any other thread starts: both signals are blocked and
// waited for on a thread of their own. Failures are thrown to the caller.
#include <string>

void launch_until_exit(const std::wstring& program_path);
