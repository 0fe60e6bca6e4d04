#pragma once
// What the links and servers of one net plug-in share: settings, the clock,
// the log, the ask-data handler, the worker threads and the host counts.
#include <Poco/Net/Context.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "vorn/aoad.h"
#include "vorn/bytebarge.h"
#include "vorn/log.h"
#include "vorn/utility.h"
#include "vorn/vector_buf.h"

namespace vorn::net {

struct Settings {
  std::chrono::milliseconds reconnect{10000};
  std::chrono::milliseconds request_timeout{30000};
  // Limit on connecting, on the whole TLS handshake and on the peer's hello.
  std::chrono::milliseconds io_timeout{10000};
  // Connections of a command server still in their handshake (not yet
  // authenticated) at once; more are closed as they come.
  std::size_t max_unauthenticated = 64;
  // Least time between two lines about refused peers (the others are counted).
  std::chrono::milliseconds refusal_line_interval{60000};
  // A command server whose address is in use (this program's last instance
  // still ending) tries again this long before its creation fails.
  std::chrono::milliseconds listen_retry{15000};
  std::size_t max_body = kDefaultMaxBody;
  unsigned workers = 8;
  // A connection stops reading while its handlers hold this much of the
  // large bodies it received, for at most held_bodies_longest at a time (a
  // handler may hold one while it waits for this peer's answer).
  std::size_t held_bodies_most = 16u << 20;
  std::chrono::milliseconds held_bodies_longest{1000};
  // The buffers of large bodies kept for the next ones are freed once the
  // connection has taken none for this long (not held at rest).
  std::chrono::milliseconds kept_bodies_quiet{10000};
};

using ContextSource = std::function<Poco::Net::Context::Ptr()>;

// A fixed set of threads running posted tasks in order of posting.
class Workers {
 public:
  explicit Workers(unsigned count);
  ~Workers();
  void post(std::function<void()> task);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
  };
  unsigned count_;
  std::shared_ptr<State> state_;
  std::mutex start_mutex_;
  std::vector<std::thread> threads_;
};

class Core {
 public:
  Core(std::function<CClockPtr()> clock, std::shared_ptr<CLog> log, Settings settings);

  const Settings& settings() const { return settings_; }
  CClockPtr clock() const { return clock_(); }
  void log(std::uint32_t level, const std::string& text);

  void set_handler(const std::shared_ptr<CNetProactorActionOnAskData>& handler);
  std::shared_ptr<CNetProactorActionOnAskData> handler();
  void set_transfer_manager(const std::shared_ptr<CBytebargeTransferMgmt>& manager);
  std::shared_ptr<CBytebargeTransferMgmt> transfer_manager();

  // Runs the task on a worker thread; an exception it lets out is logged
  // under the tag.
  void post(const std::string& tag, std::function<void()> task);

  std::atomic<std::uint32_t> server_hosts{0};
  std::atomic<std::uint32_t> client_hosts{0};

 private:
  std::function<CClockPtr()> clock_;
  std::shared_ptr<CLog> log_;
  Settings settings_;
  std::mutex handler_mutex_;
  std::shared_ptr<CNetProactorActionOnAskData> handler_;
  std::shared_ptr<CBytebargeTransferMgmt> transfer_manager_;
  Workers workers_;
};

// Keeps SIGPIPE from ending the process when a peer goes away mid-write:
// every net thread that touches a TLS session calls it first.
void block_sigpipe();

using CNetBuf = vorn::CVectorBuf;

}  // namespace vorn::net
