/*
 * Runs one connection to the kernel driver and answers its events with verdicts. run_port_thread
 * connects, marks the link ready, sends the opening commands and blocks until the port ends; stop
 * ends it from another thread. Meanwhile the port's threads enter kernel_message_callback, which
 * passes notice batches to handle_notice_batch and other messages to handle_kernel_message. There
 * an event becomes a record, handle_arp judges it and the result is turned into a wire verdict.
 * Commands go out through push_, whose callbacks read this object's state. The threads share the
 * two atomic flags, port_ under its mutex and the stream order.
 */
#include "port_link.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "driver/port_codec.h"
#include "listen_rules.h"
#include "vorn/exc_text.h"
#include "vorn/log_ids.h"
#include "vorn/pool_cfg.h"
#include "vorn/text.h"
#include "vorn/text.h"

namespace drv = vorn::drv;

namespace {
// The version the link expects of the driver: the Windows build answers one more.
constexpr std::uint32_t kOwnVersionBase = 19072701;

// Follows the exe link in /proc. The result is empty when the process is gone or the link may not
// be read, so callers test for empty before using it.
std::wstring image_path_of(std::uint64_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::wstring() : vorn::from_fs_path(target);
}
}  // namespace

CWinDriverInteract::CWinDriverInteract(const CGlobalClsPtr& registry) : CLanguage(registry) {
  utility_ = vorn::required(registry->get_utility(), "bad utility init!");
  // Only required to be present: the link keeps no pointer to the locale, nor to the net service
  // below.
  vorn::required(registry->get_locale(), "bad locale init!");
  log_ = vorn::required(registry->get_log(), "bad log init!");
  cfg_ = vorn::required(registry->get_cfg(), "bad cfg init!");
  vorn::required(registry->get_net(), "bad net init!");
  tunables_ = vorn::required(registry->get_tunables(), "bad tunables init!");
  deedbook_ = vorn::required(registry->get_deedbook(), "bad deedbook init!");
  deedhand_ = vorn::required(registry->get_deedhand(), "bad deedhand init!");

  // Client 1 when the host plays role A, also when it plays both: the link
  // pushes its A policies on rule list 1, which the driver asks client 1
  // about (as client 2 nobody would decide them and the no-client verdict
  // would let every write through). Client 2 for role B alone.
  client_type_ = cfg_->cfg_is_host_a() || !cfg_->cfg_is_host_b() ? 1 : 2;
  // At least one thread, even with a setting of 0. The same number goes to the port connection as
  // its count of receive threads.
  thread_count_ = std::max<std::uint32_t>(1, tunables_->get_ao_kr_dt_thread_num());
  if (auto crews = registry->get_taskcrew()) {
    if (auto defaults = cfg_->cfg_get_default_pool_cfg()) {
      CPoolCfgPtr settings;
      // The name and limits below are set on a clone, so the shared defaults stay as they are for
      // other pools. Without a task crew or defaults pool_ stays null.
      defaults->pool_cfg_clone(settings);
      if (settings) {
        settings->pool_cfg_set_name("KDIB");
        settings->pool_cfg_set_max_threads(thread_count_);
        settings->pool_cfg_set_max_queue(tunables_->get_arp_max_queue_size());
        settings->pool_cfg_set_queue_timeout_ms(tunables_->get_arp_wait_queue_time_out());
        pool_ = crews->create_pool(settings);
      }
    }
  }

  winchore_ = vorn::required(registry->get_winchore(), "Bad winchore init!");
  vorn::kernbridge::CDriverPush::Env env;
  env.log = log_;
  // The callbacks may hold a bare this because push_ is owned by this object. They are evaluated
  // at each call, so the push half sees the current port and not the one at construction.
  env.port = [this] { return port(); };
  // ready_ alone is not enough: run_port_thread can set it just after a stop has cleared it, and
  // stop_requested_ still tells the truth then.
  env.ready = [this] { return ready_ && !stop_requested_ && port() != nullptr; };
  env.client_type = client_type_;
  env.redirect_table = [this]() -> CBufPtr { return tunables_->get_tprx_plcs(); };
  env.self_protection = [this] {
    vorn::kernbridge::SelfProtection s;
    if (auto settings = cfg_->cfg_self_protect()) {
      s.registry_guard = settings->selfprot_reg_guard_enabled();
    }
    return s;
  };
  env.listen_rules = [this] {
    std::pair<bool, std::vector<drv::ListenRule>> rules;
    // The judgement lets every listen pass unwritten while the line is off.
    auto monitor = cfg_->cfg_get_loadgauge_cfg();
    // Without a gauge configuration the flag is false and the rule list stays empty, the same as
    // with the line switched off.
    rules.first = monitor && monitor->loadgauge_cfg_socket_listen_on();
    if (rules.first)
      if (auto policies = tunables_->get_net_mon_plcs())
        rules.second = vorn::kernbridge::listen_rules_of(*policies, vorn::kernbridge::system_lookups());
    return rules;
  };
  env.translate = [this](const std::string& text) { return translate(text); };
  // vornshield writes the state of its marks into the log directory both share.
  env.marks_state = [log_dir = vorn::to_fs_path(cfg_->cfg_get_log_dir())] {
    return vorn::kernbridge::read_marks_state(log_dir / "marks.status");
  };
  push_ = std::make_unique<vorn::kernbridge::CDriverPush>(std::move(env));
  // The plain filler looks only at the process id and ignores the message. The source process is
  // left unset when the image cannot be read. set_process_filler can replace it.
  process_filler_ = [this](const CARPPtr& record, std::uint64_t pid, const std::uint8_t*, std::size_t) {
    auto context = utility_->util_make_process_context(static_cast<std::uint32_t>(pid), 0);
    if (context) record->set_context(context);
    auto image = image_path_of(pid);
    if (!image.empty()) record->set_src_process(image);
  };
}

