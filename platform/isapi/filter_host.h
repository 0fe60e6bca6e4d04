#pragma once
// A small stand-in of the web server for filter modules: loads a filter, asks
// its version, feeds it requests (server variables and the physical path of
// the URL map) and captures what it writes to the client.
#include <map>
#include <memory>
#include <string>

#include "isapi/isapi_filter.h"

namespace vorn::isapi {

struct FilterRequest {
  std::map<std::string, std::string> server_variables;
  std::string url;
  std::string physical_path;
};

struct FilterResponse {
  DWORD status = 0;
  // Every byte the filter wrote with WriteClient, in order.
  std::string written;
  int write_calls = 0;
};

class FilterHost {
 public:
  // Loads the module and looks up its three exports; throws std::runtime_error
  // naming what failed.
  explicit FilterHost(const std::string& filter_path);
  ~FilterHost();
  FilterHost(const FilterHost&) = delete;
  FilterHost& operator=(const FilterHost&) = delete;

  // GetFilterVersion's answer and the record it filled.
  BOOL get_version(HTTP_FILTER_VERSION& version);
  // One request through the URL-map notification.
  FilterResponse url_map(const FilterRequest& request);
  // One request through another notification (no notification record).
  FilterResponse notify(DWORD notification_type, const FilterRequest& request);
  BOOL terminate();

 private:
  FilterResponse call(DWORD notification_type, void* notification, const FilterRequest& request);
  void* handle_ = nullptr;
  GetFilterVersion_fn get_version_ = nullptr;
  HttpFilterProc_fn proc_ = nullptr;
  TerminateFilter_fn terminate_ = nullptr;
};

}  // namespace vorn::isapi
