#pragma once
// The links of the ipc plug-in, apart from the plug-in so tests can drive
// them: one thread per connection reads it and runs its callbacks; a
// listening link has one accepting thread, a client link one thread that
// connects, serves the connection and connects again after its loss.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc_frame.h"
#include "ipc_stream.h"
#include "peer_identity.h"
#include "vorn/ipc.h"
#include "vorn/unique_fd.h"

namespace vorn::ipc {

// Where a link's failures go (level as the log's, text).
using Reporter = std::function<void(std::uint32_t level, const std::string& text)>;
using ClockSource = std::function<CClockPtr()>;

struct LinkOptions {
  bool encrypt = false;
  bool listen = false;
  bool raw = false;
  std::string address;
  std::uint16_t port = 0;
  CIpcSettings settings;
  // A keyed link's TLS context; when set, encrypt and the certificate
  // settings are not looked at.
  std::shared_ptr<TlsContext> tls;
  CIpcRecvCallback on_receive;
  CIpcConnCallback on_connect;
  // Caps on what connections not known yet may hold, and where refusals go
  // (the relay's links, known by their handshake or login).
  CIpcLinkGuard link_guard;
  // The clock of the reconnect waits; a real clock when it gives none.
  ClockSource clock;
  Reporter report;
  // A listening link's bounds for connections not known yet, judged by
  // their uid and their first messages (the master's server).
  std::optional<CIpcGuard> guard;
};

class LinkCore;
class Conn;

// Where a connection's bytes go straight on (CIpcLink::ipc_link_forward).
struct Forward {
  std::weak_ptr<Conn> to;
  bool to_raw = false;
  std::uint32_t from_code = 0;  // a framed connection's messages that go on
  std::uint32_t to_code = 0;
};

// One connection; the CIpcPeer its link's users see.
class Conn : public CIpcPeer, public std::enable_shared_from_this<Conn> {
 public:
  Conn(int fd, bool accepted);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int ipc_peer_socket() override { return fd_.get(); }
  void ipc_peer_shutdown() override;
  void ipc_peer_local_endpoint(std::string& address, std::uint16_t& port) override;
  void ipc_peer_remote_endpoint(std::string& address, std::uint16_t& port) override;
  bool ipc_peer_is_connected() override { return open_.load(); }
  bool ipc_peer_uid(std::uint32_t& uid) override;
  bool ipc_peer_held_by(std::uint64_t pid) override;

  // The handshake (TLS) and the stream; throws with the reason.
  void start_stream(const std::shared_ptr<TlsContext>& tls, std::chrono::milliseconds limit);
  Stream& stream() { return *stream_; }
  void set_open(bool open) { open_ = open; }
  // One frame, or bare bytes on a raw link, written before it returns;
  // throws when it cannot be sent (and the connection ends then).
  void send(bool raw, FrameKind kind, std::uint32_t code, const void* data, std::size_t size);
  // The same for a message whose n payload bytes wait in the pipe (a plain
  // stream only).
  void send_from_pipe(bool raw, std::uint32_t code, int pipe_fd, std::size_t n);
  // Asks the kernel whether the connection still stands.
  bool kernel_says_alive();

  // Where its bytes go on from now on; set once.
  void set_forward(const Forward& forward);
  // Null until set.
  std::shared_ptr<const Forward> forward() const;
  bool forwarding() const { return forwarding_.load(std::memory_order_acquire); }

  // A guarded link's view of the connection: its other end's uid at accept,
  // and whether a message of it has been admitted (or its uid was enough).
  std::optional<std::uint32_t> guard_uid;
  std::atomic<bool> known{false};
  std::chrono::steady_clock::time_point accepted_at;
  // A listening link's: the remote address it is counted by, if it is.
  std::optional<std::string> source;
  // Bytes went through it (read, or written to it): it is not idle.
  void touch() {
    active_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point last_active() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(active_.load(std::memory_order_relaxed)));
  }

 private:
  const std::optional<SocketOwner>& owner();
  // Checks what send is asked; throws when it cannot go.
  void check_send(bool raw, std::uint32_t code, const void* data, std::size_t size);
  // A failed write leaves the stream unreadable to the other end: the
  // connection ends.
  void end_after_failed_write();

  UniqueFd fd_;
  bool accepted_;
  std::unique_ptr<Stream> stream_;
  std::atomic<bool> open_{false};

  mutable std::mutex forward_mutex_;
  std::shared_ptr<const Forward> forward_;
  std::atomic<bool> forwarding_{false};
  std::atomic<std::chrono::steady_clock::rep> active_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  std::mutex owner_mutex_;
  bool owner_known_ = false;
  std::optional<SocketOwner> owner_;
};

// The room a raw connection reads into: twice as much after a read that
// filled it, up to the most (CIpcSettings::raw_chunk).
class ReadRoom {
 public:
  explicit ReadRoom(std::size_t most);
  std::size_t now() const { return now_; }
  void filled(std::size_t n) {
    if (n == now_) now_ = std::min(now_ * 2, most_);
  }

 private:
  std::size_t most_;
  std::size_t now_;
};

// What a framed connection that forwards keeps from one message to the next.
struct ForwardRoom {
  std::vector<std::uint8_t> buf;  // a message's payload on its way
};

class LinkCore : public std::enable_shared_from_this<LinkCore> {
 public:
  explicit LinkCore(LinkOptions options);
  ~LinkCore();
  // A listening link binds now (throws when it cannot); then the threads start.
  void start(const std::weak_ptr<CIpcLink>& facade);
  void close();

