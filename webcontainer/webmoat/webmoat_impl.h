#pragma once
// The web-container engine: its own registry with utility, winchore, crypto
// and ipc loaded from the engine's directory, the configuration beside it, the
// URL rules and the tamper check over the link to the master.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "anti_sql_injection.h"
#include "rate_limited.h"
#include "vorn/global_cls.h"
#include "vorn/ipc.h"
#include "vorn/utility.h"
#include "vorn/thread_annotations.h"
#include "vorn/webmoat.h"
#include "zrp_in_web.h"

class CCrypto;

class CWebmoatImpl : public CWebmoat, public std::enable_shared_from_this<CWebmoatImpl> {
 public:
  static constexpr std::uint16_t kDefaultMasterPort = 44311;

  explicit CWebmoatImpl(const std::wstring& module_path);
  ~CWebmoatImpl() override;

  bool init() override;
  bool load_config(char* page_buffer, std::uint32_t size) override;
  int user_access(const std::string& client_address, const std::string& method, const std::string& host,
                  const std::string& url, const std::wstring& physical_path) override;
  std::string copy_deny_page() override;
  void set_local_log(std::function<void(const std::string&)> sink) override;
  std::optional<std::uint64_t> web_epoch() override;

  struct LinkState;
  // The link to the master, made on first use; raises "[mwi,msimr] ipc NOT
  // ready!" without the ipc plug-in.
  CIpcLinkPtr get_link(std::shared_ptr<LinkState>* state = nullptr);
  void close_link();
  // The link's receive callback: 4098 to the current checker, 4097 reloads.
  static CBufPtr on_receive(const std::weak_ptr<CWebmoatImpl>& engine, const CIPC_SOCKET_RECV_CALL_BACK_PARA& para);
  // Children of a rule node in document order: "item" texts and "item_regex"
  // expressions, empty ones skipped.
  static void read_rule_list(const boost::property_tree::ptree& node, CAntiSQLInjection::text_list& texts,
                             CAntiSQLInjection::text_list& patterns);

  // The registry the engines of this process share (tests reach the
  // engine's utility plug-in through it).
  const CGlobalClsPtr& registry() const { return registry_; }
  std::shared_ptr<CZRPInWebContainer> current_checker();

 private:
  boost::property_tree::ptree read_config_tree(const std::wstring& path, std::uint32_t flag, const char* missing);
  void read_master_address(const boost::property_tree::ptree& tree);
  // False when the web-container settings are off (page, checker and matcher untouched).
  bool read_web_container_settings(const boost::property_tree::ptree& tree, std::string& page,
                                   CZRPInWebContainer& checker, CAntiSQLInjection& matcher);
  void read_anti_sql_injection(const boost::property_tree::ptree& tree, CAntiSQLInjection& matcher);
  void copy_page_to_buffer();
  void await_first_connection(LinkState& state);
  void report(const std::string& text, std::uint32_t level);
  void write_local(const std::string& line, std::uint32_t level);
  void note_unchecked(CZRPInWebContainer::unchecked why, const std::string& path, const std::string& detail);
  std::uint32_t read_u32(const boost::property_tree::ptree& tree, const std::string& key, std::uint32_t dflt);

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CIpc> ipc_;

  vorn::Mutex pid_mutex_;
  std::uint64_t pid_ VORN_GUARDED_BY(pid_mutex_) = ~std::uint64_t{0};

  // Written only by configuration loads, which one mutex serialises (and
  // under page_mutex_, which copying it into the page buffer takes).
  std::string deny_page_;

  vorn::SharedMutex checker_mutex_;
  std::shared_ptr<CZRPInWebContainer> checker_ VORN_GUARDED_BY(checker_mutex_);
  vorn::SharedMutex matcher_mutex_;
  std::shared_ptr<CAntiSQLInjection> matcher_ VORN_GUARDED_BY(matcher_mutex_);
  // Guards the link and the master's address and port it is made with.
  vorn::SharedMutex link_mutex_;
  CIpcLinkPtr link_ VORN_GUARDED_BY(link_mutex_);
  std::shared_ptr<LinkState> link_state_ VORN_GUARDED_BY(link_mutex_);
  bool last_link_never_up_ VORN_GUARDED_BY(link_mutex_) = false;

  std::wstring module_path_;
  std::wstring engine_dir_;
  std::wstring cfg_path_;
  std::wstring tunables_path_;
  std::string master_addr_ VORN_GUARDED_BY(link_mutex_) = "127.0.0.1";
  std::uint16_t master_port_ VORN_GUARDED_BY(link_mutex_) = kDefaultMasterPort;

  // The connector's page buffer; written by loads and read by
  // copy_deny_page under page_mutex_.
  vorn::Mutex page_mutex_;
  char* page_buffer_ VORN_GUARDED_BY(page_mutex_) = nullptr;
  std::uint32_t page_size_ VORN_GUARDED_BY(page_mutex_) = 0;

  // Loads from the connector's thread and from the link's reload command run one at a time.
  vorn::Mutex load_mutex_;

  vorn::Mutex local_log_mutex_;
  std::function<void(const std::string&)> local_log_ VORN_GUARDED_BY(local_log_mutex_);
  vorn::webcontainer::RateLimitedLine not_sent_line_;
  vorn::webcontainer::RateLimitedLine no_answer_line_;
};
