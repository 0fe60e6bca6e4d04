/*
 * Checks the error report block and the places it can go: debugger, console, message box and
 * UTF-16 file. The fixture catches debugger output and boxes in memory and gives each test a
 * directory of its own. A test sets the last error first, because report_error takes its code from
 * there, then calls it and compares the captured text, the return value (1 for done, 0 for failed)
 * and often the last error, which a report must leave as it was.
 */
#include "vorn/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "vorn/text.h"
#include "winsys/base.h"

namespace fs = std::filesystem;

namespace {

// Collects debugger output and message boxes for the life of a test.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sinks hold a pointer to this fixture, so TearDown has to take them out before it is
    // destroyed. They lock because reports may come from several threads.
    winsys::set_debug_sink([this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex_);
      debug_ += t;
    });
    winsys::set_message_box_sink(
        [this](const std::string& caption, const std::string& t, std::uint32_t type) {
          std::lock_guard<std::mutex> lock(mutex_);
          boxes_.push_back(caption + "|" + std::to_string(type) + "|" + t);
        });
    // mkdtemp writes the final name over the X characters, so it needs a buffer it may change.
    std::string tmpl = (fs::temp_directory_path() / "vorn-trace-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    winsys::set_debug_sink(nullptr);
    winsys::set_message_box_sink(nullptr);
    fs::remove_all(dir_);
  }
  std::string debug() {
    std::lock_guard<std::mutex> lock(mutex_);
    return debug_;
  }
  // Tests that loop over cases call this first; otherwise a search could find the output of an
  // earlier case.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    debug_.clear();
    boxes_.clear();
  }
  std::vector<std::string> boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }
  // The trace file as text: UTF-16LE without a byte-order mark.
  static std::string read_utf16(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size() % 2, 0u);
    std::u16string units(bytes.size() / 2, u'\0');
    // The bytes become units in the machine's own order, which fits the file's little-endian text
    // on a little-endian machine.
    std::memcpy(units.data(), bytes.data(), bytes.size());
    return winsys::narrow(winsys::from_u16(units));
  }

  fs::path dir_;

 private:
  std::mutex mutex_;
  std::string debug_;
  std::vector<std::string> boxes_;
};

const std::string kSeparator(62, '=');

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  // The search moves on by one character, so overlapping matches count too: "==" is found twice in
  // "===". A separator line of exactly 62 signs therefore counts once, and a longer one would
  // count more often.
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(TraceTest, BlockHasEveryLineInOrderAndKeepsTheLastError) {
  winsys::SetLastError(1060);
  EXPECT_EQ(report_error(57345, TRACE_TO_DEBUGGER, L"vornshield"), 1);
  // Building the report makes calls of its own, which must not disturb the error the caller is
  // about to look at.
  EXPECT_EQ(winsys::GetLastError(), 1060u);
  const std::string time = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3},Weekday:[0-6])";
  // regex_match has to cover the whole output, so a missing, extra or misplaced line fails. 1060
  // is 0x424, padded to eight digits. A system text that was found is followed by two line ends,
  // one more than an empty one.
  std::regex block(kSeparator + "\r\nGMT: " + time + "\r\nLTZ: " + time +
                   "\r\nError occoured at: 57345\r\n"
                   "Error Code= 1060\\(DEC\\),0x00000424 h\\(HEX\\)\r\n"
                   "System Tips: The specified service does not exist as an installed service\\.\r\n\r\n"
                   "AppendData: vornshield\r\n\r\n");
  EXPECT_TRUE(std::regex_match(debug(), block)) << debug();
}

TEST_F(TraceTest, NegativeCodesPrintSignedAndAsEightHexDigits) {
  // 0x80070057 has its top bit set, so as a signed 32-bit number it is 2147942487 - 4294967296 =
  // -2147024809.
  winsys::SetLastError(winsys::E_INVALIDARG);
  report_error(1, TRACE_TO_DEBUGGER, nullptr);
  EXPECT_NE(debug().find("Error Code= -2147024809(DEC),0x80070057 h(HEX)\r\n"), std::string::npos);
  EXPECT_NE(debug().find("System Tips: The parameter is incorrect.\r\n"), std::string::npos);
  EXPECT_NE(debug().find("AppendData: (null)\r\n"), std::string::npos);
}

TEST_F(TraceTest, SystemTextsComeFromTheSystemTableThenTheCLibrary) {
  struct Case {
    // The first code is found in the system table and the second, 113, is a Linux errno with a
    // text from the C library. The third is in neither: the tips line stays empty and an internal
    // error is written, yet the report still succeeds.
    std::uint32_t code;
    std::string tips_line;
    bool internal_error;
  } cases[] = {
      {1056, "System Tips: An instance of the service is already running.\r\n\r\n", false},
      {113, "System Tips: No route to host\r\n\r\n", false},
      {0xDEADBEEF, "System Tips: \r\nAppendData", true},
  };
  for (const auto& c : cases) {
    clear();
    winsys::SetLastError(c.code);
    EXPECT_EQ(report_error(7, TRACE_TO_DEBUGGER, L"x"), 1);
    EXPECT_NE(debug().find(c.tips_line), std::string::npos) << c.code << ": " << debug();
    EXPECT_EQ(debug().find("QEL Internal Error 63554243...\n") != std::string::npos, c.internal_error)
        << c.code;
  }
}

