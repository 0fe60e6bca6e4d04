#pragma once
// Who holds a TCP port: for the message of a start that cannot listen.
#include <cstdint>
#include <string>

namespace vorn {

// "pid 123 (nc)" for each process that has a socket listening on the port
// (IPv4 or IPv6), joined by ", "; empty when none is found (a process of
// another network namespace, or /proc not readable).
std::string tcp_port_holders(std::uint16_t port, const std::string& proc_root = "/proc");

// The text a start adds to a failure to listen: the setting that names the
// port and, when it can be told, the processes that hold it.
std::string port_in_use_note(const std::string& setting, std::uint16_t port);

}  // namespace vorn
