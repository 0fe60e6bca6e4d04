// The evidence database of an A policy: one SQLite file per policy beside the
// policy's evidence directory, one row per illegal object moved there.
#include <Poco/Data/DataException.h>
#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/Nullable.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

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

void CMonitorPLCImpl::init_evidence_db() {
  // The per-policy directory is formed from the base once, however often the policy starts.
  const std::wstring evidence_base_dir = evidence_.settle_base_dir([&] {
    auto tunables = registry_->get_tunables();
    return tunables ? tunables->get_evidence_dir() : std::wstring();
  });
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
  if (dot != std::wstring::npos && dot > name_start) db_file.erase(dot);
  db_file += L".db";

  // Evidence holds an attacker's files and what they may reveal: root alone enters it.
  for (const auto& d : {evidence_base_dir, policy_dir}) {
    std::error_code ec;
    std::filesystem::create_directories(vorn::to_fs_path(d), ec);
    std::filesystem::permissions(vorn::to_fs_path(d), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  // An item without a sql_cfg sub-tree takes the settings' defaults (SQLite).
  if (!settings_.evidence_sql_cfg)
    settings_.evidence_sql_cfg = cfg_->cfg_parse_sql_cfg(boost::property_tree::ptree());
  auto sql = registry_->get_sql();
  if (!sql) throw std::runtime_error("bad sql init!");
  if (utility_->util_iequals(settings_.evidence_sql_cfg->sql_cfg_connector(), "SQLite")) {
    settings_.evidence_sql_cfg->sql_cfg_set_connection(utility_->util_wide_to_utf8(db_file));
    settings_.evidence_sql_cfg->sql_cfg_set_private_file(true);
    utility_->util_make_parent_dirs(db_file);
  }
  const std::string t = evidence_.table();
  std::string insert_sql = "INSERT INTO " + t +
                           " (time,time_str,obj_type,pid,tid,src_path,dst_path,writer_pid,writer_program,"
                           "writer_user) VALUES (?,?,?,?,?,?,?,?,?,?)";
  auto cleanup = settings_.evidence_sql_cfg->sql_cfg_cleanup();
  if (cleanup) {
    cleanup->sql_cleanup_set_delete_before_sql("DELETE FROM " + t + " WHERE time<?");
    cleanup->sql_cleanup_set_delete_oldest_sql("DELETE FROM " + t + " WHERE time IN(SELECT time FROM " + t +
                                               " ORDER BY time LIMIT 0, ?)");
    cleanup->sql_cleanup_set_count_sql("SELECT COUNT(*) FROM " + t);
  }
  settings_.evidence_sql_cfg->sql_cfg_set_count_sql("SELECT COUNT(*) FROM " + t);
  std::string create_sql = "CREATE TABLE " + t +
                           " (time BIGINT,time_str VARCHAR(64),obj_type INT,pid BIGINT,tid "
                           "BIGINT,src_path VARCHAR(65536),dst_path VARCHAR(65536)";
  for (const auto& [name, type] : kWriterColumns) create_sql += std::string(",") + name + " " + type;
  settings_.evidence_sql_cfg->sql_cfg_set_create_sql(create_sql + ")");
  std::shared_ptr<CSqlDb> db;
  sql->sql_open_db(db, settings_.evidence_sql_cfg);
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
  give_rows_to_unrecorded_evidence();
}

void CMonitorPLCImpl::give_rows_to_unrecorded_evidence() {
  // A service killed between an object's move into evidence (or into the
  // quarantine, while evidence took nothing) and its row, or with rows held
  // in memory alone, left files without a row. Each row is written after its
  // move, one move at a time: such a file was moved after the newest row's
  // time. Files older than that are not looked at, so that rows the table's
  // clean-up took are not made again.
  auto db = evidence_.db();
  if (!db) return;
  const std::string t = evidence_.table();
  constexpr std::int64_t kClockSlackUs = 2000000;
  Poco::Nullable<Poco::Int64> newest;
  try {
    std::lock_guard<std::mutex> lock(db->sql_db_mutex());
    db->sql_db_session() << "SELECT MAX(time) FROM " + t, into(newest), now;
  } catch (...) {
    report_event(vorn::failure_text(*utility_, "MPI,GRTUE"), vorn::log_level::CRITICAL);
    return;
  }
  const std::int64_t from = newest.isNull() ? 0 : newest.value() - kClockSlackUs;
  std::wstring dir = evidence_.dir();
  utility_->util_normalize_path(dir);
  // Where objects that left the site lie: the evidence directory, and the quarantine.
  const std::filesystem::path bases[] = {vorn::to_fs_path(dir), vorn::to_fs_path(quarantine_dir())};
  struct Unrecorded {
    std::int64_t moved;
    std::filesystem::path file;
    std::size_t base;
    bool operator<(const Unrecorded& o) const { return std::tie(moved, file) < std::tie(o.moved, o.file); }
  };
  std::vector<Unrecorded> unrecorded;
  for (std::size_t b = 0; b < std::size(bases); ++b) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(bases[b], ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      // The move is the last change of the file's inode: its time is the move's.
      const std::int64_t moved =
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000 + st.st_ctim.tv_nsec / 1000;
      if (moved >= from) unrecorded.push_back({moved, it->path(), b});
    }
  }
  if (unrecorded.empty()) return;
  // A file has its row, or lies in a directory moved whole that has one.
  auto walk_up = [&](const Unrecorded& u, const std::function<bool(const std::filesystem::path&)>& f) {
    const auto& base = bases[u.base];
    for (auto p = u.file; p != base && p.has_relative_path() && p != p.parent_path(); p = p.parent_path())
      if (f(p)) return true;
    return false;
  };
  std::set<std::string> asked;
  for (const auto& u : unrecorded)
    walk_up(u, [&](const std::filesystem::path& p) {
      asked.insert(p.string());
      return false;
    });
  std::set<std::string> recorded;
  for (auto& p : evidence_.queue().kept_dst_paths()) recorded.insert(std::move(p));
  // Read before the table: a copy whose row is written meanwhile is in one or the other.
  for (auto& p : evidence_.rows_due()) recorded.insert(p);
  try {
    std::lock_guard<std::mutex> lock(db->sql_db_mutex());
    auto& session = db->sql_db_session();
    std::vector<std::string> batch;
    auto look = [&] {
      if (batch.empty()) return;
      std::string sql = "SELECT dst_path FROM " + t + " WHERE dst_path IN (?";
      for (std::size_t i = 1; i < batch.size(); ++i) sql += ",?";
      Poco::Data::Statement select(session);
      select << sql + ")";
      for (auto& b : batch) select, use(b);
      std::vector<std::string> found;
      select, into(found);
      select.execute();
      recorded.insert(found.begin(), found.end());
      batch.clear();
    };
    for (const auto& p : asked) {
      batch.push_back(p);
      if (batch.size() == 500) look();
    }
    look();
  } catch (...) {
    report_event(vorn::failure_text(*utility_, "MPI,GRTUE"), vorn::log_level::CRITICAL);
    return;
  }
  std::erase_if(unrecorded, [&](const Unrecorded& u) {
    return walk_up(u, [&](const std::filesystem::path& p) { return recorded.count(p.string()) != 0; });
  });
  if (unrecorded.empty()) return;
  std::sort(unrecorded.begin(), unrecorded.end());
  std::size_t in_base[std::size(bases)] = {};
  for (const auto& u : unrecorded) {
    ++in_base[u.base];
    EvidenceRow row;
    row.time = u.moved;
    const std::time_t secs = static_cast<std::time_t>(u.moved / 1000000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    row.time_str = text;
    row.src_path = (vorn::to_fs_path(settings_.dir) / u.file.lexically_relative(bases[u.base]))
                       .lexically_normal()
                       .string();
    row.dst_path = u.file.string();
    auto& queue = evidence_.queue();
    const bool none_kept = queue.kept() == 0;
    const auto out = queue.write(
        row, [this](const EvidenceRow& r, bool look_first) { return write_evidence_row(r, look_first); });
    note_evidence_outcome(out, none_kept, &row);
  }
  const char* where[] = {" file(s) in the evidence directory had no row",
                         " file(s) in the quarantine directory had no row"};
  for (std::size_t b = 0; b < std::size(bases); ++b)
    if (in_base[b])
      report_event(
          translate("[Evidence] ") + std::to_string(in_base[b]) + translate(where[b]) +
              translate(" (the service ended between the move and its row): their rows are made now, without "
                        "the writer, from the time of the move."),
          vorn::log_level::WARNING);
}

std::string CMonitorPLCImpl::write_evidence_row(const EvidenceRow& row, bool look_first) {
  try {
    auto evidence_db = evidence_.db();
    if (!evidence_db) throw std::runtime_error("evidence database NOT open");
    std::string insert_sql = evidence_.insert_sql();
    // Bound as the statement takes them; a value not known is NULL, never a made-up 0 or empty text.
    Poco::Int64 time = row.time, pid = row.pid, tid = row.tid;
    int obj_type = row.obj_type;
    std::string time_str = row.time_str, src_path = row.src_path, dst_path = row.dst_path;
    Poco::Nullable<Poco::Int64> writer_pid;
    Poco::Nullable<std::string> writer_program, writer_user;
    if (row.writer_pid) writer_pid = static_cast<Poco::Int64>(*row.writer_pid);
    if (row.writer_program) writer_program = *row.writer_program;
    if (row.writer_user) writer_user = *row.writer_user;
    std::lock_guard<std::mutex> lock(evidence_db->sql_db_mutex());
    auto& session = evidence_db->sql_db_session();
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

void CMonitorPLCImpl::note_evidence_outcome(const CEvidenceQueue::Outcome& out, bool lapse_begins,
                                            const EvidenceRow* row) {
  auto log = registry_->get_log();
  const auto spell = evidence_.note_spell(out);
  if (!log) return;
  const std::string paths = row ? ",src_path=" + row->src_path + ",dst_path=" + row->dst_path : std::string();
  if (!out.failure.empty() && lapse_begins) {
    // Said once a lapse: the rows that follow it are kept the same way.
    log->log_critical(
        vorn::log_id::POLICY_RESTORE,
        out.failure + paths +
            translate(" The row is kept and written once the database takes it (rows kept now: ") +
            std::to_string(out.kept) + ").");
  } else if (!out.failure.empty()) {
    log->log_debug(vorn::log_id::POLICY_RESTORE, out.failure + paths);
  }
  // A kill would lose the rows held in memory alone: said when that begins and when it ends.
  if (spell.memory_begins)
    log->log_critical(
        vorn::log_id::POLICY_RESTORE,
        translate("[Evidence] Rows the database refuses are kept in memory only: the file beside "
                  "the database has no room for them (rows kept now: ") +
            std::to_string(out.kept) + translate(", in memory only: ") + std::to_string(out.memory_only) +
            translate("). They go to the file as soon as it has room; a row lost to a restart "
                      "meanwhile is made again from its evidence file at the next start."));
  if (spell.memory_ends && out.kept != 0)
    log->log_notice(
        vorn::log_id::POLICY_RESTORE,
        translate("[Evidence] Every kept row is in the file beside the database again (rows kept: ") +
            std::to_string(out.kept) + ").");
  if (spell.lost_begins)
    log->log_critical(
        vorn::log_id::POLICY_RESTORE,
        translate("[Evidence] A row is lost: the database has refused rows for too long and ") +
            std::to_string(CEvidenceQueue::kMostRows) + translate(" are kept already") + paths +
            translate(" (further ones are counted; each evidence file without its row is given one "
                      "at the next start)"));
  if (spell.lost_ended)
    log->log_notice(
        vorn::log_id::POLICY_RESTORE,
        "[Evidence] " + std::to_string(spell.lost_ended) +
            translate(" row(s) were lost while the queue was full; their evidence files are given "
                      "rows at the next start."));
  if (out.written && out.kept == 0)
    log->log_notice(vorn::log_id::POLICY_RESTORE,
                    "[Evidence] " + std::to_string(out.written) +
                        translate(" row(s) the database had refused are written now."));
}

void CMonitorPLCImpl::write_kept_evidence_rows() {
  auto& queue = evidence_.queue();
  if (queue.kept() == 0 || !evidence_.db()) return;
  const auto out = queue.write(std::nullopt, [this](const EvidenceRow& row, bool look_first) {
    return write_evidence_row(row, look_first);
  });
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
  row.pid = static_cast<std::int64_t>(utility_->util_current_pid());
  row.tid = static_cast<std::int64_t>(utility_->util_current_tid());
  row.src_path = utility_->util_wide_to_utf8(src);
  row.dst_path = utility_->util_wide_to_utf8(dst);
  if (writer.pid) row.writer_pid = static_cast<std::int64_t>(writer.pid);
  if (!writer.program.empty()) row.writer_program = writer.program;
  if (!writer.user.empty()) row.writer_user = writer.user;
  auto& queue = evidence_.queue();
  const bool none_kept = queue.kept() == 0;
  // A row the database refuses is kept (in order, behind those kept
  // already) and written by a later insert or the policy's timer.
  const auto out = queue.write(
      row, [this](const EvidenceRow& r, bool look_first) { return write_evidence_row(r, look_first); });
  note_evidence_outcome(out, none_kept, &row);
}
