#pragma once
// Scanner databases made with the sqlite3 program, as an outside tool makes them.

#include <cstdio>
#include <filesystem>
#include <string>

#include "fakes/program_dir.h"

#include "fakes/digest.h"

namespace vorn::testing {

inline const char* avd_schema() {
  return "CREATE TABLE kw(kw TEXT, kw_is_regex INTEGER, kw_case_sensitive INTEGER, kw_av_type INTEGER);"
         "CREATE TABLE [group](gid INTEGER, total_sid_count INTEGER);"
         "CREATE TABLE [signature](sid INTEGER, sig_data BLOB, all_gid BLOB);";
}

// Empty when sqlite3 can be run; else why not.
inline std::string sqlite3_problem() {
  return std::filesystem::exists("/usr/bin/sqlite3") ? std::string() : "sqlite3 is not installed";
}

// Runs the statements on a new (or existing) database file; the output when they fail.
inline std::string run_sqlite3(const std::filesystem::path& file, const std::string& sql) {
  auto r = run_program("/usr/bin/sqlite3", {file.string(), sql});
  return r.exit_code == 0 ? std::string() : r.out.empty() ? "sqlite3 failed" : r.out;
}

// A signature row: the digest of the line (in normal form) in one group.
inline std::string signature_row(int sid, const std::string& line, std::uint32_t gid) {
  char gids[9];
  std::snprintf(gids, sizeof gids, "%08x", gid);
  return "INSERT INTO [signature] VALUES(" + std::to_string(sid) + ",X'" + sha256_hex(line) + "',X'" + gids + "');";
}

}  // namespace vorn::testing
