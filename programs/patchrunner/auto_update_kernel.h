#pragma once
// Replaces the product's files from the packages beside them: each package
// is unpacked beside its file, checked against the update list, and only
// then takes the file's place (the old one kept as ".old"). Around the
// driver's file the driver is stopped and started again; on Linux the driver
// is the daemon vornshield, driven through auto_select_driver.sh.
#include <memory>
#include <string>
#include <vector>

#include "update_list.h"
#include "vorn/compress.h"
#include "vorn/crypto.h"
#include "vorn/language.h"
#include "vorn/native_log.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"

class CAutoUpdateKernel : public CUpdateXMLParser, public CLanguage {
 public:
  // Throws "[auk]Bad util init!" and the like for a missing plug-in.
  CAutoUpdateKernel(const CGlobalClsPtr& registry, const std::wstring& program_path);

  // One package (a file ending in ".bin"), at most 20 attempts.
  void replace_file(const std::wstring& package);
  // The driver work left for the end of the walk.
  void finish();

  // The list names file (name and directory below the list's); unless
  // existence_only, also with the digest of content (file itself when empty).
  bool match_list(const std::wstring& file, bool existence_only, const std::wstring& content = {});
  bool on_entry(const CXMLValPtr& entry) override;

  void driver_step(const std::wstring& target, bool stopping);
  void stop_and_delete_driver(const std::string& file_name);
  void module_op(bool stopping);

  std::uint32_t upgraded_count() const { return upgraded_; }
  bool driver_pending() const { return driver_pending_; }

  // The unpacked size allowed when the list gives none.
  static constexpr std::uint64_t kDefaultUnpackLimit = std::uint64_t(1) << 30;

 private:
  // One attempt; true when the package is dealt with (applied or left alone).
  bool replace_once(const std::wstring& package, bool& driver_stopped);
  bool is_driver_module(const std::wstring& target);
  int run(const std::vector<std::string>& argv);
  static std::string command_text(const std::vector<std::string>& argv);
  void write(const std::string& text);
  void print(const std::string& text);
  std::string utf8(const std::wstring& w) { return utility_->util_wide_to_utf8(w); }

  std::shared_ptr<CNativeLog> native_log_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CCompress> compress_;
  std::shared_ptr<CWinchore> winchore_;
  std::uint32_t upgraded_ = 0;
  std::wstring list_path_;
  std::wstring list_dir_;
  std::wstring module_path_;
  bool driver_pending_ = false;
  std::wstring script_path_;

  bool existence_only_ = false;
  bool found_ = false;
  std::string file_hash_;
  std::string file_name_;
  std::wstring file_rel_dir_;
  CXMLVal matched_;
};
