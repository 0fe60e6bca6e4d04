#pragma once
// The statistics record of the cloud log link and its packed form
// (tally_record.md).
#include <functional>
#include <memory>

#include "vorn/tally.h"

namespace vorn::cfg {

// make_buf gives the payload buffers (the utility plug-in's buffers).
std::shared_ptr<CTallyRecordMaker> make_tally_record_maker(std::function<CBufPtr(std::size_t)> make_buf);

}  // namespace vorn::cfg
