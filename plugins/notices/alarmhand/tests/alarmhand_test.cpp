// The alert handler on fakes: what it refuses, what each alert logs and which
// sound the player is started with in each session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "alarmhand.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "vorn/byte_order.h"
#include "vorn/log_ids.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

// The console hosts this host takes alerts from.
class ConsoleCfg : public FakeCfg {
 public:
  // One entry is a plain name and the other a certificate fingerprint, so both ways of listing a
  // console can be tried.
  std::string cfg_get_text(const std::string& key, const std::string& def) override {
    return key == "product.program.peers.l_hosts" ? "console-1, sha256:ab12" : def;
  }
};

// A link whose peer presented a certificate of that name.
class PeerLink : public FakeNetLink {
 public:
  explicit PeerLink(std::string name) : name_(std::move(name)) {}
  std::string net_link_describe() override { return "[link " + name_ + "]"; }
  std::string net_link_peer_name() override { return name_; }
  // Only the peer called "by-print" has a fingerprint, and it equals the sha256 entry in
  // ConsoleCfg. Its name is not listed, so it can be accepted by fingerprint alone.
  std::string net_link_peer_fingerprint() override { return name_ == "by-print" ? "ab12" : ""; }

 private:
  std::string name_;
};

// Takes the length field apart from the text, so that a body can announce more or fewer bytes than
// it carries. With "abc" and a length of 4 the body is 12 + 3 = 15 bytes and one byte short.
CBufPtr alert_body(std::uint32_t event_id, std::uint32_t methods, const std::string& text,
                   std::uint32_t text_length) {
  std::string bytes(12, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
  vorn::write_be(p, event_id, 4);
  vorn::write_be(p + 4, methods, 4);
  vorn::write_be(p + 8, text_length, 4);
  return std::make_shared<vorn::CVectorBuf>(bytes + text);
}

// The honest form: the length field is the size of the text.
CBufPtr alert_body(std::uint32_t event_id, std::uint32_t methods, const std::string& text) {
  return alert_body(event_id, methods, text, static_cast<std::uint32_t>(text.size()));
}

class AlarmhandTest : public ::testing::Test {
 protected:
  // The registry is filled with fakes first, then the ones this test controls replace theirs. The
  // handler comes last because its constructor takes the interfaces it will keep. The last test
  // calls this again to refill the registry.
  void SetUp() override {
    publish_all(registry_);
    registry_->set_utility(utility_);
    registry_->set_cfg(std::make_shared<ConsoleCfg>());
    registry_->set_winchore(winchore_);
    registry_->get_program_dir() = vorn::from_fs_path(dir_.path());
    // Two sessions, so a sound alert must give exactly two starts, in the order 5, 9.
    winchore_->listed_sessions = std::make_shared<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{5, 9});
    fs::create_directories(dir_ / "sound");
    std::ofstream(dir_ / "sound" / "17.wav") << "RIFF";
    handler_ = std::make_shared<CNetProactorActionOnAskDataImpl>(registry_);
  }

  // Spells out the expected command line with the same quoting as start_sound_program; a change to
  // one needs a change to the other.
  std::string command_line(const std::string& sound) {
    return "\"" + (dir_ / "alert").string() + "\" --play=\"" + (dir_ / "sound" / sound).string() + "\"";
  }

  // Returns the lines that contain the fragment in the order they were logged, so back() is the
  // newest match.
  std::vector<LogLine> lines(const std::string& fragment) {
    std::vector<LogLine> out;
    for (auto& l : utility_->lines())
      if (l.text.find(fragment) != std::string::npos) out.push_back(l);
    return out;
  }

  TempDir dir_;
  CGlobalClsPtr registry_ = create_global_object();
  // The handler's log lines go through the utility, so this one object records them all and lets a
  // test wait for a line from a worker thread.
  std::shared_ptr<WaitableUtility> utility_ = std::make_shared<WaitableUtility>();
  std::shared_ptr<FakeWinchore> winchore_ = std::make_shared<FakeWinchore>();
  std::shared_ptr<CNetProactorActionOnAskDataImpl> handler_;
  CNetLinkPtr console_ = std::make_shared<PeerLink>("console-1");
};

