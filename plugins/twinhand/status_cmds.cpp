// Status and diagnostics commands (47-49, 74, 75, 93-95, 103-106) and the
// wicket trigger (100).
#include <Poco/Path.h>

#include <algorithm>
#include <stdexcept>

#include "host_cmds.h"
#include "twinhand.h"
#include "vorn/byte_order.h"
#include "vorn/cfg.h"
#include "vorn/loadgauge.h"
#include "vorn/log.h"
#include "vorn/log_ids.h"
#include "vorn/xlever.h"

namespace lvl = vorn::log_level;
using vorn::log_id::TWINHAND;
using vorn::twinhand::Accepted;

namespace {
// The console's stand-in for "no password": the wicket then gets an empty one.
constexpr const char* kEmptyPasswordMarker = "7f2f0251079dbb60527ed82a937784b74f7301be0f6dc4b837d604bb025a413f";
}  // namespace

// Each entry adapts the common callback shape (object, command id, request number, body, link) to
// a handler that takes only the parts it uses. The handlers given the request number answer with
// it: OS operation, drive letters, usage, X control read and wicket. The others act without
// calling a reply function, so their outcome shows in the log or in the changed state.
void CNetProactorActionOnAskDataImpl::register_status_commands() {
  // The registered lambda keeps a copy of the member pointer and not of this; the object to act on
  // arrives as self with each call. Capturing fn by value matters because the parameter is gone
  // once this helper returns.
  auto plain = [this](std::uint32_t id, void (CNetProactorActionOnAskDataImpl::*fn)(std::uint32_t,
                                                                                     const CNetLinkPtr&)) {
    register_command(id, Accepted::any,
                     [fn](CNetProactorActionOnAskDataImpl& self, std::uint32_t cmd, std::uint32_t, const CBufPtr&,
                          const CNetLinkPtr& link) { (self.*fn)(cmd, link); });
  };
  // On and off ids share one handler, which tells them apart by the id passed through. A new id
  // routed here also needs a branch in that handler.
  plain(UADC_FORCE_ALL_LOG_LEVELS, &CNetProactorActionOnAskDataImpl::on_force_all_log_levels);
  plain(UADC_CANCEL_ALL_LOG_LEVELS, &CNetProactorActionOnAskDataImpl::on_force_all_log_levels);
  plain(UADC_TRACE_PERF_ON, &CNetProactorActionOnAskDataImpl::on_trace_perf);
  plain(UADC_TRACE_PERF_OFF, &CNetProactorActionOnAskDataImpl::on_trace_perf);
  register_command(UADC_DISABLE_CLOUD_BROWSE, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr&,
                      const CNetLinkPtr& link) { self.on_disable_cloud_browse(link); });
  register_command(UADC_OS_OP, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_os_op(no, body, link); });
  register_command(UADC_GET_DRIVE_LETTERS, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr&,
                      const CNetLinkPtr& link) { self.on_get_drive_letters(no, link); });
  register_command(UADC_GET_REALTIME_USAGE, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_get_realtime_usage(no, body, link); });
  register_command(UADC_GET_XCONTROL, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_get_xcontrol(no, body, link); });
  register_command(UADC_SET_XCONTROL, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_set_xcontrol(body, link); });
  // This handler gets the command id but no link, so unlike its neighbours it writes no peer line.
  for (std::uint32_t id : {UADC_SET_OPTION_ON, UADC_SET_OPTION_OFF})
    register_command(id, Accepted::any,
                     [](CNetProactorActionOnAskDataImpl& self, std::uint32_t cmd, std::uint32_t, const CBufPtr&,
                        const CNetLinkPtr&) { self.on_set_option(cmd); });
  register_command(UADC_WICKET, Accepted::any,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr& body,
                      const CNetLinkPtr& link) { self.on_wicket(no, body, link); });
}

