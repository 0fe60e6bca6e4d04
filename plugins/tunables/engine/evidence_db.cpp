// The evidence database of an A policy: one SQLite file per policy beside the
// policy's evidence directory, one row per illegal object moved there.
#include <Poco/Data/DataException.h>
#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Data/Session.h>

#include <Poco/Nullable.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <boost/property_tree/ptree.hpp>

#include "monitor_plc_impl.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/tunables.h"

using namespace Poco::Data::Keywords;

namespace {

// Who wrote the object; a database made before these columns existed gains
// them when it opens, its older rows holding NULL there.
constexpr std::pair<const char*, const char*> kWriterColumns[] = {
    {"writer_pid", "BIGINT"}, {"writer_program", "VARCHAR(65536)"}, {"writer_user", "VARCHAR(256)"}};

// Finds out whether a column exists by counting it: that works on an empty table too, while a
// missing column makes the statement throw, and the column is then added. A failure of ALTER TABLE
// itself goes on to the caller. The mutex is held throughout because the session is shared.
void add_writer_columns(CSqlDb& db, const std::string& table) {
  std::lock_guard<std::mutex> lock(db.sql_db_mutex());
  auto& session = db.sql_db_session();
  for (const auto& [name, type] : kWriterColumns) {
    try {
      Poco::Int64 rows = 0;
      session << "SELECT COUNT(" + std::string(name) + ") FROM " + table, into(rows), now;
    } catch (const Poco::Data::DataException&) {
      session << "ALTER TABLE " + table + " ADD COLUMN " + name + " " + type, now;
    }
  }
}

}  // namespace