CWinDriverInteract::~CWinDriverInteract() {
  // An exception that left a destructor would end the program, so a failing stop is swallowed
  // here.
  try {
    stop();
    if (pool_) pool_->stop();
  } catch (...) {
  }
}

void CWinDriverInteract::run_port_thread() {
  // A link serves one run: nothing sets stop_requested_ back, so after a stop this returns at once
  // and a new object is needed.
  if (stop_requested_) {
    log_->log_critical(vorn::log_id::KERNBRIDGE, translate("Need stop."));
    return;
  }
  auto context = utility_->util_make_buf(drv::kConnectContextSize);
  auto* c = context->cbuf_data();
  // The magic takes bytes 0 to 7, the protocol version 8 to 11 and the client type 12 to 15.
  drv::wr64(c, drv::kConnectMagic);
  drv::wr32(c + 8, drv::kProtocolVersion);
  drv::wr32(c + 12, client_type_);

  // The link holds the port and the port is given this callback, so a strong pointer in it could
  // keep both alive for ever. shared_from_this also requires that the link is already owned by a
  // shared pointer.
  std::weak_ptr<CKDIBase> weak = shared_from_this();
  CPortCallback callback = [weak](const std::uint8_t* message, std::size_t size) -> CBufPtr {
    auto self = std::static_pointer_cast<CWinDriverInteract>(weak.lock());
    if (!self) return nullptr;
    return self->kernel_message_callback(message, size);
  };
  CPortPtr port;
  winchore_->winchore_connect_port(port, drv::kPortName, context, drv::kReceiveBufferSize, callback,
                                   thread_count_);
  {
    // The port is published before stop_requested_ is read, while stop sets the flag before it
    // reads port_. Whichever comes first, at least one side sees the other and the port is
    // stopped.
    std::lock_guard<std::mutex> lock(port_mutex_);
    port_ = port;
  }
  // A stop that came while connecting ends the new port at once.
  if (stop_requested_) port->port_stop();
  port->port_prepare();
  port->port_start();
  // Set once the port has started and before the commands below, because the readiness test given
  // to the push half is false until then.
  ready_ = 1;
  log_->log_notice(vorn::log_id::KERNBRIDGE, translate("Driver Interact Ready."));

  set_self_protection(0);
  version_check();
  send_enforcement_switches();
  register_system_processes();

  // Keeps the caller here for the life of the connection; the events arrive on the port's threads
  // in the meantime.
  port->port_wait();
  log_->log_notice(vorn::log_id::KERNBRIDGE, translate("Driver interact exit."));
}