// Each case breaks one check or, for the incoming 47, two, which shows that the direction is
// judged before the command number. The text lengths 4 and 0xFFFFFFFF both exceed the 3 bytes that
// follow the head.
TEST_F(AlarmhandTest, RefusedCommandsAreOneLevel2LineAndStartNoWorker) {
  const struct {
    bool incoming;
    std::uint32_t cmd;
    CBufPtr body;
    CNetLinkPtr link;
    std::string line;
  } cases[] = {
      {false, 47, alert_body(1, 1, "x"), console_, "T:Unknown Command-2.[cmd_id]=47"},
      {true, 46, alert_body(1, 1, "x"), console_, "T:Bad logic-1.[cmd_id]=46"},
      {true, 47, alert_body(1, 1, "x"), console_, "T:Bad logic-1.[cmd_id]=47"},
      {false, 46, std::make_shared<vorn::CVectorBuf>(std::string(6, '\0')), console_,
       "T:Bad alert notification! [size]=6"},
      {false, 46, alert_body(1, 1, "abc", 4), console_, "T:Bad alert notification! [size]=15"},
      {false, 46, alert_body(1, 1, "abc", 0xFFFFFFFFu), console_, "T:Bad alert notification! [size]=15"},
      {false, 46, nullptr, console_, "T:Bad alert notification! [size]=0"},
      {false, 46, alert_body(1, 1, "x"), std::make_shared<PeerLink>("host-a"),
       "T:Alert refused: the peer is NOT a console host!"},
      {false, 46, alert_body(1, 1, "x"), nullptr, "T:Alert refused: the peer is NOT a console host!"},
  };
  for (const auto& c : cases) {
    const auto before = utility_->lines().size();
    handler_->on_ask_data(c.incoming, c.cmd, 0, c.body, c.link);
    auto added = utility_->lines();
    // The count can be read right after the call, since a refusal is logged on the calling thread
    // before on_ask_data returns.
    ASSERT_EQ(added.size(), before + 1) << c.line;
    const std::string peer = c.link ? c.link->net_link_describe() : "";
    EXPECT_EQ(added.back().text, peer + " [info]=[cpaoadi,aoadalt,STDE] info=" + c.line);
    EXPECT_EQ(added.back().level, vorn::log_level::CRITICAL);
    EXPECT_EQ(added.back().id, vorn::log_id::ALARMHAND);
  }
  // This line is logged just before a worker thread is created, so its absence shows that none of
  // the cases came that far.
  EXPECT_TRUE(lines("Got one alert notification.").empty());
  EXPECT_TRUE(winchore_->session_runs().empty());
}

TEST_F(AlarmhandTest, AnAlertStartsOneWorkerThatPlaysInEverySession) {
  // A console named by its certificate's fingerprint is one too.
  auto by_print = std::make_shared<PeerLink>("by-print");
  // Methods 3 is sound (1) plus window (2), so one alert goes through both branches.
  handler_->on_ask_data(false, UADC_ALERT, 0, alert_body(17, 3, "disk full"), by_print);
  // The pop-up line is the worker's last step, after the player starts, so the other lines checked
  // below are already there once it appears.
  ASSERT_TRUE(utility_->wait_for("T:Try pop-up window notification."));
  ASSERT_TRUE(eventually([&] { return winchore_->session_runs().size() == 2; }));
  auto runs = winchore_->session_runs();
  EXPECT_EQ(runs[0].session, 5u);
  EXPECT_EQ(runs[1].session, 9u);
  for (const auto& run : runs) EXPECT_EQ(run.command_line, command_line("17.wav"));
  auto got = lines("[link by-print] [info]=T:Got one alert notification.");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, vorn::log_level::NOTICE);
  auto notice = lines("[link by-print] [info]=T:Alert Notification: [alert_method]=Sound,Window,T: [event_id]=17"
                      "T: [alert_info]=disk full");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(notice[0].level, vorn::log_level::NOTICE);
  EXPECT_EQ(lines("T:Try play sound notification.")[0].level, vorn::log_level::DEBUG);
}

