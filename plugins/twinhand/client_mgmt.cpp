// The console's client users: the users table, login by challenge and
// answer, white and black lists of addresses, and the user operations.
// Passwords are kept as the console sends them, which is the SHA-256 hex
// verifier of the password, never the password itself; answers and old
// passwords are compared in constant time and exactly.
#include "client_mgmt.h"

#include <Poco/Data/Session.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <stdexcept>

#include "host_cmds.h"
#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/log_ids.h"
#include "vorn/same_secret.h"
#include "vorn/text.h"

using namespace Poco::Data::Keywords;
namespace lvl = vorn::log_level;

namespace vorn::twinhand {

namespace {

// Mode 0600 lets the owner read and write and gives group and others nothing.
void make_root_only(const std::wstring& path) { ::chmod(vorn::to_utf8(path).c_str(), 0600); }

// The users database: an SQLite file of this host, root's alone, its table
// made when missing; nothing is trimmed.
class CUsersDbCfg : public CSqlCfg {
 public:
  explicit CUsersDbCfg(std::string path) : path_(std::move(path)) {}
  const boost::property_tree::ptree& settings_tree() override { return tree_; }
  std::string sql_cfg_connector() override { return "SQLite"; }
  std::string sql_cfg_connection() override { return path_; }
  // The path is the one setting that can be changed; the other setters ignore their argument, so
  // the private flag and the two statements stay as given here.
  void sql_cfg_set_connection(const std::string& utf8) override { path_ = utf8; }
  void sql_cfg_set_private_file(bool) override {}
  bool sql_cfg_is_private_file() override { return true; }
  std::shared_ptr<CSqlCleanupCfg> sql_cfg_cleanup() override { return nullptr; }
  void sql_cfg_set_count_sql(const std::string&) override {}
  void sql_cfg_set_create_sql(const std::string&) override {}
  std::string sql_cfg_count_sql() override { return "SELECT COUNT(*) FROM `users`"; }
  // The column order matters: user creation inserts eight values by position, with the name first
  // and the password second.
  std::string sql_cfg_create_sql() override {
    return "CREATE TABLE `users` (name TEXT UNIQUE, psw TEXT, white_ip TEXT, black_ip TEXT, last_login_time TEXT, "
           "last_login_ip TEXT, login_time TEXT, login_ip TEXT)";
  }

