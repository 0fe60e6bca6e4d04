// isapi_host: runs one request through a filter module as the web server
// would and prints what the filter did.
//   isapi_host FILTER PHYSICAL_PATH [NAME=VALUE ...]
// Server variables are given as NAME=VALUE (HTTP_URL is also the URL of the
// URL map). Prints the version record, the answer and the bytes written to
// the client; exits 0 when the filter loaded, 2 on bad usage, 1 otherwise.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "isapi/filter_host.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: isapi_host FILTER PHYSICAL_PATH [NAME=VALUE ...]\n";
    return 2;
  }
  try {
    vorn::isapi::FilterHost host(argv[1]);
    HTTP_FILTER_VERSION version;
    const BOOL ok = host.get_version(version);
    std::cout << "version: " << ok << " " << (version.dwFilterVersion >> 16) << "." << (version.dwFilterVersion & 0xFFFF)
              << " \"" << version.lpszFilterDesc << "\" flags=0x" << std::hex << version.dwFlags << std::dec << "\n";
    vorn::isapi::FilterRequest request;
    request.physical_path = argv[2];
    for (int i = 3; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto eq = arg.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "not NAME=VALUE: " << arg << "\n";
        return 2;
      }
      request.server_variables[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
    request.url = request.server_variables.count("HTTP_URL") ? request.server_variables["HTTP_URL"] : "/";
    const auto response = host.url_map(request);
    const char* status = response.status == SF_STATUS_REQ_FINISHED            ? "finished"
                         : response.status == SF_STATUS_REQ_NEXT_NOTIFICATION ? "next"
                                                                              : "other";
    std::cout << "status: " << status << "\n"
              << "written: " << response.written.size() << " bytes in " << response.write_calls << " calls\n";
    std::cout.write(response.written.data(), static_cast<std::streamsize>(response.written.size()));
    std::cout.flush();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "isapi_host: " << e.what() << "\n";
    return 1;
  }
}
