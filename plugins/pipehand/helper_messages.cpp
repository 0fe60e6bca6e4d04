// What the helper programs and the assistant tool send about helpers, logs
// and updates, and what the master sends back to the helpers.
#include <filesystem>
#include <thread>

#include "pipehand_impl.h"
#include "vorn/net.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

namespace vorn::pipehand {

namespace {

// Takes the messages that dispatch() hands over from the helper programs and the tool, acts on
// them and sends the master's answers. A hello ties a helper kind to a process id and a connection
// in helpers_, and the later sends look the connection up there. Handlers that receive a payload
// decode it before they act, and one that does not decode is dropped with a log line. The event
// monitor's start data comes from a remote server, so that request runs on its own thread.
const char* hello_line(HelperKind kind) {
  switch (kind) {
    case HelperKind::alert:
      return "Alert program PID=";
    case HelperKind::event_monitor:
      return "OS event monitor program PID=";
    case HelperKind::os_info:
      return "OS information gather program PID=";
    case HelperKind::scanner:
      return "Anti-Virus program PID=";
    case HelperKind::watchdog:
      return "VORN process monitor program PID=";
  }
  return "";
}

// on_hello() receives the kind and not the code it arrived with, so this maps the kind back for
// the refusal lines.
std::uint32_t hello_code(HelperKind kind) {
  switch (kind) {
    case HelperKind::alert:
      return code(IpcCmd::hello_alert);
    case HelperKind::event_monitor:
      return code(IpcCmd::hello_event_monitor);
    case HelperKind::os_info:
      return code(IpcCmd::hello_os_info);
    case HelperKind::scanner:
      return code(IpcCmd::hello_scanner);
    case HelperKind::watchdog:
      return code(IpcCmd::hello_watchdog);
  }
  return 0;
}

}  // namespace

// Works in a fixed order: decode, check the process id against the connection, record, answer.
// Until the check has passed, neither helpers_ nor the load gauge is touched.
void CActionsOnIPCImpl::on_hello(HelperKind kind, const CIpcPeerPtr& peer, const CBufPtr& payload) {
  const std::size_t n = size_of(payload);
  std::optional<OsInfoHello> hello;
  // Only the os_info hello carries a processor count and a memory size; the other kinds send a
  // bare process id. An empty payload fails both branches, whatever the kind, and leaves hello
  // unset.
  if (n && kind == HelperKind::os_info) {
    hello = decode_os_info_hello(payload->cbuf_data(), n);
  } else if (auto pid = n ? decode_hello(payload->cbuf_data(), n) : std::nullopt) {
    // The zeros are filler, since both fields are read below for os_info only.
    hello = OsInfoHello{*pid, 0, 0};
  }
  if (!hello) {
    size_refused(hello_code(kind), n);
    return;
  }
  const std::uint64_t pid = hello->pid;
  // The process named must be the one at the other end of the connection.
  if (!peer || !peer->ipc_peer_held_by(pid)) {
    say(2, "Hello refused: the process named does not hold the connection: ",
        "[code]=" + std::to_string(hello_code(kind)) + " [pid]=" + std::to_string(pid));
    return;
  }
  // Recorded before the answers below, because send_monitored_nic() and request_event_start() find
  // their receiver through helpers_.
  helpers_.set(kind, pid, peer);
  if (kind == HelperKind::os_info) {
    loadgauge_->loadgauge_set_cpu_count(hello->cpu_count);
    loadgauge_->loadgauge_set_mem_total(hello->mem_total);
  }
  say(4, hello_line(kind), std::to_string(pid));
  switch (kind) {
    case HelperKind::event_monitor:
      // The request may loop for as long as no reply comes, which would hold up the receive
      // callback if it ran here. The captured shared pointer keeps the object alive until the
      // detached thread ends.
      std::thread([self = shared_from_this()] { self->request_event_start(); }).detach();
      break;
    case HelperKind::os_info:
      send_os_info_setup(peer);
      break;
    case HelperKind::watchdog: {
      const Bytes info = encode_watchdog_master_info(
          cfg_->cfg_is_no_update_mode(), utility_->util_wide_to_utf8(cfg_->cfg_get_main_exe_path()));
      if (auto link = server())
        link->ipc_link_send_to(peer, code(IpcCmd::watchdog_master_info), info.data(),
                               static_cast<std::uint32_t>(info.size()));
      break;
    }
    default:
      break;
  }
}

void CActionsOnIPCImpl::send_os_info_setup(const CIpcPeerPtr& peer) {
  const std::wstring file = cfg_->cfg_get_monitored_nic_file();
  std::error_code ec;
  // With the error_code overload a failed lookup counts as false instead of throwing, so a missing
  // file ends in an empty field being sent.
  if (file.empty() || !std::filesystem::is_regular_file(to_fs_path(file), ec)) {
    send_monitored_nic("");
  } else {
    auto bytes = utility_->util_read_file_buffer(file, 0);
    send_monitored_nic(std::string(reinterpret_cast<const char*>(bytes->cbuf_data()), bytes->cbuf_size()));
  }
  const Bytes setup = encode_os_info_config(
      utility_->util_current_pid(), loadgauge_cfg_->loadgauge_cfg_cpu_interval(),
      loadgauge_cfg_->loadgauge_cfg_mem_interval(), loadgauge_cfg_->loadgauge_cfg_disk_interval());
  if (auto link = server())
    link->ipc_link_send_to(peer, code(IpcCmd::os_info_config), setup.data(),
                           static_cast<std::uint32_t>(setup.size()));
}

// Does nothing while no os_info helper is recorded or the server link is not set, so callers need
// no check of their own.
void CActionsOnIPCImpl::send_monitored_nic(const std::string& mac) {
  auto peer = helpers_.get(HelperKind::os_info).peer;
  auto link = server();
  if (!peer || !link) return;
  const Bytes field = encode_monitor_nic(mac);
  link->ipc_link_send_to(peer, code(IpcCmd::monitor_nic), field.data(),
                         static_cast<std::uint32_t>(field.size()));
}

void CActionsOnIPCImpl::request_event_start() {
  // One request loop at a time is enough. If the event monitor restarts while a loop is waiting,
  // the second call leaves here and the first one sends its reply to the newly recorded
  // connection.
  std::unique_lock<std::mutex> lock(event_start_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  std::string error;
  try {
    auto clock = utility_->util_clock();
    auto registry = registry_;
    std::shared_ptr<CNetLink> link;
    std::string link_host;
    std::uint16_t link_port = 0;
    CBufPtr reply;
    // The settings are read again in each round, so a cloud log that is switched on or moved later
    // is picked up without a restart.
    while (!stopping_) {
      if (!cfg_->cfg_is_cloud_log_disabled()) {
        std::string host;
        std::uint16_t port = 0;
        cfg_->cfg_get_cloud_log_addr(host, port);
        auto net = registry->get_net();
        // The link is kept from round to round, which gives it time to become ready. Only a
        // changed host or port replaces it, after the old link is stopped.
        if (net && (!link || host != link_host || port != link_port)) {
          if (link) link->net_link_stop();
          link = net->net_open_link(host, port);
          link_host = host;
          link_port = port;
          link->net_link_start();
        }
        if (link && link->net_link_is_ready()) {
          try {
            reply.reset();
            link->net_link_request(reply, 53, std::make_shared<CVectorBuf>(0), 20000);
            if (reply && reply->cbuf_size() > 0) break;
          } catch (const std::exception&) {
            // tried again below
          }
        }
      }
      // stopping_ is read again only after this pause, so a stop may be noticed about three
      // seconds late.
      clock->sleep_for(std::chrono::seconds(3));
    }
    if (link) link->net_link_stop();
    // The loop also ends when stopping_ is set, so leaving it does not prove that there is a
    // reply.
    if (!stopping_ && reply && reply->cbuf_size() > 0) {
      auto peer = helpers_.get(HelperKind::event_monitor).peer;
      if (auto server_link = server(); peer && server_link)
        server_link->ipc_link_send_to(peer, code(IpcCmd::event_start), reply->cbuf_data(),
                                      static_cast<std::uint32_t>(reply->cbuf_size()));
    }
  } catch (...) {
    error = failure_text(*utility_, "aoii,tacsoe");
  }
  if (!error.empty()) utility_->util_log_event(log_ids::PIPEHAND, error, 2);
}

void CActionsOnIPCImpl::on_os_event(const CBufPtr& payload) {
  const std::size_t n = size_of(payload);
  auto event = n ? decode_os_event(payload->cbuf_data(), n) : std::nullopt;
  if (!event) {
    size_refused(code(IpcCmd::os_event), n);
    return;
  }
  // A time of 1700000000 and the text "login" are logged as "~1700000000~login".
  log_->log_os_event(event->kind, "~" + std::to_string(event->time) + "~" + event->text, true,
                     event->flag != 0, true);
}

void CActionsOnIPCImpl::on_os_info_report(const CBufPtr& payload) {
  const std::size_t n = size_of(payload);
  auto report = n ? decode_os_info_report(payload->cbuf_data(), n) : std::nullopt;
  if (!report) {
    size_refused(code(IpcCmd::os_info_report), n);
    return;
  }
  loadgauge_->loadgauge_set_cpu_percent(report->cpu_percent);
  loadgauge_->loadgauge_set_mem_percent(report->mem_percent);
  loadgauge_->loadgauge_set_nic_total_b(report->nic_b);
  loadgauge_->loadgauge_set_nic_total_a(report->nic_a);
  // The letters do not match here: the b rate is fed from nic_d and the a rate from nic_c.
  loadgauge_->loadgauge_set_nic_rate_b(report->nic_d);
  loadgauge_->loadgauge_set_nic_rate_a(report->nic_c);
  // A report without drives leaves the drive list of the last report in place.
  if (report->drives.empty()) return;
  auto drives = std::make_shared<CSingleDriveInfoList>();
  for (const auto& d : report->drives) {
    auto info = std::make_shared<CSingleDriveInfo>();
    info->set_name(d.name);
    info->set_free_mib(d.free_mib);
    info->set_total_mib(d.total_mib);
    drives->push_back(info);
  }
  loadgauge_->loadgauge_set_drives(drives);
}

void CActionsOnIPCImpl::on_net_control(const CBufPtr& payload) {
  const std::size_t n = size_of(payload);
  auto line = [&](const char* text) { utility_->util_log_event(log_ids::NET_CONTROL, translate(text), 2); };
  if (n == 0) return line("[net control] Lost append data!");
  auto request = decode_net_control(payload->cbuf_data(), n);
  if (!request) return line("[net control] Append data is incorrect!");
  // The sender has to name this instance's own number; any other value ends here, before the mode
  // is looked at.
  if (request->check != utility_->util_instance_u64()) return line("[net control] User should retry.");
  switch (request->mode) {
    case 0:
      return line("[net control] Bad command-1!");
    case 1:
      // Mode 1 is the only one that acts; the others just log a line.
      return xlever_->xlever_set_status(1, 1);
    case 2:
      return line("[net control] NOT support currently-1!");
    case 3:
      return line("[net control] NOT support currently-3!");
    default:
      return line("[net control] Bad command-2!");
  }
}

void CActionsOnIPCImpl::on_log_levels(bool force) {
  say(5, force ? "Force write all level logs..." : "Cancel write all level logs...");
  log_->log_force_all_levels(force);
}

void CActionsOnIPCImpl::on_update_product() {
  say(5, "Do update product...");
  // The asynchronous run asks the product to exit once it handed over; the
  // upgrade program waits for that exit.
  try {
    update_->update_async(true, false, false);
  } catch (...) {
    utility_->util_log_event(log_ids::PIPEHAND, failure_text(*utility_, "aoii,up"), 2);
  }
}

}  // namespace vorn::pipehand
