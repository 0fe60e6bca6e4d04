#include "av_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "vorn/byte_order.h"
#include "vorn/crypto.h"
#include "vorn/exc_text.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace vorn::shellsift {

namespace {

constexpr std::uint32_t kSha256 = 4;
// How long a read waits for a writer's lock on the file.
constexpr int kBusyWaitMs = 5000;

// A failure of SQLite itself, with its result code.
class SqliteFailure : public std::runtime_error {
 public:
  SqliteFailure(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One row of a statement being stepped; a NULL reads as 0 or empty.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  std::int32_t int32(int col) { return sqlite3_column_int(s_, col); }
  std::uint32_t uint32(int col) { return static_cast<std::uint32_t>(sqlite3_column_int(s_, col)); }
  std::string text(int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  std::string blob(int col) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }

 private:
  sqlite3_stmt* s_;
};

// A database file opened read-only with SQLite's own interface: the scanner
// needs three queries, and a data-access library is start-up paid by every
// scan before its first file.
class SqliteFile {
 public:
  explicit SqliteFile(const std::string& path) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      const std::string what = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      throw SqliteFailure(rc, what + " [path]=" + path);
    }
    sqlite3_busy_timeout(db_, kBusyWaitMs);
  }
  ~SqliteFile() { sqlite3_close(db_); }
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  // Every row of the query; throws on any failure, rows seen so far given.
  template <class Row>
  void each(const char* sql, Row on_row) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) throw SqliteFailure(rc, sqlite3_errmsg(db_));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, sqlite3_finalize);
    Statement row(stmt);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) on_row(row);
    if (rc != SQLITE_DONE) throw SqliteFailure(rc, sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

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

// Calls work(0) .. work(n - 1), each once, and returns when every call has
// ended: work(0) on the calling thread first (give it the longest job), the
// others on it and on up to `helpers` tasks run beside it. The first helper
// starts the others, so that starting them does not hold up the caller; a
// helper that starts late finds nothing left to do. work must not throw.
void for_each_index(std::size_t n, unsigned helpers, const CAvDbSet::RunBeside& run_beside,
                    const std::function<void(std::size_t)>& work) {
  if (n == 0) return;
  struct Shared {
    std::atomic<std::size_t> next{1};
    std::size_t n = 0;
    std::function<void(std::size_t)> work;
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t done = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->n = n;
  shared->work = work;
  auto drain = [shared](std::size_t mine) {
    for (std::size_t i; (i = shared->next++) < shared->n; ++mine) shared->work(i);
    if (mine == 0) return;
    std::lock_guard<std::mutex> lock(shared->mutex);
    if ((shared->done += mine) == shared->n) shared->all_done.notify_all();
  };
  const std::size_t wanted = std::min<std::size_t>(helpers, n - 1);
  if (run_beside && wanted > 0)
    run_beside([run_beside, wanted, drain] {
      for (std::size_t h = 1; h < wanted; ++h)
        if (!run_beside([drain] { drain(0); })) break;
      drain(0);
    });
  shared->work(0);
  drain(1);
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->all_done.wait(lock, [&] { return shared->done == shared->n; });
}

// What tells a file's change without reading it: device, inode, size,
// modification and change times.
std::string file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << st.st_dev << ':' << st.st_ino << ':' << st.st_size << ':' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec
      << ':' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
  return out.str();
}

}  // namespace

CAvDbSet::CAvDbSet(std::shared_ptr<CUtility> utility, CryptoSource crypto, StatusFn status)
    : utility_(std::move(utility)), crypto_(std::move(crypto)), status_(std::move(status)) {}

