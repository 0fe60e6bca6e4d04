#pragma once
// Interface of the database plug-in: databases opened from a settings object
// (connector, connection, the statements that make and trim the table), used
// through Poco Data sessions with bound values.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/api.h"

// Users of a session include <Poco/Data/Session.h>: it is heavy to parse.
namespace Poco::Data {
class Session;
}

class CSqlCfg;

// The clean-up of one table: which statements trim it and how far.
class VORN_API CSqlCleanupCfg {
 public:
  virtual ~CSqlCleanupCfg() = default;
  // "... WHERE time<?": bound to the oldest time kept (microseconds since 1970).
  virtual void sql_cleanup_set_delete_before_sql(const std::string& sql) = 0;
  // "... LIMIT 0, ?": bound to the number of oldest rows dropped.
  virtual void sql_cleanup_set_delete_oldest_sql(const std::string& sql) = 0;
  virtual void sql_cleanup_set_count_sql(const std::string& sql) = 0;
  virtual const std::string& sql_cleanup_delete_before_sql() = 0;
  virtual const std::string& sql_cleanup_delete_oldest_sql() = 0;
  virtual const std::string& sql_cleanup_count_sql() = 0;
  // Rows older than this many days are dropped (0: kept for ever).
  virtual std::uint32_t sql_cleanup_keep_days() = 0;
  // At most this many rows are kept, the oldest dropped first (0: no limit).
  virtual std::uint64_t sql_cleanup_max_rows() = 0;
};

// One open database. Its session is used by one thread at a time: hold the mutex.
class VORN_API CSqlDb {
 public:
  virtual ~CSqlDb() = default;
  virtual std::mutex& sql_db_mutex() = 0;
  virtual Poco::Data::Session& sql_db_session() = 0;
};

class VORN_API CSql {
 public:
  virtual ~CSql() = default;
  // Opens (creating it when missing) the database the settings name, makes
  // its table when the count statement fails, and trims it as the clean-up
  // settings say. Poco Data exceptions go to the caller.
  virtual void sql_open_db(std::shared_ptr<CSqlDb>& out, const std::shared_ptr<CSqlCfg>& cfg) = 0;
  // Opens an existing database file through the connector ("SQLite"), for
  // reading only when read_only: nothing is created and nothing written.
  // Waits up to a few seconds for a writer's lock. Poco Data exceptions go
  // to the caller.
  virtual void sql_open_session(std::shared_ptr<CSqlDb>& out, const std::string& connector, const std::string& path,
                                bool read_only) = 0;
};
