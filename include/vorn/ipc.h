#pragma once
// Interface of the local IPC plug-in: links over TCP between the master and
// its clients (helpers, the web-container engine, the assistant tool) and the
// links of the TCP relay. A link listens (any number of connections) or
// connects (and connects again after each loss, in the background). A framed
// link carries messages of a u32 code and a payload and delivers each whole;
// a raw link delivers every chunk it reads under kIpcRawDataCode and writes
// the bytes of a send as they are. An encrypted link runs over TLS with both
// sides' certificates checked against the configured CA; a keyed link over
// TLS keyed by a shared pass phrase. The frame format
// is in plugins/support/ipc/frame_format.md.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vorn/api.h"
#include "vorn/utility.h"

class CIpcLink;

// The code under which a raw link delivers what it read, and the only code a
// raw link sends.
constexpr std::uint32_t kIpcRawDataCode = 65535;
// The code under which a receive callback's returned buffer reaches the sender.
constexpr std::uint32_t kIpcReplyCode = 4098;

// One connection of a link. The same object stands for the connection for
// its whole life and in both callbacks, so callers may compare handles.
class VORN_API CIpcPeer {
 public:
  virtual ~CIpcPeer() = default;
  // The native socket; it stays open (shut down once the connection ends)
  // while this object lives, so the number is never another socket's.
  virtual int ipc_peer_socket() = 0;
  // Shuts the socket down both ways; the link then sees the connection end.
  // Nothing happens when it has ended already.
  virtual void ipc_peer_shutdown() = 0;
  // This end's and the other end's address (dotted IPv4 or IPv6 text) and
  // port; a boost::system::system_error naming "local_endpoint" or
  // "remote_endpoint" when the system cannot give it.
  virtual void ipc_peer_local_endpoint(std::string& address, std::uint16_t& port) = 0;
  virtual void ipc_peer_remote_endpoint(std::string& address, std::uint16_t& port) = 0;
  // The connection still carries messages.
  virtual bool ipc_peer_is_connected() = 0;

  // --- identity of the other end, as the kernel knows it (never as it claims)
  // The uid that owns the other end's socket; false when the kernel has no
  // such socket on this host (a remote peer, or one that is gone).
  virtual bool ipc_peer_uid(std::uint32_t& uid) = 0;
  // The process pid holds the other end's socket open.
  virtual bool ipc_peer_held_by(std::uint64_t pid) = 0;
};
using CIpcPeerPtr = std::shared_ptr<CIpcPeer>;

// What a receive callback is handed for one message.
class VORN_API CIPC_SOCKET_RECV_CALL_BACK_PARA {
 public:
  CIPC_SOCKET_RECV_CALL_BACK_PARA(std::shared_ptr<CIpcLink> link, CIpcPeerPtr peer, CBufPtr payload,
                                  std::uint32_t cmd)
      : link_(std::move(link)), peer_(std::move(peer)), payload_(std::move(payload)), cmd_(cmd) {}
  const std::shared_ptr<CIpcLink>& ipc_recv_para_link() const { return link_; }
  // The connection the message came on.
  const CIpcPeerPtr& ipc_recv_para_peer() const { return peer_; }
  // Never null; empty for a message without payload.
  const CBufPtr& ipc_recv_para_payload() const { return payload_; }
  std::uint32_t ipc_recv_para_cmd() const { return cmd_; }

 private:
  std::shared_ptr<CIpcLink> link_;
  CIpcPeerPtr peer_;
  CBufPtr payload_;
  std::uint32_t cmd_;
};

// What a connection callback is handed when a connection opens or ends.
class VORN_API CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA {
 public:
  CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA(std::shared_ptr<CIpcLink> link, CIpcPeerPtr peer,
                                              bool is_disconnect)
      : link_(std::move(link)), peer_(std::move(peer)), is_disconnect_(is_disconnect) {}
  const std::shared_ptr<CIpcLink>& ipc_conn_para_link() const { return link_; }
  const CIpcPeerPtr& ipc_conn_para_peer() const { return peer_; }
  // True when the connection ended.
  bool ipc_conn_para_is_disconnect() const { return is_disconnect_; }

 private:
  std::shared_ptr<CIpcLink> link_;
  CIpcPeerPtr peer_;
  bool is_disconnect_;
};

// Called once per message (per chunk on a raw link). A returned non-empty
// buffer goes back to the sending connection under kIpcReplyCode (as bare
// bytes on a raw link). An exception it lets out is logged; the connection
// stays.
using CIpcRecvCallback = std::function<CBufPtr(const CIPC_SOCKET_RECV_CALL_BACK_PARA&)>;
// Called once when a connection has opened and once when it has ended.
using CIpcConnCallback = std::function<void(const CIPC_SOCKET_CONN_OR_DIS_CONN_CALL_BACK_PARA&)>;