TEST_F(TraceTest, ModesReachTheirDestinations) {
  winsys::SetLastError(5);
  testing::internal::CaptureStdout();
  EXPECT_EQ(report_error(11, TRACE_TO_CONSOLE, L"to console"), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind(kSeparator + "\r\n", 0), 0u);
  EXPECT_NE(out.find("AppendData: to console\r\n\r\n"), std::string::npos);

  EXPECT_EQ(report_error(12, TRACE_TO_MESSAGE_BOX, L"in a box"), 1);
  ASSERT_EQ(boxes().size(), 1u);
  // The sink joins caption, type and text with bars, so this checks all three at once.
  EXPECT_EQ(boxes()[0].rfind("Error|64|" + kSeparator, 0), 0u);
  EXPECT_NE(boxes()[0].find("AppendData: in a box"), std::string::npos);

  // Unknown modes output nothing and still succeed.
  for (std::uint32_t mode : {1u, 3u, 6u, 99u}) EXPECT_EQ(report_error(13, mode, L"nowhere"), 1) << mode;
  // Nothing was cleared since the start of the test, so this also shows that the console and box
  // reports sent nothing to the debugger.
  EXPECT_EQ(debug(), "");
  EXPECT_EQ(boxes().size(), 1u);
}

TEST_F(TraceTest, BlockTooLongForItsBufferFails) {
  std::wstring huge(20000, L'x');
  fs::path file = dir_ / "trace.log";
  for (std::uint32_t mode : {TRACE_TO_DEBUGGER, TRACE_TO_CONSOLE, TRACE_TO_MESSAGE_BOX}) {
    clear();
    winsys::SetLastError(2);
    // Whatever the mode, the overflow is told to the debugger and nothing is cut short to fit: the
    // intended destination gets no part of the block.
    EXPECT_EQ(report_error(21, mode, huge.c_str()), 0) << mode;
    EXPECT_EQ(debug(), "QEL Internal Error 1...\n") << mode;
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(winsys::GetLastError(), 2u);
  }
  clear();
  winsys::SetLastError(2);
  // With TRACE_TO_FILE the third argument is the path and the fourth the appended text. Here the
  // overflow comes as a report with a position of its own, 623452, and the file is not even
  // created.
  EXPECT_EQ(report_error(22, TRACE_TO_FILE, vorn::from_fs_path(file).c_str(), huge.c_str()), 0);
  EXPECT_NE(debug().find("Error occoured at: 623452\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(winsys::GetLastError(), 2u);
}

TEST_F(TraceTest, TraceFileGetsWholeBlocksFromConcurrentReports) {
  fs::path file = dir_ / "trace.log";
  winsys::SetLastError(1062);
  ASSERT_EQ(report_error(31, TRACE_TO_FILE, vorn::from_fs_path(file).c_str(), L"first"), 1);
  std::string one = read_utf16(file);
  EXPECT_EQ(one.rfind(kSeparator + "\r\nGMT: ", 0), 0u);
  EXPECT_NE(one.find("AppendData: first\r\n\r\n"), std::string::npos);

  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while the threads run.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&file, t] {
      for (int i = 0; i < 25; ++i)
        report_error(32, TRACE_TO_FILE, vorn::from_fs_path(file).c_str(),
                     (L"thread " + std::to_wstring(t)).c_str());
    });
  for (auto& th : threads) th.join();
  std::string all = read_utf16(file);
  // The first block and 4 threads of 25 make 101. The count of separators alone would also hold
  // for blocks written into each other, so the pattern below must find 101 whole ones as well.
  EXPECT_EQ(count_of(all, kSeparator), 101);
  // Each block is whole: its separator is followed by the rest of its lines.
  std::regex whole(kSeparator +
                   "\r\nGMT: [^\r]*\r\nLTZ: [^\r]*\r\nError occoured at: 3[12]\r\n"
                   "Error Code= -?\\d+\\(DEC\\)[^\r]*\r\nSystem Tips: [^\r]*\r\n\r\n"
                   "AppendData: [^\r]*\r\n\r\n");
  auto blocks = std::distance(std::sregex_iterator(all.begin(), all.end(), whole), std::sregex_iterator());
  EXPECT_EQ(blocks, 101) << all.substr(0, 2000);
  // The threads drop the return values; a file that could not be opened would have left a report
  // here.
  EXPECT_EQ(debug(), "");
}

TEST_F(TraceTest, UnopenableTraceFileIsReportedWithItsPath) {
  // The directory "missing" is never made, so opening the file fails with error 2, while the
  // caller's 1060 has to survive.
  fs::path file = dir_ / "missing" / "trace.log";
  winsys::SetLastError(1060);
  EXPECT_EQ(report_error(41, TRACE_TO_FILE, vorn::from_fs_path(file).c_str(), L"lost"), 0);
  EXPECT_EQ(winsys::GetLastError(), 1060u);
  std::string d = debug();
  EXPECT_NE(d.find("Error occoured at: 563456\r\n"), std::string::npos) << d;
  EXPECT_NE(d.find("AppendData: " + file.string() + "\r\n"), std::string::npos);
  EXPECT_NE(d.find("Error occoured at: 66234\r\n"), std::string::npos);
  // The open failure's own error is shown in its report.
  EXPECT_NE(d.find("Error Code= 2(DEC)"), std::string::npos);

  EXPECT_EQ(append_trace_file(nullptr, u"text", 0), 0);
  EXPECT_NE(debug().find("Error occoured at: 756742\r\n"), std::string::npos);
}

TEST_F(TraceTest, AppendMeasuresTextWithoutByteCount) {
  fs::path file = dir_ / "plain.log";
  // A count of 0 means up to the terminator, here three units. The next call gives 4 bytes, which
  // is two units, so only "cd" of "cdef" is added after them.
  ASSERT_EQ(append_trace_file(vorn::from_fs_path(file).c_str(), u"ab\u00e9", 0), 1);
  ASSERT_EQ(append_trace_file(vorn::from_fs_path(file).c_str(), u"cdef", 4), 1);
  EXPECT_EQ(read_utf16(file),
            "ab\xc3\xa9"
            "cd");
}

}  // namespace
