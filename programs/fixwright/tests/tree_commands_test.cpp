// The commands over directory trees and configuration files, run as the
// built program: backup and restore, the structure restore, the BOM
// remover, the directory reports and the cloud switches.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tool_env.h"

namespace fs = std::filesystem;
using namespace vorn::testing;
using namespace std::chrono_literals;

namespace {

// Four regular files, one of them empty, plus a link and an empty directory, so a copy has to
// handle each kind. The backup test counts these four files; the link and the directories are not
// among them.
void make_site(const fs::path& root) {
  write_bytes(root / "index.html", "<html>home</html>");
  // The explicit length 10 keeps the two zero bytes at the end of the header, which a plain
  // literal would lose.
  write_bytes(root / "img" / "logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10) + std::string(70000, 'p'));
  write_bytes(root / "img" / "deep" / "x.css", "body{}");
  write_bytes(root / "empty.txt", "");
  fs::create_directories(root / "cache");
  fs::create_symlink("index.html", root / "home.html");
  // A mode that differs from the usual default, so the restore test can tell a kept mode from a
  // new one.
  fs::permissions(root / "index.html", fs::perms(0640));
}

// The order is whatever the file system gives; callers here rely only on the count and on a single
// entry.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(FixwrightBackup, PlainBackupIsATimeStampedCopyAndRestoresByteForByte) {
  ToolDir t;
  // The save directory lies beside the source because a destination inside the source is refused.
  const fs::path site = t.work() / "wwwroot", save = t.work() / "backups";
  make_site(site);
  fs::create_directories(save);
  RunResult r = t.run({"--www_backup=" + site.string(), "--www_backup_save=" + save.string()});
  auto made = entries_of(save);
  ASSERT_EQ(made.size(), 1u) << r.out;
  // The name is the date, a space, the time, an underscore and the last element of the source
  // path.
  EXPECT_TRUE(std::regex_match(made[0].filename().string(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d_wwwroot)")))
      << made[0];
  // This compares names, file contents and link targets, but not modes.
  EXPECT_EQ(tree_contents(made[0]), tree_contents(site));
  EXPECT_NE(r.out.find("[files]=4"), std::string::npos) << r.out;
  EXPECT_NE(t.log().find("Backup to: " + made[0].string()), std::string::npos);

  const fs::path back = t.work() / "restored";
  // For a restore, the save option names the backup itself and not the directory that holds it.
  r = t.run({"--www_restore=" + back.string(), "--www_backup_save=" + made[0].string()});
  EXPECT_EQ(tree_contents(back), tree_contents(site)) << r.out;
}

TEST(FixwrightBackup, TheEnginesCommandLineMakesAnEncryptedBackupOnlyTheKeyOpens) {
  ToolDir t;
  const fs::path site = t.work() / "wwwroot", save = t.work() / "backups";
  make_site(site);
  fs::create_directories(save);
  // As the monitor-policy engine starts it: quoted values, full and encrypted.
  const std::vector<std::string> engine_args = {"--www_backup_full", "--www_backup_encrypt",
                                                "--www_backup=\"" + site.string() + "\"",
                                                "--www_backup_save=\"" + save.string() + "\""};

  // Without the installation's key the backup is refused and nothing is written.
  RunResult r = t.run(engine_args);
  EXPECT_NE(r.out.find("[fxw,STDE] info=The installation's data key cannot be read!"), std::string::npos) << r.out;
  // The save directory existed before the run, so an empty listing also rules out a partly written
  // backup.
  EXPECT_TRUE(entries_of(save).empty());

  t.write_data_key('k');
  r = t.run(engine_args);
  auto made = entries_of(save);
  ASSERT_EQ(made.size(), 1u) << r.out;
  // An encrypted backup is a single .vbk file, where the plain one is a directory.
  EXPECT_TRUE(std::regex_match(made[0].filename().string(), std::regex(R"(.*_wwwroot\.vbk)"))) << made[0];
  EXPECT_TRUE(fs::is_regular_file(made[0]));
  const std::string sealed = read_file(made[0]);
  // File names are searched for as well as contents, since a listing in clear would already give
  // away the shape of the site.
  for (const char* clear : {"<html>home</html>", "index.html", "logo.png", "body{}"})
    EXPECT_EQ(sealed.find(clear), std::string::npos) << clear;

  const fs::path back = t.work() / "restored";
  r = t.run({"--www_restore=" + back.string(), "--www_backup_save=" + made[0].string()});
  EXPECT_EQ(tree_contents(back), tree_contents(site)) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat((back / "index.html").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and set-id bits, so 0640 must have
  // travelled inside the sealed file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Another installation's key cannot read it, nor can anyone read a changed byte.
  const fs::path other = t.work() / "other";
  // The key has the same length and differs only in its bytes, so the refusal concerns the key
  // itself and not its form.
  t.write_data_key('x');
  r = t.run({"--www_restore=" + other.string(), "--www_backup_save=" + made[0].string()});
  EXPECT_NE(r.out.find("[fxw,STDE] info=[seal] the stream was sealed with another key"), std::string::npos) << r.out;
  t.write_data_key('k');
  std::string changed = sealed;
  // Flipping one bit in the middle leaves the length as it was, so the change can be noticed only
  // by checking the content.
  changed[changed.size() / 2] ^= 1;
  write_bytes(t.work() / "changed.vbk", changed);
  r = t.run({"--www_restore=" + other.string(), "--www_backup_save=" + (t.work() / "changed.vbk").string()});
  EXPECT_NE(r.out.find("[fxw,STDE] info=[seal] the sealed stream was changed"), std::string::npos) << r.out;
  // Here the file loses its last 20 bytes while all the others stay intact. Only the [seal] prefix
  // is expected, so the exact reason is left open.
  write_bytes(t.work() / "cut.vbk", sealed.substr(0, sealed.size() - 20));
  r = t.run({"--www_restore=" + other.string(), "--www_backup_save=" + (t.work() / "cut.vbk").string()});
  EXPECT_NE(r.out.find("[fxw,STDE] info=[seal]"), std::string::npos) << r.out;
}

TEST(FixwrightBackup, TheFourChecksInOrder) {
  ToolDir t;
  write_bytes(t.work() / "file", "x");
  fs::create_directories(t.work() / "dir");
  // Arguments are relative to the working directory, but the messages print absolute paths, hence
  // this prefix.
  const std::string w = t.work().string();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--www_backup=missing", "--www_backup_save=dir"}, "Source dir NOT exist! Path=" + w + "/missing"},
      {{"--www_backup=dir"}, "Save destination dir NOT exist! Path="},
      {{"--www_backup=file", "--www_backup_save=dir"}, "Source object MUST be a directory! Path=" + w + "/file"},
      {{"--www_backup=dir", "--www_backup_save=file"}, "Save destination MUST be a directory! Path=" + w + "/file"},
      {{"--www_backup=dir", "--www_backup_save=dir"}, "Save destination MUST NOT lie inside the source! Path=" + w + "/dir"},
  };
  // The whole output is compared, so a run must stop at its first failing check and print nothing
  // after it.
  for (const auto& c : cases) EXPECT_EQ(t.run(c.args).out, "[fxw,STDE] info=" + c.out + "\n");
  // The last case uses dir as both source and destination; it must still be empty after all the
  // runs.
  EXPECT_TRUE(entries_of(t.work() / "dir").empty());
}

// Builds a record file: two bytes of value 2, the recorded root, then one line for each entry, all
// ended by CR LF. For root /r and the entry 5,a the bytes after the two marks are /r, CR LF, 5,a,
// CR LF. An entry is a size, a comma and a path, and size -1 stands for a directory.
std::string record_of(const std::string& root, const std::vector<std::string>& lines) {
  std::string r = "\x02\x02" + root + "\r\n";
  for (const auto& l : lines) r += l + "\r\n";
  return r;
}

TEST(FixwrightStructure, RestoreRebuildsTheShapeAndRefusesPathsThatLeave) {
  if (::geteuid() != 0) GTEST_SKIP() << "a structure restore runs as root only";
  ToolDir t;
  const fs::path dst = t.work() / "dst";
  write_bytes(t.work() / "outside-marker", "");
  // Ten lines follow the root, and the blank one is counted among the records read. Four are
  // restored: the directory images and the files logo.png, big.bin and empty.txt. The other six
  // leave the destination, have a bad size, or name nothing.
  write_bytes(t.work() / "rec.log",
              record_of("/recorded/root", {"-1,images", "1532,images/logo.png", "5000,big.bin", "0,empty.txt",
                                           "7,../escape.txt", "7,/etc/vorn-escape", "7,images/../../escape2",
                                           "abc,bad-size", "", "-1,"}));
  RunResult r = t.run({"--dsrr_dst=" + dst.string(), "--dsrr_log=rec.log", "--dsrr_max_file_size=4096"});
  EXPECT_EQ(fs::file_size(dst / "images" / "logo.png"), 1532u);
  // A size above the limit is reduced by remainder and not cut to the limit: 5000 % 4096 = 904.
  // The 1532 of logo.png is below 4096 and stays.
  EXPECT_EQ(fs::file_size(dst / "big.bin"), 5000u % 4096u);
  EXPECT_EQ(fs::file_size(dst / "empty.txt"), 0u);
  // Each of these is where a refused path would have landed had its dots or its leading slash been
  // followed.
  EXPECT_FALSE(fs::exists(t.work() / "escape.txt"));
  EXPECT_FALSE(fs::exists(t.work() / "escape2"));
  EXPECT_FALSE(fs::exists("/etc/vorn-escape"));
  EXPECT_NE(r.out.find("[dsrr,rst,STDE] info=Refused record path(\"..\" element),line=7,../escape.txt"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[dsrr,rst,STDE] info=Refused record path(absolute or rooted path),line=7,/etc/vorn-escape"),
            std::string::npos);
  EXPECT_NE(r.out.find("Records read=10"), std::string::npos);
  EXPECT_NE(r.out.find("Restore finished.Successfully restore=4"), std::string::npos) << r.out;

  // A link inside the destination does not lead the restore out of it.
  fs::create_directory_symlink(t.work(), dst / "link");
  write_bytes(t.work() / "rec2.log", record_of("/r", {"9,link/through-link"}));
  r = t.run({"--dsrr_dst=" + dst.string(), "--dsrr_log=rec2.log"});
  EXPECT_FALSE(fs::exists(t.work() / "through-link"));
  // With a single record in the file, a count of 0 shows that it was not restored under some other
  // path either.
  EXPECT_NE(r.out.find("Restore finished.Successfully restore=0"), std::string::npos) << r.out;
}

TEST(FixwrightStructure, ExistingFilesOfAnotherSizeAreKeptUnlessAskedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "a structure restore runs as root only";
  ToolDir t;
  const fs::path dst = t.work() / "dst";
  // same.txt already has the recorded 5 bytes, while other.txt has 16 against a recorded 3. Only
  // the second is a conflict.
  write_bytes(dst / "same.txt", "12345");
  write_bytes(dst / "other.txt", "precious content");
  write_bytes(t.work() / "rec.log", record_of("/r", {"5,same.txt", "3,other.txt"}));
  RunResult r = t.run({"--dsrr_dst=" + dst.string(), "--dsrr_log=rec.log"});
  EXPECT_EQ(read_file(dst / "same.txt"), "12345");
  EXPECT_EQ(read_file(dst / "other.txt"), "precious content");
  EXPECT_NE(r.out.find("An existing file of another size is kept"), std::string::npos) << r.out;
  r = t.run({"--dsrr_dst=" + dst.string(), "--dsrr_log=rec.log", "--dsrr_overwrite"});
  // With the flag, the file takes the recorded size of 3. same.txt matches its record, so even
  // then its content is left alone.
  EXPECT_EQ(fs::file_size(dst / "other.txt"), 3u);
  EXPECT_EQ(read_file(dst / "same.txt"), "12345");
}

TEST(FixwrightStructure, BadRecordFilesAndAZeroLimitAreRefusedBeforeRestoring) {
  if (::geteuid() != 0) GTEST_SKIP() << "a structure restore runs as root only";
  ToolDir t;
  // A file with nothing but the two leading marks has no root and no records, and is refused for
  // its size.
  write_bytes(t.work() / "two.log", "\x02\x02");
  const std::string w = t.work().string();
  EXPECT_NE(t.run({"--dsrr_dst=d", "--dsrr_log=two.log"}).out.find("[fxw,STDE] info=Bad record file size! [obj]=" +
                                                                   w + "/two.log"),
            std::string::npos);
  EXPECT_NE(t.run({"--dsrr_dst=d", "--dsrr_log=none.log"}).out.find("[fxw,STDE] info=Open record file failed!"),
            std::string::npos);
  write_bytes(t.work() / "rec.log", record_of("/r", {"5,a"}));
  EXPECT_NE(t.run({"--dsrr_dst=d", "--dsrr_log=rec.log", "--dsrr_max_file_size=0"})
                .out.find("[fxw,STDE] info=Max restore file size MUST be greater than 0!"),
            std::string::npos);
  // The destination did not exist beforehand, so its absence shows that none of the three runs got
  // as far as creating it.
  EXPECT_FALSE(fs::exists(t.work() / "d"));
}

// A restore makes no more than the destination holds, whatever the record claims.
TEST(FixwrightStructure, RestoredSizesAreBoundedByTheFreeSpace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a structure restore runs as root only";
  ToolDir t;
  const fs::path dst = t.work() / "dst";
  // The number fits an unsigned 64-bit integer, whose maximum is about 18.4 * 10^18, so it is read
  // as a valid size and refused for the space it needs. The small record after it shows that a
  // refusal does not end the run.
  write_bytes(t.work() / "huge.log", record_of("/r", {"18000000000000000000,huge.bin", "2,small"}));
  RunResult r = t.run({"--dsrr_dst=" + dst.string(), "--dsrr_log=huge.log"});
  EXPECT_FALSE(fs::exists(dst / "huge.bin"));
  EXPECT_EQ(fs::file_size(dst / "small"), 2u);
  EXPECT_NE(r.out.find("[dsrr,rst,STDE] info=Refused size(larger than the free space left at the destination),line="
                       "18000000000000000000,huge.bin"),
            std::string::npos)
      << r.out;
}

TEST(FixwrightBom, MarksAreRemovedFromListedExtensionsWithAndWithoutTheLinkFlag) {
  const std::string bom = "\xEF\xBB\xBF";
  for (bool follow : {false, true}) {
    // Each pass needs a fresh tree because a run changes the files.
    ToolDir t;
    const fs::path root = t.work() / "tree", linked = t.work() / "linked";
    write_bytes(root / "a.txt", bom + "A");
    write_bytes(root / "sub" / "b.cpp", bom + "int b;");
    // A file that is nothing but the mark must end up empty, not be skipped.
    write_bytes(root / "only.log", bom);
    // The extension match is case-sensitive: .TXT is not .txt, so this file keeps its mark.
    write_bytes(root / "c.TXT", bom + "C");
    write_bytes(root / "d.md", bom + "D");
    write_bytes(root / "e.txt", "no mark");
    write_bytes(linked / "f.h", bom + "F");
    fs::create_directory_symlink(linked, root / "link");
    std::vector<std::string> args = {"--utf8_no_bom=" + root.string()};
    if (follow) args.push_back("--utf8_no_bom_nrds");
    RunResult r = t.run(args);
    EXPECT_EQ(r.out.rfind("[Tip]We only process file with these extensions only: \n.c\n.cpp\n.h\n.hpp\n.log\n.txt\n", 0),
              0u)
        << r.out;
    EXPECT_EQ(read_file(root / "a.txt"), "A");
    // The original bytes stay beside the converted file. The .bak extension is not listed, so a
    // later run does not convert these copies, which still carry the mark.
    EXPECT_EQ(read_file(root / "a.txt.bak"), bom + "A");
    EXPECT_EQ(read_file(root / "sub" / "b.cpp"), "int b;");
    EXPECT_EQ(read_file(root / "only.log"), "");
    EXPECT_EQ(read_file(root / "c.TXT"), bom + "C");
    EXPECT_EQ(read_file(root / "d.md"), bom + "D");
    EXPECT_EQ(read_file(root / "e.txt"), "no mark");
    // A file without a mark gets no backup either.
    EXPECT_FALSE(fs::exists(root / "e.txt.bak"));
    // The flag walks into directory links; it does not stop the walk.
    EXPECT_EQ(read_file(linked / "f.h"), follow ? "F" : bom + "F") << follow;
    // The three are a.txt, b.cpp and only.log; following the link adds f.h as the fourth.
    EXPECT_NE(r.out.find("Convert Finished.[Sus Counter]=" + std::string(follow ? "4" : "3")), std::string::npos)
        << r.out;
    // A second run finds nothing more to do.
    EXPECT_NE(t.run(args).out.find("Convert Finished.[Sus Counter]=0"), std::string::npos);
  }
}

// Opens a FIFO for writing, which lets a reader blocked on it go on.
void release_fifo(const fs::path& fifo) {
  // Without O_NONBLOCK this open would itself block while no reader has the FIFO open. With it,
  // the open fails at once in that case and there is nothing to close.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// Only regular files below the root are converted: a FIFO with a listed
// extension does not hold the run, a linked file outside is not touched.
TEST(FixwrightBom, NeitherAFifoNorALinkedFileIsConverted) {
  const std::string bom = "\xEF\xBB\xBF";
  ToolDir t;
  const fs::path root = t.work() / "tree";
  write_bytes(root / "a.txt", bom + "A");
  write_bytes(t.work() / "outside.txt", bom + "O");
  fs::create_symlink(t.work() / "outside.txt", root / "link.txt");
  // Opening a FIFO for reading blocks until a writer comes, so a remover that went by the
  // extension alone would hang here.
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);
  std::string out;
  // The release runs only after the 60 seconds have passed; it ends the hanging run so that the
  // test can fail with a message.
  ASSERT_TRUE(t.run_ends({"--utf8_no_bom=" + root.string()}, 60s, [&] { release_fifo(root / "pipe.txt"); }, &out))
      << "the remover waited on the FIFO";
  EXPECT_EQ(read_file(root / "a.txt"), "A");
  EXPECT_EQ(read_file(t.work() / "outside.txt"), bom + "O");
  EXPECT_FALSE(fs::exists(t.work() / "outside.txt.bak"));
  EXPECT_FALSE(fs::exists(root / "pipe.txt.bak"));
  // The link must also still be a link, not have been replaced by a converted copy of its target.
  EXPECT_TRUE(fs::is_symlink(root / "link.txt"));
  // Only a.txt counts as converted.
  EXPECT_NE(out.find("Convert Finished.[Sus Counter]=1"), std::string::npos) << out;
}

TEST(FixwrightReports, TopSizesExtensionsAndLinks) {
  ToolDir t;
  const fs::path root = t.work() / "site";
  write_bytes(root / "a.html", std::string(300, 'a'));
  write_bytes(root / "b" / "c.js", std::string(100, 'c'));
  write_bytes(root / "b" / "README", std::string(200, 'r'));
  fs::create_symlink("b/c.js", root / "l.html");
  RunResult r = t.run({"--stse_src=" + root.string(), "--stse_ext", "--stse_top", "--stse_top_x=2"});
  const std::string dashes(52, '-');
  // The four files include the link l.html. README has no extension and is listed as an empty one,
  // and .html appears once for two names. The top list stops after 300 and 200, so the 100 bytes
  // of c.js are left out.
  EXPECT_EQ(r.out, "Total files: 4\n" + dashes + "\nFile Extensions List\n" + dashes +
                       "\n[0] \"\"\n[1] \".html\"\n[2] \".js\"\n" + dashes + "\nFile Size Top 2 List\n" + dashes +
                       "\n[0] 300 B,path=\"" + (root / "a.html").string() + "\"\n[1] 200 B,path=\"" +
                       (root / "b" / "README").string() + "\"\n");
  // A root that is itself a file counts as one file.
  EXPECT_EQ(t.run({"--stse_src=" + (root / "a.html").string()}).out, "Total files: 1\n");

  const std::string bar(56, '=');
  // The directory link is made only now, so that it has no part in the file counts above.
  fs::create_directory_symlink(root / "b", root / "dirlink");
  r = t.run({"--f_sym=" + root.string()});
  // This listing numbers its entries from 1, while the reports above start at 0. A link is
  // labelled by what it points to.
  EXPECT_EQ(r.out, bar + "\n[1][Dir][Symlink] \"" + (root / "dirlink").string() + "\"\n[2][File][Symlink] \"" +
                       (root / "l.html").string() + "\"\n" + bar + "\n");
  // A root that is a plain file is no error; it gives an empty list between the two bars.
  EXPECT_EQ(t.run({"--f_sym=" + (root / "a.html").string()}).out, bar + "\n" + bar + "\n");
}

TEST(FixwrightCloud, SwitchesAreSetInBothFilesWhichKeepTheirModeAndForm) {
  ToolDir t;
  t.write_data_key();
  const fs::path a = t.dir() / "cfg" / "a_cfg.xml", b = t.dir() / "cfg" / "b_cfg.xml";
  // The file holds one switch set to 0, lacks the others and has an unrelated element with an
  // attribute. One run must therefore change, add and preserve.
  write_bytes(a, "<?xml version=\"1.0\"?>\n<product><program><conn_cc_active>0</conn_cc_active>"
                 "<other x=\"1\">keep</other></program></product>\n");
  fs::permissions(a, fs::perms(0600));
  write_bytes(b, "<product/>\n");
  RunResult r = t.run({"--enable_cloud_comm"});
  EXPECT_EQ(r.out, "Enable cloud communication: " + a.string() + "\nEnable cloud communication: " + b.string() + "\n");
  // The whole file is written anew with tab indentation and an encoding in its declaration.
  // conn_log_active goes after the existing children of program, and the missing log branch is
  // created level by level.
  EXPECT_EQ(read_file(a),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product>\n\t<program>\n\t\t<conn_cc_active>1</conn_cc_active>\n"
            "\t\t<other x=\"1\">keep</other>\n\t\t<conn_log_active>1</conn_log_active>\n\t</program>\n\t<log>\n"
            "\t\t<cloud_log>\n\t\t\t<header>\n\t\t\t\t<enable>1</enable>\n\t\t\t</header>\n\t\t</cloud_log>\n"
            "\t</log>\n</product>\n");
  // The rewrite must not widen access to a file that only its owner could read.
  EXPECT_EQ(fs::status(a).permissions(), fs::perms(0600));
  EXPECT_NE(t.log().find("Enable cloud communication: " + a.string()), std::string::npos);

  // A broken file is reported and left as it was; the other one is still done.
  write_bytes(a, "<product><program>");
  r = t.run({"--enable_cloud_comm"});
  EXPECT_NE(r.out.find("[fxw,ecc,STDE] info="), std::string::npos) << r.out;
  EXPECT_EQ(read_file(a), "<product><program>");
}

}  // namespace