// Calls act_on_alert directly, so the work is done on the test's own thread and the results can be
// read without waiting. In 0xF1 the lowest bit is set and the next one is clear, which asks for
// sound but no window. The zero-byte case builds its string with an explicit length of 5, as a
// plain literal would stop at "ab".
TEST_F(AlarmhandTest, MethodsEventAndTextDecideWhatAnAlertDoes) {
  const struct {
    CBufPtr body;
    std::string notice;  // after "[alert_method]="
    std::vector<std::string> played;
    bool window;
  } cases[] = {
      {alert_body(17, 1, "a"), "Sound,T: [event_id]=17T: [alert_info]=a", {"17.wav", "17.wav"}, false},
      {alert_body(17, 2, "b"), "Window,T: [event_id]=17T: [alert_info]=b", {}, true},
      {alert_body(17, 0, "c"), "T: [event_id]=17T: [alert_info]=c", {}, false},
      // other bits ignored; no sound file of its own: default.wav, which need not exist either
      {alert_body(18, 0xF1, "d"), "Sound,T: [event_id]=18T: [alert_info]=d", {"default.wav", "default.wav"}, false},
      {alert_body(17, 0, "", 0), "T: [event_id]=17T: [alert_info]=", {}, false},
      // the text ends at its first zero byte; bytes after it are ignored
      {alert_body(17, 0, std::string("ab\0cd", 5) + "tail", 5), "T: [event_id]=17T: [alert_info]=ab", {}, false},
  };
  for (const auto& c : cases) {
    // Runs and log lines pile up over the cases, so each case looks only at what was added after
    // these counts.
    const auto before = winchore_->session_runs().size();
    const auto windows = lines("Try pop-up window notification.").size();
    handler_->act_on_alert(c.body, console_);
    auto notice = lines("T:Alert Notification: [alert_method]=");
    ASSERT_FALSE(notice.empty());
    EXPECT_EQ(notice.back().text, "[link console-1] [info]=T:Alert Notification: [alert_method]=" + c.notice);
    auto runs = winchore_->session_runs();
    std::vector<std::string> played;
    for (auto i = before; i < runs.size(); ++i) played.push_back(runs[i].command_line);
    std::vector<std::string> expected;
    // One entry in played stands for one session, which is why a sound case names its file twice.
    for (const auto& sound : c.played) expected.push_back(command_line(sound));
    EXPECT_EQ(played, expected) << c.notice;
    EXPECT_EQ(lines("Try pop-up window notification.").size() - windows, c.window ? 1u : 0u) << c.notice;
  }

  // No session listed: the player is started nowhere.
  winchore_->listed_sessions = nullptr;
  // A null list stands for no sessions; the method bit still asks for sound, so only the list can
  // hold the player back.
  const auto before = winchore_->session_runs().size();
  handler_->act_on_alert(alert_body(17, 1, "e"), console_);
  EXPECT_EQ(winchore_->session_runs().size(), before);
}

TEST_F(AlarmhandTest, FileTransfersAreDeniedAsALogicError) {
  // The null task also covers the line being logged without a link. The tag shows up twice in the
  // expected text: failure_text puts one in front and the thrown message carries its own.
  EXPECT_EQ(handler_->on_file_transfer(false, nullptr), 2u);
  auto line = lines("[cpaoadi,aoft,STDE] info=[cpaoadi,aoft] bad logic.");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].level, vorn::log_level::CRITICAL);
}

// Removes one interface at a time and expects the constructor to throw the text that names it.
TEST_F(AlarmhandTest, EachInterfaceItNeedsIsRequired) {
  const std::pair<std::function<void()>, const char*> missing[] = {
      {[&] { registry_->set_utility(nullptr); }, "bad utility init!"},
      {[&] { registry_->set_locale(nullptr); }, "bad locale init!"},
      {[&] { registry_->set_log(nullptr); }, "bad log init!"},
      {[&] { registry_->set_winchore(nullptr); }, "bad winchore init!"},
      {[&] { registry_->set_cfg(nullptr); }, "bad cfg init!"},
  };
  for (const auto& [drop, text] : missing) {
    // Restores the full registry before each removal; otherwise the interface dropped in the
    // previous round would still be gone and could be the one reported.
    SetUp();
    drop();
    EXPECT_EQ(thrown_text([&] { CNetProactorActionOnAskDataImpl handler(registry_); }), text);
  }
}

}  // namespace