// Callbacks run on the plug-in's threads, one thread per connection: the
// messages of one connection arrive in order, and callbacks of other
// connections keep arriving while one callback blocks.
class VORN_API CIpcLink {
 public:
  virtual ~CIpcLink() = default;
  // A client link: one message to the server. Throws when it cannot be sent
  // (not connected, closed, the write failed); a listening link throws always.
  virtual void ipc_link_send(std::uint32_t code, const void* data, std::uint32_t size) = 0;
  // To every connection of the link; a connection whose write fails is
  // dropped. Never throws for a connection's failure.
  virtual void ipc_link_send_all(std::uint32_t code, const void* data, std::uint32_t size) = 0;
  // To one connection of the link; throws when it has ended or is not one of
  // this link's.
  virtual void ipc_link_send_to(const CIpcPeerPtr& peer, std::uint32_t code, const void* data,
                                std::uint32_t size) = 0;
  // Stops listening or reconnecting and ends every connection; their
  // disconnect callbacks still follow. Safe from inside the link's own
  // callbacks, and more than once.
  virtual void ipc_link_close() = 0;
  // A payload that ipc_link_read_payload on the receiving side gives back
  // exactly (the peer exit notice travels in this form).
  virtual void ipc_link_make_payload(CBufPtr& out, const void* data, std::uint32_t size) = 0;
  // The bytes the sender handed to ipc_link_make_payload; empty (null) when
  // the received buffer is not in that form.
  virtual void ipc_link_read_payload(CBufPtr& out, const CBufPtr& received) = 0;
  // A client link's current connection; empty when not connected (and on a
  // listening link).
  virtual void ipc_link_current_peer(CIpcPeerPtr& out) = 0;
  virtual bool ipc_link_is_raw() = 0;
  // Tests the connection(s): each is probed (framed links) and asked of the
  // kernel; those found dead are dropped. How many were dropped.
  virtual std::uint32_t ipc_link_check_peers() = 0;

  // --- additions of this implementation
  // The port listened on (the one chosen when 0 was asked) or connected to.
  virtual std::uint16_t ipc_link_port() = 0;
  // Connections open now.
  virtual std::uint32_t ipc_link_peer_count() = 0;
  // From now on what the connection `from` of this link brings (every chunk
  // of a raw link, every message of from_code on a framed one) goes straight
  // to the connection `to` of to_link as one message of to_code each, the
  // way ipc_link_send_to sends it, on the reading thread of `from`, and no
  // longer reaches the receive callback; a message of another code still
  // does. A raw connection's bytes are spliced from socket to socket where
  // neither end runs TLS. A write that fails shuts `from` down as well (a report line
  // unless `to` had ended already). False when it is not taken: `from` is
  // not a connection of this link, `to` not one of to_link, or the link
  // cannot (a guarded one, another implementation).
  virtual bool ipc_link_forward(const CIpcPeerPtr& from, std::uint32_t from_code,
                                const std::shared_ptr<CIpcLink>& to_link, const CIpcPeerPtr& to,
                                std::uint32_t to_code) {
    (void)from, (void)from_code, (void)to_link, (void)to, (void)to_code;
    return false;
  }
};
using CIpcLinkPtr = std::shared_ptr<CIpcLink>;

// Settings of the links made after they are set. Times in milliseconds.
struct CIpcSettings {
  // Between two connection attempts of a client link.
  std::uint32_t reconnect_ms = 1000;
  // Limit on connecting and on the TLS handshake.
  std::uint32_t connect_timeout_ms = 5000;
  // A write that makes no progress for this long ends the connection.
  std::uint32_t send_timeout_ms = 30000;
  // A listening link whose address is in use (an instance of the program
  // still ending, a restart) is tried again this long before its creation fails.
  std::uint32_t listen_retry_ms = 15000;
  // The largest payload a framed link accepts; a larger frame ends the connection.
  std::uint32_t max_payload = 64u << 20;
  // The largest chunk a raw link delivers (or forwards) at once; a
  // connection reads 64 KiB at first (less when this is less) and twice as
  // much after each read that filled its room, up to this.
  std::uint32_t raw_chunk = 64u << 10;
  // A connection's thread, once its connection has ended, waits a while to
  // serve the next one instead of ending: a server that many short
  // connections reach starts no thread for each. Off: a thread per
  // connection, ended with it. Not for a process that forks while links run.
  bool reuse_threads = false;
  // Encrypted links: PEM files of the CA both sides' certificates must chain
  // to, this side's certificate and key, and the key's pass phrase (a
  // secret: never logged).
  std::string tls_ca_file;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_key_pass;
};

