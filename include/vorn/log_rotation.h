#pragma once
// How every log file of the system is kept at a size: once a line takes it to
// product.log.max_size_mb it becomes <file>.1, the older ones moving up to
// <file>.<keep> and the oldest dropped. The settings are the main
// configuration's (cfg/a_cfg.xml, else cfg/b_cfg.xml, of the program
// directory): the product's log and every other log take the same ones.
#include <cstdint>
#include <filesystem>

namespace vorn {

struct LogRotation {
  std::uint64_t max_bytes = 20ull << 20;  // 0: the file is never rotated
  unsigned keep = 5;                      // rotated files kept beside it (at most 100)
};

// The program directory's settings; the defaults for what it does not say.
LogRotation log_rotation_of(const std::filesystem::path& program_dir);

// file → file.1 → … → file.<keep>; with keep 0 the file is removed.
void rotate_log_file(const std::filesystem::path& file, unsigned keep);

// Every log and status file the system writes is mode 0640: made so when
// missing, narrowed when it was made wider (by an older version or by hand).
// Never follows a link. False when the file cannot be made.
bool prepare_log_file(const std::filesystem::path& file);

}  // namespace vorn
