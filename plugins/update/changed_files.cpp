// The listed files that differ from the installed ones: packages beside the
// files they replace (for the upgrade program), files of the direct
// directories in place; each checked against the list before it is kept.
#include "update_impl.h"
#include "vorn/text.h"

// A direct file is kept unpacked at its own path; any other is kept as a package, with .bin added
// to the name. A directory left empty is skipped and so matches nothing.
bool CUpdateImpl::is_direct(const std::wstring& path) {
  for (const std::wstring* dir : {&upgrade_program_dir_, &third_direct_dir_, &avdb_dir_})
    if (!dir->empty() && cfg_->cfg_is_path_under(*dir, path)) return true;
  return false;
}

bool CUpdateImpl::download_changed_files() {
  if (files_to_update_.empty()) {
    log(translate("[All New] No file need to update."), 5);
    return false;
  }
  // A failed download does not end the loop, so the remaining files are still tried. An exception,
  // such as the one fetch throws once the deadline has passed, leaves at once.
  bool all_good = true;
  for (const auto& [local, entry] : files_to_update_) {
    log(translate("[File Need Update]=") + utf8(local) + translate(" [Download Address]=") + entry->download, 5);
    const bool direct = is_direct(local);
    std::wstring path = local;
    if (!direct) {
      path += L".bin";
      // A package already in place is kept only if its digest is the listed one. It is not entered
      // in fetched_by_hash_, so a later file with the same content is not copied from it.
      if (utility_->util_path_exists(path, 1) && !entry->download_hash.empty() &&
          utility_->util_iequals(file_hash(path), entry->download_hash)) {
        utility_->util_set_file_mode(path, true, kProgramMode);
        log(translate("Download Skipped(Already Exist).[Local Save Path]=") + utf8(path), 6);
        continue;
      }
    }
    if (auto fetched = fetched_by_hash_.find(entry->hash); fetched != fetched_by_hash_.end())
      reuse_fetched(path, direct, *entry, fetched->second);
    else if (!download_file(path, direct, *entry))
      all_good = false;
  }
  if (!all_good) {
    log(translate("[Attention] At least one file update failed! Updation is aborted!"), 3);
    return false;
  }
  return true;
}

void CUpdateImpl::reuse_fetched(const std::wstring& path, bool direct, const CXMLVal& entry,
                                const std::wstring& stored) {
  try {
    const bool stored_direct = is_direct(stored);
    const std::wstring temp = path + L".download";
    TempDownload guard(temp);
    utility_->util_make_parent_dirs(path);
    const bool unpacked = direct && !stored_direct;
    // Both kinds can share one content. Same kind: a plain copy. A stored a.bin wanted in a direct
    // directory is unpacked, up to the entry's limit; a stored direct file wanted as a package is
    // packed.
    if (direct == stored_direct) {
      if (!utility_->util_copy_path(stored, temp, true, 0))
        throw std::runtime_error("cannot copy " + utf8(stored) + " to " + utf8(temp));
    } else if (unpacked) {
      compress_->compress_unpack_file(stored, temp, unpack_limit(&entry));
    } else {
      compress_->compress_pack_file(stored, temp);
    }
    // A file put in place directly is checked like a download of its own.
    if (direct && !utility_->util_iequals(file_hash(temp), entry.hash))
      throw std::runtime_error("the copy of " + utf8(stored) + " does not have the listed digest");
    utility_->util_set_file_mode(temp, true, kProgramMode);
    // install puts its own guard on the temporary file, so this one lets go first.
    guard.keep();
    if (!install(temp, path, entry.download)) return;
    log(translate("Download file successfully(Copy From Local).[Local Save Path]=") + utf8(path) +
            translate(unpacked ? " [Same Hash File(After Decompress)]=" : " [Same Hash File]=") + utf8(stored),
        6);
  } catch (...) {
    log(vorn::current_exception_text("ui,dfm-2", vorn::PceStyle::info_only), 2);
  }
}

bool CUpdateImpl::download_file(const std::wstring& path, bool direct, const CXMLVal& entry) {
  const std::string address = resolve_download_address(entry.download);
  // The listed size bounds and the listed hash checks the unpacked content, so both serve direct
  // files alone. A package stays packed: it gets the configured limit and is compared with
  // download_hash.
  auto temp = fetch(address, path, direct, unpack_limit(direct ? &entry : nullptr));
  if (!temp) return false;
  TempDownload guard(*temp);
  const std::string& expected = direct ? entry.hash : entry.download_hash;
  if (!utility_->util_iequals(file_hash(*temp), expected)) {
    // The file in place, if any, stays as it was.
    log(translate("[Downloaded File Corrupted] File's hash NOT match the ") + utf8(local_list_path_) +
            translate("'s record, file=") + utf8(path) + translate(",Download address=") + entry.download,
        2);
    return false;
  }
  guard.keep();
  if (!install(*temp, path, address)) return false;
  // Entered only after the check and the move, so that reuse_fetched copies from a finished file.
  // emplace keeps the first path stored for a hash.
  fetched_by_hash_.emplace(entry.hash, path);
  return true;
}
