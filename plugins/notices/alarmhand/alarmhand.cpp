/*
 * Turns a received alert command into log lines and sound player starts. A command is checked on
 * the thread that delivers it, and one that passes is handed with its body and link to a detached
 * worker, which decodes the body again and acts on it. The shared state is the set of interfaces
 * taken from the registry at construction. Failures in either stage are caught and become one
 * critical log line, written after the try block.
 */
#include "alarmhand.h"

#include <stdexcept>
#include <thread>

#include "vorn/byte_order.h"
#include "vorn/bytebarge.h"
#include "vorn/cfg.h"
#include "vorn/locale.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/peer_list.h"
#include "vorn/program_names.h"
#include "vorn/registry.h"
#include "vorn/winchore.h"

using vorn::alarmhand::AlertBody;
using vorn::alarmhand::AlertMethod;
namespace lvl = vorn::log_level;

namespace {
constexpr std::size_t kHeadSize = 12;
}  // namespace

// Reads three big-endian 4-byte numbers (event id, method bits, text length) and then the text.
// Both checks come before the first write to out, so a refused body leaves it as it was. Bytes
// after the announced text are accepted and ignored.
bool vorn::alarmhand::decode_alert_body(const CBuf& body, CUtility& utility, AlertBody& out) {
  const std::size_t size = body.cbuf_size();
  if (size < kHeadSize) return false;
  const std::uint8_t* p = body.cbuf_data();
  const std::uint64_t text_length = vorn::read_be(p + 8, 4);
  // The size check above keeps this subtraction from wrapping. Comparing against the remaining
  // bytes, not adding to the length, also handles huge lengths: a 15-byte body leaves 3, so a
  // length of 4 or 0xFFFFFFFF is refused.
  if (text_length > size - kHeadSize) return false;
  out.event_id = static_cast<std::uint32_t>(vorn::read_be(p, 4));
  out.alert_methods = static_cast<std::uint32_t>(vorn::read_be(p + 4, 4));
  out.text = utility.util_get_fixed_text(p + kHeadSize, static_cast<std::size_t>(text_length));
  return true;
}

CNetProactorActionOnAskDataImpl::CNetProactorActionOnAskDataImpl(const CGlobalClsPtr& registry)
    : CLanguage(registry) {
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
  locale_ = vorn::required(registry->get_locale(), "bad locale init!");
  log_ = vorn::required(registry->get_log(), "bad log init!");
  // The session stand-in plays the sounds here too, so winchore is needed on every platform.
  winchore_ = vorn::required(registry->get_winchore(), "bad winchore init!");
  cfg_ = vorn::required(registry->get_cfg(), "bad cfg init!");
}

void CNetProactorActionOnAskDataImpl::alert_log(const CNetLinkPtr& link, const std::string& message,
                                                std::uint32_t level) {
  // A refused command may come without a link; its line then starts directly with " [info]=".
  const std::string peer = link ? link->net_link_describe() : std::string();
  utility_->util_log_event(vorn::log_id::ALARMHAND, peer + " [info]=" + message, level);
}

bool CNetProactorActionOnAskDataImpl::peer_is_console(const CNetLinkPtr& link) {
  // The link is tested first because peer_listed gets it by reference; a null link counts as not a
  // console.
  return link && vorn::peer_listed(cfg_->cfg_get_text("product.program.peers.l_hosts", ""), *link, *utility_);
}

// The checks run in a fixed order and the first failure names the refusal: an incoming command 47
// is logged as bad logic, not as an unknown command. The body is decoded here only to refuse it
// before a worker exists. A failure to start the thread is caught here too.
void CNetProactorActionOnAskDataImpl::on_ask_data(bool incoming, std::uint32_t cmd, std::uint32_t,
                                                  const CBufPtr& body, const CNetLinkPtr& link) {
  std::string error;
  try {
    if (incoming) throw std::runtime_error(translate("Bad logic-1.[cmd_id]=") + std::to_string(cmd));
    if (cmd != UADC_ALERT) throw std::runtime_error(translate("Unknown Command-2.[cmd_id]=") + std::to_string(cmd));
    if (!peer_is_console(link)) throw std::runtime_error(translate("Alert refused: the peer is NOT a console host!"));
    AlertBody alert;
    if (!body || !vorn::alarmhand::decode_alert_body(*body, *utility_, alert))
      throw std::runtime_error(translate("Bad alert notification! [size]=") +
                               std::to_string(body ? body->cbuf_size() : 0));
    start_alert_worker(body, link);
  } catch (...) {
    error = vorn::failure_text(*utility_, "cpaoadi,aoadalt");
  }
  if (!error.empty()) alert_log(link, error, lvl::CRITICAL);
}

