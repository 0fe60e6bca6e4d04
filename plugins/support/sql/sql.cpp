// Databases of the product on Poco Data. SQLite databases are files of this
// host; a private one is made readable and writable by its owner alone before
// SQLite first opens it, and its journal files inherit that mode.
#include "vorn/sql.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/UTF8String.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "vorn/cfg.h"
#include "vorn/global_cls.h"
#include "vorn/utility.h"

using namespace Poco::Data::Keywords;

namespace {

// How long a statement waits for another connection's lock.
constexpr int kBusyTimeoutMs = 10000;

class CSqlDbImpl : public CSqlDb {
 public:
  CSqlDbImpl(const std::string& connector, const std::string& connection) : session_(connector, connection) {}
  std::mutex& sql_db_mutex() override { return mutex_; }
  Poco::Data::Session& sql_db_session() override { return session_; }

 private:
  std::mutex mutex_;
  Poco::Data::Session session_;
};

// The file exists afterwards with mode 0600, whoever made it. One that
// exists is not opened: closing a descriptor of a file drops every lock this
// process holds on it, and a connection of the process may be using it.
void make_private_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if ((st.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0)
      throw std::runtime_error("[sql,odb] Can NOT protect database file! [path]=" + path +
                               " [error]=" + std::strerror(errno));
    return;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    throw std::runtime_error("[sql,odb] Can NOT create database file! [path]=" + path +
                             " [error]=" + std::strerror(errno));
  const int rc = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (rc != 0)
    throw std::runtime_error("[sql,odb] Can NOT protect database file! [path]=" + path +
                             " [error]=" + std::strerror(err));
}

// An operator (or any reader) may read the file while the product writes it:
// in WAL mode readers and the writer do not lock each other out, and a
// statement that meets a lock waits for it instead of failing at once.
void share_with_readers(Poco::Data::Session& session) {
  int waited_ms = 0;
  session << "PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs), into(waited_ms), now;
  std::string mode;
  session << "PRAGMA journal_mode = WAL", into(mode), now;
  if (Poco::UTF8::icompare(mode, std::string("wal")) != 0)
    throw std::runtime_error("[sql,odb] The database file cannot use WAL mode! [mode]=" + mode);
}

}  // namespace

class CSqlImpl : public global_cls_base<CSqlImpl>, public CSql {
 public:
  explicit CSqlImpl(const CGlobalClsPtr& registry) : utility_(registry->get_utility()) {
    Poco::Data::SQLite::Connector::registerConnector();
  }

  void sql_open_session(std::shared_ptr<CSqlDb>& out, const std::string& connector, const std::string& path,
                        bool read_only) override {
    const bool sqlite = Poco::UTF8::icompare(connector, std::string("SQLite")) == 0;
    // SQLite takes the read-only mode from a file URI; the path's own
    // characters that a URI gives a meaning are escaped.
    std::string connection = path;
    if (sqlite && read_only) {
      connection = "file:";
      for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20) {
          static const char kHex[] = "0123456789ABCDEF";
          connection += '%';
          connection += kHex[c >> 4];
          connection += kHex[c & 15];
        } else {
          connection += static_cast<char>(c);
        }
      }
      connection += "?mode=ro";
    }
    auto db = std::make_shared<CSqlDbImpl>(sqlite ? std::string("SQLite") : connector, connection);
    if (sqlite) db->sql_db_session().setConnectionTimeout(kBusyWaitS);
    out = db;
  }

  void sql_open_db(std::shared_ptr<CSqlDb>& out, const std::shared_ptr<CSqlCfg>& cfg) override {
    if (!cfg) throw std::runtime_error("[sql,odb] bad sql cfg!");
    std::string connector = cfg->sql_cfg_connector();
    const std::string connection = cfg->sql_cfg_connection();
    const bool sqlite = Poco::UTF8::icompare(connector, std::string("SQLite")) == 0;
    if (sqlite) {
      connector = "SQLite";
      if (cfg->sql_cfg_is_private_file()) make_private_file(connection);
    }
    auto db = std::make_shared<CSqlDbImpl>(connector, connection);
    auto& session = db->sql_db_session();
    if (sqlite) share_with_readers(session);
    const std::string count_sql = cfg->sql_cfg_count_sql();
    const std::string create_sql = cfg->sql_cfg_create_sql();
    if (!count_sql.empty() && !create_sql.empty()) {
      try {
        Poco::Int64 rows = 0;
        session << count_sql, into(rows), now;
      } catch (const Poco::Data::DataException&) {
        // No table yet.
        session << create_sql, now;
      }
    }
    clean_up(session, cfg);
    out = db;
  }

 private:
  static constexpr std::size_t kBusyWaitS = 5;

  void clean_up(Poco::Data::Session& session, const std::shared_ptr<CSqlCfg>& cfg) {
    auto cleanup = cfg->sql_cfg_cleanup();
    if (!cleanup) return;
    if (cleanup->sql_cleanup_keep_days() && !cleanup->sql_cleanup_delete_before_sql().empty()) {
      auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                        (utility_ ? utility_->util_clock()->now() : std::chrono::system_clock::now())
                            .time_since_epoch())
                        .count();
      Poco::Int64 oldest =
          now_us - static_cast<Poco::Int64>(cleanup->sql_cleanup_keep_days()) * 86400LL * 1000000LL;
      session << cleanup->sql_cleanup_delete_before_sql(), use(oldest), now;
    }
    if (cleanup->sql_cleanup_max_rows() && !cleanup->sql_cleanup_count_sql().empty() &&
        !cleanup->sql_cleanup_delete_oldest_sql().empty()) {
      Poco::Int64 rows = 0;
      session << cleanup->sql_cleanup_count_sql(), into(rows), now;
      Poco::Int64 excess = rows - static_cast<Poco::Int64>(cleanup->sql_cleanup_max_rows());
      if (excess > 0) session << cleanup->sql_cleanup_delete_oldest_sql(), use(excess), now;
    }
  }

  std::shared_ptr<CUtility> utility_;
};

VORN_PLUGIN_INIT(CSqlImpl, CSql, set_sql)
