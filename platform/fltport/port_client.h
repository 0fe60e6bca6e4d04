#pragma once
// The user-mode side of the filter communication port: connect with a context,
// send commands and wait for their replies, receive event messages on worker
// threads and answer them by message id.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fltport/port_frame.h"

namespace fltport {

// A refusal or failure of the port, with the status the driver gave (or a
// failure status of our own when the socket failed).
class PortError : public std::runtime_error {
 public:
  PortError(const std::string& what, std::uint32_t status) : std::runtime_error(what), status_(status) {}
  std::uint32_t status() const { return status_; }

 private:
  std::uint32_t status_;
};

// The port's threads work on a state they share with it, so that the port
// may end on one of its own threads (a handler dropping the last holder):
// that thread is then left to end by itself, never joined by itself.
class ClientPort : public std::enable_shared_from_this<ClientPort> {
 public:
  // The reply to an event; nullopt: no reply (the driver's time-out applies).
  using Handler = std::function<std::optional<Bytes>(const std::uint8_t* message, std::size_t size)>;

  // Connects to the socket and sends the context; throws PortError when the
  // socket cannot be reached or the driver refuses (its status).
  static std::shared_ptr<ClientPort> connect(const std::filesystem::path& socket, const Bytes& context,
                                             std::size_t receive_buffer, Handler handler, unsigned threads);
  ~ClientPort();

  // Starts handing events to the handler (events that came before wait).
  void start();
  // Blocks until stop(); throws PortError when the connection was lost first.
  void wait();
  void stop();
  bool stopped() const { return state_->stopped.load(); }
  // One command: reply is resized to the message's size and filled with the
  // driver's reply bytes; throws PortError when the driver fails the command
  // or the connection is gone.
  void send(const Bytes& message, Bytes& reply);

 private:
  struct State {
    ~State();
    // What each of the port's threads runs (see the definition).
    void serve();
    void handle(const std::pair<FrameHeader, Bytes>& ev);
    void fail_all();

    int fd = -1;
    std::size_t receive_buffer = 0;
    // Bytes read from the port ahead of the frame taken, used by the reading
    // role's holder alone.
    FrameInbox inbox;
    // The next frame; false as read_frame.
    bool next_frame(FrameHeader& h, Bytes& body);
    Handler handler;
    std::mutex write_mutex;
    // The reading role (see serve): free, held by the thread reading the
    // next frame, or by one handling the event it read while nobody reads.
    enum : int { kRoleFree, kRoleReading, kRoleHandling };
    std::atomic<int> role{kRoleFree};
    std::mutex role_mutex;
    std::condition_variable role_cv;
    std::atomic<unsigned> role_sleepers{0};
    // false: the port ends.
    bool take_role();
    void free_role();
    // A thread that waits for a command's result lets another read while the
    // role's holder handles an event.
    void lend_role();
    void wake_role_sleepers();

    std::mutex mutex;
    std::condition_variable cv;
    struct Pending {
      bool done = false;
      std::uint32_t status = 0;
      Bytes reply;
    };
    std::map<std::uint64_t, std::shared_ptr<Pending>> pending;
    // Events read before start, or while every other thread handles one;
    // queued: their number, read without the lock.
    std::deque<std::pair<FrameHeader, Bytes>> events;
    std::atomic<std::size_t> queued{0};
    // Threads running serve(), and those of them inside the handler (an
    // event is claimed without the lock).
    std::atomic<unsigned> threads{1};
    std::atomic<unsigned> busy{0};
    bool claim();
    std::atomic<bool> started{false};
    std::atomic<bool> lost{false};
    std::atomic<bool> stopped{false};
    std::uint64_t next_id = 1;
  };

  ClientPort() = default;

  std::shared_ptr<State> state_ = std::make_shared<State>();
  unsigned threads_ = 1;
  std::thread reader_;
  std::vector<std::thread> workers_;
};

}  // namespace fltport
