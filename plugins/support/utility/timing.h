#pragma once
// The I/O runner, the stopwatch, the enumerator and the buffered writer of the utility plug-in,
// shared with the test fakes so that timed work runs the same way under a driven clock.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn/utility.h"

namespace vorn {
// Timers of the runner read the clock through clock_of at creation.
CIoRunnerPtr make_io_runner(std::uint32_t concurrency, std::function<CClockPtr()> clock_of);
std::shared_ptr<CStopwatch> make_stopwatch(CClockPtr clock);
// The recursive enumerator behind util_walk_tree.
std::vector<std::string>& walk_directory(std::vector<std::string>& errors,
                                         const std::shared_ptr<CEnumObjectPLC>& policy);

std::shared_ptr<CBufferedWriter> make_buffered_writer(std::ostream& out, std::size_t capacity);
}  // namespace vorn
