#pragma once
// The files every log is written to: made with the log's mode, and rotated
// once the size the settings give is reached (see log_rotation.h).
#include <filesystem>

namespace vorn {

// file → file.1 → … → file.<keep>; with keep 0 the file is removed.
void rotate_log_file(const std::filesystem::path& file, unsigned keep);

// Every log and status file the system writes is mode 0640: made so when
// missing, narrowed when it was made wider (by an older version or by hand).
// Never follows a link. False when the file cannot be made.
bool prepare_log_file(const std::filesystem::path& file);

}  // namespace vorn
