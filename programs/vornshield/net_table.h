#pragma once
// The net rules, the rule mode and the port redirection as one nftables table
// of the product's own (family inet), replaced in one transaction whenever
// they change. See net_table.md beside this file.
#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/port_codec.h"
#include "vorn/cond_var.h"
#include "vorn/thread_annotations.h"

namespace vorn::shield {

// What the table is made from.
struct NetTableState {
  std::uint32_t mode = 1;
  std::array<std::vector<drv::NetRule>, 3> lists;  // active lists 1..3
  // The entries that apply now: none without a client or during unload.
  std::vector<drv::PortRedirectEntry> redirects;
  bool unloading = false;
};

// The nft script that replaces the table named table_name with the one the
// state asks for, or removes it when the state filters and redirects
// nothing (mode 1, no redirection). One script is one transaction.
std::string render_net_table(const NetTableState& state, const std::string& table_name);
std::string remove_net_table(const std::string& table_name);
// The table's name for an installation: "vornshield" for the default state
// directory (/var/lib/vorn), else that followed by a digest of the state
// directory, so that two installations on one machine keep a table each.
std::string net_table_name(const std::filesystem::path& state_dir);

// Runs nft scripts through libnftables in one network namespace, on a thread
// of its own that joined it (a namespace is a thread's, and a netlink socket
// belongs to the namespace of the thread that made it).
class CNetTable {
 public:
  // namespace_file: a network namespace file (/run/netns/<name>,
  // /proc/<pid>/ns/net); empty: the daemon's own namespace.
  explicit CNetTable(std::filesystem::path namespace_file = {});
  ~CNetTable();
  CNetTable(const CNetTable&) = delete;
  CNetTable& operator=(const CNetTable&) = delete;

  // Runs the script; throws with nft's message when it fails (nothing of
  // it applies then) or when the namespace cannot be joined.
  void run(const std::string& script);
  // nft's listing of a table (with its counters); empty when there is none.
  std::string list(const std::string& table_name);

 private:
  std::string on_thread(std::function<std::string()> work);
  void thread_body();

  std::filesystem::path namespace_file_;
  vorn::Mutex mutex_;
  vorn::CondVar cv_;
  std::deque<std::function<void()>> work_ VORN_GUARDED_BY(mutex_);
  bool stopping_ VORN_GUARDED_BY(mutex_) = false;
  std::string join_error_ VORN_GUARDED_BY(mutex_);  // why the namespace could not be joined
  std::thread thread_;
};

}  // namespace vorn::shield
