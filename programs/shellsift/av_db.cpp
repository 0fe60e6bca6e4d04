#include "av_db.h"

#include <Poco/Data/LOB.h>
#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Data/Session.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "vorn/byte_order.h"
#include "vorn/crypto.h"
#include "vorn/exc_text.h"
#include "vorn/sql.h"
#include "vorn/text.h"

using namespace Poco::Data::Keywords;
namespace fs = std::filesystem;

namespace vorn::shellsift {

namespace {

constexpr std::uint32_t kSha256 = 4;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<const KeywordFilter> make_filter(const CAVDBItem& item) {
  std::vector<std::string> plain, patterns;
  for (const auto& [k, info] : item.plain_keywords) plain.push_back(k);
  for (const auto& [p, info] : item.regex_keywords)
    if (info->regex) patterns.push_back(p);
  return std::make_shared<KeywordFilter>(plain, patterns);
}

}  // namespace

CAvDbSet::CAvDbSet(std::shared_ptr<CUtility> utility, std::shared_ptr<CCrypto> crypto, std::shared_ptr<CSql> sql,
                   StatusFn status)
    : utility_(std::move(utility)), crypto_(std::move(crypto)), sql_(std::move(sql)), status_(std::move(status)) {}

void CAvDbSet::load_av_db(const std::wstring& path, double threshold) {
  if (utility_->util_file_extension(path) != "avd") return;
  const std::string key = utility_->util_wide_to_utf8(path);
  auto& slot = av_dbs_[key];
  if (!slot) slot = std::make_shared<CAVDBItem>();
  CAVDBItem& item = *slot;
  item.seen_pass = passes_ + 1;

  const std::string digest = crypto_->crypto_hash_file(path, kSha256);
  if (digest == item.file_digest) return;

  std::shared_ptr<CSqlDb> db;
  sql_->sql_open_session(db, "SQLite", key, true);
  auto& session = db->sql_db_session();
  // A file that is no database fails here, before the tables' own blocks.
  {
    Poco::Int32 version = 0;
    session << "PRAGMA schema_version", into(version), now;
  }

  std::size_t plain_count = 0, regex_count = 0, group_count = 0, signature_count = 0;
  try {
    std::vector<std::string> kw;
    std::vector<Poco::Int32> is_regex, case_sensitive, av_type;
    session << "SELECT kw,kw_is_regex,kw_case_sensitive,kw_av_type FROM kw", into(kw), into(is_regex),
        into(case_sensitive), into(av_type), now;
    if (kw.size() == is_regex.size() && kw.size() == case_sensitive.size() && kw.size() == av_type.size()) {
      item.plain_keywords.clear();
      item.regex_keywords.clear();
      try {
        for (std::size_t i = 0; i < kw.size(); ++i) {
          auto info = std::make_shared<CSHELLSIFT_KW_DETAIL_INFO>();
          info->case_sensitive = case_sensitive[i] != 0;
          info->av_type = static_cast<std::uint32_t>(av_type[i]);
          if (is_regex[i] == 1) {
            info->regex = utility_->util_make_regex(info->case_sensitive, kw[i]);
            item.regex_keywords.emplace(kw[i], info);
          } else {
            item.plain_keywords.emplace(kw[i], info);
          }
        }
      } catch (...) {
        item.filter = make_filter(item);
        throw;
      }
      item.filter = make_filter(item);
      plain_count = item.plain_keywords.size();
      regex_count = item.regex_keywords.size();
    }
  } catch (...) {
  }
  try {
    std::vector<Poco::UInt32> gid, total;
    session << "SELECT gid,total_sid_count FROM [group]", into(gid), into(total), now;
    if (gid.size() != total.size()) throw std::runtime_error("[savk,trkd] Data corruppted-1!");
    item.groups.clear();
    for (std::size_t i = 0; i < gid.size(); ++i)
      item.groups.emplace(gid[i], std::make_pair(total[i], static_cast<double>(total[i]) * threshold));
    group_count = item.groups.size();
  } catch (...) {
  }
  try {
    std::vector<Poco::UInt32> sid;
    std::vector<Poco::Data::BLOB> sig_data, all_gid;
    session << "SELECT sid,sig_data,all_gid FROM [signature]", into(sid), into(sig_data), into(all_gid), now;
    if (sid.size() != sig_data.size() || sid.size() != all_gid.size())
      throw std::runtime_error("[savk,trkd] Data corruppted-2!");
    item.signatures.clear();
    for (std::size_t i = 0; i < sid.size(); ++i) {
      const auto& sig = sig_data[i].content();
      std::string text = crypto_->crypto_hash_bytes_to_text(sig.data(), sig.size());
      std::set<std::uint32_t> gids;
      const auto& g = all_gid[i].content();
      for (std::size_t at = 0; at + 4 <= g.size(); at += 4)
        gids.insert(static_cast<std::uint32_t>(vorn::read_be(g.data() + at, 4)));
      item.signatures.emplace(std::move(text), std::make_pair(static_cast<std::uint32_t>(sid[i]), std::move(gids)));
    }
    signature_count = item.signatures.size();
  } catch (...) {
  }
  item.file_digest = digest;
  item.load_stamp = steady_ns();
  db.reset();

  std::ostringstream line;
  line << "Signature reloaded." << " [ori]=" << plain_count << " [regex]=" << regex_count << " [group]=" << group_count
       << " [signature]=" << signature_count << " [ds]=" << key;
  status_(line.str());
}

void CAvDbSet::reload_pass(const std::wstring& dir, double threshold) {
  std::string failure;
  try {
    std::unique_lock<std::shared_mutex> lock(lock_);
    av_files_listed_ = false;
    std::error_code ec;
    const auto st = fs::status(vorn::to_fs_path(dir), ec);
    const bool dir_there = !ec && st.type() != fs::file_type::not_found;
    if (dir_there) {
      auto list = utility_->util_list_dir(dir, 0, true);
      if (list && !list->empty()) {
        av_files_listed_ = true;
        for (const auto& entry : *list) {
          std::string text;
          try {
            load_av_db(entry, threshold);
          } catch (const Poco::Data::SQLite::SQLiteException& e) {
            text = "[savk,trkd,SQLiteException] code=" + std::to_string(e.code()) + ",info=" + e.displayText();
          } catch (const Poco::Exception& e) {
            text = "[savk,trkd,PCE] info=" + e.displayText();
          } catch (const std::exception& e) {
            text = std::string("[savk,trkd,STDE] info=") + e.what();
          } catch (...) {
            text = "[savk,trkd,OTHE]";
          }
          if (!text.empty()) status_(text);
        }
      }
      prune_av_dbs(static_cast<std::int64_t>(passes_ + 1));
    }
  } catch (...) {
    failure = vorn::failure_text(*utility_, "savk,trkd");
  }
  {
    std::lock_guard<std::mutex> lock(pass_mutex_);
    ++passes_;
  }
  pass_cv_.notify_all();
  if (!failure.empty()) status_(failure);
}

// Entries whose files this pass did not list are dropped: a database taken
// out of the directory stops counting at the next pass.
void CAvDbSet::prune_av_dbs(std::int64_t pass) {
  for (auto it = av_dbs_.begin(); it != av_dbs_.end();) {
    if (static_cast<std::int64_t>(it->second->seen_pass) < pass) {
      status_("Shrink one old db: " + it->first);
      it = av_dbs_.erase(it);
    } else {
      ++it;
    }
  }
}

std::uint64_t CAvDbSet::passes() {
  std::lock_guard<std::mutex> lock(pass_mutex_);
  return passes_;
}

void CAvDbSet::wait_for_pass(CClock& clock, std::uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(pass_mutex_);
  clock.wait_for(pass_cv_, lock, limit, [&] { return passes_ > seen; });
}

}  // namespace vorn::shellsift
