#pragma once
// The self-update plug-in: scheduled and asynchronous runs; one run fetches
// the signed update list, the files that differ from the installed ones, and
// hands over to the upgrade program. Nothing downloaded replaces a file
// before it has been checked.
#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "update_list.h"
#include "vorn/cfg.h"
#include "vorn/compress.h"
#include "vorn/crypto.h"
#include "vorn/global_cls.h"
#include "vorn/language.h"
#include "vorn/ssl.h"
#include "vorn/timewheel.h"
#include "vorn/update.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"

// Mode bits of a program the update writes: octal 010755, add rwxr-xr-x.
inline constexpr std::uint32_t kProgramMode = 4589;

namespace Poco {
class URI;
namespace Net {
class HTTPClientSession;
}
}  // namespace Poco

// A temporary download, removed when it goes out of scope unless kept.
class TempDownload {
 public:
  explicit TempDownload(std::wstring path) : path_(std::move(path)) {}
  ~TempDownload();
  TempDownload(const TempDownload&) = delete;
  TempDownload& operator=(const TempDownload&) = delete;
  void keep() { path_.clear(); }

 private:
  std::wstring path_;
};

// Local paths in the order of their path elements.
struct PathOrder {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

class CUpdateImpl : public global_cls_base<CUpdateImpl>,
                    public CUpdateXMLParser,
                    public CUpdate,
                    public CLanguage,
                    public std::enable_shared_from_this<CUpdateImpl> {
 public:
  explicit CUpdateImpl(const CGlobalClsPtr& registry);

  void start() override;
  bool update(bool forced, bool download_only, bool avdb) override;
  const std::string& get_cached_string() override { return spare_text_; }
  void update_async(bool forced, bool download_only, bool avdb) override;
  bool download(const std::string& url, const std::wstring& path, bool decompress) override;
  bool verify_signature(const std::wstring& file, const std::wstring& signature) override;

  // The body of scheduled and asynchronous runs: a run, and the product's
  // exit when it handed over.
  void run_update_task(bool forced, bool download_only, bool avdb);
  bool on_entry(const CXMLValPtr& entry) override;

 private:
  // --- the run
  bool run_steps(bool download_only, bool avdb);
  bool check_dead_loop();
  void reset_dead_loop_counter();
  bool launch_upgrade_program();
  void replay_temporary_log();
  std::string file_hash(const std::wstring& path);
  void update_thread(std::weak_ptr<CUpdateImpl> self, bool forced, bool download_only, bool avdb);

  // --- downloads
  // One GET of url, its body (unpacked when decompress, at most limit bytes)
  // stored at a temporary name beside path: that name, or nothing when the
  // download failed (its line logged). Errors before the body throw.
  std::optional<std::wstring> fetch(const std::string& url, const std::wstring& path, bool decompress,
                                    std::uint64_t limit);
  std::optional<std::wstring> http_get(Poco::Net::HTTPClientSession& session, const Poco::URI& uri,
                                       const std::wstring& path, bool decompress, std::uint64_t limit);
  std::optional<std::wstring> save_download(std::istream& body, const std::string& url, const std::wstring& path,
                                            bool decompress, std::uint64_t limit);
  // The checked temporary file takes the place of path, the file there kept
  // as path + ".old"; false (and the line logged) when it could not.
  bool install(const std::wstring& temp, const std::wstring& path, const std::string& url);
  // The line of a download that could not be stored; only in a catch block.
  void log_save_failure(const std::string& url);

  // --- the list
  bool fetch_update_list();
  bool try_list_location(const std::string& list_url, const std::string& sig_url);
  bool is_valid_update_list(const std::wstring& list, const std::wstring& sig);
  // The list's signing time (signed_at) is no older than that of the list
  // applied last; false (and the line logged) otherwise.
  bool is_newest_update_list(const std::wstring& sig, std::int64_t& signed_at);
  void store_list_time(std::int64_t signed_at);
  std::string first_level_directory();
  std::string second_level_directory();
  std::string current_list_directory();
  std::string resolve_download_address(const std::string& address);
  void log_try_download(const std::string& address);

  // --- changed files
  bool download_changed_files();
  bool is_direct(const std::wstring& path);
  void reuse_fetched(const std::wstring& path, bool direct, const CXMLVal& entry, const std::wstring& stored);
  bool download_file(const std::wstring& path, bool direct, const CXMLVal& entry);
  std::uint64_t unpack_limit(const CXMLVal* entry);

  void log(const std::string& text, std::uint32_t level);
  std::string utf8(const std::wstring& w) { return utility_->util_wide_to_utf8(w); }

  CGlobalClsPtr global_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCompress> compress_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CSsl> ssl_;
  std::shared_ptr<CTimewheel> timewheel_;
  std::shared_ptr<CWinchore> winchore_;
  std::shared_ptr<CAvCfg> av_cfg_;

  bool list_at_second_level_ = false;
  bool list_at_first_level_ = false;
  bool avdb_run_ = false;

  std::wstring local_list_path_;
  std::wstring local_sig_path_;
  std::wstring product_dir_;
  std::wstring upgrade_program_path_;
  std::wstring upgrade_program_dir_;
  std::wstring third_direct_dir_;
  std::wstring avdb_dir_;

  // The configured address, and the one of the current run with its
  // overrides applied.
  std::string configured_base_;
  std::string server_base_;
  std::string spare_text_;

  std::map<std::wstring, CXMLValPtr, PathOrder> files_to_update_;
  std::map<std::string, std::wstring> fetched_by_hash_;
  std::list<CRddPolicyPtr> update_schedules_;
  std::mutex run_lock_;
  // No download of the current run goes on past this.
  std::chrono::steady_clock::time_point run_deadline_ = std::chrono::steady_clock::time_point::max();
};