  void send(std::uint32_t code, const void* data, std::uint32_t size);
  void send_all(std::uint32_t code, const void* data, std::uint32_t size);
  void send_to(const CIpcPeerPtr& peer, std::uint32_t code, const void* data, std::uint32_t size);
  CIpcPeerPtr current_peer();
  std::uint32_t check_peers();
  bool forward(const CIpcPeerPtr& from, std::uint32_t from_code, const CIpcLinkPtr& to_link,
               const CIpcPeerPtr& to, std::uint32_t to_code);
  std::uint16_t port() const { return port_; }
  std::uint32_t peer_count();
  bool raw() const { return options_.raw; }
  // Threads of this link still running (tests wait for 0 after a close).
  int threads() const { return threads_.load(); }

 private:
  void accept_loop();
  // Binds and listens once; 0, or the errno of the last address tried.
  int listen_once();
  void connect_loop();
  // Connects once; the socket or -1.
  int connect_once();
  void serve(const std::shared_ptr<Conn>& conn);
  void read_frames(const std::shared_ptr<Conn>& conn);
  void read_raw(const std::shared_ptr<Conn>& conn);
  // A raw connection's chunks straight to where it forwards, until its end.
  void forward_raw(const std::shared_ptr<Conn>& conn, ReadRoom& room);
  // The message whose header was read, passed on; false when the connection
  // ended. handled false: not one to pass on here (the caller decodes it).
  bool forward_message(const std::shared_ptr<Conn>& conn, const FrameHeader& header, ForwardRoom& room,
                       bool& handled);
  // The destination of a forward and its failure (report and shut down).
  std::shared_ptr<Conn> forward_target(const std::shared_ptr<Conn>& conn, const Forward& f);
  void forward_failed(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Conn>& to, const char* what);
  void deliver(const std::shared_ptr<Conn>& conn, std::uint32_t code, CBufPtr payload);
  // The connection of this link that peer stands for; null when none.
  std::shared_ptr<Conn> own_conn(const CIpcPeerPtr& peer);
  void notify(const std::shared_ptr<Conn>& conn, bool is_disconnect);
  void report(std::uint32_t level, const std::string& text);
  void prepare_socket(int fd);
  // A connection refused before it opened (a cap of the link guard, a failed
  // handshake): to the link guard's callback, else reported.
  void refused(int fd, const std::string& reason);
  bool is_closed();
  // Runs fn on a detached thread (a reused one with reuse_threads) that
  // keeps this core alive; false when no thread could be had.
  bool spawn(std::function<void()> fn);
  // A link with a uid guard (CIpcGuard): whether the accepted connection may
  // stay (counted then), its release, and its refusals to the guard's callback.
  bool admit(const std::shared_ptr<Conn>& conn);
  void release(const std::shared_ptr<Conn>& conn);
  void refuse(const std::optional<std::uint32_t>& uid, const std::string& why);
  // Waits for bytes until the connection's hello deadline; false when it passed.
  bool wait_for_hello(Conn& conn);
  // The link guard's cap per remote address: whether the accepted
  // connection may stay (counted then), and its release.
  bool count_source(const std::shared_ptr<Conn>& conn, int fd);
  void release_source(const std::shared_ptr<Conn>& conn);
  // Shuts down the connections idle beyond the link guard's time-out.
  void shut_idle();

  LinkOptions options_;
  std::shared_ptr<TlsContext> tls_;
  std::weak_ptr<CIpcLink> facade_;
  std::uint16_t port_ = 0;
  UniqueFd listen_fd_{-1};
  UniqueFd wake_fd_{-1};  // readable once closed
  std::atomic<int> threads_{0};
  // Accepted connections whose handshake has not ended.
  std::atomic<std::uint32_t> handshakes_{0};

  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::shared_ptr<Conn> current_;
  // Guarded links: connections admitted and not yet ended, in all and by uid
  // (-1: a uid the kernel did not give).
  std::size_t guarded_total_ = 0;
  std::map<std::int64_t, std::size_t> guarded_by_uid_;
  // Connections accepted and not yet ended, by remote address (the link
  // guard's max_per_address).
  std::map<std::string, std::uint32_t> by_source_;
};

// The CIpcLink its users hold; dropping the last reference closes the link.
class CIpcLinkImpl : public CIpcLink {
 public:
  explicit CIpcLinkImpl(std::shared_ptr<LinkCore> core) : core_(std::move(core)) {}
  ~CIpcLinkImpl() override;
  void ipc_link_send(std::uint32_t code, const void* data, std::uint32_t size) override;
  void ipc_link_send_all(std::uint32_t code, const void* data, std::uint32_t size) override;
  void ipc_link_send_to(const CIpcPeerPtr& peer, std::uint32_t code, const void* data,
                        std::uint32_t size) override;
  void ipc_link_close() override;
  void ipc_link_make_payload(CBufPtr& out, const void* data, std::uint32_t size) override;
  void ipc_link_read_payload(CBufPtr& out, const CBufPtr& received) override;
  void ipc_link_current_peer(CIpcPeerPtr& out) override;
  bool ipc_link_is_raw() override;
  std::uint32_t ipc_link_check_peers() override;
  std::uint16_t ipc_link_port() override;
  std::uint32_t ipc_link_peer_count() override;
  bool ipc_link_forward(const CIpcPeerPtr& from, std::uint32_t from_code,
                        const std::shared_ptr<CIpcLink>& to_link, const CIpcPeerPtr& to,
                        std::uint32_t to_code) override;
  const std::shared_ptr<LinkCore>& core() const { return core_; }

 private:
  std::shared_ptr<LinkCore> core_;
};

// A started link (listening ones bound already).
std::shared_ptr<CIpcLinkImpl> make_link(LinkOptions options);

}  // namespace vorn::ipc
