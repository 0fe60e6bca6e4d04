/*
 * Loads a filter module with dlopen and plays the server's part toward it. Each request gets a
 * RequestState on the stack of call(), whose address goes to the filter in ServerContext and comes
 * back through the callbacks, which look up variables and collect output there. The filter's
 * return value becomes the response's status.
 */
#include "isapi/filter_host.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace vorn::isapi {

namespace {

// The host's state of one request, behind HTTP_FILTER_CONTEXT::ServerContext.
struct RequestState {
  // Borrowed from the caller of call(), so it must outlive that call.
  const FilterRequest* request;
  FilterResponse response;
  // Frees the filter's blocks when call() returns. Growth of the vector moves only the owning
  // pointers, so addresses already handed out stay valid.
  std::vector<std::unique_ptr<char[]>> allocations;
};

RequestState& state_of(HTTP_FILTER_CONTEXT* pfc) { return *static_cast<RequestState*>(pfc->ServerContext); }

BOOL get_server_variable(HTTP_FILTER_CONTEXT* pfc, const char* name, void* buffer, DWORD* size) {
  if (!pfc || !name || !size) return FALSE;
  const auto& vars = state_of(pfc).request->server_variables;
  auto it = vars.find(name);
  if (it == vars.end()) {
    *size = 0;
    return FALSE;
  }
  // The terminator counts: "GET" needs 4 bytes.
  const DWORD needed = static_cast<DWORD>(it->second.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    return FALSE;
  }
  std::memcpy(buffer, it->second.c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL write_client(HTTP_FILTER_CONTEXT* pfc, const void* data, DWORD* bytes, DWORD) {
  if (!pfc || !bytes || (!data && *bytes)) return FALSE;
  auto& response = state_of(pfc).response;
  response.written.append(static_cast<const char*>(data), *bytes);
  ++response.write_calls;
  return TRUE;
}

void* alloc_mem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
  if (!pfc) return nullptr;
  auto& allocations = state_of(pfc).allocations;
  // A request for 0 bytes still gets a block of its own.
  allocations.push_back(std::make_unique<char[]>(size ? size : 1));
  return allocations.back().get();
}

template <class Fn>
Fn symbol(void* handle, const char* name, const std::string& path) {
  void* sym = ::dlsym(handle, name);
  if (!sym) throw std::runtime_error("filter " + path + " has no " + name);
  return reinterpret_cast<Fn>(sym);
}

}  // namespace

FilterHost::FilterHost(const std::string& filter_path) {
  // RTLD_NOW makes an unresolved function fail here, not in the middle of a request; RTLD_LOCAL
  // keeps the filter's symbols from resolving those of modules loaded later.
  handle_ = ::dlopen(filter_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    throw std::runtime_error("cannot load filter " + filter_path + ": " + (why ? why : "?"));
  }
  get_version_ = symbol<GetFilterVersion_fn>(handle_, "GetFilterVersion", filter_path);
  proc_ = symbol<HttpFilterProc_fn>(handle_, "HttpFilterProc", filter_path);
  terminate_ = symbol<TerminateFilter_fn>(handle_, "TerminateFilter", filter_path);
}

// The filter stays loaded, as the web server keeps its filters for the life
// of the process (the engine it loaded holds threads of its own).
FilterHost::~FilterHost() = default;

BOOL FilterHost::get_version(HTTP_FILTER_VERSION& version) {
  // Fields the filter leaves alone read as zero, and the description as an empty string.
  std::memset(&version, 0, sizeof version);
  // Major 10, minor 0: 0x000A0000.
  version.dwServerFilterVersion = 10u << 16;
  return get_version_(&version);
}

FilterResponse FilterHost::call(DWORD notification_type, void* notification, const FilterRequest& request) {
  RequestState state{&request, {}, {}};
  HTTP_FILTER_CONTEXT context{};
  context.cbSize = sizeof context;
  context.ServerContext = &state;
  context.GetServerVariable = get_server_variable;
  context.WriteClient = write_client;
  context.AllocMem = alloc_mem;
  state.response.status = proc_(&context, notification_type, notification);
  return state.response;
}

FilterResponse FilterHost::url_map(const FilterRequest& request) {
  // The record's path is writable, so the filter gets a copy and the request stays unchanged.
  std::vector<char> path(request.physical_path.begin(), request.physical_path.end());
  path.push_back('\0');
  // The size includes the terminator: "/a" gives 3.
  HTTP_FILTER_URL_MAP map{request.url.c_str(), path.data(), static_cast<DWORD>(path.size())};
  return call(SF_NOTIFY_URL_MAP, &map, request);
}

FilterResponse FilterHost::notify(DWORD notification_type, const FilterRequest& request) {
  return call(notification_type, nullptr, request);
}

BOOL FilterHost::terminate() { return terminate_(0); }

}  // namespace vorn::isapi
