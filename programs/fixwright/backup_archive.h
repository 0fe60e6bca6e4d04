#pragma once
// The archive of an encrypted directory backup (backup_archive_format.md).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class CSealWriter;
class CSealReader;

namespace vorn::fixwright {

struct ArchiveTotals {
  std::uint64_t dirs = 0, files = 0, links = 0, bytes = 0, failed = 0;
  std::string text() const;
};

// Writes the tree below root into the archive; objects that cannot be read
// are reported in the lines and left out.
ArchiveTotals write_archive(CSealWriter& out, const std::filesystem::path& root, std::vector<std::string>& report);

// Rebuilds the archive's tree beneath destination: files are written under a
// temporary name and renamed into place, replacing what is there. Throws on
// a malformed archive; entries that cannot be written are reported.
ArchiveTotals read_archive(CSealReader& in, const std::filesystem::path& destination,
                           std::vector<std::string>& report);

}  // namespace vorn::fixwright