 private:
  boost::property_tree::ptree tree_;
  std::string path_;
};

}  // namespace

// Each service is refused when null, so the other methods use them without a check. The database
// is opened last because it needs the path from the configuration and the utility's conversions.
CClientMgmtImpl::CClientMgmtImpl(const CGlobalClsPtr& registry) : CLanguage(registry), registry_(registry) {
  utility_ = registry->get_utility();
  if (!utility_) throw std::runtime_error("bad utility init!");
  crypto_ = registry->get_crypto();
  if (!crypto_) throw std::runtime_error("bad crypto init!");
  cfg_ = registry->get_cfg();
  if (!cfg_) throw std::runtime_error("bad cfg init!");
  auto sql = registry->get_sql();
  if (!sql) throw std::runtime_error("bad sql init!");
  const std::wstring path = cfg_->cfg_get_user_db_path();
  const std::wstring ori = path + L".ori";
  // The copy is made only while the database is missing, so existing users are never overwritten
  // by it.
  if (!utility_->util_path_exists(path, 1) && utility_->util_path_exists(ori, 1))
    utility_->util_copy_path(ori, path, true, 0);
  // The ".ori" file can hold the same password verifiers as the database, so it gets the same
  // protection.
  if (utility_->util_path_exists(ori, 1)) make_root_only(ori);
  // Readable and writable by root alone, whatever the copy left.
  sql->sql_open_db(db_, std::make_shared<CUsersDbCfg>(utility_->util_wide_to_utf8(path)));
  auto& session = db_->sql_db_session();
  for (const char* pragma : {"PRAGMA busy_timeout=5000", "PRAGMA journal_mode=WAL"}) {
    try {
      session << pragma, now;
    } catch (const std::exception&) {
      // An operator's tools still read the file; the product only waits longer.
    }
  }
  // A table copied from an older ".ori" may lack the uniqueness of names.
  try {
    // SQLite refuses to build this index while two rows share a name. The users stay usable in
    // that case; the problem is only logged, and user_op still looks for an existing name before
    // it creates or renames.
    session << "CREATE UNIQUE INDEX IF NOT EXISTS `users_name` ON `users`(name)", now;
  } catch (const std::exception& e) {
    log_peer_line(nullptr, std::string("[cm] users table holds one name twice: ") + e.what(), lvl::ERROR,
                  vorn::log_id::CLIENT_USER_OP);
  }
}

// Challenges and logins are stored and compared by this pointer, so a login made through one
// command's link object also holds for later commands on the same connection.
CNetLinkPtr CClientMgmtImpl::underlying(const CNetLinkPtr& link) {
  if (!link) return nullptr;
  auto base = link->net_link_underlying();
  return base ? base : link;
}

void CClientMgmtImpl::log_peer_line(const CNetLinkPtr& link, const std::string& text, std::uint32_t level,
                                    std::uint32_t log_id) {
  std::string line = link ? link->net_link_describe() : std::string("[no link]");
  line += " [info]=" + text;
  utility_->util_log_event(log_id, line, level);
}

// Room is made before the new entry is added, so at most 65 challenges wait at once. The 66th
// pushes out the oldest, and a login that answers that one then fails as a bad random value.
std::uint64_t CClientMgmtImpl::new_login_challenge(const CNetLinkPtr& link) {
  vorn::Lock lock(challenge_mutex_);
  const std::uint64_t value = utility_->util_random_u64();
  while (challenges_.size() >= kMaxChallenges) challenges_.pop_front();
  challenges_.push_back(Challenge{value, underlying(link)});
  return value;
}

bool CClientMgmtImpl::is_logged_in(const CNetLinkPtr& link) {
  vorn::Lock lock(login_mutex_);
  return logged_in_locked(underlying(link));
}

// Every test also drops the entries whose link is gone or down.
bool CClientMgmtImpl::logged_in_locked(const CNetLinkPtr& wanted) {
  // The loop does not stop at a match, since the entries behind it must be swept too. A null link
  // never matches, because entries without a live link are dropped before the comparison.
  bool found = false;
  for (auto it = logged_in_.begin(); it != logged_in_.end();) {
    auto alive = it->link.lock();
    if (!alive || !alive->net_link_is_ready()) {
      // erase returns the next entry, so the loop must not advance again.
      it = logged_in_.erase(it);
      continue;
    }
    if (alive == wanted) found = true;
    ++it;
  }
  return found;
}

bool CClientMgmtImpl::backing_off(const std::string& ip) {
  const auto now = utility_->util_clock()->steady_now();
  vorn::Lock lock(failures_mutex_);
  auto it = failures_.find(ip);
  // An address without failures has no entry. One with fewer than five has an entry whose end time
  // is still the clock's epoch, so it is not held back.
  return it != failures_.end() && now < it->second.until;
}

// Five failures in a row from one address hold its next logins back for 1 s,
// each further failure doubles that (to 5 minutes at most); a success ends it.
void CClientMgmtImpl::note_result(const CNetLinkPtr& link, const std::string& ip, std::uint32_t result) {
  vorn::Lock lock(failures_mutex_);
  // Every other result counts as a failure, including a refused address and an internal error, not
  // just a wrong password.
  if (result == LOGIN_RESULT_OK) {
    failures_.erase(ip);
    return;
  }
  Failures& f = failures_[ip];
  ++f.count;
  if (f.count < kFailuresBeforeBackoff) return;
  // The fifth failure gives shift 0 and a delay of 1 s, the seventh shift 2 and 4 s. From the
  // thirteenth on the shift stays at 8, which is 256 s, so the shift itself can never overflow.
  const std::uint32_t shift = std::min<std::uint32_t>(f.count - kFailuresBeforeBackoff, 8);
  const auto delay = std::min(std::chrono::seconds(1u << shift), std::chrono::seconds(300));
  f.until = utility_->util_clock()->steady_now() + delay;
  // One warning per run of failures. A success erases the entry and the flag with it, so a later
  // run is reported again.
  if (!f.logged) {
    f.logged = true;
    log_peer_line(link,
                  translate("[Client Login] Repeated failed logins from one address; its logins are slowed down. "
                            "[IP]=") +
                      ip,
                  lvl::WARNING, vorn::log_id::CLIENT_LOGIN);
  }
}

std::uint32_t CClientMgmtImpl::login(const CNetLinkPtr& link, const std::shared_ptr<CLoginRecord>& record) {
  std::uint32_t result = LOGIN_RESULT_ERROR;
  std::string ip;
  try {
    if (!record) throw std::runtime_error(translate("Bad sp!"));
    const CLoginFields fields = record->login_fields();
    {
      // A challenge serves one login, on the link that asked for it.
      vorn::Lock lock(challenge_mutex_);
      // The challenge is erased as soon as it is found, before the verdict is used, so presenting
      // it on the wrong link spends it as well. If the connection that asked for it is gone, the
      // weak pointer is empty and the login is refused.
      auto it = std::find_if(challenges_.begin(), challenges_.end(),
                             [&](const Challenge& c) { return c.value == fields.challenge; });
      bool good = false;
      if (it != challenges_.end()) {
        auto owner = it->link.lock();
        good = owner && owner == underlying(link);
        challenges_.erase(it);
      }
      if (!good) throw std::runtime_error(translate("Bad random value!"));
    }
    ip = link ? link->net_link_remote_ip() : std::string();
    // Tested after the challenge is spent and before the database is touched, so a held-back login
    // costs no query and its challenge cannot be used again.
    if (backing_off(ip)) {
      log_peer_line(link, translate("[Client Login Failed] Held back after repeated failures. User name: ") +
                              fields.user_name,
                    lvl::ERROR, vorn::log_id::CLIENT_LOGIN);
      // Returns without note_result: attempts during the delay neither count as failures nor
      // lengthen it.
      return LOGIN_RESULT_DENIED;
    }
    result = check_login(link, fields, ip);
  } catch (...) {
    result = LOGIN_RESULT_ERROR;
    log_peer_line(link, failure_line(*utility_, "cm,ccl"), lvl::CRITICAL, vorn::log_id::CLIENT_LOGIN);
  }
  // A login that failed before the address was read, such as one with a bad challenge, is still
  // counted against its address.
  if (ip.empty() && link) ip = link->net_link_remote_ip();
  note_result(link, ip, result);
  return result;
}

std::uint32_t CClientMgmtImpl::check_login(const CNetLinkPtr& link, const CLoginFields& fields,
                                           const std::string& ip) {
  const std::string& name = fields.user_name;
  // Held to the end, so the row cannot be changed through user_op between the checks and the
  // update. login_mutex_ is taken inside it further down; taking the two in the opposite order
  // elsewhere could deadlock.
  std::lock_guard<std::mutex> db_lock(db_->sql_db_mutex());
  auto& session = db_->sql_db_session();
  Poco::Int64 count = 0;
  std::string user = name;
  session << "SELECT COUNT(*) FROM `users` WHERE name=?", into(count), use(user), now;
  // An unknown name and a wrong password return the same result; only the log tells them apart.
  if (count == 0) {
    log_peer_line(link, translate("[Client Login Failed] User name incorrect: ") + name, lvl::ERROR,
                  vorn::log_id::CLIENT_LOGIN);
    return LOGIN_RESULT_DENIED;
  }
  std::string psw, white, black;
  session << "SELECT psw,white_ip,black_ip FROM `users` WHERE name=?", into(psw), into(white), into(black),
      use(user), now;
  // The address lists come before the password, so a refused address learns nothing about whether
  // its answer was right. The black list is not consulted once the white list has refused.
  if (!check_ip_list(name, ip, link, true, white) || !check_ip_list(name, ip, link, false, black))
    return LOGIN_RESULT_IP_REFUSED;
  // Computed from the stored verifier and the challenge that login has just matched and erased, so
  // an answer recorded earlier does not fit a new challenge.
  const std::string expected = crypto_->crypto_login_response(psw, fields.challenge);
  if (!vorn::same_secret(expected, fields.password_answer)) {
    log_peer_line(link, translate("[Client Login Failed] Password incorrect! User name: ") + name, lvl::ERROR,
                  vorn::log_id::CLIENT_LOGIN);
    return LOGIN_RESULT_DENIED;
  }
  {
    vorn::Lock lock(login_mutex_);
    // A second login on the same connection adds no second entry. The test also sweeps out dead
    // links, which keeps the list from growing with old connections.
    if (!logged_in_locked(underlying(link))) logged_in_.push_back(CLoginHost{underlying(link)});
  }
  std::string last_time, last_ip;
  // The old login time and address must be read before the update overwrites them. With T1 stored
  // and a login at T2, the row ends with last_login_time T1 and login_time T2.
  session << "SELECT login_time,login_ip FROM `users` WHERE name=?", into(last_time), into(last_ip), use(user),
      now;
  std::string now_text = utility_->util_now_text(0);
  std::string remote = ip;
  session << "UPDATE `users` SET last_login_time=?,last_login_ip=?,login_time=?,login_ip=? WHERE name=?",
      use(last_time), use(last_ip), use(now_text), use(remote), use(user), now;
  log_peer_line(link, translate("[Client Login Successfully] User name: ") + name, lvl::WARNING,
                vorn::log_id::CLIENT_LOGIN);
  return LOGIN_RESULT_OK;
}

bool CClientMgmtImpl::check_ip_list(const std::string& user, const std::string& ip, const CNetLinkPtr& link,
                                    bool white, const std::string& list) {
  std::vector<std::string> items;
  utility_->util_split(items, list, ",", true);
  // Empty pieces are dropped so that a blank list, or a stray comma in one, does not count as an
  // entry. A list with no entries restricts nothing, whichever kind it is.
  items.erase(std::remove(items.begin(), items.end(), std::string()), items.end());
  if (items.empty()) return true;
  for (const auto& item : items) {
    if (!utility_->util_ip_matches(item, ip)) continue;
    if (white) return true;
    log_peer_line(link,
                  translate("[Login Failed] Remote IP is in black list! User name: ") + user + " [IP]=" + ip,
                  lvl::ERROR, vorn::log_id::CLIENT_LOGIN);
    return false;
  }
  if (!white) return true;
  log_peer_line(link,
                translate("[Login Failed] Remote IP is not in white list! User name: ") + user + " [IP]=" + ip,
                lvl::ERROR, vorn::log_id::CLIENT_LOGIN);
  return false;
}

CBufPtr CClientMgmtImpl::user_op(const CNetLinkPtr& link, const std::shared_ptr<CUserOpRecord>& request) {
  if (!request) throw std::runtime_error(translate("Bad sp!"));
  const CUserOpFields req = request->user_op_fields();
  // Logged before anything is done, so refused operations leave a trace too. The passwords in the
  // request are left out of the line.
  std::string line = "[OP]=" + req.op_text;
  if (!req.user_name.empty()) line += " [User Name]=" + req.user_name;
  if (!req.new_user_name.empty()) line += " [New User Name]=" + req.new_user_name;
  log_peer_line(link, line, lvl::NOTICE, vorn::log_id::CLIENT_USER_OP);

  // Covers the whole operation, so no other thread using this mutex can add a name between the
  // exists test and the insert or rename that relies on it.
  std::lock_guard<std::mutex> db_lock(db_->sql_db_mutex());
  auto& session = db_->sql_db_session();
  bool outcome = false;
  CBufPtr answer;
  std::string name = req.user_name;
  // Takes its own copy because use() binds a reference to a variable. The caller must already hold
  // the database mutex.
  auto exists = [&](std::string who) {
    Poco::Int64 count = 0;
    session << "SELECT COUNT(*) FROM `users` WHERE name=?", into(count), use(who), now;
    return count != 0;
  };
  switch (req.op) {
    case USER_OP_CREATE: {
      if (exists(name)) {
        log_peer_line(link, translate("[Create User Failed] User already exist: ") + name, lvl::ERROR,
                      vorn::log_id::CLIENT_USER_OP);
        break;
      }
      std::string psw = req.password, empty;
      // The values go in by position: name, password, then six empty texts for the two address
      // lists and the login times and addresses. Empty lists mean the new user may log in from any
      // address.
      session << "INSERT INTO `users` VALUES(?,?,?,?,?,?,?,?)", use(name), use(psw), use(empty), use(empty),
          use(empty), use(empty), use(empty), use(empty), now;
      outcome = true;
      break;
    }
    case USER_OP_DELETE:
      // Deleting a name that is not in the table also reports success, since the statement runs
      // without error.
      session << "DELETE FROM `users` WHERE name=?", use(name), now;
      outcome = true;
      break;
    case USER_OP_RENAME: {
      // Names stay unique: a rename onto another user's name is refused.
      std::string new_name = req.new_user_name;
      // Renaming a user to the same name skips the test, which would otherwise find the user
      // itself and refuse.
      if (new_name != name && exists(new_name)) {
        log_peer_line(link, translate("[Rename User Failed] User already exist: ") + new_name, lvl::ERROR,
                      vorn::log_id::CLIENT_USER_OP);
        break;
      }
      session << "UPDATE `users` SET name=? WHERE name=?", use(new_name), use(name), now;
      outcome = true;
      break;
    }
    case USER_OP_SET_PASSWORD: {
      // A vector stays empty when no row matches, so an unknown user is told apart from an empty
      // password and is refused like a wrong old password. Here req.password carries the old one.
      std::vector<std::string> stored;
      session << "SELECT psw FROM `users` WHERE name=?", into(stored), use(name), now;
      if (stored.empty() || !vorn::same_secret(stored.front(), req.password)) {
        log_peer_line(link, translate("[Modify User Password Failed] Old password is incorrect! User name: ") + name,
                      lvl::ERROR, vorn::log_id::CLIENT_USER_OP);
        break;
      }
      std::string psw = req.new_password;
      session << "UPDATE `users` SET psw=? WHERE name=?", use(psw), use(name), now;
      outcome = true;
      break;
    }
    case USER_OP_LOGIN_INFO: {
      auto out = cfg_->cfg_new_user_op_record();
      if (!out) throw std::runtime_error("bad user op record!");
      auto& f = out->user_op_fields();
      f.op = USER_OP_LOGIN_INFO;
      f.user_name = name;
      std::vector<std::string> last_time, last_ip, time, ip;
      session << "SELECT last_login_time,last_login_ip,login_time,login_ip FROM `users` WHERE name=?",
          into(last_time), into(last_ip), into(time), into(ip), use(name), now;
      // The four columns are filled from the same rows, so testing one vector is enough. For an
      // unknown user the times and addresses are left as the new record has them, and the answer
      // is still sent.
      if (!time.empty()) {
        f.last_login_time = last_time.front();
        f.last_login_ip = last_ip.front();
        f.login_time = time.front();
        f.login_ip = ip.front();
      }
      answer = out->user_op_encode_answer();
      break;
    }
    case USER_OP_LIST_USERS: {
      auto out = cfg_->cfg_new_user_op_record();
      if (!out) throw std::runtime_error("bad user op record!");
      auto& f = out->user_op_fields();
      f.op = USER_OP_LIST_USERS;
      // f refers to the fields inside the record, so the names read here are what the encoding
      // below sends.
      session << "SELECT name FROM `users`", into(f.names), now;
      answer = out->user_op_encode_answer();
      break;
    }
    default:
      break;
  }
  // A query gets the encoded answer, or an empty buffer when its operation built none, as with an
  // unknown operation. Any other request gets the outcome flag, which stays 0 unless a case above
  // set it.
  if (req.query) return answer ? answer : utility_->util_make_buf(0);
  CBufPtr flag = utility_->util_make_buf(4);
  // The outcome sits in the last of the four bytes, the low byte of a big-endian number: 1 for
  // done, 0 for refused.
  flag->cbuf_data()[3] = outcome ? 1 : 0;
  return flag;
}

}  // namespace vorn::twinhand