void CWinDriverInteract::stop() {
  // Both flags change before the port is touched, so the push half's readiness test fails from
  // here on.
  ready_ = 0;
  stop_requested_ = 1;
  CPortPtr port;
  {
    // Only the pointer is copied under the lock. port_stop runs outside it, so a slow stop does
    // not hold up others that need port_mutex_.
    std::lock_guard<std::mutex> lock(port_mutex_);
    port = port_;
  }
  // Null before the first connection; run_port_thread then acts on the flag instead. The
  // destructor calls stop again, so port_stop may run more than once on the same port.
  if (port) port->port_stop();
}

void CWinDriverInteract::on_linux_kernel_data() {
  throw std::runtime_error("[wdi,ltrkd]Windows MUST NOT trigger here!");
}

void CWinDriverInteract::version_check() {
  const auto driver = get_driver_version();
  // The run mode waits for this before it starts the resource monitor.
  cfg_->cfg_component_version(1, 1, driver);
  // The expected number is 19072702 on Windows and 19072701 elsewhere. A difference is only logged
  // and the link goes on.
  const auto own = kOwnVersionBase + (utility_->util_is_windows() ? 1 : 0);
  log_->log_notice(vorn::log_id::KERNBRIDGE, translate("Current driver version=") + std::to_string(driver));
  log_->log_notice(vorn::log_id::KERNBRIDGE, translate("Current kernbridge version=") + std::to_string(own));
  if (driver != own)
    log_->log_error(vorn::log_id::KERNBRIDGE,
                    translate("Driver version and kernbridge version is NOT the same!"));
}

// The trusted system processes of Windows. Without their images (no system
// path here) the id stays all ones, which registration skips.
void CWinDriverInteract::register_system_processes() {
  for (auto [name, type] : {std::pair{"system32\\csrss.exe", 2u}, std::pair{"system32\\services.exe", 3u}}) {
    std::uint64_t pid = ~0ull;
    const auto path = winchore_->winchore_system_path(name);
    if (!path.empty()) {
      // With the error code, a /proc that cannot be opened gives an empty range instead of an
      // exception, and pid keeps its all-ones value.
      std::error_code ec;
      for (auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto id = entry.path().filename().string();
        // Only names made of digits are processes; without this test stoull would throw on entries
        // such as "self".
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        // An unreadable image gives an empty path, which cannot match because path is not empty
        // here. The first match wins.
        if (image_path_of(std::stoull(id)) == path) {
          pid = std::stoull(id);
          break;
        }
      }
    }
    register_process(type, pid);
  }
}

// The boundary to the port's threads: whatever is thrown below is logged here and goes no further.
// Null means no reply, which is the answer to a notice batch as well as to a message that failed.
CBufPtr CWinDriverInteract::kernel_message_callback(const std::uint8_t* message, std::size_t size) {
  try {
    if (drv::is_notice_batch(message, size)) {
      handle_notice_batch(message, size);
      return nullptr;
    }
    return handle_kernel_message(message, size);
  } catch (...) {
    log_->log_critical(vorn::log_id::KERNBRIDGE, vorn::current_exception_text("wdi,wdaokd"));
    return nullptr;
  }
}

