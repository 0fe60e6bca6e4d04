// Texts of reason codes and drive types.
#include <stdexcept>

#include "tunables_impl.h"
#include "vorn/file_obj_info.h"

namespace {

const char* reason_text(std::uint32_t reason) {
  switch (reason) {
    case FONCR_NO_PROBLEM:
      return "No Problem";
    case FONCR_ILLEGAL_ADD_FILE:
      return "Illegal Add File";
    case FONCR_ILLEGAL_ADD_DIR:
      return "Illegal Add Dir";
    case FONCR_FILE_LOST:
      return "File Lost";
    case FONCR_DIR_LOST:
      return "Dir Lost";
    case FONCR_FILE_ILLEGAL_RENAME:
      return "File Illegal Rename";
    case FONCR_DIR_ILLEGAL_RENAME:
      return "Dir Illegal Rename";
    case FONCR_TAMPER_ATTRIBUTE:
      return "Tamper Object Attribute";
    case FONCR_TAMPER_CREATE_TIME:
      return "Tamper Object Create Time";
    case FONCR_TAMPER_MODIFY_TIME:
      return "Tamper Object Modify Time";
    case FONCR_TAMPER_SECURITY:
      return "Tamper Object Security Attribute";
    case FONCR_TAMPER_FILE_SYMLINK:
      return "Tamper File Symlink Path";
    case FONCR_TAMPER_DIR_SYMLINK:
      return "Tamper Dir Symlink Path";
    case FONCR_ILLEGAL_EXIST_FILE_SYMLINK:
      return "Illegal Exist File Symlink";
    case FONCR_ILLEGAL_EXIST_DIR_SYMLINK:
      return "Illegal Exist Dir Symlink";
    case FONCR_ILLEGAL_NOT_EXIST_FILE_SYMLINK:
      return "Illegal Not Exist File Symlink";
    case FONCR_ILLEGAL_NOT_EXIST_DIR_SYMLINK:
      return "Illegal Not Exist Dir Symlink";
    case FONCR_SYNC_UPDATE_FILE:
      return "Sync Update File";
    case FONCR_SYNC_CREATE_FILE:
      return "Sync Create File";
    case FONCR_SYNC_CREATE_DIR:
      return "Sync Create Dir";
    case FONCR_SYNC_REMOVE_FILE:
      return "Sync Remove File";
    case FONCR_SYNC_REMOVE_DIR:
      return "Sync Remove Dir";
    case FONCR_SYNC_FILE_ATTRIBUTE:
      return "Sync File Attribute";
    case FONCR_SYNC_FILE_CREATE_TIME:
      return "Sync File Create Time";
    case FONCR_SYNC_FILE_MODIFY_TIME:
      return "Sync File Modify Time";
    case FONCR_SYNC_FILE_SECURITY:
      return "Sync File Security Attribute";
    case FONCR_SYNC_FILE_RENAME:
      return "Sync File Rename";
    case FONCR_SYNC_DIR_RENAME:
      return "Sync Dir Rename";
    default:
      return nullptr;
  }
}

}  // namespace

std::string CTunablesImpl::get_obj_not_correct_reason_text(std::uint32_t reason, const CARPPtr& record) {
  if (reason == FONCR_ILLEGAL_TAMPERED) {
    std::string text =
        translate(record && record->get_is_dir() ? "Dir Illegal Tampered" : "File Illegal Tampered");
    if (record && !record->get_correct_hash().empty())
      text += translate("(Correct Hash)=") + record->get_correct_hash();
    return text;
  }
  if (const char* text = reason_text(reason)) return translate(text);
  return translate("Unknown FONCR: ") + std::to_string(static_cast<std::int32_t>(reason));
}

bool CTunablesImpl::is_usb_type_monitored(std::uint32_t drive_type, std::string& name) {
  static const char* const kNames[] = {"Unknown", "No Root Dir", "Removable", "Fixed",
                                       "Network", "CD-ROM",      "RAM disk"};
  if (drive_type >= std::size(kNames)) throw std::runtime_error("[cei,imurt] bad parameter-1!");
  name = translate(kNames[drive_type]);
  return (usb_type_mask_ & (1u << drive_type)) != 0;
}
