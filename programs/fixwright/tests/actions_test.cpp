// The commands the tool carries out itself, run as the built program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/fakes.h"
#include "fakes/test_pki.h"
#include "tool_env.h"

namespace fs = std::filesystem;
using vorn::testing::read_file;
using vorn::testing::RunResult;
using vorn::testing::ToolDir;
using vorn::testing::write_bytes;

namespace {

// Uses the digests of "abc", the customary sample for hash functions, so a table row whose id or
// label belongs to another algorithm shows up as a wrong line. The combined option must then print
// the same lines, for a relative and for an absolute path.
TEST(FixwrightActions, EveryDigestIdAgainstKnownVectors) {
  ToolDir t;
  write_bytes(t.work() / "abc", "abc");
  struct Case {
    const char* option;
    const char* line;
  } cases[] = {
      {"md2", "MD2: da853b0d3f88d99b30283a69e6ded6bb"},
      {"md4", "MD4: a448017aaf21d8525fc10ae87aa6729d"},
      {"md5", "MD5: 900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "SHA1: a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", "SHA256: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha384",
       "SHA384: cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"sha512",
       "SHA512: ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd45"
       "4d4423643ce80e2a9ac94fa54ca49f"},
      {"sm3", "SM3: 66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
  };
  // Collects the lines in the order of the cases, which therefore has to follow the order of
  // digest_ids.
  std::string all;
  for (const auto& c : cases) {
    // A relative path is taken in the working directory.
    EXPECT_EQ(t.run({std::string("--") + c.option + "=abc"}).out, std::string(c.line) + "\n");
    all += std::string(c.line) + "\n";
  }
  EXPECT_EQ(t.run({"--hash=abc"}).out, all);
  EXPECT_EQ(t.run({"--hash=" + (t.work() / "abc").string()}).out, all);
  RunResult missing = t.run({"--md5=nothing-here"});
  // The error must open the output. digests has the hash in hand before it prints a label, so no
  // label may stand in front.
  EXPECT_EQ(missing.out.rfind("[fxw,STDE] info=", 0), 0u) << missing.out;
}

// One file goes through the whole round: a.txt is first the source, then the obstacle, and after
// its removal the destination. The steps depend on this order.
TEST(FixwrightActions, CompressThenDecompressGivesTheFileBack) {
  ToolDir t;
  std::string content;
  // The factor 7919 shares no divisor with 1000, so the numbers run through 1000 different values
  // before they repeat (0, 919, 838 and so on), with a newline at multiples of 13. The text varies
  // but still compresses, which the size check below needs.
  for (int i = 0; i < 20000; ++i) content += std::to_string(i * 7919 % 1000) + (i % 13 ? " " : "\n");
  write_bytes(t.work() / "a.txt", content);
  RunResult r = t.run({"--compress=a.txt"});
  EXPECT_EQ(r.out, "[compress out]=\"" + (t.work() / "a.txt.bin").string() + "\"\n");
  ASSERT_TRUE(fs::exists(t.work() / "a.txt.bin"));
  // A package smaller than its source shows that the content was really compressed, not just
  // copied.
  EXPECT_LT(fs::file_size(t.work() / "a.txt.bin"), content.size());

  // The destination exists: only the warning.
  r = t.run({"--decompress=a.txt.bin"});
  EXPECT_EQ(r.out, "[Warning]Decompress destination path already has a file! You must delete it first! [Dst]=" +
                       (t.work() / "a.txt").string() + "\n");
  // With the destination gone, the command that was refused before must now do its work.
  fs::remove(t.work() / "a.txt");
  r = t.run({"--decompress=a.txt.bin"});
  EXPECT_EQ(r.out, "[decompress out]=\"" + (t.work() / "a.txt").string() + "\"\n");
  EXPECT_EQ(read_file(t.work() / "a.txt"), content);

  // A package cut short is refused and leaves no destination behind.
  const std::string package = read_file(t.work() / "a.txt.bin");
  // Half of a real package still has a proper beginning, so the refusal has to come from the
  // missing end. The destination would be "cut", the name without its extension.
  write_bytes(t.work() / "cut.bin", package.substr(0, package.size() / 2));
  r = t.run({"--decompress=cut.bin"});
  EXPECT_NE(r.out.find("[fxw,STDE] info=[compress] the package is cut short"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(t.work() / "cut"));
  // A file without an extension is its own destination.
  write_bytes(t.work() / "plain", "x");
  EXPECT_NE(t.run({"--decompress=plain"}).out.find("[Warning]"), std::string::npos);
}

// The signature goes to a file of its own, the target's name with ".p7s" added, and verification
// gets just the target's name and a root. The steps build on one another: the later checks need
// the signature made by the first run.
TEST(FixwrightActions, SignThenVerifyAndAChangedByteIsRefused) {
  ToolDir t;
  vorn::testing::TestPki pki;
  auto ca = pki.make_ca("tool test CA");
  auto signer = pki.make_cert(ca, "signer", "s3cret");
  // This CA issued nothing used here; it serves as a root that the signer's certificate does not
  // lead to.
  auto stranger_ca = pki.make_ca("another CA");
  write_bytes(t.work() / "page.html", "<html>hello</html>");
  RunResult r = t.run({"--sign=page.html", "--sign_x509=" + signer.cert, "--sign_pri=" + signer.key,
                       "--sign_passwd=s3cret"});
  // A password on the command line still works, with a warning.
  EXPECT_NE(r.out.find("[Warning] A password on the command line can be seen"), std::string::npos) << r.out;
  // The tool's error lines begin with "[fxw,", so their absence shows that the warning did not
  // stop the signing.
  EXPECT_EQ(r.out.find("[fxw,"), std::string::npos) << r.out;
  ASSERT_TRUE(fs::exists(t.work() / "page.html.p7s")) << r.out;

  EXPECT_EQ(t.run({"--verify_sign=page.html", "--verify_root_ca=" + ca.cert}).out, "Verification successful!\n");
  // File and signature are unchanged here, so the refusal can come only from the other root.
  EXPECT_EQ(t.run({"--verify_sign=page.html", "--verify_root_ca=" + stranger_ca.cert}).out,
            "Verification failed!\n");
  // One letter changes and the length stays the same, so the content itself must be checked. The
  // signature file is still that of the old text.
  write_bytes(t.work() / "page.html", "<html>hellO</html>");
  EXPECT_EQ(t.run({"--verify_sign=page.html", "--verify_root_ca=" + ca.cert}).out, "Verification failed!\n");

  // The password from standard input ("?") or a file signs without a warning.
  for (const std::string& value : {std::string("?"), "file:" + (t.work() / "pass").string()}) {
    // The newline at the end must be dropped, or the key would not open. Both rounds also get the
    // password on standard input, though the "file:" form does not read it.
    write_bytes(t.work() / "pass", "s3cret\n");
    // Without this, the signature of the run before would satisfy the existence check.
    fs::remove(t.work() / "page.html.p7s");
    r = t.run_with_input({"--sign=page.html", "--sign_x509=" + signer.cert, "--sign_pri=" + signer.key,
                          "--sign_passwd=" + value},
                         "s3cret\n");
    EXPECT_EQ(r.out.find("[Warning]"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(t.work() / "page.html.p7s")) << value << ": " << r.out;
  }
  // A wrong password signs nothing.
  fs::remove(t.work() / "page.html.p7s");
  // The prefix is removed and the key is tried with "no". That fails while the signer is being
  // made, before a signature could be written.
  r = t.run({"--sign=page.html", "--sign_x509=" + signer.cert, "--sign_pri=" + signer.key, "--sign_passwd=pass:no"});
  EXPECT_NE(r.out.find("[fxw,STDE] info=cannot read the private key"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(t.work() / "page.html.p7s"));
}

// The key is made with the password "right", and the tool reads the answers from standard input.
// The runs tell three outcomes apart: right, wrong, and no answer, which must appear as an error
// line and not as a wrong password.
TEST(FixwrightActions, KeyPasswordTestReadsThePasswordFromTheConsole) {
  ToolDir t;
  vorn::testing::TestPki pki;
  auto ca = pki.make_ca("tool test CA");
  auto cert = pki.make_cert(ca, "holder", "right");
  RunResult r = t.run_with_input({"--test_pri=" + cert.key}, "right\n");
  EXPECT_NE(r.out.find("[OK] Password is correct."), std::string::npos) << r.out;
  r = t.run_with_input({"--test_pri=" + cert.key}, "wrong\n");
  EXPECT_NE(r.out.find("[Error] Password is incorrect!"), std::string::npos) << r.out;
  // No input at all is a failure, not an answer.
  r = t.run_with_input({"--test_pri=" + cert.key}, "");
  EXPECT_NE(r.out.find("[fxw,STDE] info=No input!"), std::string::npos) << r.out;
}

TEST(FixwrightActions, Base64BothWaysOnTextsAndFiles) {
  ToolDir t;
  // Seven bytes are two groups of three and one left over, so the result has 12 characters and
  // ends in "==".
  EXPECT_EQ(t.run({"--b64_enc=abcdefg"}).out, "Base64 Encode: abcdefg\nBase64 Encode Result: YWJjZGVmZw==\n");
  EXPECT_EQ(t.run({"--b64_dec=YWJjZGVmZw=="}).out, "Base64 Decode: YWJjZGVmZw==\nBase64 Decode Result: abcdefg\n");
  // Encoding wins when both are given.
  EXPECT_EQ(t.run({"--b64_dec=YQ==", "--b64_enc=a"}).out, "Base64 Encode: a\nBase64 Encode Result: YQ==\n");
  // The explicit length keeps the zero byte in front, at which a plain literal would end. The
  // bytes 00 ff 10 are one full group and need no padding.
  write_bytes(t.work() / "bin", std::string("\x00\xff\x10", 3));
  EXPECT_EQ(t.run({"--b64_enc=bin", "--b64_f"}).out, "AP8Q\n");
  // The newline at the end of the file must not make the decoder refuse the text.
  write_bytes(t.work() / "text", "YWJjZGVmZw==\n");
  EXPECT_EQ(t.run({"--b64_dec=text", "--b64_f"}).out, "abcdefg\n");
  // The character "*" is not in the Base64 alphabet; the input must be refused, not decoded in
  // part.
  EXPECT_NE(t.run({"--b64_dec=not*base64"}).out.find("[fxw,STDE] info=not Base64 text"), std::string::npos);
}

// The open of <root>/<password> is what the protection side watches for.
class OpenWatch {
 public:
  // Reports opens that happen after its construction, so it has to be made before the tool runs.
  // The descriptor does not block, which lets opened() answer at once when nothing happened.
  explicit OpenWatch(const fs::path& file) : fd_(inotify_init1(IN_NONBLOCK)) {
    inotify_add_watch(fd_, file.c_str(), IN_OPEN);
  }
  ~OpenWatch() { close(fd_); }
  // Without an event the read fails and the answer is false. Reading also takes the events away,
  // so a second call does not see them again.
  bool opened() {
    char buf[4096];
    return read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
};

TEST(FixwrightActions, WicketTriggerOpensThePasswordNameBelowTheRoot) {
  ToolDir t;
  const fs::path root = t.work() / "www";
  write_bytes(root / "open_sesame", "");
  {
    // Made after the file was written, so the test's own open is not counted. The second run gets
    // a watch of its own, which the first run's event cannot satisfy.
    OpenWatch watch(root / "open_sesame");
    RunResult r = t.run({"--wk_r=" + root.string(), "--wk_p=open_sesame"});
    // The whole output is compared: it names the root but must not show the password.
    EXPECT_EQ(r.out, "Wicket root dir=\"" + root.string() + "\"\nTry trigger wicket...\nWicket triggered.\n");
    EXPECT_TRUE(watch.opened());
  }
  {
    // "?" asks for it without echo.
    OpenWatch watch(root / "open_sesame");
    RunResult r = t.run_with_input({"--wk_r=" + root.string(), "--wk_p=?"}, "open_sesame\n");
    EXPECT_NE(r.out.find("Wicket triggered."), std::string::npos) << r.out;
    EXPECT_TRUE(watch.opened());
  }
}

// A FIFO at the wicket's name does not hold the tool; a link there is not followed.
TEST(FixwrightActions, WicketTriggerNeitherWaitsOnAFifoNorFollowsALink) {
  ToolDir t;
  const fs::path root = t.work() / "www";
  fs::create_directories(root);
  // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is set. There is no writer
  // here, so a waiting open would not return by itself.
  ASSERT_EQ(::mkfifo((root / "open_sesame").c_str(), 0600), 0);
  std::string out;
  const bool ended = t.run_ends({"--wk_r=" + root.string(), "--wk_p=open_sesame"}, std::chrono::seconds(60),
                                [&] {
                                  // Opening the write end releases a tool that is stuck in its
                                  // open. With O_NONBLOCK this open fails at once when no reader
                                  // is there, so the test itself cannot hang on it.
                                  const int fd = ::open((root / "open_sesame").c_str(), O_WRONLY | O_NONBLOCK);
                                  if (fd >= 0) ::close(fd);
                                },
                                &out);
  ASSERT_TRUE(ended) << "the trigger waited on the FIFO";
  EXPECT_NE(out.find("Wicket triggered."), std::string::npos) << out;

  write_bytes(t.work() / "elsewhere", "");
  fs::create_symlink(t.work() / "elsewhere", root / "linked");
  // The watch is on the link's target outside the root, where an open through the link would be
  // reported. The tool still prints its usual last line, so the watch alone tells whether the link
  // was followed.
  OpenWatch watch(t.work() / "elsewhere");
  EXPECT_NE(t.run({"--wk_r=" + root.string(), "--wk_p=linked"}).out.find("Wicket triggered."), std::string::npos);
  EXPECT_FALSE(watch.opened());
}

// The expected output is built whole, empty groups included, so a missing line fails as surely as
// an additional one.
TEST(FixwrightActions, CreateFileParametersDecodeByTheTables) {
  ToolDir t;
  const std::string banner(46, '='), rule(25, '-'), inner = "\t" + std::string(25, '-');
  // These two helpers give the parts common to the cases: the value between banners, and a title
  // between rules.
  auto head = [&](const std::string& value) { return banner + "\n" + value + "\n" + banner + "\n"; };
  auto group = [&](const std::string& title) { return rule + "\n" + title + "\n" + rule + "\n"; };
  // In the first case the low bits 0x0196 are 0x100 + 0x80 + 0x10 + 0x04 + 0x02. Without 0x80 they
  // are those of [FILE_GENERIC_WRITE], which is printed together with its single flags because its
  // row does not end the group. The value 0x001F01FF shows the opposite: the matching rows end
  // groups 2 and 3, inner rules included. The value 0 shows that titles and inner rules appear
  // without a flag.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--cf_da=0x00120196"},
       head("0x00120196") + group("[1] Generic Access") + group("[2] Standard Access") +
           "\tREAD_CONTROL\n\tSYNCHRONIZE\n" + group("[3] Specific Access") + "\t[FILE_GENERIC_WRITE]\n" + inner +
           "\n\tFILE_READ_ATTRIBUTES\n" + inner +
           "\n\tFILE_WRITE_DATA\n\tFILE_ADD_FILE\n\tFILE_APPEND_DATA\n\tFILE_ADD_SUBDIRECTORY\n"
           "\tFILE_CREATE_PIPE_INSTANCE\n\tFILE_WRITE_EA\n\tFILE_WRITE_ATTRIBUTES\n"},
      {{"--cf_da=0x001F01FF"}, head("0x001F01FF") + group("[1] Generic Access") + group("[2] Standard Access") +
                                   "\t[STANDARD_RIGHTS_ALL]: \n" + group("[3] Specific Access") +
                                   "\t[FILE_ALL_ACCESS]\n"},
      {{"--cf_da=0"}, head("0") + group("[1] Generic Access") + group("[2] Standard Access") +
                          group("[3] Specific Access") + inner + "\n" + inner + "\n"},
      {{"--cf_opt=0x05000060"}, head("0x05000060") + group("CreateDisposition") + "\tFILE_OVERWRITE_IF\n" +
                                    group("CreateOptions") +
                                    "\tFILE_SYNCHRONOUS_IO_NONALERT\n\tFILE_NON_DIRECTORY_FILE\n"},
      // A top byte above 5 names no disposition; bit 0x080000 has no name.
      {{"--cf_opt=0x07080001"},
       head("0x07080001") + group("CreateDisposition") + group("CreateOptions") + "\tFILE_DIRECTORY_FILE\n"},
      // Both: the access mask first.
      {{"--cf_opt=0x01000000", "--cf_da=0x80000000"},
       head("0x80000000") + group("[1] Generic Access") + "\tGENERIC_READ\n" + group("[2] Standard Access") +
           group("[3] Specific Access") + inner + "\n" + inner + "\n" + head("0x01000000") +
           group("CreateDisposition") + "\tFILE_OPEN\n" + group("CreateOptions")},
  };
  // The first argument is added to a failure message to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(t.run(c.args).out, c.out) << c.args[0];
}

TEST(FixwrightActions, RandomFileSizeAndHexBytes) {
  ToolDir t;
  // The old file is longer than the 4096 bytes written by default, so the size check shows that
  // its content was dropped and not merely overwritten at the front.
  write_bytes(t.work() / "r.data", std::string(10000, 'x'));
  EXPECT_EQ(t.run({"--grf=r.data"}).out, "Generate Random File...\n");
  EXPECT_EQ(fs::file_size(t.work() / "r.data"), 4096u);
  // Size 0 must still empty the file that the run before has filled.
  t.run({"--grf=r.data", "--grf_size=0"});
  EXPECT_EQ(fs::file_size(t.work() / "r.data"), 0u);
  t.run({"--grf=r2.data", "--grf_size=100000"});
  const std::string random = read_file(t.work() / "r2.data");
  ASSERT_EQ(random.size(), 100000u);
  // Looks for a byte that differs from the first one, which fails if the file is filled with a
  // single value.
  EXPECT_NE(random.find_first_not_of(random[0]), std::string::npos);

  std::string seventeen;
  // As 17 is 0x11, the first sixteen bytes run 0x00, 0x11 up to 0xff (15 * 17 = 255). One more
  // 0xFF starts a second line, which shows a full line with CR LF and an unfinished one without.
  for (int i = 0; i < 17; ++i) seventeen += static_cast<char>(i == 16 ? 0xFF : i * 17);
  write_bytes(t.work() / "b17", seventeen);
  EXPECT_EQ(t.run({"--bth_src=b17"}).out, "Convert Binary File To Hex String File...\n");
  EXPECT_EQ(read_file(t.work() / "b17.txt"),
            "0x00,0x11,0x22,0x33,0x44,0x55,0x66,0x77,0x88,0x99,0xaa,0xbb,0xcc,0xdd,0xee,0xff,\r\n0xff,");
  // Two bytes do not fill a line, so the text ends in a comma with no CR LF; this run also names
  // its destination.
  write_bytes(t.work() / "b2", std::string("\x00\xff", 2));
  t.run({"--bth_src=b2", "--bth_dst=out.txt"});
  EXPECT_EQ(read_file(t.work() / "out.txt"), "0x00,0xff,");
  write_bytes(t.work() / "empty", "");
  t.run({"--bth_src=empty"});
  EXPECT_EQ(read_file(t.work() / "empty.txt"), "");
  // A source beyond the limit is refused, not converted in part (a sparse file).
  write_bytes(t.work() / "big", "");
  // One byte above kSourceLimit, the smallest size that is refused.
  fs::resize_file(t.work() / "big", 104857601);
  EXPECT_EQ(t.run({"--bth_src=big"}).out,
            "Convert Binary File To Hex String File...\n[fxw,STDE] info=Source file is larger than 104857600 "
            "bytes! [path]=" + (t.work() / "big").string() + "\n");
  // The destination is emptied before the size is checked, so it exists after the refusal but
  // holds nothing.
  EXPECT_EQ(fs::file_size(t.work() / "big.txt"), 0u);
}

}  // namespace
