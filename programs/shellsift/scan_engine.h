#pragma once
// The matching engine: one object against every loaded database.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "av_db.h"

namespace vorn::shellsift {

// The result of one object, as report_finding takes it.
struct ScanResult {
  double percent = 0;
  std::uint32_t kind = 1;
  std::string database;
  std::string trigger_line;
  std::string trigger_keyword;
};

// A file's bytes and, once asked for, its lines (as util_read_lines gives them).
class FileText {
 public:
  explicit FileText(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes() const { return bytes_; }
  const std::vector<std::string_view>& lines();

 private:
  std::string_view bytes_;
  std::vector<std::string_view> lines_;
  bool split_ = false;
};

constexpr std::uint64_t kMaxScanSize = 10485760;

class CScanEngine {
 public:
  CScanEngine(std::shared_ptr<CUtility> utility, CAvDbSet& dbs) : utility_(std::move(utility)), dbs_(dbs) {}

  // The object check, the size filter, the read and the match; the kind.
  std::uint32_t scan_file(const std::wstring& path, ScanResult& result);
  // Every database in key order under the shared lock; the kind.
  std::uint32_t match_all_dbs(FileText& text, ScanResult& result);
  // One database; the kind it gives. Throws on an expression failure and on
  // a signature naming a group the database lacks.
  std::uint32_t match_lines(const CAVDBItem& item, FileText& text, std::string& trigger_line,
                            std::string& trigger_keyword, double& percent);

 private:
  std::shared_ptr<CUtility> utility_;
  CAvDbSet& dbs_;
};

}  // namespace vorn::shellsift
