// isapi_vorn: the web server's filter that loads the web-container engine from
// its own directory and answers a refused request with the deny page.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <Poco/SharedLibrary.h>

#include "isapi/isapi_filter.h"
#include "rate_limited.h"
#include "vorn/api.h"
#include "vorn/text.h"
#include "vorn/webmoat.h"

namespace {

// Capacity handed to load_config together with FilterState::page, so it must stay the size of that
// array.
constexpr std::uint32_t kPageBufferSize = 256;
constexpr const char* kEngineFile = "webmoat.so";

// The filter keeps no log: its texts go to the debugger output, standard
// error here.
void debug_output(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The mutex guards module_path, engine, config_pending and page. The three limiters lock
// themselves, so they may be used with or without it.
struct FilterState {
  std::wstring module_path;
  std::mutex mutex;
  std::shared_ptr<CWebmoat> engine;
  bool config_pending = true;
  char page[kPageBufferSize] = {};
  vorn::webcontainer::RateLimitedLine no_engine_line;
  vorn::webcontainer::RateLimitedLine no_config_line;
  vorn::webcontainer::RateLimitedLines engine_lines;
};

// Built on first call because on_process_attach needs it while the library is still loading.
FilterState& state() {
  static FilterState* s = new FilterState;  // lives as long as the process, as the engine does
  return *s;
}

// Process attach: the filter's own file, as the loader found it.
__attribute__((constructor)) void on_process_attach() {
  Dl_info info{};
  std::wstring path;
  // Looking up the address of a function in this module yields the module's own file, not the host
  // program's.
  if (::dladdr(reinterpret_cast<void*>(&on_process_attach), &info) && info.dli_fname) {
    std::error_code ec;
    // dli_fname can be relative, so it is resolved now, before the process may change its working
    // directory. The error_code overload reports failure without throwing, and the name is then
    // kept as given.
    auto abs = std::filesystem::absolute(info.dli_fname, ec);
    path = vorn::from_fs_path(ec ? std::filesystem::path(info.dli_fname) : abs);
  }
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.module_path = path;
  s.config_pending = true;
}

// Repeated failures are told once a minute: enough for an operator to see
// that requests went unchecked.
void note_unchecked(vorn::webcontainer::RateLimitedLine& limiter, const std::string& text) {
  if (auto line = limiter.note(std::chrono::steady_clock::now(), text)) debug_output(*line);
}

// Under the filter's mutex.
void load_engine(FilterState& s) {
  // s.engine is set only after every step has succeeded, so a throw on the way leaves it empty and
  // the next URL-map request starts over.
  if (!s.engine) {
    s.config_pending = true;
    const auto dir = vorn::to_fs_path(s.module_path).parent_path();
    const std::string engine_path = (dir / kEngineFile).string();
    // Never unloaded: the object goes out of scope without unload().
    Poco::SharedLibrary lib(engine_path);
    auto init = reinterpret_cast<webmoat_init_fn>(lib.getSymbol("init"));
    std::shared_ptr<CWebmoat> engine;
    init(vorn::from_fs_path(engine_path), engine);
    if (!engine) throw std::runtime_error("Has NOT init OK!");
    // Set before engine->init() so that lines logged during it are written too. The callback must
    // not take the filter's mutex: load_engine runs with it held, and std::mutex is not recursive.
    engine->set_local_log([](const std::string& line) {
      if (auto limited = state().engine_lines.note(std::chrono::steady_clock::now(), line))
        debug_output("isapi_vorn: " + *limited);
    });
    if (!engine->init()) throw std::runtime_error("Has NOT init OK!");
    s.engine = engine;
  }
  // A failed load throws nothing and leaves the flag set, so each later URL-map request tries
  // again. After a success the configuration is not read again until TerminateFilter sets the
  // flag.
  if (s.config_pending) {
    if (s.engine->load_config(s.page, kPageBufferSize)) {
      s.config_pending = false;
      debug_output("isapi_vorn load config ok...");
    } else {
      note_unchecked(s.no_config_line, "isapi_vorn: configuration NOT loaded; requests are served unchecked until it is.");
    }
  }
}

std::string server_variable(HTTP_FILTER_CONTEXT* pfc, const char* name, const char* fallback) {
  DWORD size = 0;
  // The first call, without a buffer, only asks for the size; the second fills the buffer. A
  // variable the server does not have leaves size at 0 and gives the fallback.
  pfc->GetServerVariable(pfc, name, nullptr, &size);
  if (size == 0) return fallback;
  // Memory from AllocMem belongs to the server, which releases it itself, so nothing is freed
  // here.
  auto* buffer = static_cast<char*>(pfc->AllocMem(pfc, size, 0));
  if (!buffer) return fallback;
  if (!pfc->GetServerVariable(pfc, name, buffer, &size)) return fallback;
  // The size may count the terminating zero; strnlen drops it and never reads past the buffer.
  return std::string(buffer, ::strnlen(buffer, size));
}

void send_deny_response(HTTP_FILTER_CONTEXT* pfc, CWebmoat& engine) {
  // One copy of the page gives both the length and the body.
  const std::string page = engine.copy_deny_page();
  // Content-Length counts the bytes of the page alone: a 103-byte page gives "Content-Length:
  // 103", whatever the headers add.
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\n\r\n" + page;
  if (response.empty()) throw std::runtime_error("[ahr]Bad response length!");
  DWORD bytes = static_cast<DWORD>(response.size());
  pfc->WriteClient(pfc, response.data(), &bytes, 0);
}

}  // namespace

VORN_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer) {
  if (!pVer) return FALSE;
  // Major version in the high word, minor in the low one: 10u << 16 is 0x000A0000, read as 10.0.
  pVer->dwFilterVersion = 10u << 16;
  std::snprintf(pVer->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "%s", "isapi_vorn");
  // Both port flags are given so that requests over secure and plain connections alike reach the
  // filter.
  pVer->dwFlags = SF_NOTIFY_URL_MAP | SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_ORDER_DEFAULT;
  debug_output("isapi_vorn is loading...");
  return TRUE;
}

