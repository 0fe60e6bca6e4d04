#pragma once
// What an installed program directory records for the administration
// programs: the install key (its directory, name and console address) and
// the service records of its services, and the starts and stops of those
// services on the service manager.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn::admin::install {

struct ServiceEntry {
  std::wstring name;
  // The program in the program directory, and the systemd unit beside it.
  std::string program;
  std::string unit;
  std::uint32_t type;
  std::uint32_t start_type;
};

// Every service an installation may have, in start order.
const std::vector<ServiceEntry>& services();
// The services a plain start starts: the driver stand-in, then the product.
std::vector<std::wstring> default_start();

// Writes the install key and the records of the services whose programs lie
// in program_dir; with systemd, a record starts its service through the unit.
// A key or record that names another installation still present is kept.
// Returns a line per step; throws std::runtime_error on a failed write.
std::vector<std::string> write_records(const std::filesystem::path& program_dir, bool systemd);

// Starts a service and waits until it runs; stops one and waits until it
// has stopped (a service that is not running counts as stopped). False with
// a line in why when it did not happen within the limit; said: the lines the
// service wrote to its output while it started (its last lines at most).
bool start_and_wait(const std::wstring& name, std::chrono::milliseconds limit, std::string& why,
                    std::string* said = nullptr);
bool stop_and_wait(const std::wstring& name, std::chrono::milliseconds limit, std::string& why);
// "running", "stopped", … or "not installed".
std::string state_text(const std::wstring& name);

// A process of the installation: one running a program of its directory
// (services, console hosts, helpers; not the administration tools) for its
// state directory.
struct ProductProcess {
  int pid = 0;
  int parent = 0;
  std::string program;  // the program's file name
};
std::vector<ProductProcess> product_processes(const std::filesystem::path& program_dir);
// Those no service record accounts for: a service's program whose process
// the record does not name, and anything at all while no service runs (the
// helpers of a running product are its own).
std::vector<ProductProcess> unrecorded_processes(const std::filesystem::path& program_dir);
// Ends every process of the installation (the watchdog masterwatch first, the
// driver stand-in last): SIGTERM, then SIGKILL past the limit. A line per
// process ended; false with why when one still runs.
bool end_product_processes(const std::filesystem::path& program_dir, std::chrono::milliseconds limit,
                           std::vector<std::string>& lines, std::string& why);

}  // namespace vorn::admin::install
