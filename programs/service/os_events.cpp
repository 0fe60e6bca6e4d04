// OS events: the texts of device, session, power and shutdown notifications,
// and their way into the product's log, queued until the product is ready.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "product_kernel.h"
#include "vorn/cfg.h"
#include "vorn/exc_text.h"
#include "vorn/loadgauge.h"
#include "vorn/locale.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/log.h"
#include "vorn/trace.h"
#include "vorn/winchore.h"
#include "vorn/xlever.h"
#include "eventlog/event_log.h"
#include "winsys/base.h"
#include "winsys/device_events.h"
#include "winsys/registry.h"
#include "winsys/sessions.h"
#include "winsys/tcp_table.h"
#include "winsys/volumes.h"

using namespace std::chrono_literals;

namespace {

// Both numbers must match the cases in is_event_category_on.
constexpr std::uint32_t kDeviceCategory = 5;
constexpr std::uint32_t kSessionCategory = 8;

// Tried in this order: the second key is read only when the first gives no port.
const wchar_t* const kRdpPortKeys[] = {
    L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp",
    L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\Wds\\rdpwd\\Tds\\tcp",
};

std::string ipv4_text(const std::uint8_t* bytes) {
  // Zero-filled, so a failed conversion gives an empty text. The bytes are expected in network
  // order.
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, bytes, buf, sizeof buf);
  return buf;
}

std::string ipv6_text(const std::uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes, buf, sizeof buf);
  return buf;
}

const char* session_action_word(std::uint32_t event_type) {
  static const char* const kWords[] = {"console connect",   "console disconnect", "remote connect",
                                       "remote disconnect", "session logon",      "session logoff",
                                       "session locked",    "session unlocked",   "session remote control",
                                       "session create",    "session terminate"};
  // Types count from 1, the table from 0: type 1 is "console connect", type 8 "session unlocked".
  // 0 and anything above 11 give an empty word.
  return event_type >= 1 && event_type <= 11 ? kWords[event_type - 1] : "";
}

const char* drive_type_text(std::uint32_t type) {
  static const char* const kTexts[] = {"Unknown.",
                                       "No volume mounted at the specified path.",
                                       "Floppy drive, thumb drive, or flash card reader.",
                                       "Hard disk drive or flash drive.",
                                       "Network Drive.",
                                       "CD-ROM drive",
                                       "RAM disk"};
  // Null for an unknown type; device_event_text then adds no type text.
  return type < 7 ? kTexts[type] : nullptr;
}

constexpr std::uint32_t kEventLogMessageId = 1;
const wchar_t* const kEventSource = L"vorn";

// The source's message module is vorn_messages.mc beside the program; its
// registry value holds the path in UTF-16, as the system keeps it.
void register_event_source(const std::wstring& program_path) {
  static std::once_flag once;
  // Runs once per process, with the path of the first caller. The early return below also counts
  // as done, so a key that could not be created is not tried again.
  std::call_once(once, [&] {
    winsys::HKEY key = nullptr;
    if (winsys::RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                               std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") +
                                   kEventSource,
                               winsys::KEY_ALL_ACCESS, &key, nullptr) != winsys::ERROR_SUCCESS)
      return;
    std::u16string file = vorn::to_utf16(join_path(program_dir_of(program_path), L"vorn_messages.mc"));
    // The terminating zero belongs to the stored value, and the size below counts it: a path of 10
    // units is written as 11 units, 22 bytes.
    file.push_back(0);
    winsys::RegSetValueEx(key, L"EventMessageFile", winsys::REG_EXPAND_SZ,
                          reinterpret_cast<const std::uint8_t*>(file.data()),
                          static_cast<std::uint32_t>(file.size() * sizeof(char16_t)));
    winsys::RegCloseKey(key);
  });
}

// Each OS event is also a record of the Application log, where the OS
// event monitor reads it.
void record_in_event_log(const std::wstring& program_path, std::uint32_t kind, const std::string& text,
                         std::uint32_t level) {
  register_event_source(program_path);
  winsys::HANDLE source = winsys::RegisterEventSource(nullptr, kEventSource);
  // Without a source the event is left out of the Application log, but the caller still passes it
  // on to the product.
  if (!source) return;
  // Levels up to 3 become errors, 4 a warning and 5 or more information. An important logon,
  // reported with level 1, therefore shows up as an error.
  const std::uint16_t type = level <= 3   ? winsys::EVENTLOG_ERROR_TYPE
                             : level == 4 ? winsys::EVENTLOG_WARNING_TYPE
                                          : winsys::EVENTLOG_INFORMATION_TYPE;
  // Every event uses the same message id and passes its text as the insert string; the kind goes
  // into the 16-bit category field.
  winsys::ReportEvent(source, type, static_cast<std::uint16_t>(kind), kEventLogMessageId, nullptr,
                      {vorn::from_utf8(text)}, nullptr, 0);
  winsys::DeregisterEventSource(source);
}

}  // namespace

