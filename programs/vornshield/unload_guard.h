#pragma once
// Whether a stop signal ends the daemon, as the driver's unload guard has it:
// one from the product's own processes (a client's, or one an installation
// program in program_dir started: vornservice, the upgrade's driver step), from
// the kernel, or with the guard off or no client there, does; any other is
// asked of client 1, then of client 2 when client 1 gives no answer, as the
// unload query, and a refusal keeps the daemon running. Waits for the answers.
#include <signal.h>

#include <filesystem>

namespace vorn::drv {
class CFilterDriver;
}  // namespace vorn::drv

namespace vorn::shield {

bool stop_allowed(drv::CFilterDriver& driver, const siginfo_t& info,
                  const std::filesystem::path& program_dir);

}  // namespace vorn::shield
