#pragma once
// What the restore tests share on top of a real HDB tree: lines as the log
// shows them untranslated, a driven clock, registry holders swapped in for one
// test and given back after it, and the evidence database read back through
// the sqlite3 shell.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "fakes/manual_clock.h"
#include "tests/hdb_fixture.h"

namespace vorn::testing {

// The evidence table as the database keeps it, in `sqlite3 <db> .schema` form.
inline const std::string kEvidenceSchema =
    "CREATE TABLE evidence_log (time BIGINT,time_str VARCHAR(64),obj_type INT,pid BIGINT,tid BIGINT,"
    "src_path VARCHAR(65536),dst_path VARCHAR(65536),writer_pid BIGINT,writer_program VARCHAR(65536),"
    "writer_user VARCHAR(256));\n";

// What a shell command prints on its standard output.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The rows of the evidence table: "obj_type|src_path|dst_path" lines.
inline std::string evidence_rows(const std::filesystem::path& db) {
  return command_output("sqlite3 -separator '|' '" + db.string() +
                        "' 'SELECT obj_type,src_path,dst_path FROM evidence_log'");
}

inline std::string evidence_schema(const std::filesystem::path& db) {
  return command_output("sqlite3 '" + db.string() + "' .schema");
}

inline std::string content(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class Base = HdbTest>
class RestoreFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    this->reg.locale->prefix = "";
  }
  void TearDown() override {
    for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) (*undo)();
    undo_.clear();
    Base::TearDown();
  }

  // Time of the utility clock service goes as the test drives it (the base
  // gives the real clock back).
  void drive_clock() { this->utility()->util_set_clock(clock); }

  // The registry holder keeps value for this test only.
  template <class T>
  void swap_in(std::shared_ptr<T>& (CGlobalCls::*get)(), void (CGlobalCls::*set)(const std::shared_ptr<T>&),
               const std::type_identity_t<std::shared_ptr<T>>& value) {
    auto registry = this->reg.registry;
    auto old = ((*registry).*get)();
    ((*registry).*set)(value);
    undo_.push_back([registry, set, old] { ((*registry).*set)(old); });
  }

  // Texts of the log lines holding the fragment.
  std::vector<std::string> lines(const std::string& fragment) {
    std::vector<std::string> out;
    for (auto& l : this->reg.log->find(fragment)) out.push_back(l.text);
    return out;
  }

  // Every log line with its id, for failure messages.
  std::string log_text() {
    std::string out;
    for (auto& l : this->reg.log->lines()) out += std::to_string(l.id) + " " + l.text + "\n";
    return out;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

 private:
  std::vector<std::function<void()>> undo_;
};

}  // namespace vorn::testing
