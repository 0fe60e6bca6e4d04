#pragma once
// Copies a protected web directory into a time-stamped entry of a backup
// directory, in clear or encrypted, and restores such a backup.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorn/global_cls.h"

namespace vorn::fixwright {

class CBackupAndRestoreDir {
 public:
  using Lines = std::shared_ptr<std::vector<std::string>>;

  explicit CBackupAndRestoreDir(const CGlobalClsPtr& registry);
  // In clear: a copy of the tree in <save>/<now>_<name>. Encrypted: the
  // sealed archive <save>/<now>_<name>.vbk; without the installation's data
  // key nothing is written and the backup fails. Returns the report lines.
  Lines backup(const std::filesystem::path& source, const std::filesystem::path& save, bool encrypt);
  // From a backup of either form into the destination directory.
  Lines restore(const std::filesystem::path& destination, const std::filesystem::path& backup);

 private:
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
};

}  // namespace vorn::fixwright
