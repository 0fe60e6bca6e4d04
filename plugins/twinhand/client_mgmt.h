#pragma once
// The client users of the console: their table in an SQLite database, the
// login challenges, the logged-in links, and the user operations.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "twinhand.h"
#include "vorn/cfg_objects.h"
#include "vorn/global_cls.h"
#include "vorn/language.h"
#include "vorn/net.h"
#include "vorn/sql.h"
#include "vorn/thread_annotations.h"

namespace vorn::twinhand {

// One logged-in link; the entry does not keep the link alive.
struct CLoginHost {
  std::weak_ptr<CNetLink> link;
};

class CClientMgmtImpl : public CLanguage, public CClientMgmt {
 public:
  // Opens the users database (from its ".ori" copy when it is missing).
  explicit CClientMgmtImpl(const CGlobalClsPtr& registry);

  // A new challenge, good for one login on this link.
  std::uint64_t new_login_challenge(const CNetLinkPtr& link);
  std::uint32_t login(const CNetLinkPtr& link, const std::shared_ptr<CLoginRecord>& record);
  bool check_ip_list(const std::string& user, const std::string& ip, const CNetLinkPtr& link, bool white,
                     const std::string& list);
  CBufPtr user_op(const CNetLinkPtr& link, const std::shared_ptr<CUserOpRecord>& request);
  bool is_logged_in(const CNetLinkPtr& link) override;
  void log_peer_line(const CNetLinkPtr& link, const std::string& text, std::uint32_t level,
                     std::uint32_t log_id);

  // Failed logins from one address before its answers are held back.
  static constexpr std::uint32_t kFailuresBeforeBackoff = 5;
  static constexpr std::size_t kMaxChallenges = 65;

 private:
  struct Challenge {
    std::uint64_t value;
    std::weak_ptr<CNetLink> link;
  };
  struct Failures {
    std::uint32_t count = 0;
    std::chrono::steady_clock::time_point until{};
    bool logged = false;
  };
  std::uint32_t check_login(const CNetLinkPtr& link, const CLoginFields& fields, const std::string& ip);
  // The link that a link object stands for (the connection, not the view of one command).
  static CNetLinkPtr underlying(const CNetLinkPtr& link);
  bool backing_off(const std::string& ip);
  bool logged_in_locked(const CNetLinkPtr& wanted) VORN_REQUIRES(login_mutex_);
  void note_result(const CNetLinkPtr& link, const std::string& ip, std::uint32_t result);

  CGlobalClsPtr registry_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CCrypto> crypto_;
  std::shared_ptr<CCfg> cfg_;
  std::shared_ptr<CSqlDb> db_;
  vorn::Mutex challenge_mutex_;
  std::deque<Challenge> challenges_ VORN_GUARDED_BY(challenge_mutex_);
  vorn::Mutex login_mutex_;
  std::vector<CLoginHost> logged_in_ VORN_GUARDED_BY(login_mutex_);
  vorn::Mutex failures_mutex_;
  std::map<std::string, Failures> failures_ VORN_GUARDED_BY(failures_mutex_);
};

}  // namespace vorn::twinhand