// An id other than these two falls through both branches and changes nothing, whereas
// on_trace_perf throws in the same case.
void CNetProactorActionOnAskDataImpl::on_force_all_log_levels(std::uint32_t cmd, const CNetLinkPtr& link) {
  if (cmd == UADC_FORCE_ALL_LOG_LEVELS) {
    log_peer_line(link, translate("Force write all level logs..."), lvl::NOTICE, TWINHAND);
    log_->log_force_all_levels(true);
  } else if (cmd == UADC_CANCEL_ALL_LOG_LEVELS) {
    log_peer_line(link, translate("Cancel force write all level logs..."), lvl::NOTICE, TWINHAND);
    log_->log_force_all_levels(false);
  }
}

// The request is recorded as a marker file with empty content, at a path taken from the
// configuration. The existence check leaves a file that is already there untouched, so repeating
// the command has no further effect. No command in this group removes the marker again.
void CNetProactorActionOnAskDataImpl::on_disable_cloud_browse(const CNetLinkPtr& link) {
  log_peer_line(link, translate("Disable browse file system from cloud now..."), lvl::WARNING, TWINHAND);
  const std::wstring marker = cfg_->cfg_get_browse_off_file();
  if (!utility_->util_path_exists(marker, 1)) utility_->util_write_file(marker, "", 0, 0);
}

// Nothing is done to the operating system: the body's number only selects the wording of a
// critical log line. The answer is 0 for every value, including one outside the four cases, which
// logs the line without an operation name. A caller therefore can't read the 0 as proof that
// anything was shut down or restarted.
void CNetProactorActionOnAskDataImpl::on_os_op(std::uint32_t request_no, const CBufPtr& body,
                                               const CNetLinkPtr& link) {
  std::string text = "[npaoadi,aooxo] NOT implemented! Do OS OP:";
  switch (static_cast<vorn::twinhand::OsOp>(vorn::twinhand::body_u32(body))) {
    case vorn::twinhand::OsOp::shutdown:
      text += " Shutdown OS.";
      break;
    case vorn::twinhand::OsOp::restart:
      text += " Restart OS.";
      break;
    case vorn::twinhand::OsOp::sleep:
      text += " Sleep OS.";
      break;
    case vorn::twinhand::OsOp::shutdown_iis:
      text += " Shutdown IIS.";
      break;
    default:
      break;
  }
  reply_u32(request_no, 0, link);
  log_peer_line(link, text, lvl::CRITICAL, TWINHAND);
}

void CNetProactorActionOnAskDataImpl::on_get_drive_letters(std::uint32_t request_no, const CNetLinkPtr& link) {
  log_peer_line(link, translate("Get all drive letter..."), lvl::NOTICE, TWINHAND);
  std::vector<std::string> roots;
  Poco::Path::listRoots(roots);
  std::string text;
  for (const auto& root : roots) text += root + ",";
  log_peer_line(link, translate("All drive letter: ") + text, lvl::NOTICE, TWINHAND);
  reply_to_peer(request_no, vorn::twinhand::text_buf(*utility_, text, false), link, true);
}

