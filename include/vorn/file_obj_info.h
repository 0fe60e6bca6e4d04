#pragma once
// One object of a monitored directory at one moment, with its big-endian byte
// form (file_obj_info_format.md beside the codec). Made only by
// CTunables::create_file_obj_info; held by shared pointer everywhere.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"
#include "vorn/utility.h"

constexpr std::uint32_t FOI_VERSION = 20190414;
// Records older than this are ignored; older than FOI_VERSION carry no link target.
constexpr std::uint32_t FOI_MIN_VERSION = 20181006;
constexpr std::uint32_t FOI_HEADER_SIZE = 60;

constexpr std::uint32_t FOI_FLAG_DIR = 1;
constexpr std::uint32_t FOI_FLAG_FILE = 2;
constexpr std::uint32_t FOI_FLAG_NOT_EXIST = 4;

// Reason codes of object checks and record comparisons.
constexpr std::uint32_t FONCR_NO_PROBLEM = 1;
constexpr std::uint32_t FONCR_ILLEGAL_ADD_FILE = 0x1001;
constexpr std::uint32_t FONCR_ILLEGAL_ADD_DIR = 0x1002;
constexpr std::uint32_t FONCR_ILLEGAL_TAMPERED = 0x1003;
constexpr std::uint32_t FONCR_FILE_LOST = 0x1004;
constexpr std::uint32_t FONCR_DIR_LOST = 0x1005;
constexpr std::uint32_t FONCR_FILE_ILLEGAL_RENAME = 0x1006;
constexpr std::uint32_t FONCR_DIR_ILLEGAL_RENAME = 0x1007;
constexpr std::uint32_t FONCR_TAMPER_ATTRIBUTE = 0x1008;
constexpr std::uint32_t FONCR_TAMPER_CREATE_TIME = 0x1009;
constexpr std::uint32_t FONCR_TAMPER_MODIFY_TIME = 0x100A;
constexpr std::uint32_t FONCR_TAMPER_SECURITY = 0x100B;
constexpr std::uint32_t FONCR_TAMPER_FILE_SYMLINK = 0x100C;
constexpr std::uint32_t FONCR_TAMPER_DIR_SYMLINK = 0x100D;
constexpr std::uint32_t FONCR_ILLEGAL_EXIST_FILE_SYMLINK = 0x100E;
constexpr std::uint32_t FONCR_ILLEGAL_EXIST_DIR_SYMLINK = 0x100F;
constexpr std::uint32_t FONCR_ILLEGAL_NOT_EXIST_FILE_SYMLINK = 0x1010;
constexpr std::uint32_t FONCR_ILLEGAL_NOT_EXIST_DIR_SYMLINK = 0x1011;
constexpr std::uint32_t FONCR_SYNC_UPDATE_FILE = 0x2001;
constexpr std::uint32_t FONCR_SYNC_CREATE_FILE = 0x2002;
constexpr std::uint32_t FONCR_SYNC_CREATE_DIR = 0x2003;
constexpr std::uint32_t FONCR_SYNC_REMOVE_FILE = 0x2004;
constexpr std::uint32_t FONCR_SYNC_REMOVE_DIR = 0x2005;
constexpr std::uint32_t FONCR_SYNC_FILE_ATTRIBUTE = 0x2006;
constexpr std::uint32_t FONCR_SYNC_FILE_CREATE_TIME = 0x2007;
constexpr std::uint32_t FONCR_SYNC_FILE_MODIFY_TIME = 0x2008;
constexpr std::uint32_t FONCR_SYNC_FILE_SECURITY = 0x2009;
constexpr std::uint32_t FONCR_SYNC_FILE_RENAME = 0x200A;
constexpr std::uint32_t FONCR_SYNC_DIR_RENAME = 0x200B;
// A task whose reason was never set.
constexpr std::uint32_t FONCR_UNSET = 0x3000;

class VORN_API CFileObjInfo {
 public:
  virtual void init_from_buffer(std::shared_ptr<CBuf> buf) = 0;
  virtual CBufPtr& to_buffer(CBufPtr& out) = 0;
  virtual bool is_dir() = 0;
  virtual bool is_symlink() = 0;
  virtual bool is_windows_record() = 0;
  virtual const std::wstring& get_relative_path() = 0;
  virtual const std::wstring& get_full_path() = 0;
  virtual bool is_not_exist() = 0;
  virtual const std::wstring& get_symlink_target() = 0;
  virtual void set_is_dir(bool dir) = 0;
  virtual void mark_not_exist() = 0;
  // The relative path as a record carries it (UTF-8, in the record's platform form).
  virtual void set_record_path(const std::string& utf8) = 0;
  virtual void set_relative_path(const std::wstring& path) = 0;
  virtual void set_full_path(const std::wstring& path) = 0;
  virtual void set_symlink_target(const std::wstring& target) = 0;
  // This record is the wanted state; the answer is the sync action that brings other in line.
  virtual std::uint32_t compare_with(std::shared_ptr<CFileObjInfo> other) = 0;
  virtual std::uint32_t get_flags() = 0;
  virtual std::uint64_t get_size() = 0;
  virtual std::uint64_t get_create_time() = 0;
  virtual std::uint64_t get_modify_time() = 0;
  virtual std::uint32_t get_attributes() = 0;
  virtual std::uint32_t get_hash_algorithm() = 0;
  virtual const std::string& get_file_hash() = 0;
  virtual const std::string& get_security_data() = 0;
  virtual const std::string& get_relative_path_utf8() = 0;
  virtual const std::string& get_full_path_utf8() = 0;
  virtual const std::string& get_symlink_target_utf8() = 0;
  virtual const std::string& get_correct_hash() = 0;
  virtual void set_flags(std::uint32_t flags) = 0;
  virtual void set_size(std::uint64_t size) = 0;
  virtual void set_create_time(std::uint64_t t) = 0;
  virtual void set_modify_time(std::uint64_t t) = 0;
  virtual void set_attributes(std::uint32_t a) = 0;
  virtual void set_hash_algorithm(std::uint32_t alg) = 0;
  virtual void set_file_hash(const std::string& hash) = 0;
  virtual void set_security_data(const std::string& data) = 0;
  virtual void set_correct_hash(const std::string& hash) = 0;

 protected:
  ~CFileObjInfo() = default;
};
using CFileObjInfoPtr = std::shared_ptr<CFileObjInfo>;