// What a guarded server (ipc_create_guarded_server) holds for a connection
// before its other end is known, and whom it lets stay.
struct CIpcGuard {
  // Connections open at once, in all and per uid of their other end; a
  // connection beyond a cap is closed as it comes. 0: no cap.
  std::uint32_t max_connections = 128;
  std::uint32_t max_per_uid = 32;
  // A connection that has had no message admitted this long after it
  // opened is closed (its other end never said who it is).
  std::uint32_t hello_timeout_ms = 5000;
  // What becomes of a new connection, by its other end's uid (none when the
  // kernel does not know it): refused (closed at once), held until a first
  // message is admitted (within hello_timeout_ms), or known already by its
  // uid. Empty: every connection waits for its first message.
  enum class Admit { refuse, await_message, known };
  std::function<Admit(std::optional<std::uint32_t> uid)> admit_peer;
  // A probe frame (ipc_link_check_peers) counts as a first message: a client
  // whose link waits silently says so by probing once it is connected.
  bool probe_is_hello = false;
  // Whether the connection may send a message of this code, asked when its
  // header arrives: the payload of a refused one is read past, never kept,
  // and it reaches no callback. Empty: every message may come.
  std::function<bool(CIpcPeer& peer, std::uint32_t code, std::uint32_t length)> admit_message;
  // Told of each connection the guard closed, with the uid of its other end
  // and why ("not allowed", "too many connections of this user", "too many
  // connections", "no hello in time"); the caller logs it.
  std::function<void(std::optional<std::uint32_t> uid, const std::string& why)> refused;
};

// A connection a link refused before its callbacks saw it: the other end's
// address and port, and why (its handshake failed, a cap was reached). Runs
// on the link's threads.
using CIpcRefusedCallback =
    std::function<void(const std::string& address, std::uint16_t port, const std::string& reason)>;

// What one link may hold for connections it does not know yet (0: no cap):
// the guard of ipc_create_guarded_link, whose ends are known by a pass phrase
// or a login rather than by their uid.
struct CIpcLinkGuard {
  // A listening link: connections accepted whose handshake has not ended;
  // one more is closed at once.
  std::uint32_t max_handshakes = 0;
  // A listening link: connections open or in their handshake; one more is
  // closed at once.
  std::uint32_t max_connections = 0;
  // A listening link: those of them from one remote address; one more from
  // it is closed at once. 0: no cap.
  std::uint32_t max_per_address = 0;
  // A listening link: a connection that nothing was read from or written to
  // (bytes or messages, not probes) for this long is shut down. 0: never.
  std::uint32_t idle_timeout_ms = 0;
  // Told of each connection shut down for its idleness; empty: reported.
  std::function<void(const std::string& address, std::uint16_t port)> on_idle;
  // Told of every refused connection and failed handshake in place of the
  // plug-in's own report line; the callback names the link to its user.
  CIpcRefusedCallback on_refused;
};

class VORN_API CIpc {
 public:
  virtual ~CIpc() = default;
  // A new link, also stored in out. listen: bound to address:port now (throws
  // when it cannot bind); otherwise a client that connects in the background
  // and again after every loss. encrypt: TLS (throws when the TLS settings
  // are unusable). raw: bare bytes instead of frames. reserved is 0. Either
  // callback may be empty.
  virtual CIpcLinkPtr ipc_create_link(CIpcLinkPtr& out, bool encrypt, bool listen, bool raw,
                                      const std::string& address, std::uint16_t port, std::uint32_t reserved,
                                      const CIpcRecvCallback& on_receive,
                                      const CIpcConnCallback& on_connect) = 0;
  virtual CIpcSettings ipc_get_settings() = 0;
  virtual void ipc_set_settings(const CIpcSettings& settings) = 0;

  // --- links keyed by a pass phrase (the TCP relay's links between hosts)
  // A link as ipc_create_link makes it, encrypted by TLS 1.3 keyed with a
  // pre-shared key that is derived from pass_phrase instead of certificates:
  // only an end that holds the same phrase completes the handshake. Throws
  // when the phrase is empty; the phrase is never logged or kept.
  virtual CIpcLinkPtr ipc_create_keyed_link(CIpcLinkPtr& out, const std::string& pass_phrase, bool listen,
                                            bool raw, const std::string& address, std::uint16_t port,
                                            const CIpcRecvCallback& on_receive,
                                            const CIpcConnCallback& on_connect) = 0;

  // --- a listening, framed, plain link that holds little for strangers
  // (the master's server): the guard's caps, time-out and admissions hold.
  virtual CIpcLinkPtr ipc_create_guarded_server(CIpcLinkPtr& out, const std::string& address,
                                                std::uint16_t port, const CIpcGuard& guard,
                                                const CIpcRecvCallback& on_receive,
                                                const CIpcConnCallback& on_connect) = 0;

  // --- a link as ipc_create_keyed_link makes it (pass_phrase empty: without
  // TLS, as ipc_create_link with encrypt false), held to the guard's caps.
  virtual CIpcLinkPtr ipc_create_guarded_link(CIpcLinkPtr& out, const std::string& pass_phrase, bool listen,
                                              bool raw, const std::string& address, std::uint16_t port,
                                              const CIpcLinkGuard& guard, const CIpcRecvCallback& on_receive,
                                              const CIpcConnCallback& on_connect) = 0;
};