// Takes one measurement of the kind the body names and answers with it as text. Only one query
// measures at a time; one that arrives meanwhile doesn't queue up but is answered at once with
// empty text.
void CNetProactorActionOnAskDataImpl::on_get_realtime_usage(std::uint32_t request_no, const CBufPtr& body,
                                                            const CNetLinkPtr& link) {
  // With try_to_lock the constructor returns without waiting, so owns_lock() must be asked before
  // the gauge or the record maker is touched.
  std::unique_lock<std::mutex> lock(usage_mutex_, std::try_to_lock);
  std::string text;
  if (lock.owns_lock()) {
    // A throw from here on releases the mutex through the lock's destructor, so a failed query
    // doesn't block later ones; it also skips the reply at the end.
    if (!usage_maker_) throw std::runtime_error("bad usage record maker!");
    // Each query gets its own record, in which just the one field for the requested kind is set
    // before it is turned into text.
    auto record = usage_maker_->usage_make();
    // A null prefix marks a kind that no case handled. Text then stays empty and no measurement is
    // logged, but the peer still gets its answer.
    const char* prefix = nullptr;
    const char* suffix = "";
    switch (static_cast<vorn::twinhand::UsageKind>(vorn::twinhand::body_u32(body))) {
      case vorn::twinhand::UsageKind::cpu: {
        // The gauge writes its result through the reference. Starting from 0 gives the record a
        // defined value even if the call leaves v unwritten, as the call's outcome isn't looked
        // at.
        std::uint8_t v = 0;
        loadgauge_->loadgauge_get_cpu_use(v);
        record->usage_set_cpu(v);
        prefix = "Answer: real-time cpu use rate: ", suffix = "%";
        break;
      }
      case vorn::twinhand::UsageKind::memory: {
        std::uint8_t v = 0;
        loadgauge_->loadgauge_get_mem_use(v);
        record->usage_set_mem(v);
        prefix = "Answer: real-time memory use rate: ", suffix = "%";
        break;
      }
      case vorn::twinhand::UsageKind::drives: {
        std::vector<CDriveUse> drives;
        loadgauge_->loadgauge_get_drive_use(drives);
        record->usage_set_drives(drives);
        prefix = "Answer: real-time all disk info: ";
        break;
      }
      case vorn::twinhand::UsageKind::nic_receive_rate: {
        std::uint64_t v = 0;
        loadgauge_->loadgauge_get_nic_recv_rate(v);
        record->usage_set_recv_rate(v);
        prefix = "Answer: real-time target network card receive data speed: ", suffix = "(Bytes/s)";
        break;
      }
      case vorn::twinhand::UsageKind::nic_send_rate: {
        std::uint64_t v = 0;
        loadgauge_->loadgauge_get_nic_send_rate(v);
        record->usage_set_send_rate(v);
        prefix = "Answer: real-time target network card send data speed: ", suffix = "(Bytes/s)";
        break;
      }
      // The two process figures come back as return values, so these cases need no local variable
      // and no scope of their own.
      case vorn::twinhand::UsageKind::process_cpu:
        record->usage_set_process_cpu(loadgauge_->loadgauge_process_cpu_percent());
        prefix = "Answer: real-time current process cpu use rate: ", suffix = "%";
        break;
      case vorn::twinhand::UsageKind::process_memory:
        record->usage_set_process_mem(loadgauge_->loadgauge_process_memory());
        prefix = "Answer: real-time current process memory use size: ", suffix = "(Bytes)";
        break;
      default:
        break;
    }
    if (prefix) {
      // The label and unit go into the log line only. The peer receives the bare record text and
      // must know from its own request which quantity and unit it describes.
      text = record->usage_text();
      log_peer_line(link, translate(prefix) + text + suffix, lvl::DEBUG, TWINHAND);
    }
    // Released before the answer: the next query, sent on the answer, must find it free.
    lock.unlock();
  }
  // Reached in three cases: measured, unknown kind, and another query in progress. The last two
  // both send empty text, so the asker can't tell them apart.
  reply_to_peer(request_no, vorn::twinhand::text_buf(*utility_, text, false), link, false);
}

// The body's number picks the item, and its status goes back as four bytes, most significant
// first: status 3 is sent as 00 00 00 03.
void CNetProactorActionOnAskDataImpl::on_get_xcontrol(std::uint32_t request_no, const CBufPtr& body,
                                                      const CNetLinkPtr& link) {
  log_peer_line(link, translate("Get X control status..."), lvl::DEBUG, TWINHAND);
  const std::uint32_t status = xlever_->xlever_get_status(vorn::twinhand::body_u32(body), 0);
  CBufPtr answer = utility_->util_make_buf(4);
  vorn::write_be(answer->cbuf_data(), status, 4);
  link->net_link_reply(request_no, answer, false);
}

void CNetProactorActionOnAskDataImpl::on_set_xcontrol(const CBufPtr& body, const CNetLinkPtr& link) {
  log_peer_line(link, translate("Set X Control status..."), lvl::NOTICE, TWINHAND);
  // The body holds two 4-byte numbers, so at least 8 bytes are needed; the reads below go up to
  // offset 7 and rely on this check. A longer body is accepted and the rest ignored.
  if (!body || body->cbuf_size() <= 7) throw std::runtime_error("[npaoadi,aosxcs] bad body data size!");
  // Item first, then status, both big-endian: 00 00 00 02 00 00 00 01 sets item 2 to status 1.
  const auto item = static_cast<std::uint32_t>(vorn::read_be(body->cbuf_data(), 4));
  const auto status = static_cast<std::uint32_t>(vorn::read_be(body->cbuf_data() + 4, 4));
  xlever_->xlever_set_status(item, status);
}