std::uint32_t CNetProactorActionOnAskDataImpl::on_file_transfer(bool,
                                                                 const std::shared_ptr<CBytebargeTransferPolicy>& task) {
  std::string error;
  try {
    // Thrown and caught at once so that failure_text builds the line in the same form as for a
    // refused command.
    throw std::runtime_error("[cpaoadi,aoft] bad logic.");
  } catch (...) {
    error = vorn::failure_text(*utility_, "cpaoadi,aoft");
  }
  alert_log(task ? task->get_peer_connection() : nullptr, error, lvl::CRITICAL);
  return 2;  // denied
}

void CNetProactorActionOnAskDataImpl::start_alert_worker(const CBufPtr& body, const CNetLinkPtr& link) {
  alert_log(link, translate("Got one alert notification."), lvl::NOTICE);
  // The task shares ownership of body and link, so both outlive this call, but holds the handler
  // only weakly. weak_from_this needs a handler owned by a shared_ptr; otherwise the worker finds
  // nothing to lock.
  AlertTask task{weak_from_this(), body, link};
  std::thread(&CNetProactorActionOnAskDataImpl::run_alert, std::move(task)).detach();
}

void CNetProactorActionOnAskDataImpl::run_alert(const AlertTask& task) {
  // The locked pointer keeps the handler alive until the alert is done. If the handler is already
  // gone, the alert is dropped without a log line.
  if (auto self = task.handler.lock()) self->act_on_alert(task.body, task.link);
}

void CNetProactorActionOnAskDataImpl::act_on_alert(const CBufPtr& body, const CNetLinkPtr& link) {
  std::string error;
  try {
    AlertBody alert;
    if (!body || !vorn::alarmhand::decode_alert_body(*body, *utility_, alert))
      throw std::runtime_error(translate("Bad alert notification! [size]=") +
                               std::to_string(body ? body->cbuf_size() : 0));
    // Each name brings its own comma, so method bits 3 give "Sound,Window," and 0 gives an empty
    // list.
    std::string methods;
    if (alert.has(AlertMethod::sound)) methods += "Sound,";
    if (alert.has(AlertMethod::window)) methods += "Window,";
    alert_log(link,
              translate("Alert Notification: [alert_method]=") + methods + translate(" [event_id]=") +
                  std::to_string(alert.event_id) + translate(" [alert_info]=") + alert.text,
              lvl::NOTICE);
    if (alert.has(AlertMethod::sound)) {
      alert_log(link, translate("Try play sound notification."), lvl::DEBUG);
      start_sound_program(sound_file_for(alert.event_id));
    }
    if (alert.has(AlertMethod::window)) alert_log(link, translate("Try pop-up window notification."), lvl::DEBUG);
  } catch (const std::exception& e) {
    error = std::string("[alert,aoaa-2,STDE] info=") + e.what();
  } catch (...) {
    error = "[alert,aoaa-2,OTHE]";
  }
  if (!error.empty()) alert_log(link, error, lvl::CRITICAL);
}

std::wstring CNetProactorActionOnAskDataImpl::program_dir() { return resolve_program_dir(registry_->get_program_dir()); }

std::wstring CNetProactorActionOnAskDataImpl::sound_file_for(std::uint32_t event_id) {
  const std::wstring folder = utility_->util_join_path(program_dir(), L"sound");
  const std::wstring candidate = utility_->util_join_path(folder, std::to_wstring(event_id) + L".wav");
  // Only the event's own file is looked for; the default path is returned without a check.
  if (!utility_->util_path_exists(candidate, 1)) return utility_->util_join_path(folder, L"default.wav");
  return candidate;
}

void CNetProactorActionOnAskDataImpl::start_sound_program(const std::wstring& sound) {
  const std::wstring player = utility_->util_join_path(
      program_dir(), utility_->util_utf8_to_wide(vorn::program_file_name(vorn::alarmhand::kAlertProgram)));
  // The quotes keep a path with spaces together as one argument. The application name passed below
  // is empty, so the command line alone names the player.
  const std::string command_line =
      "\"" + utility_->util_wide_to_utf8(player) + "\" --play=\"" + utility_->util_wide_to_utf8(sound) + "\"";
  const auto sessions = winchore_->winchore_list_sessions();
  if (!sessions) return;
  for (const std::uint32_t id : *sessions) winchore_->winchore_run_in_session(L"", command_line, id);
}
