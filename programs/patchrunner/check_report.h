#pragma once
// The check report: which installed files are the released ones, which need
// an upgrade and which are missing, by the update list; nothing is changed.
#include <memory>
#include <string>
#include <vector>

#include "update_list.h"
#include "vorn/language.h"
#include "vorn/native_log.h"

struct CCheckResult {
  std::string path;
  std::string old_hash;
  std::string new_hash;
  std::string download;
};
using CCheckResultPtr = std::shared_ptr<CCheckResult>;

class CCheckWhichNeedUpdate : public CUpdateXMLParser, public CLanguage {
 public:
  // Finds update.xml in the product's directory (the program's own, or its
  // parent when the program lies in update/); throws, saying what the list is
  // and where it belongs, when it is not there.
  CCheckWhichNeedUpdate(const CGlobalClsPtr& registry, const std::wstring& program_path);

  bool locate_list(const std::wstring& dir);
  // False when the report could not be made (its reason printed).
  bool run();
  bool on_entry(const CXMLValPtr& entry) override;

  const std::wstring& list_path() const { return list_path_; }

 private:
  void print(const std::string& text);
  void section(const std::string& title);
  std::string utf8(const std::wstring& w) { return utility_->util_wide_to_utf8(w); }

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CNativeLog> native_log_;
  std::wstring list_path_;
  std::wstring base_dir_;
  std::vector<CCheckResultPtr> same_;
  std::vector<CCheckResultPtr> need_upgrade_;
  std::vector<CCheckResultPtr> lost_;
};