VORN_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, void* pvNotification) {
  if (notificationType != SF_NOTIFY_URL_MAP) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  auto& s = state();
  try {
    const std::string client = server_variable(pfc, "REMOTE_ADDR", "<invalid remote ip>");
    const std::string method = server_variable(pfc, "REQUEST_METHOD", "<invalid request method>");
    const std::string host = server_variable(pfc, "SERVER_NAME", "<invalid host name>");
    const std::string url = server_variable(pfc, "HTTP_URL", "<invalid URL>");
    const auto* map = static_cast<const HTTP_FILTER_URL_MAP*>(pvNotification);
    const std::wstring path = map && map->pszPhysicalPath ? vorn::from_utf8(map->pszPhysicalPath) : std::wstring();

    // The pointer is copied under the mutex and used after its release, so a slow user_access does
    // not hold up other requests.
    std::shared_ptr<CWebmoat> engine;
    try {
      std::lock_guard<std::mutex> lock(s.mutex);
      load_engine(s);
      engine = s.engine;
    } catch (const std::exception& e) {
      note_unchecked(s.no_engine_line,
                     std::string("isapi_vorn: engine or configuration NOT loaded (") + e.what() + "); requests are served unchecked.");
      // Rethrown to the outer handler, which passes the request on; the inner one exists only to
      // write the line.
      throw;
    }
    // Any result other than allowed is refused, whether a rule or the master decided it.
    if (engine->user_access(client, method, host, url, path) == static_cast<int>(webmoat_result::allowed))
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    send_deny_response(pfc, *engine);
    return SF_STATUS_REQ_FINISHED;
  } catch (...) {
    // No exception may cross into the server, so one thrown anywhere above ends here and the
    // request goes on.
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

VORN_EXPORT BOOL TerminateFilter(DWORD) {
  debug_output("isapi_vorn is unloading...");
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The engine stays loaded; the next URL-map request reads the configuration again into the same
  // object.
  s.config_pending = true;
  return TRUE;
}