void CWinDriverInteract::handle_notice_batch(const std::uint8_t* message, std::size_t size) {
  // Long enough for any batch before it to be handled; a batch that never
  // came (its send failed) holds the next ones no longer.
  constexpr auto kOrderPatience = std::chrono::seconds(2);
  auto batch = drv::decode_notice_batch(message, size);
  if (!batch) throw std::runtime_error("[wdi,wdaonb]bad notice batch!");
  // Streams 0 to 2 are kept in order; a batch with a higher stream number is handled without
  // waiting.
  StreamOrder* order = batch->stream < stream_order_.size() ? &stream_order_[batch->stream] : nullptr;
  if (order) {
    std::unique_lock<std::mutex> lock(order->mutex);
    // The first batch to get here sets the starting point. If 7 comes before 6, next becomes 7 and
    // the late 6 passes at once, since 7 >= 6.
    if (!order->next) order->next = batch->sequence;
    // With next at 5, batch 7 sleeps until 5 and 6 are finished or the patience runs out, and then
    // goes on either way. The wait releases the mutex, and the events below are handled without
    // it.
    order->cv.wait_for(lock, kOrderPatience, [&] { return *order->next >= batch->sequence; });
  }
  for (const auto& event : batch->events) {
    // Caught for each event, so that a bad one neither drops the rest of the batch nor keeps next
    // from moving on. The replies are discarded.
    try {
      handle_kernel_message(event.data(), event.size());
    } catch (...) {
      log_->log_critical(vorn::log_id::KERNBRIDGE, vorn::current_exception_text("wdi,wdaonb"));
    }
  }
  if (order) {
    std::lock_guard<std::mutex> lock(order->mutex);
    // next only moves forward. If 7 gave up waiting and set it to 8, a late 5 leaves it at 8
    // instead of pulling it back to 6.
    if (*order->next <= batch->sequence) order->next = batch->sequence + 1;
    order->cv.notify_all();
  }
}

namespace {
// Maps the driver's event code to the operation code the judgement works with. Many operations
// have a code in the 0x1000 range and one in the 0x2000 range that give the same result; the
// record's position keeps them apart.
std::uint32_t detail_code(const drv::EventHeader& h, const CARPPtr& record) {
  const bool dir = h.is_directory != 0;
  switch (h.event_code) {
    case 0x1001:
    case 0x2001:
      // The order of the tests matters: delete-only wins over writing, and writing over reading. A
      // file opened for writing gives 0x4000, a directory 0x4001, and a file opened only for
      // deletion 0x401D.
      if (h.delete_only) return dir ? 0x401C : 0x401D;
      if (h.write_access || h.delete_on_close || h.create_or_replace) return dir ? 0x4001 : 0x4000;
      return dir ? 0x4003 : 0x4002;
    case 0x2002:
      return 0x4004;
    case 0x1002:
      return 0x4005;
    case 0x1003:
      return 0x4006;
    case 0x1004:
    case 0x2003:
      return 0x4007;
    case 0x1005:
    case 0x2004:
      return dir ? 0x4009 : 0x4008;
    case 0x1006:
    case 0x2005:
      return 0x400A;
    case 0x1007:
    case 0x2006:
      return 0x400B;
    case 0x1008:
    case 0x2007:
      return 0x400C;
    case 0x1009:
    case 0x2008:
      return 0x400D;
    case 0x100A:
    case 0x2009:
      return 0x400E;
    case 0x100B:
    case 0x200A:
      return 0x400F;
    case 0x100C:
    case 0x200B:
      return 0x4010;
    case 0x100D:
      record->set_pos(ARP_POS_POST);
      // With delete_on_close set this counts as a deletion and gives the same codes as 0x1005.
      if (!h.delete_on_close) return 0x4011;
      return dir ? 0x4009 : 0x4008;
    case 0x100E:
      return 0x4012;
    case 0x100F:
      return 0x4013;
    case 0x1010:
      return 0x4014;
    case 0x1011:
      return 0x4015;
    case 0x1012:
      return 0x1002;
    case 0x200C:
      return 0x4017;
    case 0x1014:
      return 0x4018;
    case 0x200D:
      return 0x4019;
    case 0x200E:
      return 0x401A;
    case 0x1015:
      return 0x401B;
    case 0x1016:
      return 0x401E;
    default:
      // A code without a mapping ends the handling before any judgement, so the event gets no
      // reply.
      throw std::runtime_error("[wdi,wdaokd] Unknown pos value!");
  }
}
}  // namespace

