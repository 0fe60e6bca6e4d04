/*
 * Backs up a directory into a time-stamped entry of a save directory and puts such an entry back.
 * A clear backup is a copied tree; an encrypted one runs through write_archive into a seal writer
 * over a temporary file, which is committed only after the seal is finished and the stream closed.
 * A restore picks the form by looking at the backup itself: a directory is copied, anything else
 * goes through read_archive. Objects that fail inside an archive are listed in the report lines,
 * while broken preconditions throw.
 */
#include "backup_and_restore_dir.h"

#include <algorithm>
#include <fstream>

#include "backup_archive.h"
#include "file_beside.h"
#include "vorn/crypto.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

namespace {

// Tests that the path resolves, with links followed; permission to read is not tested. ec stands
// last because status() fills it while the middle operand is evaluated.
bool readable(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(fs::status(p, ec)) && !ec;
}

}  // namespace

CBackupAndRestoreDir::CBackupAndRestoreDir(const CGlobalClsPtr& registry)
    : utility_(vorn::required(registry->get_utility(), "bad util init!")),
      crypto_(vorn::required(registry->get_crypto(), "bad crypto init!")) {}

CBackupAndRestoreDir::Lines CBackupAndRestoreDir::backup(const fs::path& source, const fs::path& save, bool encrypt) {
  const std::wstring src = vorn::from_fs_path(source), dst = vorn::from_fs_path(save);
  if (!readable(source)) throw std::runtime_error("Source dir NOT exist! Path=" + utility_->util_wide_to_utf8(src));
  if (!readable(save))
    throw std::runtime_error("Save destination dir NOT exist! Path=" + utility_->util_wide_to_utf8(dst));
  if (!utility_->util_is_directory(src))
    throw std::runtime_error("Source object MUST be a directory! Path=" + utility_->util_wide_to_utf8(src));
  if (!utility_->util_is_directory(dst))
    throw std::runtime_error("Save destination MUST be a directory! Path=" + utility_->util_wide_to_utf8(dst));
  // A backup kept inside its own source would copy itself without end.
  std::error_code ec;
  // Canonical paths see through links and "..". They are compared component by component: for the
  // source /srv/www, both /srv/www/bak and /srv/www itself are refused, while /srv/www2 differs in
  // its last component and passes.
  const fs::path real_source = fs::canonical(source, ec), real_save = fs::canonical(save, ec);
  if (!ec && std::mismatch(real_source.begin(), real_source.end(), real_save.begin(), real_save.end()).first ==
                 real_source.end())
    throw std::runtime_error("Save destination MUST NOT lie inside the source! Path=" + utility_->util_wide_to_utf8(dst));
  const std::string name = utility_->util_now_text(0) + "_" + utility_->util_wide_to_utf8(vorn::from_fs_path(source.filename()));
  auto lines = std::make_shared<std::vector<std::string>>();
  if (!encrypt) {
    std::wstring target = vorn::from_fs_path(save / vorn::to_fs_path(utility_->util_utf8_to_wide(name)));
    utility_->util_make_normal_dir(target);
    utility_->util_copy_tree(*lines, src, target, true, true, false);  // op145
    lines->insert(lines->begin(), "Backup to: " + utility_->util_wide_to_utf8(target));
    return lines;
  }
  // Encrypted: the archive is sealed as it is written to a temporary name,
  // which becomes the backup only once whole. Without the key nothing is
  // written at all.
  const fs::path target = save / vorn::to_fs_path(utility_->util_utf8_to_wide(name + ".vbk"));
  FileBeside tmp(target);
  ArchiveTotals totals;
  {
    std::ofstream out(tmp.path(), std::ios::binary | std::ios::trunc);
    auto sealer = crypto_->crypto_make_seal_writer(out);
    totals = write_archive(*sealer, source, *lines);
    // The order matters: the seal must be finished while the stream is still open, and the
    // explicit close brings a failed last flush into the stream state, so that the check below
    // stops the commit.
    sealer->seal_finish();
    out.close();
    if (!out) throw std::runtime_error("Write backup file failed! Path=" + target.string());
  }
  tmp.commit();
  lines->insert(lines->begin(), "Backup encrypted to: " + target.string());
  // The totals may show failed objects: an unreadable file is reported and left out, and the
  // backup still counts as finished.
  lines->push_back("Backup finished. " + totals.text());
  return lines;
}

CBackupAndRestoreDir::Lines CBackupAndRestoreDir::restore(const fs::path& destination, const fs::path& backup) {
  if (!readable(backup)) throw std::runtime_error("Backup NOT exist! Path=" + backup.string());
  if (destination.empty()) throw std::runtime_error("Restore destination NOT set!");
  auto lines = std::make_shared<std::vector<std::string>>();
  std::wstring target = vorn::from_fs_path(destination);
  if (utility_->util_is_directory(vorn::from_fs_path(backup))) {
    utility_->util_make_normal_dir(target);
    utility_->util_copy_tree(*lines, vorn::from_fs_path(backup), target, true, true, true);  // op145
  } else {
    std::ifstream in(backup, std::ios::binary);
    if (!in) throw std::runtime_error("Open backup failed! Path=" + backup.string());
    auto reader = crypto_->crypto_make_seal_reader(in);
    const ArchiveTotals totals = read_archive(*reader, destination, *lines);
    lines->push_back("Restore finished. " + totals.text());
  }
  lines->insert(lines->begin(), "Restore to: " + destination.string() + " from: " + backup.string());
  return lines;
}

}  // namespace vorn::fixwright