void CNetProactorActionOnAskDataImpl::on_trace_perf(std::uint32_t cmd, const CNetLinkPtr& link) {
  if (cmd == UADC_TRACE_PERF_ON) {
    log_peer_line(link, translate("Enable trace performance..."), lvl::NOTICE, TWINHAND);
    // Despite its name this call is used as a setter: the second argument carries the new state,
    // and no result is read.
    cfg_->cfg_is_duration_on(1, true);
  } else if (cmd == UADC_TRACE_PERF_OFF) {
    log_peer_line(link, translate("Disable trace performance..."), lvl::NOTICE, TWINHAND);
    cfg_->cfg_is_duration_on(1, false);
  } else {
    throw std::runtime_error("[npaoadi,aoeodtp] unknown command!");
  }
}

void CNetProactorActionOnAskDataImpl::on_set_option(std::uint32_t cmd) {
  // Once this check has passed, the id is one of two, so the comparison below can treat "not ON"
  // as OFF.
  if (cmd != UADC_SET_OPTION_ON && cmd != UADC_SET_OPTION_OFF)
    throw std::runtime_error("[npaoadi,aosorap] unknown command!");
  // Switch changes made through this handler run one at a time; the id check needs no lock because
  // it touches no shared state.
  std::lock_guard<std::mutex> lock(option_mutex_);
  cfg_->cfg_check_switch(true, cmd == UADC_SET_OPTION_ON);
}

// The body is a pair: the target, then a string of fields joined by '#', in the order field1,
// password, type. "a#b" and "a#b#1" trigger the wicket with password b; "a#b#2" triggers a dynamic
// policy with a. The result of whichever call was made is the answer.
void CNetProactorActionOnAskDataImpl::on_wicket(std::uint32_t request_no, const CBufPtr& body,
                                                const CNetLinkPtr& link) {
  log_peer_line(link, translate("Try trigger wicket..."), lvl::NOTICE, TWINHAND);
  auto reader = utility_->util_make_pair_reader();
  if (!reader) throw std::runtime_error("bad pair reader!");
  reader->pair_reader_load(body);
  const std::string target = vorn::twinhand::buf_to_string(reader->pair_reader_first());
  std::vector<std::string> fields;
  utility_->util_split(fields, vorn::twinhand::buf_to_string(reader->pair_reader_second()), "#", true);
  // Dropping empty fields shifts the later ones forward: "a##2" leaves a and 2, so 2 would be
  // taken as the password and no type would be seen. That is why an empty password has to travel
  // as a marker, which keeps its place.
  fields.erase(std::remove(fields.begin(), fields.end(), std::string()), fields.end());
  const std::string field1 = fields.size() > 0 ? fields[0] : std::string();
  std::string password = fields.size() > 1 ? fields[1] : std::string();
  // The marker is a setting whose default is the console's built-in one.
  if (password == cfg_->cfg_get_text("product.program.wicket.empty_password_marker", kEmptyPasswordMarker))
    password.clear();
  // The type is optional; with fewer than three fields left the request goes straight to the
  // wicket.
  if (fields.size() >= 3) {
    const std::uint32_t type = utility_->util_text_to_u32(fields[2], 1);
    if (type == 2) {
      // This route uses field1 and ignores the password, while the wicket route below does the
      // reverse. The return keeps a type 2 request from triggering the wicket as well.
      reply_u32(request_no, xlever_->xlever_trigger_dynamic_policy(target, field1), link);
      return;
    }
    // The cast only affects the message: a type of 4294967295 is shown as -1.
    if (type != 1)
      throw std::runtime_error("[aottwk] Unknown WK Type: " + std::to_string(static_cast<std::int32_t>(type)));
  }
  auto wicket = cfg_->cfg_get_wicket();
  if (!wicket) throw std::runtime_error("bad wicket!");
  reply_u32(request_no, wicket->wicket_trigger(target, password), link);
}