// Decides whether an event goes straight to the product's log or into the queue. A missing
// registry or log simply means not ready yet.
bool CProductKernel::is_host_ready() {
  auto r = registry();
  if (!r) return false;
  auto log = r->get_log();
  return log && log->log_is_ready();
}

// Falls back to the English text when there is no registry or locale or the lookup throws, so
// event texts can be built while the product is still starting.
std::string CProductKernel::translate_text(const std::string& english) {
  try {
    if (auto r = registry())
      if (auto locale = r->get_locale()) return locale->locale_get_text(english);
  } catch (...) {
    debug_exception_at("lg");
  }
  return english;
}

void CProductKernel::report_os_event(std::uint32_t kind, const std::string& text, std::uint32_t level) {
  try {
    // Done at once, ready or not. The queue therefore concerns the product's log only, and
    // flushing it writes no second record here.
    record_in_event_log(program_path_, kind, text, level);
    if (is_host_ready()) {
      auto utility = registry()->get_utility();
      if (!utility) throw std::runtime_error("bad utility init!");
      utility->util_log_event(kind, text, level);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A full queue loses its oldest event, so the latest kMaxQueuedEvents survive a long
      // start-up.
      if (os_events_.size() >= kMaxQueuedEvents) os_events_.pop_front();
      os_events_.push_back(OsEvent{kind, text, level});
    }
    winsys::OutputDebugStringUtf8(text);
  } catch (...) {
    debug_exception_at("ltp");
  }
}

// Waits without a limit until the product is ready, so it needs a thread that may block that long.
void CProductKernel::flush_os_events() {
  std::string err;
  try {
    while (!is_host_ready()) clock()->sleep_for(1s);
    dispatch_queued_os_events();
    // An event may have found the product not ready and been queued just after the first pass. The
    // second pass, three seconds later, picks it up.
    clock()->sleep_for(3s);
    dispatch_queued_os_events();
  } catch (...) {
    err = vorn::current_exception_text("pk");
  }
  if (!err.empty()) winsys::OutputDebugStringUtf8(err);
}

void CProductKernel::dispatch_queued_os_events() {
  // Held until the queue is cleared: an event added between the loop and the clear would otherwise
  // be lost.
  std::lock_guard<std::mutex> lock(mutex_);
  auto utility = registry()->get_utility();
  if (!utility) throw std::runtime_error("bad utility init!");
  for (const auto& e : os_events_) {
    std::string text = e.text;
    // Kind 75 is a session event and 77 a device event. Other kinds, such as 76 for power, get
    // category 0 and are logged without asking any setting.
    std::uint32_t category = e.kind == 75 ? kSessionCategory : e.kind == 77 ? kDeviceCategory : 0;
    if (category) {
      // The settings are asked again because is_event_category_on accepts everything before the
      // product is ready. An event skipped here is gone for good with the clear below.
      if (!is_event_category_on(category)) continue;
      text = event_category_text(category) + e.text;
    }
    utility->util_log_event(e.kind, text, e.level);
  }
  os_events_.clear();
}

bool CProductKernel::is_event_category_on(std::uint32_t category) {
  // Too early to read the settings: the event is let through to the queue and judged when it is
  // dispatched. Once the product is ready, missing settings mean off.
  if (!is_host_ready()) return true;
  auto cfg = registry()->get_cfg();
  if (!cfg) return false;
  auto settings = cfg->cfg_get_loadgauge_cfg();
  if (!settings) return false;
  switch (category) {
    case 5:
      return settings->loadgauge_cfg_device_events_on();
    case 6:
      return settings->loadgauge_cfg_category6_on();
    case 7:
      return settings->loadgauge_cfg_category7_on();
    case 8:
      return settings->loadgauge_cfg_session_events_on();
    default:
      return false;
  }
}

std::string CProductKernel::event_category_text(std::uint32_t category) {
  if (auto r = registry())
    if (auto cfg = r->get_cfg()) return cfg->cfg_event_category_text(category);
  return {};
}

