/*
 * Compares the installed files with the update list and prints the result, changing none of them.
 * The constructor finds update.xml, and its directory becomes the base for the entries' relative
 * paths. run() then has the inherited parser walk the list, which hands entries to on_entry; that
 * sorts them into same, outdated and lost. Only after the walk are the three groups printed, so a
 * list that fails to parse yields no group sections.
 */
#include "check_report.h"

#include <filesystem>

#include "print_message.h"
#include "vorn/text.h"

namespace {
const std::string kDashes = "------------------------------------";

std::wstring parent_dir_of(const std::wstring& path) {
  return vorn::from_fs_path(vorn::to_fs_path(path).parent_path());
}
}  // namespace

// Throws when the list is missing, so a constructed object has a list path and base directory. For
// /opt/p/update/patchrunner the product directory is /opt/p, and so it is for /opt/p/patchrunner.
CCheckWhichNeedUpdate::CCheckWhichNeedUpdate(const CGlobalClsPtr& registry, const std::wstring& program_path)
    : CUpdateXMLParser(registry), CLanguage(registry) {
  utility_ = list_utility_;
  crypto_ = list_crypto_;
  native_log_ = registry->get_native_log();
  // The update plug-in keeps the list in the product's directory: this
  // program's own, or its parent for the copy in update/ below it.
  const std::wstring own_dir = parent_dir_of(program_path);
  const std::wstring product_dir =
      vorn::to_fs_path(own_dir).filename() == "update" ? parent_dir_of(own_dir) : own_dir;
  if (!locate_list(product_dir))
    throw std::runtime_error(
        "No update list to check against: " + utf8(list_path_) +
        " is not there. It is the signed list of the release's files (update.xml, its signature update.xml.p7) "
        "that the update plug-in fetches from the update server (product.program.update.server in cfg/a_cfg.xml) "
        "and keeps in the program directory " + utf8(product_dir) +
        "; the product's first update brings it (fixwright --update asks for one).");
  base_dir_ = parent_dir_of(list_path_);
}

// Sets list_path_ even when nothing is there, because the constructor's error text names the path
// that was tried. Trailing slashes go first, but a lone "/" stays: "/opt/p//" becomes "/opt/p".
bool CCheckWhichNeedUpdate::locate_list(const std::wstring& dir) {
  std::wstring d = dir;
  while (d.size() > 1 && d.back() == L'/') d.pop_back();
  // update.xml.bin without its last extension.
  list_path_ = utility_->util_join_path(d, L"update.xml");
  return utility_->util_path_exists(list_path_, 1);
}

void CCheckWhichNeedUpdate::print(const std::string& text) {
  vorn::patchrunner::print_message(utility_, native_log_, text);
}

// Files one entry under at most one group. A path that turns out to be a directory joins none of
// them.
bool CCheckWhichNeedUpdate::on_entry(const CXMLValPtr& entry) {
  std::string sub_form;
  utility_->util_local_path_form(sub_form, entry->sub_dir, true);  // op118
  // This test has to come before the joins below: they would otherwise build a path outside
  // base_dir_ from the list's own text, and that file would be hashed.
  if (!vorn::update::entry_path_is_plain(sub_form, entry->name)) {
    print(translate("[Refused Entry] The list names a file outside its directory: name=") + entry->name +
          ",sub_dir=" + entry->sub_dir);
    return false;
  }
  std::wstring path = utility_->util_join_path(base_dir_, utility_->util_utf8_to_wide(sub_form));
  path = utility_->util_join_path(path, utility_->util_utf8_to_wide(entry->name));
  std::string path_text;
  utility_->util_local_path_form(path_text, utf8(path), true);
  // old_hash stays empty until the file is hashed, so a lost entry has none and its section prints
  // only the new one.
  auto result = std::make_shared<CCheckResult>(CCheckResult{path_text, "", entry->hash, entry->download});
  print(translate("[Checking] ") + path_text);
  const std::wstring file = utility_->util_utf8_to_wide(path_text);
  if (!utility_->util_path_exists(file, 1)) {
    lost_.push_back(result);
  } else if (!utility_->util_is_directory(file)) {
    result->old_hash = crypto_->crypto_hash_file(file, 4);
    (utility_->util_iequals(result->old_hash, result->new_hash) ? same_ : need_upgrade_).push_back(result);
  }
  return false;
}

void CCheckWhichNeedUpdate::section(const std::string& title) {
  print(translate(kDashes));
  print(translate(title));
  print(translate(kDashes));
}

// The groups are not cleared here, so one object serves one report. Numbering restarts at 1 in
// each section, and an empty group still gets its heading. A throw ends the report where it
// stands; the reason is printed after it and the result is false.
bool CCheckWhichNeedUpdate::run() {
  std::string failure;
  try {
    auto stopwatch = utility_->util_make_stopwatch();
    print("The path of XML file for update: " + utf8(list_path_));
    section("Check Which Files Need To Be Upgraded");
    parse_update_list(list_path_);
    print(translate("Checking finished.[Use Time]=") + stopwatch->stopwatch_elapsed_text());
    section("The Following Are The Same");
    std::size_t n = 0;
    for (const auto& r : same_)
      print("[" + std::to_string(++n) + "]" + translate(" [hash]=") + r->old_hash + translate(" [path]=") + r->path);
    section("The Following Need Upgraded");
    n = 0;
    for (const auto& r : need_upgrade_)
      print("[" + std::to_string(++n) + "]" + translate(" [old hash]=") + r->old_hash + translate(" [new hash]=") +
            r->new_hash + translate(" [path]=") + r->path + translate(" [download]=") + r->download);
    section("The Following Are Lost");
    n = 0;
    for (const auto& r : lost_)
      print("[" + std::to_string(++n) + "]" + translate(" [new hash]=") + r->new_hash + translate(" [path]=") +
            r->path + translate(" [download]=") + r->download);
  } catch (...) {
    failure = vorn::failure_text(*utility_, "cwnu,b");
  }
  if (!failure.empty()) print(failure);
  return failure.empty();
}