void CAvDbSet::load_av_db(const std::wstring& path, double threshold) {
  if (utility_->util_file_extension(path) != "avd") return;
  const std::string key = utility_->util_wide_to_utf8(path);
  auto& slot = av_dbs_[key];
  if (!slot) slot = std::make_shared<CAVDBItem>();
  CAVDBItem& item = *slot;
  item.seen_pass = passes_ + 1;

  const std::string digest = change_by_identity_ ? file_identity(key) : crypto_()->crypto_hash_file(path, kSha256);
  if (digest == item.file_digest) return;

  SqliteFile db(key);
  // A file that is no database fails here, before the tables' own blocks.
  db.each("PRAGMA schema_version", [](Statement&) {});

  std::size_t plain_count = 0, regex_count = 0, group_count = 0, signature_count = 0;
  try {
    std::vector<std::string> kw;
    std::vector<std::int32_t> is_regex, case_sensitive, av_type;
    db.each("SELECT kw,kw_is_regex,kw_case_sensitive,kw_av_type FROM kw", [&](Statement& row) {
      kw.push_back(row.text(0));
      is_regex.push_back(row.int32(1));
      case_sensitive.push_back(row.int32(2));
      av_type.push_back(row.int32(3));
    });
    // The expressions compile, and the filter for the whole table builds,
    // beside each other when helpers are given; the table is then taken in
    // row order as before, up to the first expression that does not compile.
    std::vector<std::size_t> regex_rows;
    std::set<std::string> plain_keys, regex_keys;
    for (std::size_t i = 0; i < kw.size(); ++i) {
      if (is_regex[i] == 1) {
        regex_rows.push_back(i);
        regex_keys.insert(kw[i]);
      } else {
        plain_keys.insert(kw[i]);
      }
    }
    std::vector<std::shared_ptr<boost::regex>> compiled(kw.size());
    std::vector<std::exception_ptr> failed(kw.size());
    std::shared_ptr<const KeywordFilter> whole_table_filter;
    std::exception_ptr filter_failed;
    for_each_index(regex_rows.size() + 1, helpers_, run_beside_, [&](std::size_t job) {
      try {
        if (job == 0) {
          whole_table_filter = std::make_shared<KeywordFilter>(
              std::vector<std::string>(plain_keys.begin(), plain_keys.end()),
              std::vector<std::string>(regex_keys.begin(), regex_keys.end()));
        } else {
          const std::size_t row = regex_rows[job - 1];
          compiled[row] = utility_->util_make_regex(case_sensitive[row] != 0, kw[row]);
        }
      } catch (...) {
        (job == 0 ? filter_failed : failed[regex_rows[job - 1]]) = std::current_exception();
      }
    });
    item.plain_keywords.clear();
    item.regex_keywords.clear();
    try {
      // Patterns that name the same file texts share one finder, so that a scan reads a file for them once.
      std::map<std::vector<std::string>, std::shared_ptr<const MultiFinder>> finders;
      const auto finder_of = [&](std::vector<std::string> texts) {
        auto& f = finders[texts];
        if (!f) f = std::make_shared<const MultiFinder>(texts);
        return f;
      };
      for (std::size_t i = 0; i < kw.size(); ++i) {
        auto info = std::make_shared<CSHELLSIFT_KW_DETAIL_INFO>();
        info->case_sensitive = case_sensitive[i] != 0;
        info->av_type = static_cast<std::uint32_t>(av_type[i]);
        if (is_regex[i] == 1) {
          if (failed[i]) std::rethrow_exception(failed[i]);
          info->regex = std::move(compiled[i]);
          if (auto texts = file_condition_texts(kw[i]); !texts.empty()) info->file_condition = finder_of(texts);
          if (auto texts = file_exclusion_texts(kw[i]); !texts.empty()) info->file_exclusion = finder_of(texts);
          item.regex_keywords.emplace(kw[i], info);
        } else {
          item.plain_keywords.emplace(kw[i], info);
        }
      }
    } catch (...) {
      item.filter = make_filter(item);
      throw;
    }
    if (filter_failed) std::rethrow_exception(filter_failed);
    item.filter = std::move(whole_table_filter);
    plain_count = item.plain_keywords.size();
    regex_count = item.regex_keywords.size();
  } catch (...) {
  }
  try {
    std::vector<std::uint32_t> gid, total;
    db.each("SELECT gid,total_sid_count FROM [group]", [&](Statement& row) {
      gid.push_back(row.uint32(0));
      total.push_back(row.uint32(1));
    });
    item.groups.clear();
    for (std::size_t i = 0; i < gid.size(); ++i)
      item.groups.emplace(gid[i], std::make_pair(total[i], static_cast<double>(total[i]) * threshold));
    group_count = item.groups.size();
  } catch (...) {
  }
  try {
    std::vector<std::uint32_t> sid;
    std::vector<std::string> sig_data, all_gid;
    db.each("SELECT sid,sig_data,all_gid FROM [signature]", [&](Statement& row) {
      sid.push_back(row.uint32(0));
      sig_data.push_back(row.blob(1));
      all_gid.push_back(row.blob(2));
    });
    // Signatures are digests of lines: only they need the crypto module.
    std::shared_ptr<CCrypto> crypto = sid.empty() ? nullptr : crypto_();
    item.signatures.clear();
    item.line_digests = crypto;
    for (std::size_t i = 0; i < sid.size(); ++i) {
      const auto& sig = sig_data[i];
      std::string text =
          crypto->crypto_hash_bytes_to_text(reinterpret_cast<const std::uint8_t*>(sig.data()), sig.size());
      std::set<std::uint32_t> gids;
      const auto* g = reinterpret_cast<const std::uint8_t*>(all_gid[i].data());
      for (std::size_t at = 0; at + 4 <= all_gid[i].size(); at += 4)
        gids.insert(static_cast<std::uint32_t>(vorn::read_be(g + at, 4)));
      item.signatures.emplace(std::move(text), std::make_pair(sid[i], std::move(gids)));
    }
    signature_count = item.signatures.size();
  } catch (...) {
  }
  item.file_digest = digest;
  item.load_stamp = steady_ns();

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
          } catch (const SqliteFailure& e) {
            text = "[savk,trkd,SQLiteException] code=" + std::to_string(e.code()) + ",info=" + e.what();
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