// Settles the directories first, then the SQL settings, then opens the database and last the queue
// of kept rows; each step uses what the one before it prepared.
void CMonitorPLCImpl::init_evidence_db() {
  // The per-policy directory is formed from the base once, however often the policy starts.
  const std::wstring evidence_base_dir = evidence_.settle_base_dir([&] {
    auto tunables = registry_->get_tunables();
    return tunables ? tunables->get_evidence_dir() : std::wstring();
  });
  // Without tunables the base directory is empty as well, and the policy then starts without
  // evidence rather than failing.
  if (!settings_.evidence_active || evidence_base_dir.empty()) return;
  if (settings_.plc_name.empty()) throw std::runtime_error("mpi,ie,policy name NOT init.");
  std::wstring policy_dir =
      utility_->util_join_path(evidence_base_dir, utility_->util_utf8_to_wide(settings_.plc_name));
  utility_->util_normalize_path(policy_dir);

  // The extension of the last element gives way to "db" (a.b -> a.db, web1 -> web1.db).
  std::wstring db_file = policy_dir;
  const auto slash = db_file.find_last_of(L'/');
  const auto name_start = slash == std::wstring::npos ? 0 : slash + 1;
  const auto dot = db_file.find_last_of(L'.');
  // The dot must lie behind the first character of the last element. In /ev.d/web1 the dot at 3 is
  // before the name start at 6, so nothing is cut; a name such as .site keeps its dot and becomes
  // .site.db.
  if (dot != std::wstring::npos && dot > name_start) db_file.erase(dot);
  db_file += L".db";

  // Evidence holds an attacker's files and what they may reveal: root alone enters it.
  for (const auto& d : {evidence_base_dir, policy_dir}) {
    std::error_code ec;
    std::filesystem::create_directories(vorn::to_fs_path(d), ec);
    // The mode is replaced, not added to, on each start, so a directory that already exists is set
    // to 0700 as well.
    std::filesystem::permissions(vorn::to_fs_path(d), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  // An item without a sql_cfg sub-tree takes the settings' defaults (SQLite).
  if (!settings_.evidence_sql_cfg) settings_.evidence_sql_cfg = cfg_->cfg_parse_sql_cfg(boost::property_tree::ptree());
  auto sql = registry_->get_sql();
  if (!sql) throw std::runtime_error("bad sql init!");
  // Only the SQLite connector has its connection replaced by the file path; another connector
  // keeps the one it was configured with.
  if (utility_->util_iequals(settings_.evidence_sql_cfg->sql_cfg_connector(), "SQLite")) {
    settings_.evidence_sql_cfg->sql_cfg_set_connection(utility_->util_wide_to_utf8(db_file));
    settings_.evidence_sql_cfg->sql_cfg_set_private_file(true);
    utility_->util_make_parent_dirs(db_file);
  }
  const std::string t = evidence_.table();
  // The ten columns, the ten placeholders and the use() list in write_evidence_row() share one
  // order and have to change together.
  std::string insert_sql = "INSERT INTO " + t +
                           " (time,time_str,obj_type,pid,tid,src_path,dst_path,writer_pid,writer_program,"
                           "writer_user) VALUES (?,?,?,?,?,?,?,?,?,?)";
  auto cleanup = settings_.evidence_sql_cfg->sql_cfg_cleanup();
  if (cleanup) {
    cleanup->sql_cleanup_set_delete_before_sql("DELETE FROM " + t + " WHERE time<?");
    // The placeholder is a number of rows: 100 picks the 100 oldest times. The delete goes by
    // time, so rows sharing a picked time go with it.
    cleanup->sql_cleanup_set_delete_oldest_sql("DELETE FROM " + t + " WHERE time IN(SELECT time FROM " + t +
                                               " ORDER BY time LIMIT 0, ?)");
    cleanup->sql_cleanup_set_count_sql("SELECT COUNT(*) FROM " + t);
  }
  settings_.evidence_sql_cfg->sql_cfg_set_count_sql("SELECT COUNT(*) FROM " + t);
  std::string create_sql = "CREATE TABLE " + t +
                           " (time BIGINT,time_str VARCHAR(64),obj_type INT,pid BIGINT,tid "
                           "BIGINT,src_path VARCHAR(65536),dst_path VARCHAR(65536)";
  // New tables take the writer columns from the same list that add_writer_columns() checks, so new
  // and older databases end up with the same set.
  for (const auto& [name, type] : kWriterColumns) create_sql += std::string(",") + name + " " + type;
  settings_.evidence_sql_cfg->sql_cfg_set_create_sql(create_sql + ")");
  std::shared_ptr<CSqlDb> db;
  sql->sql_open_db(db, settings_.evidence_sql_cfg);
  // This needs the table to exist, so it follows the opening; it comes before evidence_.open()
  // hands the database on, since the insert statement names these columns.
  add_writer_columns(*db, t);
  evidence_.open(policy_dir, db, std::move(insert_sql));

  // Rows the database refused in a last run (a full disk) are written first.
  std::string problem;
  evidence_.queue().open(vorn::to_fs_path(db_file + L".pending"), CEvidenceQueue::kReservedBytes, problem);
  if (!problem.empty())
    if (auto log = registry_->get_log())
      log->log_warning(vorn::log_id::POLICY_RESTORE,
                       "[Evidence] Rows the database refuses are kept in memory only: " + problem);
  write_kept_evidence_rows();
}

// Returns an empty text once the row is in the database, otherwise the reason. Exceptions become
// text because the queue decides by it: empty removes the row from those kept, anything else keeps
// it and ends the attempt. The queue calls this with its own mutex held, so the locks are taken in
// the order queue, then database.
std::string CMonitorPLCImpl::write_evidence_row(const EvidenceRow& row, bool look_first) {
  try {
    auto evidence_db = evidence_.db();
    if (!evidence_db) throw std::runtime_error("evidence database NOT open");
    std::string insert_sql = evidence_.insert_sql();
    // Bound as the statement takes them; a value not known is NULL, never a made-up 0 or empty text.
    Poco::Int64 time = row.time, pid = row.pid, tid = row.tid;
    // use() binds by reference, so these copies must live until the statement has run.
    int obj_type = row.obj_type;
    std::string time_str = row.time_str, src_path = row.src_path, dst_path = row.dst_path;
    Poco::Nullable<Poco::Int64> writer_pid;
    Poco::Nullable<std::string> writer_program, writer_user;
    if (row.writer_pid) writer_pid = static_cast<Poco::Int64>(*row.writer_pid);
    if (row.writer_program) writer_program = *row.writer_program;
    if (row.writer_user) writer_user = *row.writer_user;
    std::lock_guard<std::mutex> lock(evidence_db->sql_db_mutex());
    auto& session = evidence_db->sql_db_session();
    // A row read back from the file may already have been inserted before the last run ended. Its
    // time in microseconds together with its destination path identifies it; when found, it counts
    // as written and is not doubled. The mutex stays held from this look to the insert.
    if (look_first) {
      Poco::Int64 there = 0;
      session << "SELECT COUNT(*) FROM " + evidence_.table() + " WHERE time=? AND dst_path=?", into(there),
          use(time), use(dst_path), now;
      if (there > 0) return {};
    }
    session << insert_sql, use(time), use(time_str), use(obj_type), use(pid), use(tid), use(src_path),
        use(dst_path), use(writer_pid), use(writer_program), use(writer_user), now;
    return {};
  } catch (const Poco::Data::ConnectionFailedException& e) {
    return "[MPI,MTED,ConnectionFailedException] code=" + std::to_string(e.code()) +
           ",info=" + e.displayText();
  } catch (const Poco::Data::SQLite::SQLiteException& e) {
    return "[MPI,MTED,SQLiteException] code=" + std::to_string(e.code()) + ",info=" + e.displayText();
  } catch (...) {
    return vorn::failure_text(*utility_, "MPI,MTED");
  }
}

// lapse_begins says that no row was kept before this attempt; row is null when only kept rows were
// tried, and the messages then name no paths.
void CMonitorPLCImpl::note_evidence_outcome(const CEvidenceQueue::Outcome& out, bool lapse_begins,
                                            const EvidenceRow* row) {
  auto log = registry_->get_log();
  if (!log) return;
  const std::string paths = row ? ",src_path=" + row->src_path + ",dst_path=" + row->dst_path : std::string();
  if (!out.failure.empty() && lapse_begins) {
    // Said once a lapse: the rows that follow it are kept the same way.
    log->log_critical(
        vorn::log_id::POLICY_RESTORE,
        out.failure + paths +
            translate(" The row is kept and written once the database takes it (rows kept now: ") +
            std::to_string(out.kept) + ")." +
            (out.file_failed ? translate(" They are kept in memory only: the file beside the "
                                         "database could not take them.")
                             : std::string()));
  } else if (!out.failure.empty()) {
    log->log_debug(vorn::log_id::POLICY_RESTORE, out.failure + paths);
  }
  if (out.lost)
    log->log_critical(vorn::log_id::POLICY_RESTORE,
                      translate("[Evidence] A row is lost: the database has refused rows for too long and ") +
                          std::to_string(CEvidenceQueue::kMostRows) + translate(" are kept already") + paths);
  // written counts only rows that had been kept, so an ordinary insert says nothing here. If two
  // of three kept rows go in and the third is refused, kept is 1 and the notice waits.
  if (out.written && out.kept == 0)
    log->log_notice(vorn::log_id::POLICY_RESTORE,
                    "[Evidence] " + std::to_string(out.written) +
                        translate(" row(s) the database had refused are written now."));
}

void CMonitorPLCImpl::write_kept_evidence_rows() {
  auto& queue = evidence_.queue();
  // The queue may change between this look and write(), which takes the mutex anew and copes with
  // an empty queue.
  if (queue.kept() == 0 || !evidence_.db()) return;
  const auto out = queue.write(std::nullopt, [this](const EvidenceRow& row, bool look_first) {
    return write_evidence_row(row, look_first);
  });
  // A refusal here is never the start of a lapse, so it goes to the debug log only.
  note_evidence_outcome(out, false, nullptr);
}

void CMonitorPLCImpl::insert_evidence_row(bool is_dir, const std::wstring& src, const std::wstring& dst,
                                          const CObjWriter& writer) {
  EvidenceRow row;
  row.time =
      std::chrono::duration_cast<std::chrono::microseconds>(utility_->util_clock()->now().time_since_epoch())
          .count();
  row.time_str = utility_->util_now_text(0);
  row.obj_type = is_dir ? 1 : 0;
  // These are the ids of the process and thread recording the row; whoever wrote the object goes
  // into the writer fields below.
  row.pid = static_cast<std::int64_t>(utility_->util_current_pid());
  row.tid = static_cast<std::int64_t>(utility_->util_current_tid());
  row.src_path = utility_->util_wide_to_utf8(src);
  row.dst_path = utility_->util_wide_to_utf8(dst);
  // A zero pid or an empty text means not known: the field stays unset and is stored as NULL.
  if (writer.pid) row.writer_pid = static_cast<std::int64_t>(writer.pid);
  if (!writer.program.empty()) row.writer_program = writer.program;
  if (!writer.user.empty()) row.writer_user = writer.user;
  auto& queue = evidence_.queue();
  // Read before write(), which may keep this very row. The first refused row finds true and is
  // logged as critical; the next finds false and goes to the debug log.
  const bool none_kept = queue.kept() == 0;
  // A row the database refuses is kept (in order, behind those kept
  // already) and written by a later insert or the policy's timer.
  const auto out = queue.write(
      row, [this](const EvidenceRow& r, bool look_first) { return write_evidence_row(r, look_first); });
  note_evidence_outcome(out, none_kept, &row);
}