std::string CProductKernel::drive_names_text(std::uint32_t unit_mask) {
  if (auto r = registry())
    if (auto utility = r->get_utility()) return utility->util_drive_names_text(unit_mask, ":", 1);
  return {};
}

// Builds the text in steps: category, action, device name and, for a volume, the drive type. An
// empty result tells on_device_event to report nothing. is_arrival is true only for an insertion.
std::string CProductKernel::device_event_text(std::uint32_t event_type,
                                              const winsys::DEV_BROADCAST* broadcast, bool& is_arrival) {
  is_arrival = false;
  if (!is_event_category_on(kDeviceCategory)) return {};
  std::string text = event_category_text(kDeviceCategory);
  // Other device events carry the category text alone.
  if (event_type != winsys::DBT_DEVICEARRIVAL && event_type != winsys::DBT_DEVICEREMOVECOMPLETE) return text;
  is_arrival = event_type == winsys::DBT_DEVICEARRIVAL;
  text += translate_text(is_arrival ? "[Device Inserted]=" : "[Device Removed]=");
  // Without details the text ends after the action.
  if (!broadcast) return text;
  switch (broadcast->dbch_devicetype) {
    case winsys::DBT_DEVTYP_DEVICEINTERFACE:
    case winsys::DBT_DEVTYP_PORT:
      text += winsys::narrow(broadcast->name);
      break;
    case winsys::DBT_DEVTYP_VOLUME: {
      const char* kind = broadcast->dbcv_flags == winsys::DBTF_MEDIA ? "Drive "
                         : broadcast->dbcv_flags == winsys::DBTF_NET ? "Network Drive "
                                                                     : "Unknown Drive ";
      text += translate_text(kind);
      // A mounted volume (Linux) is named by its mount point, which stands for the drive letters.
      std::string names = broadcast->mount_point.empty() ? drive_names_text(broadcast->dbcv_unitmask)
                                                         : winsys::narrow(broadcast->mount_point);
      text += names;
      text += translate_text(" Media.[Type]=");
      if (const char* type = drive_type_text(winsys::GetDriveType(winsys::widen(names))))
        text += translate_text(type);
      break;
    }
    default:
      break;
  }
  return text;
}

void CProductKernel::on_device_event(std::uint32_t event_type, const void* data) {
  bool is_arrival = false;
  std::string text =
      device_event_text(event_type, static_cast<const winsys::DEV_BROADCAST*>(data), is_arrival);
  if (text.empty()) return;
  // Storage is recognised by the start of a device interface path within the finished text, for
  // USB devices and SCSI disks.
  bool storage =
      text.find("\\\\?\\USB#") != std::string::npos || text.find("\\\\?\\SCSI#Disk") != std::string::npos;
  // Only storage being inserted gets level 1. The same USB device gives level 4 when it is
  // removed.
  report_os_event(77, text, is_arrival && storage ? 1 : 4);
}

void CProductKernel::on_power_event(std::uint32_t event_type) {
  // Other power events are ignored.
  if (event_type == winsys::PBT_APMSUSPEND)
    report_os_event(76, translate_text("Current OS is suspending(sleep or hibernate)..."), 4);
  else if (event_type == winsys::PBT_APMRESUMEAUTOMATIC)
    report_os_event(76, translate_text("Current OS is resuming..."), 4);
}

std::string CProductKernel::session_info_text(std::uint32_t session, std::uint32_t info_class) {
  std::wstring text;
  if (!winsys::WTSQuerySessionInformation(nullptr, session, info_class, text)) {
    // A failed query gives an empty text, which the caller sees as an empty name. For the user
    // name this also keeps the event from being important.
    report_error(6546120, TRACE_TO_DEBUGGER, nullptr);
    return {};
  }
  return winsys::narrow(text);
}

