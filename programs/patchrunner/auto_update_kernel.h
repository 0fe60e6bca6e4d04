#pragma once
// Replaces the product's files from the packages beside them, as one set:
// every package is unpacked beside its file and checked against the update
// list before the first file is replaced; then each unpacked file takes its
// file's place (the old one kept as ".old"). A replacement that fails puts
// the ".old" copies back. A journal beside the upgrade program records the
// set while it is replaced, so that a run killed midway is finished (or its
// roll-back finished) by the next one. Around the driver's file the driver is
// stopped and started again; on Linux the driver is the daemon vornshield,
// driven through auto_select_driver.sh.
#include <functional>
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

  // What a run left the installation as.
  enum class Outcome {
    unchanged,  // nothing to replace
    updated,    // the new set is in place
    kept_old,   // the set was refused or rolled back: the old files are in place
    mixed,      // a roll-back failed: some files are new, some old
  };

  // A package (a file ending in ".bin") of the set.
  void add_package(const std::wstring& package);
  // Finishes the set of a run that ended midway (its journal is there).
  Outcome resume();
  // Checks every package added, then replaces the files as one set.
  Outcome apply();
  // The driver work left for the end of the walk.
  void finish();
  // Called before each file is replaced (tests break a run here).
  std::function<void(const std::wstring& target)> before_replace;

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
  struct Item {
    std::wstring target;
    bool existed = false;  // a file was in place before: its copy is target + ".old"
  };
  // The package's file unpacked and checked; false when the set must be refused.
  // Sets skip when the package is not part of the release or the file is current.
  bool prepare(const std::wstring& package, Item& item, bool& skip);
  // Replaces every item (the unpacked file there takes the target's place);
  // items whose unpacked file is gone were replaced by an earlier run.
  Outcome replace_all(const std::vector<Item>& items);
  void replace_one(const Item& item);
  Outcome roll_back(const std::vector<Item>& done, const std::vector<Item>& all);
  void write_journal(const char* mode, const std::vector<Item>& items);
  bool read_journal(std::string& mode, std::vector<Item>& items);
  void remove_journal();
  void remove_unpacked(const std::vector<Item>& items);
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
  std::vector<std::wstring> packages_;
  std::wstring journal_path_;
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
