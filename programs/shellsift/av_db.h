#pragma once
// The scanner databases (".avd" SQLite files, format in avd_format.md): the
// model of one file, its loading, and the set of loaded databases that one
// reload thread keeps current while scans read it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "vorn/utility.h"

#include "keyword_filter.h"

class CCrypto;

namespace vorn::shellsift {

// One row of the kw table.
struct CSHELLSIFT_KW_DETAIL_INFO {
  bool case_sensitive = false;
  std::uint32_t av_type = 1;
  // Set for rows whose kw_is_regex is 1.
  std::shared_ptr<boost::regex> regex;
  // The finder of the texts of the pattern's file condition
  // (file_condition_texts), when it has one: the pattern is tried only in a
  // file that holds one of them.
  std::shared_ptr<const MultiFinder> file_condition;
  // The same of its file exclusion (file_exclusion_texts): the pattern is
  // tried only in a file that holds none of them.
  std::shared_ptr<const MultiFinder> file_exclusion;
};
using CKwInfoPtr = std::shared_ptr<CSHELLSIFT_KW_DETAIL_INFO>;

// One database file.
struct CAVDBItem {
  // Steady-clock nanoseconds of the last (re)load; 0 for one never loaded.
  std::int64_t load_stamp = 0;
  // SHA-256 of the whole file at its last load (in a one-shot scan, its
  // identity: device, inode, size and times).
  std::string file_digest;
  std::map<std::string, CKwInfoPtr> plain_keywords;
  std::map<std::string, CKwInfoPtr> regex_keywords;
  // gid -> (total_sid_count, hit_threshold)
  std::map<std::uint32_t, std::pair<std::uint32_t, double>> groups;
  // text form of sig_data -> (sid, gids)
  std::map<std::string, std::pair<std::uint32_t, std::set<std::uint32_t>>> signatures;
  // Digests the lines matched against the signatures; set while there are any.
  std::shared_ptr<CCrypto> line_digests;
  // Built from the two keyword maps whenever they change.
  std::shared_ptr<const KeywordFilter> filter;
  // The last reload pass whose listing held the file.
  std::uint64_t seen_pass = 0;
};
using CAVDBItemPtr = std::shared_ptr<CAVDBItem>;

// The loaded databases under their UTF-8 full paths, consulted in byte order.
class CAvDbSet {
 public:
  using StatusFn = std::function<void(const std::string&)>;
  // The crypto interface, asked for when digests are first needed (it may
  // load the module then); throws when there is none.
  using CryptoSource = std::function<std::shared_ptr<CCrypto>()>;
  CAvDbSet(std::shared_ptr<CUtility> utility, CryptoSource crypto, StatusFn status);

  // A one-shot scan tells a database's change by its file's identity, not
  // its digest, and so needs no crypto for a database without signatures.
  // Set before the first pass.
  void tell_change_by_identity() { change_by_identity_ = true; }

  // One pass of the reload thread over dir: every "avd" file whose digest
  // changed is loaded again; threshold makes the groups' hit thresholds.
  void reload_pass(const std::wstring& dir, double threshold);
  // Loads or reloads one directory entry; the caller holds the lock exclusively.
  void load_av_db(const std::wstring& path, double threshold);

  // Runs a task beside the caller; false when it cannot be run.
  using RunBeside = std::function<bool(std::function<void()>)>;
  // Up to `helpers` tasks run through run_beside help a load compile its
  // expressions; none by default. Set before the first pass.
  void set_load_helpers(RunBeside run_beside, unsigned helpers) {
    run_beside_ = std::move(run_beside);
    helpers_ = helpers;
  }

  // Readers hold this shared while they use the databases.
  std::shared_mutex& lock() { return lock_; }
  const std::map<std::string, CAVDBItemPtr>& dbs() const { return av_dbs_; }
  bool files_listed() const { return av_files_listed_; }

  // Passes ended so far, and a wait of at most limit on the clock for a pass
  // after the first seen ones: a reader that waits for databases looks again
  // as soon as a pass has ended.
  std::uint64_t passes();
  void wait_for_pass(CClock& clock, std::uint64_t seen, std::chrono::milliseconds limit);

 private:
  void prune_av_dbs(std::int64_t cut_off);

  std::shared_ptr<CUtility> utility_;
  CryptoSource crypto_;
  bool change_by_identity_ = false;
  StatusFn status_;
  RunBeside run_beside_;
  unsigned helpers_ = 0;
  std::shared_mutex lock_;
  std::map<std::string, CAVDBItemPtr> av_dbs_;
  bool av_files_listed_ = false;
  std::mutex pass_mutex_;
  std::condition_variable pass_cv_;
  std::uint64_t passes_ = 0;
};

}  // namespace vorn::shellsift