// Sets port only when it returns true. Failures of the registry calls leave their code as the last
// error.
bool CProductKernel::read_rdp_port(const std::wstring& key_path, std::uint32_t& port) {
  winsys::HKEY key = nullptr;
  // Asks for the 64-bit view of the registry, which a 32-bit process would not get by default.
  winsys::LSTATUS rc = winsys::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_path, 0,
                                            winsys::KEY_QUERY_VALUE | winsys::KEY_WOW64_64KEY, &key);
  if (rc != 0) {
    winsys::SetLastError(static_cast<std::uint32_t>(rc));
    return false;
  }
  bool found = false;
  std::uint32_t type = 0, value = 0, size = sizeof value;
  // size goes in as the room in value, so a longer entry fails instead of writing past it.
  rc = winsys::RegQueryValueEx(key, L"PortNumber", &type, reinterpret_cast<std::uint8_t*>(&value), &size);
  if (rc != 0) {
    winsys::SetLastError(static_cast<std::uint32_t>(rc));
  } else if (type != winsys::REG_DWORD) {
    report_error(13243, TRACE_TO_DEBUGGER, nullptr);
  } else {
    port = value;
    found = true;
  }
  // Closed on every path: a failed read must not leave the key open.
  std::uint32_t err = winsys::GetLastError();
  rc = winsys::RegCloseKey(key);
  if (rc != 0) {
    winsys::SetLastError(static_cast<std::uint32_t>(rc));
    report_error(47655, TRACE_TO_DEBUGGER, nullptr);
    report_error(74655, TRACE_TO_DEBUGGER, nullptr);
  } else {
    // Puts back the error saved before the close, so that closing the key cannot hide why the read
    // failed.
    winsys::SetLastError(err);
  }
  return found;
}

std::vector<std::uint8_t> CProductKernel::get_tcp_table(bool ipv6) {
  std::vector<std::uint8_t> table;
  std::uint32_t size = 0;
  std::uint32_t family = ipv6 ? winsys::TCP_AF_INET6 : winsys::TCP_AF_INET;
  // The first call passes no buffer and learns the size needed. The table can grow before the next
  // call, so the loop repeats until a call fits.
  for (;;) {
    std::uint32_t rc = winsys::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, false,
                                                   family, winsys::TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == winsys::NO_ERROR) return table;
    if (rc != winsys::ERROR_INSUFFICIENT_BUFFER) {
      winsys::SetLastError(rc);
      report_error(562436, TRACE_TO_DEBUGGER, nullptr);
      return {};
    }
    // The spare 1024 bytes leave room for connections opened meanwhile: for a needed size of 3000
    // the buffer gets 4024. The vector returned can thus be longer than its rows, and readers must
    // go by the count at its start.
    table.assign(size + 1024, 0);
    size = static_cast<std::uint32_t>(table.size());
  }
}

// Lists the remote ends of connections whose local port is the given one, IPv4 first and then
// IPv6. A table that could not be read adds none.
std::vector<std::string> CProductKernel::rdp_client_addresses(std::uint32_t port) {
  std::vector<std::string> addresses;
  // The table keeps ports in network byte order. On a little-endian machine 3389 (0x0D3D) is
  // looked for as 0x3D0D.
  const std::uint32_t wanted = htons(static_cast<std::uint16_t>(port));
  // Rows are read only as far as the table really holds them.
  auto rows = [](const std::vector<std::uint8_t>& table, std::size_t row_size, auto&& fn) {
    // Too short to hold even the row count, as is the empty table of a failed query.
    if (table.size() < 4) return;
    std::uint32_t count;
    std::memcpy(&count, table.data(), 4);
    // Both limits count: with rows of 24 bytes and a table of 1000 bytes at most 41 rows are read,
    // whatever the count says.
    for (std::size_t i = 0; i < count && 4 + (i + 1) * row_size <= table.size(); ++i)
      fn(table.data() + 4 + i * row_size);
  };
  rows(get_tcp_table(false), sizeof(winsys::MIB_TCPROW_OWNER_PID), [&](const std::uint8_t* p) {
    winsys::MIB_TCPROW_OWNER_PID row;
    // Copied out because a row inside the byte vector need not be aligned for the struct.
    std::memcpy(&row, p, sizeof row);
    if (row.dwLocalPort == wanted)
      addresses.push_back(ipv4_text(reinterpret_cast<const std::uint8_t*>(&row.dwRemoteAddr)));
  });
  rows(get_tcp_table(true), sizeof(winsys::MIB_TCP6ROW_OWNER_PID), [&](const std::uint8_t* p) {
    winsys::MIB_TCP6ROW_OWNER_PID row;
    std::memcpy(&row, p, sizeof row);
    if (row.dwLocalPort == wanted) addresses.push_back(ipv6_text(row.ucRemoteAddr));
  });
  return addresses;
}

