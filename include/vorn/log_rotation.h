#pragma once
// How every log file of the system is kept at a size: once a line takes it to
// product.log.max_size_mb it becomes <file>.1, the older ones moving up to
// <file>.<keep> and the oldest dropped. The settings are the main
// configuration's (cfg/a_cfg.xml, else cfg/b_cfg.xml, of the program
// directory): the product's log and every other log take the same ones.
#include <cstdint>
#include <filesystem>

#include "vorn/log_file.h"

namespace vorn {

struct LogRotation {
  std::uint64_t max_bytes = 20ull << 20;  // 0: the file is never rotated
  unsigned keep = 5;                      // rotated files kept beside it (at most 100)
};

// The program directory's settings; the defaults for what it does not say.
LogRotation log_rotation_of(const std::filesystem::path& program_dir);

}  // namespace vorn
