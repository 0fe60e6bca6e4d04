#pragma once
// The alert command handler: host command 46, an alert that the management
// side sends down the link this host opened to it. Each alert is acted on
// by a thread of its own: a log line and, when asked, the sound player
// started in every session; the pop-up window is only logged.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vorn/aoad.h"
#include "vorn/global_cls.h"
#include "vorn/language.h"
#include "vorn/net.h"
#include "vorn/utility.h"

class CCfg;
class CLog;
class CLocale;
class CWinchore;

constexpr std::uint32_t UADC_ALERT = 46;

namespace vorn::alarmhand {

// Bits of alert_methods; the other bits are ignored.
enum class AlertMethod : std::uint32_t { sound = 1, window = 2 };

// The alert body (layout in alert_body.md).
struct AlertBody {
  std::uint32_t event_id = 0;
  std::uint32_t alert_methods = 0;
  std::string text;
  bool has(AlertMethod m) const { return (alert_methods & static_cast<std::uint32_t>(m)) != 0; }
};

// False when the body is shorter than its 12-byte head or its text runs past its end.
bool decode_alert_body(const CBuf& body, CUtility& utility, AlertBody& out);

// The sound player beside the programs.
inline constexpr std::string_view kAlertProgram = "alert";

}  // namespace vorn::alarmhand

class CNetProactorActionOnAskDataImpl : public CLanguage,
                                        public CNetProactorActionOnAskData,
                                        public std::enable_shared_from_this<CNetProactorActionOnAskDataImpl> {
 public:
  explicit CNetProactorActionOnAskDataImpl(const CGlobalClsPtr& registry);

  void on_ask_data(bool incoming, std::uint32_t cmd, std::uint32_t request_no, const CBufPtr& body,
                   const CNetLinkPtr& link) override;
  // No file transfers here: each is logged as a logic error and denied.
  std::uint32_t on_file_transfer(bool flag, const std::shared_ptr<CBytebargeTransferPolicy>& task) override;

  // What the worker of one alert does: the log lines, and the player
  // started in each session when a sound is asked for.
  void act_on_alert(const CBufPtr& body, const CNetLinkPtr& link);
  // The sound file of an event: sound/<event id>.wav in the program
  // directory, or sound/default.wav when there is none.
  std::wstring sound_file_for(std::uint32_t event_id);

 private:
  // What one worker thread gets.
  struct AlertTask {
    std::weak_ptr<CNetProactorActionOnAskDataImpl> handler;
    CBufPtr body;
    CNetLinkPtr link;
  };

  void start_alert_worker(const CBufPtr& body, const CNetLinkPtr& link);
  static void run_alert(const AlertTask& task);
  void start_sound_program(const std::wstring& sound);
  // Only the console hosts (program.peers.l_hosts) send alerts.
  bool peer_is_console(const CNetLinkPtr& link);
  // The link's own text, " [info]=" and the message, as one product log line.
  void alert_log(const CNetLinkPtr& link, const std::string& message, std::uint32_t level);
  std::wstring program_dir();

  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CLog> log_;
  std::shared_ptr<CLocale> locale_;
  std::shared_ptr<CWinchore> winchore_;
  std::shared_ptr<CCfg> cfg_;
};