// Puts together user, client addresses, action and session type. Empty means the category is off.
// important is true only for a connect or logon with a known user, and on_session_change then
// raises the level.
std::string CProductKernel::session_event_text(std::uint32_t event_type,
                                               const winsys::WTSSESSION_NOTIFICATION* notification,
                                               bool& important) {
  important = false;
  if (!is_event_category_on(kSessionCategory)) return {};
  std::string text = event_category_text(kSessionCategory);
  if (!notification) return text;
  const std::uint32_t id = notification->dwSessionId;
  // Any session other than the one at the physical console is taken as remote and gets the client
  // details.
  const bool remote = id != winsys::WTSGetActiveConsoleSessionId();
  std::string user = session_info_text(id, winsys::WTSUserName);
  text += translate_text(" [User Name]=") + user;
  if (remote) {
    text += translate_text(" [Source Computer Local IP]=");
    winsys::WTS_CLIENT_ADDRESS address;
    if (!winsys::WTSQueryClientAddress(nullptr, id, address)) {
      report_error(6546121, TRACE_TO_DEBUGGER, nullptr);
    } else {
      switch (address.AddressFamily) {
        case winsys::WTS_AF_INET:
          // The IPv4 address starts at the third byte of Address.
          text += translate_text(" IPv4: ") + ipv4_text(address.Address + 2);
          break;
        case winsys::WTS_AF_INET6:
          text += translate_text(" IPv6: ") + ipv6_text(address.Address + 2);
          break;
        case 6:
          text += translate_text(" IPX");
          break;
        case 17:
          text += translate_text(" NETBIOS");
          break;
        case winsys::WTS_AF_UNSPEC:
          text += translate_text(" UNSPEC");
          break;
        default:
          break;
      }
    }
    text += translate_text(" [Source Computer IP]=");
    std::uint32_t port = 0;
    // The port is needed to find the client in the TCP table, which gives the address as this
    // machine sees it.
    if (read_rdp_port(kRdpPortKeys[0], port) || read_rdp_port(kRdpPortKeys[1], port)) {
      auto addresses = rdp_client_addresses(port);
      // The table does not tell which connection belongs to this session, so several addresses are
      // marked as a guess.
      if (addresses.size() > 1) text += translate_text("(May Be)");
      for (const auto& a : addresses) text += a + "_";
      // Drops the last separator, giving "a_b" for two addresses. With no address the last
      // character is the "=" of the label and must stay.
      if (!addresses.empty()) text.pop_back();
    } else {
      report_error(342433, TRACE_TO_DEBUGGER, nullptr);
    }
    text += translate_text(" [Source Computer Name]=") + session_info_text(id, winsys::WTSClientName);
  }
  text += translate_text(" [Action Type]=") + session_action_word(event_type);
  text += translate_text(" [Session Type]=") + translate_text(remote ? "remote console" : "physical console");
  text += translate_text(" [Session ID]=") + std::to_string(id);
  // Types 1, 3 and 5 are console connect, remote connect and session logon.
  important = (event_type == 1 || event_type == 3 || event_type == 5) && !user.empty();
  return text;
}

bool CProductKernel::is_session_hook_on() {
  if (auto r = registry())
    if (auto xlever = r->get_xlever()) return xlever->xlever_is_session_hook_on();
  return false;
}

void CProductKernel::notify_session_user(std::uint32_t session, const std::string& text) {
  auto r = registry();
  // Without a registry neither the winchore call nor the report takes place.
  if (!r) return;
  if (auto winchore = r->get_winchore()) winchore->winchore_session_joined(session);
  // Kind 92 has no category, so a queued event of this kind is not filtered by the settings.
  report_os_event(92, text, 1);
}

void CProductKernel::on_session_change(std::uint32_t event_type, const void* data) {
  auto* notification = static_cast<const winsys::WTSSESSION_NOTIFICATION*>(data);
  std::string text;
  // Holds an exception from building or reporting the text, so that the notification below still
  // happens before it is thrown on to the caller.
  std::exception_ptr failure;
  try {
    bool important = false;
    text = session_event_text(event_type, notification, important);
    if (!text.empty()) report_os_event(75, text, important ? 1 : 4);
  } catch (...) {
    failure = std::current_exception();
  }
  // The session's user is told about even when its text could not be built.
  bool user_event =
      event_type == 1 || event_type == 3 || event_type == 5 || event_type == 8 || event_type == 9;
  // Besides the connects and the logon, types 8 and 9 (unlocked, remote control) count here. The
  // text may be empty, when the category is off or building it failed.
  if (notification && is_session_hook_on() && user_event)
    notify_session_user(notification->dwSessionId, text);
  if (failure) std::rethrow_exception(failure);
}
