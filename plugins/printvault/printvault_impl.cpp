/*
 * Keeps a map from policy name to hash database and derives every file path from that name. The
 * map holds weak pointers, so a database lives only as long as its users hold it, and expired
 * entries are dropped when a lookup or search meets them. map_mutex_ guards the map. The .dff
 * marker ties itself to a live database through get_rdm(), while the .sed marker counts by its
 * mere presence.
 */
#include "printvault_impl.h"

#include <ctime>
#include <stdexcept>

#include "hash_db_impl.h"
#include "path_helpers.h"
#include "vorn/monitor_plc.h"
#include "vorn/taskcrew.h"
#include "vorn/time_text.h"
#include "vorn/byte_order.h"

namespace {
// " YYYY-MM-DD HH:MM:SS" in local time.
std::string marker_time_text(std::uint64_t epoch_s) {
  return vorn::local_time_text(static_cast<std::int64_t>(epoch_s), " %Y-%m-%d %H:%M:%S");
}
}  // namespace

CPrintvaultImpl::CPrintvaultImpl(const CGlobalClsPtr& registry) : registry_(registry) {
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
  crypto_ = vorn::required(registry->get_crypto(), "bad crypto init!");
  locale_ = vorn::required(registry->get_locale(), "bad locale init!");
  log_ = vorn::required(registry->get_log(), "bad log init!");
  tunables_ = vorn::required(registry->get_tunables(), "bad tunables init!");
  // The directory and the algorithm are read once here, so later changes to the tunables do not
  // reach this object.
  hdb_dir_ = tunables_->get_hdb_dir();
  hash_algorithm_ = tunables_->get_hash_algorithm();

  auto cfg = vorn::required(registry->get_cfg(), "bad cfg init!");
  auto taskcrew = vorn::required(registry->get_taskcrew(), "bad taskcrew init!");
  CPoolCfgPtr pool_cfg;
  // The pool's name is set on a clone, which leaves the default configuration's own name alone.
  cfg->cfg_get_default_pool_cfg()->pool_cfg_clone(pool_cfg);
  pool_cfg->pool_cfg_set_name("SDBI-Read");
  read_pool_ = taskcrew->create_pool(pool_cfg);
}

std::wstring& CPrintvaultImpl::get_hdb_file_path(std::wstring& out, const std::string& plc_name) {
  if (plc_name.empty()) throw std::runtime_error("[sdi,ghdfbpn] Policy name is empty!");
  // The name becomes a file name: it must not lead out of the HDB directory.
  if (utility_->util_is_illegal_obj_name(plc_name))
    throw std::runtime_error("[sdi,ghdfbpn] Policy name can NOT be a file name! [plc_name]=" + plc_name);
  out = hdb_dir_;
  vorn::tunables::path_join(out, utility_->util_utf8_to_wide(plc_name) + L".hdb");
  return out;
}

// Policy "web" with ".dff" gives the path of web.hdb followed by .dff. A bad policy name throws
// here as it does for the HDB file itself.
std::wstring CPrintvaultImpl::marker_path(const std::string& plc_name, const char* suffix) {
  std::wstring hdb;
  return append_path_ext(get_hdb_file_path(hdb, plc_name), suffix);
}

// The caller's pointer is the one that keeps the new database alive. A database made earlier for
// the same policy stays valid for its holders but is no longer found by name.
CHashDBPtr& CPrintvaultImpl::create_hash_db(CHashDBPtr& out, const std::shared_ptr<CMonitorPLC>& policy) {
  vorn::required(policy, "[sdi,chd] bad monitor policy!");
  std::lock_guard<std::mutex> lock(map_mutex_);
  const std::string& name = policy->get_plc_name();
  // emplace does not overwrite an existing key, so the old entry has to go first. It stays gone if
  // building the path or the database throws.
  hdbs_.erase(name);
  std::wstring path;
  get_hdb_file_path(path, name);
  out = std::make_shared<CHashDBImpl>(registry_, hash_algorithm_, path, policy);
  hdbs_.emplace(name, out);
  return out;
}

// out is null when the policy has no database or its last holder has let go.
CHashDBPtr& CPrintvaultImpl::get_hash_db(CHashDBPtr& out, const std::string& plc_name) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  out.reset();
  auto it = hdbs_.find(plc_name);
  if (it == hdbs_.end()) return out;
  out = it->second.lock();
  if (!out) hdbs_.erase(it);
  return out;
}

CHashDBPtr CPrintvaultImpl::live_hash_db(const std::string& plc_name) {
  CHashDBPtr hdb;
  return get_hash_db(hdb, plc_name);
}

// Databases are asked in the order of their policy names and the first hit wins. The map stays
// locked for the whole search, including any reading of files that a nonzero flag asks for.
std::wstring& CPrintvaultImpl::find_file_by_hash(std::wstring& out, const std::string& hash,
                                                 std::uint8_t flag) {
  out.clear();
  if (hash.empty()) return out;
  std::lock_guard<std::mutex> lock(map_mutex_);
  for (auto it = hdbs_.begin(); it != hdbs_.end();) {
    auto hdb = it->second.lock();
    if (!hdb) {
      // erase already yields the next entry, so the step at the loop's end must be skipped.
      it = hdbs_.erase(it);
      continue;
    }
    if (!hdb->find_file_by_hash(out, hash, flag != 0).empty()) break;
    ++it;
  }
  return out;
}

bool CPrintvaultImpl::hdb_file_exists(const std::string& plc_name) {
  std::wstring path;
  return utility_->util_path_exists(get_hdb_file_path(path, plc_name), 0);
}

// Needs a live database. The file is eight big-endian bytes of get_rdm() followed by the local
// time: 8 + 20 = 28 bytes for a four-digit year.
void CPrintvaultImpl::save_dff_file(const std::string& plc_name) {
  std::wstring path = marker_path(plc_name, ".dff");
  auto hdb = live_hash_db(plc_name);
  if (!hdb) throw std::runtime_error("[SDBI,shehdff] HDB sp NOT inited.[plc_name]=" + plc_name);
  std::string text = marker_time_text(utility_->util_now());
  CBufPtr buf = utility_->util_make_buf(8 + text.size());
  std::uint8_t* p = buf->cbuf_data();
  vorn::write_be(p, hdb->get_rdm(), 8);
  std::copy(text.begin(), text.end(), p + 8);
  utility_->util_write_buffer_file(path, buf, 1);
}

// True only if the marker's first eight bytes equal the live database's get_rdm(). A missing or
// short file, or no live database, gives false; the time text is not looked at.
bool CPrintvaultImpl::read_dff_file(const std::string& plc_name) {
  std::wstring path = marker_path(plc_name, ".dff");
  if (!utility_->util_path_exists(path, 1)) return false;
  CBufPtr buf = utility_->util_read_file_buffer(path, 0);
  if (!buf || buf->cbuf_size() < 8) return false;
  const std::uint64_t rdm = vorn::read_be(buf->cbuf_data(), 8);
  auto hdb = live_hash_db(plc_name);
  return hdb && rdm == hdb->get_rdm();
}

void CPrintvaultImpl::save_sed_file(const std::string& plc_name) {
  std::string text = utility_->util_now_text(0);
  std::wstring path = marker_path(plc_name, ".sed");
  // The directories are made first, because this marker needs no database and may be written
  // before anything else is there.
  utility_->util_make_parent_dirs(path);
  utility_->util_write_file(path, text.data(), text.size(), 1);
}

bool CPrintvaultImpl::sed_file_exists(const std::string& plc_name) {
  return utility_->util_path_exists(marker_path(plc_name, ".sed"), 0);
}
