#pragma once
// One signed hash tree per monitor policy: makes each policy's HDB, finds it
// again by policy name, names its files and keeps its marker files.
#include <cstdint>
#include <memory>
#include <string>

#include "vorn/api.h"
#include "vorn/hash_db.h"
#include "vorn/taskcrew.h"

class CMonitorPLC;

// Lives as long as the registry; the shared pointer that made it destroys it.
class VORN_API CPrintvault {
 public:
  // A file on this machine whose content has the hash, taken from any live HDB.
  virtual std::wstring& find_file_by_hash(std::wstring& out, const std::string& hash, std::uint8_t flag) = 0;
  // A new, empty HDB for the policy, registered under its name in place of an older one.
  virtual CHashDBPtr& create_hash_db(CHashDBPtr& out, const std::shared_ptr<CMonitorPLC>& policy) = 0;
  virtual CHashDBPtr& get_hash_db(CHashDBPtr& out, const std::string& plc_name) = 0;
  // "<HDB directory>/<name>.hdb"
  virtual std::wstring& get_hdb_file_path(std::wstring& out, const std::string& plc_name) = 0;
  virtual bool hdb_file_exists(const std::string& plc_name) = 0;
  // The pool that restores HDB files in parallel.
  virtual CTaskcrewPtr get_read_pool() = 0;
  // The differences-fixed marker "<HDB file>.dff": the HDB's generation mark and the time.
  virtual void save_dff_file(const std::string& plc_name) = 0;
  // The marker exists and names the generation mark of the live HDB.
  virtual bool read_dff_file(const std::string& plc_name) = 0;
  // The whole-directory-scanned marker "<HDB file>.sed".
  virtual void save_sed_file(const std::string& plc_name) = 0;
  virtual bool sed_file_exists(const std::string& plc_name) = 0;

 protected:
  ~CPrintvault() = default;
};
