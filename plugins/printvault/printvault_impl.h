#pragma once
// The front of the hash database: one HDB per monitor policy, found again by
// the policy's name, and the policy's marker files beside its HDB file.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/global_cls.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/printvault.h"
#include "vorn/tunables.h"
#include "vorn/utility.h"

class CPrintvaultImpl : public global_cls_base<CPrintvaultImpl>, public CPrintvault {
 public:
  explicit CPrintvaultImpl(const CGlobalClsPtr& registry);

  std::wstring& find_file_by_hash(std::wstring& out, const std::string& hash, std::uint8_t flag) override;
  CHashDBPtr& create_hash_db(CHashDBPtr& out, const std::shared_ptr<CMonitorPLC>& policy) override;
  CHashDBPtr& get_hash_db(CHashDBPtr& out, const std::string& plc_name) override;
  std::wstring& get_hdb_file_path(std::wstring& out, const std::string& plc_name) override;
  bool hdb_file_exists(const std::string& plc_name) override;
  CTaskcrewPtr get_read_pool() override { return read_pool_; }
  void save_dff_file(const std::string& plc_name) override;
  bool read_dff_file(const std::string& plc_name) override;
  void save_sed_file(const std::string& plc_name) override;
  bool sed_file_exists(const std::string& plc_name) override;

 private:
  // The HDB file path followed by the marker's suffix.
  std::wstring marker_path(const std::string& plc_name, const char* suffix);
  CHashDBPtr live_hash_db(const std::string& plc_name);

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CLocale> locale_;
  std::shared_ptr<CTunables> tunables_;
  std::wstring hdb_dir_;
  std::uint32_t hash_algorithm_ = 0;
  std::mutex map_mutex_;
  std::map<std::string, std::weak_ptr<CHashDB>> hdbs_;
  CTaskcrewPtr read_pool_;
};