CBufPtr CWinDriverInteract::handle_kernel_message(const std::uint8_t* message, std::size_t size) {
  // The reply starts as undecided: magic at byte 0, size at 8, verdict at 12. The final verdict is
  // written over it at the end.
  auto reply = utility_->util_make_buf(drv::kEventReplySize);
  drv::wr64(reply->cbuf_data(), drv::kEventMagic);
  drv::wr32(reply->cbuf_data() + 8, drv::kEventReplySize);
  drv::wr32(reply->cbuf_data() + 12, drv::PORT_VERDICT_UNDECIDED);

  std::shared_ptr<CStopwatch> watch;
  if (cfg_->cfg_is_duration_on(0, false)) watch = utility_->util_make_stopwatch();

  if (!message || size < drv::kEventHeaderSize) throw std::runtime_error("[wdi,wdaokd-1]bad size!");
  // Every slot must lie inside the message and each name must end inside its slot.
  auto event = drv::decode_event(message, size);
  if (!event) throw std::runtime_error("[wdi,wdaokd-1]bad size!");
  const auto& h = event->header;

  auto record = deedbook_->new_arp(false);
  record->set_source(ARP_SRC_KERNEL_DRIVER);
  // Codes from 0x1000 to 0x1FFF are events before the operation and those from 0x2000 after it:
  // 0x1005 is pre and 0x2004 post, though both are the same operation.
  if (h.event_code < 0x1000) throw std::runtime_error("[wdi,wdaokd-2] bad pos value!");
  record->set_pos(h.event_code < 0x2000 ? ARP_POS_PRE : ARP_POS_POST);

  if (process_filler_) process_filler_(record, h.process_id, message, size);

  auto store_name = [&](const std::u16string& name, bool as_new) {
    std::wstring normal;
    utility_->util_table_path_form(normal, vorn::from_utf16(name));
    if (as_new) {
      record->set_obj_path_new(normal);
    } else {
      record->set_obj_path(normal);
    }
  };
  // A process start or exit report feeds the process-monitor line alone:
  // with that line off, its names are not made into paths nor its image read.
  const bool process_report = h.event_code == drv::DRV_EVT_PROCESS_CREATE || h.event_code == drv::DRV_EVT_PROCESS_EXIT;
  const auto monitor = process_report ? cfg_->cfg_get_loadgauge_cfg() : nullptr;
  // A missing gauge configuration counts as the line being on, so the report keeps its names.
  const bool process_line = process_report && (!monitor || monitor->loadgauge_cfg_process_monitor_on());
  if (process_report && !process_line) {
    // Neither names nor data.
  } else if (h.event_code == 0x200C && event->name3) {
    // For 0x200C the third name is the object's path; without one the first name is used as for
    // other events.
    store_name(*event->name3, false);
  } else if (event->name1) {
    std::u16string name = *event->name1;
    if (h.event_code == 0x1016) {
      auto text = utility_->util_wide_to_utf8(vorn::from_utf16(name));
      // The drive after "\DosDevices\"; a mount point (Linux, absolute) is kept whole.
      if (text.size() >= 12 && text[0] != '/') {
        // The prefix is 12 characters long, so "\DosDevices\C:" leaves "C:".
        auto drive = utility_->util_utf8_to_wide(text.substr(12));
        name.assign(drive.begin(), drive.end());
      }
    }
    store_name(name, false);
  }
  if (event->name2 && (!process_report || process_line)) store_name(*event->name2, true);
  if (!event->data.empty()) record->set_data(utility_->util_copy_buf(event->data.data(), event->data.size()));

  // Has to come after set_pos above: detail_code moves 0x100D from pre to post, and a later
  // set_pos would undo that.
  const auto detail = detail_code(h, record);
  if (h.event_code == 0x1001 || h.event_code == 0x2001) {
    record->set_desired_access(h.desired_access);
    record->set_desired_options(h.create_options);
  }
  if (h.event_code == 0x1012) {
    const auto listen = drv::get_listen_area(h);
    record->set_socket_port(listen.port);
    record->set_socket_is_ipv6(listen.ipv6 ? 1 : 0);
    if (listen.ipv6) {
      record->set_socket_ipv6(listen.address.data(), 16);
    } else {
      // An IPv4 address sits in the first four bytes of the area that holds the 16 bytes of an
      // IPv6 one.
      record->set_socket_ipv4(drv::rd32(listen.address.data()));
    }
  }
  if (h.event_code == 0x1014 || h.event_code == 0x200D) {
    const auto process = drv::get_process_area(h);
    record->set_proc_flag(process.exit);
    record->set_pid(process.pid);
    record->set_ppid(process.ppid);
    record->set_creator_pid(process.creator_pid);
    record->set_creator_tid(process.creator_tid);
    // An exited process has no image left to read; a start's is read only
    // for the process-monitor line, its one reader.
    if (record->get_obj_path().empty() && h.event_code == 0x1014 && process_line) {
      auto image = image_path_of(record->get_pid());
      if (!image.empty()) record->set_obj_path(image);
    }
  }

  std::uint32_t verdict;
  // An oplock event is let through without being judged. The pass is the one of this link's
  // client, so a client 2 does not answer with client 1's verdict.
  if (h.oplock) {
    log_->log_debug(vorn::log_id::KERNBRIDGE, "[Ignore OPLock]" + record->to_text());
    verdict = client_type_ == 1 ? drv::PORT_VERDICT_PASS : drv::PORT_VERDICT_PASS_CLIENT2;
  } else {
    record->set_sfop(detail);
    const auto result = arp_result_from_wire(deedhand_->handle_arp(record));
    switch (result) {
      case ArpResult::allow:
        verdict = drv::PORT_VERDICT_ALLOW;
        break;
      case ArpResult::pass:
        verdict = client_type_ == 1 ? drv::PORT_VERDICT_PASS : drv::PORT_VERDICT_PASS_CLIENT2;
        break;
      case ArpResult::deny:
        verdict = drv::PORT_VERDICT_DENY;
        break;
      case ArpResult::not_found:
        verdict = drv::PORT_VERDICT_NOT_FOUND;
        break;
      case ArpResult::redirect:
        verdict = drv::PORT_VERDICT_REDIRECT;
        break;
      case ArpResult::pass_client2:
        verdict = drv::PORT_VERDICT_PASS_CLIENT2;
        break;
      // A result the switch does not know is sent as undecided, not as an allow.
      default:
        verdict = drv::PORT_VERDICT_UNDECIDED;
        break;
    }
    if (result == ArpResult::redirect) {
      // The cast relies on the judgement leaving a CRedirectName in the record whenever it answers
      // redirect. A missing or empty name throws, and no reply is sent.
      auto target = std::static_pointer_cast<CRedirectName>(record->get_aux_object());
      if (!target || target->utf16.empty()) throw std::runtime_error("[wdi,wdaokd] lost context data!");
      const auto n = target->utf16.size();
      // The slot size travels as u16: a longer name cannot be sent.
      if (n + 2 > 0xFFFF) throw std::runtime_error("[wdi,wdaokd] lost context data!");
      // This buffer replaces the first one, so the header is written again. The size at byte 8
      // stays that of the fixed part; the slot size at 16 covers the name and two more, 22 for an
      // n of 20.
      reply = utility_->util_make_buf(drv::kEventReplySize + n + 2);
      drv::wr64(reply->cbuf_data(), drv::kEventMagic);
      drv::wr32(reply->cbuf_data() + 8, drv::kEventReplySize);
      drv::wr32(reply->cbuf_data() + 16, static_cast<std::uint32_t>(n + 2));
      std::memcpy(reply->cbuf_data() + drv::kEventReplySize, target->utf16.data(), n);
    }
  }
  // Written only now because a redirect has exchanged the buffer, and this line serves both.
  drv::wr32(reply->cbuf_data() + 12, verdict);
  // The judgement of a read-only open let the driver keep it (see CARP).
  if (h.event_code == drv::DRV_EVT_POST_CREATE && !h.oplock && !h.write_access && !h.delete_on_close &&
      !h.create_or_replace && !h.is_directory && record->get_verdict_keepable() &&
      (verdict == drv::PORT_VERDICT_ALLOW || verdict == drv::PORT_VERDICT_PASS))
    reply->cbuf_data()[drv::kReplyKeepOffset] = record->get_every_open_passes() ? drv::kKeepEveryOpen : drv::kKeepReads;
  if (watch)
    log_->log_notice(vorn::log_id::KERNBRIDGE_BASE, "[PFM final]=" + watch->stopwatch_elapsed_text());
  return reply;
}
