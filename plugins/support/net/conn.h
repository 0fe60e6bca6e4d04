#pragma once
// One TLS connection of a host link. After the handshake a single thread
// (the one that calls run) does all reading and writing of the TLS session in
// non-blocking mode: an OpenSSL session must not be used by two threads at
// once, and a blocking write could stall reading forever when both peers
// write at the same time. Other threads queue frames and wake it.
#include <Poco/Net/Context.h>
#include <Poco/Net/StreamSocket.h>
#include <openssl/ssl.h>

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
#include <thread>
#include <vector>

#include "core.h"
#include "frame.h"
#include "vorn/raw_buf.h"

namespace vorn::net {

class CNetConn : public std::enable_shared_from_this<CNetConn> {
 public:
  struct Hooks {
    std::function<void()> on_ready;           // the peer's hello arrived
    std::function<void(Frame&&)> on_command;  // a request or a send
  };

  // The TLS handshake over a connected socket (with real socket time-outs),
  // then the check of the peer's certificate. Throws with the TLS reason.
  static std::shared_ptr<CNetConn> handshake(Poco::Net::StreamSocket socket,
                                             const Poco::Net::Context::Ptr& ctx, bool server,
                                             const Settings& settings);
  ~CNetConn();
  CNetConn(const CNetConn&) = delete;
  CNetConn& operator=(const CNetConn&) = delete;

  // Runs the connection on the calling thread until it closes; the reason.
  std::string run(const Hooks& hooks);
  void close(const std::string& why);

  bool ready();
  bool closed();
  // "address:port" of the peer, and the common name of its certificate.
  const std::string& peer() const { return peer_; }
  const std::string& peer_name() const { return peer_name_; }
  const std::string& peer_fingerprint() const { return peer_fingerprint_; }
  // The peer on this host: a loopback address, or the socket's own address.
  bool peer_is_local() const { return peer_is_local_; }
  // The kernel's last delivery rate (bytes a second) when the network set
  // the pace; 0 otherwise, and once closed.
  std::uint64_t measured_rate();

  // Queues a send or a reply. Throws when the connection is closed or the
  // peer has not said hello yet. A large body goes out from the caller's
  // buffer, which must not change afterwards.
  void post(MsgType type, bool flag, std::uint32_t cmd, std::uint32_t request_no,
            const std::string& policy_name, const CBufPtr& body);
  // Sends a request and waits on the clock for its answer; throws on time-out
  // or when the connection closes first.
  CBufPtr request(CClock& clock, std::uint32_t cmd, const std::string& policy_name, const CBufPtr& body,
                  std::chrono::milliseconds timeout);
  // Sends a request and returns at once; done gets the answer, or the reason
  // there is none (time-out on the clock, the connection closed), on the
  // connection's thread. Throws when the connection is closed or not ready.
  using Done = std::function<void(const CBufPtr& answer, const std::string& error)>;
  void request_async(CClockPtr clock, std::uint32_t cmd, const std::string& policy_name, const CBufPtr& body,
                     std::chrono::milliseconds timeout, Done done);

 private:
  // A frame on its way out: its bytes, or its head and a large body apart.
  struct Outgoing {
    std::vector<std::uint8_t> head;
    CBufPtr body;
    std::size_t size() const { return head.size() + (body ? body->cbuf_size() : 0); }
  };
  struct Pending {
    bool done = false;
    CBufPtr answer;
    // A request sent without waiting: whom to tell, and by when.
    Done on_done;
    CClockPtr clock;
    CClock::steady_point deadline{};
    std::uint32_t cmd = 0;
    std::chrono::milliseconds timeout{0};
  };
  // Tells the requests sent without waiting whose time is up; the poll
  // time-out until the next one's time (-1 none).
  void expire_requests();
  int next_expiry_ms();

  CNetConn(Poco::Net::StreamSocket socket, SSL* ssl, const Settings& settings);
  void queue(Outgoing frame);
  // Numbers the request, lists it as waiting for its answer and frames it.
  std::uint32_t enlist(const std::shared_ptr<Pending>& pending, std::uint32_t cmd,
                       const std::string& policy_name, const CBufPtr& body, Outgoing& frame);
  static Outgoing outgoing(MsgType type, bool flag, std::uint32_t cmd, std::uint32_t request_no,
                           const std::string& policy_name, const CBufPtr& body);
  void wake();
  // After queuing a frame: wakes the connection's thread, or on that thread
  // has it write before it polls.
  void wake_writer();
  // Each returns an empty text while the connection is sound, else the reason.
  std::string write_some(bool& want_pollout);
  std::string read_some(bool& want_pollout, bool& more, bool& paused, const Hooks& hooks);
  // Whether reading waits for the handlers to let go of received bodies: a
  // peer that sends faster than they are handled is held back by TCP then,
  // rather than piling its bodies up in fresh memory.
  bool hold_reading();
  void body_returned();
  std::string take_frames(const Hooks& hooks);
  // Sends the records gathered for the socket, as far as it takes them.
  std::string flush_out(bool& want_pollout);
  // A whole frame, to the hooks or the request it answers.
  std::string deliver(Frame&& f, const Hooks& hooks);
  std::string ssl_failure(int rc, const char* what);
  void finish(const std::string& why);

  Poco::Net::StreamSocket socket_;
  SSL* ssl_;
  Settings settings_;
  int wake_fd_ = -1;
  std::string peer_;
  std::string peer_name_;
  std::string peer_fingerprint_;
  bool peer_is_local_ = false;
  bool fatal_ = false;  // the session may not even be shut down cleanly
  BIO* out_bio_ = nullptr;  // our end of the pair the session writes its records into

  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool closed_ = false;
  std::string close_reason_;
  std::deque<Outgoing> out_;
  std::size_t out_bytes_ = 0;  // queued by post
  static constexpr std::size_t kSendQueueBytes = 16u << 20;
  std::uint32_t next_request_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;

  // Owned by the thread in run.
  Outgoing writing_;
  std::size_t written_ = 0;
  // Received bytes not yet taken as frames: [in_off_, in_len_) of in_.
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t in_cap_ = 0, in_len_ = 0, in_off_ = 0;
  // A frame whose large body is being read straight into its own buffer:
  // body_got_ bytes of it are in so far.
  bool reading_body_ = false;
  Frame reading_;
  std::size_t body_got_ = 0;
  // The large bodies' buffers, back from the handlers for the next ones.
  std::shared_ptr<vorn::RawBufPool> bodies_ = vorn::RawBufPool::make(16u << 20);
  // Since when reading waits for bodies to come back (see hold_reading).
  std::optional<std::chrono::steady_clock::time_point> held_since_;
  bool peer_hung_up_ = false;
  std::atomic<bool> reading_held_{false};
  // The thread in run, which a send made on it must not wait for.
  std::atomic<std::thread::id> runner_{};
  bool queued_here_ = false;  // by the thread in run, which writes it out

};

}  // namespace vorn::net
