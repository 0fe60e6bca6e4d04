// avd_maker: makes a scanner database (".avd", see avd_format.md) from a
// rules text (see starter/rules.txt) and writes its SHA-256 beside it in the
// form sha256sum reads.
//   avd_maker <rules.txt> <out.avd>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <boost/regex.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/command_line.h"
#include "vorn/line_normal.h"
#include "vorn/hex.h"

namespace fs = std::filesystem;

namespace {

// Reads all rules into memory before it touches the output, so a bad rule leaves an earlier
// database as it was. Keywords keep their order in the text, while signatures are keyed by digest,
// which merges duplicates; sids and group counts can only be worked out once the last rule is in.
// The tables are then filled in one transaction in a temporary file, which is renamed over the
// output, and the checksum is taken from the finished file. Errors reach main's outer handler as
// exceptions and end in one message and exit status 1.
struct Keyword {
  std::string text;
  int is_regex;
  int case_sensitive;
  int kind;
};

// Returns the 32 raw bytes, not hex: main uses them as map key and blob, and converts them only
// for the checksum file.
std::string sha256_bytes(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr)) throw std::runtime_error("sha256 failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

// Splits "a b rest of line" into n - 1 words and the rest.
std::vector<std::string> fields(const std::string& line, std::size_t n) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // Only the first n - 1 spaces split, so the last field keeps its own: "kw 3 c foo bar" with n =
  // 4 gives "kw", "3", "c", "foo bar". Two spaces in a row yield an empty word.
  while (out.size() + 1 < n) {
    const auto sp = line.find(' ', at);
    if (sp == std::string::npos) throw std::runtime_error("too few fields");
    out.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  out.push_back(line.substr(at));
  if (out.back().empty()) throw std::runtime_error("empty last field");
  return out;
}

// Accepts DONE and ROW beside OK because sqlite3_step reports success with those, so one check
// serves exec, prepare and step.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

int main(int argc, char** argv) {
  const char usage[] = "usage: avd_maker <rules.txt> <out.avd>\n";
  if (vorn::command_line::asks_help(argc, argv)) return vorn::command_line::print_help(usage);
  if (argc != 3) return vorn::command_line::usage_error("avd_maker", "takes two file names", usage);
  if (argv[1][0] == '-' || argv[2][0] == '-')
    return vorn::command_line::usage_error("avd_maker", std::string("unknown option ") + argv[argv[1][0] == '-' ? 1 : 2],
                                           usage);
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    std::vector<Keyword> keywords;
    // Both containers are ordered, so sids and gid lists don't depend on the order of the sig
    // lines.
    std::map<std::string, std::pair<std::uint32_t, std::set<std::uint32_t>>> signatures;  // digest -> (sid, gids)
    std::map<std::uint32_t, std::uint32_t> groups;                                           // gid -> count
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      // Adds the file name and line number to whatever a rule throws, number parsing and regex
      // errors included.
      try {
        const std::string verb = line.substr(0, line.find(' '));
        if (verb == "kw" || verb == "re") {
          auto f = fields(line, 4);
          if (f[2] != "c" && f[2] != "i") throw std::runtime_error("case must be c or i");
          Keyword k{f[3], verb == "re" ? 1 : 0, f[2] == "c" ? 1 : 0, std::stoi(f[1])};
          // The compiled regex is thrown away; building it makes an invalid pattern fail here,
          // with its line number.
          if (k.is_regex)
            boost::regex(k.text, k.case_sensitive ? boost::regex::perl : boost::regex::perl | boost::regex::icase);
          keywords.push_back(k);
        } else if (verb == "sig") {
          auto f = fields(line, 3);
          std::string normal = f[2];
          vorn::normalize_line(normal);
          // Lines that normalize to the same text share one entry: gids "1,2" and then "2,3" leave
          // the set {1, 2, 3}.
          auto& sig = signatures[sha256_bytes(normal)];
          std::stringstream ids(f[1]);
          for (std::string id; std::getline(ids, id, ',');) sig.second.insert(static_cast<std::uint32_t>(std::stoul(id)));
        } else {
          throw std::runtime_error("unknown rule " + verb);
        }
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string(argv[1]) + ":" + std::to_string(number) + ": " + e.what());
      }
    }
    std::uint32_t sid = 0;
    // Sids run from 1 in digest order. A group counts distinct signatures: sets {1, 2} and {2}
    // give group 1 a count of 1 and group 2 a count of 2.
    for (auto& [digest, sig] : signatures) {
      sig.first = ++sid;
      for (auto gid : sig.second) ++groups[gid];
    }

    const fs::path out = argv[2];
    fs::create_directories(out.parent_path());
    // Sits beside the output so that the rename stays within one file system.
    const fs::path temp = out.string() + ".tmp";
    // A leftover from a broken run would already hold the tables and make CREATE TABLE fail.
    fs::remove(temp);
    sqlite3* db = nullptr;
    if (sqlite3_open(temp.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + temp.string());
    check(sqlite3_exec(db,
                       "CREATE TABLE kw(kw TEXT, kw_is_regex INTEGER, kw_case_sensitive INTEGER, kw_av_type INTEGER);"
                       "CREATE TABLE [group](gid INTEGER, total_sid_count INTEGER);"
                       "CREATE TABLE [signature](sid INTEGER, sig_data BLOB, all_gid BLOB);"
                       "BEGIN;",
                       nullptr, nullptr, nullptr),
          db, "schema");
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO kw VALUES(?,?,?,?)", -1, &st, nullptr), db, "prepare");
    for (const auto& k : keywords) {
      sqlite3_bind_text(st, 1, k.text.data(), static_cast<int>(k.text.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 2, k.is_regex);
      sqlite3_bind_int(st, 3, k.case_sensitive);
      sqlite3_bind_int(st, 4, k.kind);
      check(sqlite3_step(st), db, "insert kw");
      // A stepped statement must be reset before it takes new bindings.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    check(sqlite3_prepare_v2(db, "INSERT INTO [group] VALUES(?,?)", -1, &st, nullptr), db, "prepare");
    for (const auto& [gid, count] : groups) {
      // Bound as 64 bits because a gid above 2147483647 doesn't fit a signed int.
      sqlite3_bind_int64(st, 1, gid);
      sqlite3_bind_int64(st, 2, count);
      check(sqlite3_step(st), db, "insert group");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    check(sqlite3_prepare_v2(db, "INSERT INTO [signature] VALUES(?,?,?)", -1, &st, nullptr), db, "prepare");
    for (const auto& [digest, sig] : signatures) {
      std::string gids;
      // Packs each gid as four bytes, highest first, in ascending order: 258 becomes 00 00 01 02.
      for (auto gid : sig.second)
        for (int s = 24; s >= 0; s -= 8) gids += static_cast<char>((gid >> s) & 0xFF);
      sqlite3_bind_int64(st, 1, sig.first);
      sqlite3_bind_blob(st, 2, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 3, gids.data(), static_cast<int>(gids.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(st), db, "insert signature");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
    // Closing needs every statement finalized, and comes before the rename so that SQLite is done
    // with the file.
    sqlite3_close(db);
    fs::rename(temp, out);

    std::ifstream bytes(out, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(bytes)), std::istreambuf_iterator<char>());
    std::ofstream(out.string() + ".sha256") << vorn::to_hex(sha256_bytes(content)) << "  " << out.filename().string() << "\n";
    std::cout << "avd_maker: " << out.string() << ": " << keywords.size() << " keyword(s), " << groups.size()
              << " group(s), " << signatures.size() << " signature(s)\n";
  } catch (const std::exception& e) {
    std::cerr << "avd_maker: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
