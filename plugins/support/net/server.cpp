/*
 * Listens for TLS peers and serves each on its own thread until the server is stopped. The
 * constructor binds the port; net_server_run then accepts connections, adds a Session for each and
 * starts serve on it, which does the handshake and runs the link. The session list and the links
 * in it are guarded by mutex_, while stopping_, done and authenticated are atomics. Stopping only
 * wakes the threads; reap joins them, which has to happen before the server object goes, as they
 * use it.
 */
#include "server.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "vorn/exc_text.h"
#include "vorn/log_ids.h"

namespace vorn::net {

using vorn::log_level::INFO;
using vorn::log_level::NOTICE;
using vorn::log_level::WARNING;

namespace {
// How often a waiting accept looks whether the server is to stop.
constexpr long kAcceptPollUs = 200 * 1000;
// Between two attempts at a listening address in use.
constexpr std::chrono::milliseconds kListenRetryPause{200};
}  // namespace

CNetServerImpl::CNetServerImpl(std::shared_ptr<Core> core, const std::string& addr, std::uint16_t port,
                               ContextSource context)
    : core_(std::move(core)), context_(context()) {
  if (!context_) throw std::runtime_error("[net] no TLS server context");
  const Poco::Net::SocketAddress where(addr, port);
  const auto deadline = std::chrono::steady_clock::now() + core_->settings().listen_retry;
  bool told = false;
  for (;;) {
    try {
      // SO_REUSEADDR alone: what a restarting server needs; SO_REUSEPORT
      // would let another program of the same user share the port.
      listener_ = Poco::Net::ServerSocket();
      listener_.bind(where, true, false);
      listener_.listen(64);
      // Only an address in use is worth another try, and only before the deadline; any other
      // failure goes to the caller at once.
      break;
    } catch (const Poco::Exception& e) {
      // Poco's socket errors carry the errno as their code.
      if (e.code() != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) throw;
      if (!std::exchange(told, true))
        core_->log(WARNING, "[net,srv] " + where.toString() + " is in use; trying again for up to " +
                                std::to_string(core_->settings().listen_retry.count()) + " ms");
    }
    // The pause is cut to the time left: with 50 ms to go it sleeps 50 ms instead of 200, then
    // makes a last attempt at the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kListenRetryPause, deadline - std::chrono::steady_clock::now()));
  }
  // Read back from the socket, because a requested port of 0 lets the system choose one.
  port_ = listener_.address().port();
}

CNetServerImpl::~CNetServerImpl() {
  net_server_stop();
  reap(true);
}

void CNetServerImpl::net_server_stop() {
  // Set before the lock is taken: a session thread that publishes its link after this pass then
  // sees the flag and stops the link itself.
  stopping_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& s : sessions_) {
    if (s->link) s->link->net_link_stop();
    try {
      // Wakes a thread still in its handshake, which has no link to stop yet.
      s->socket.shutdown();
    } catch (...) {
      // already closed
    }
  }
}

void CNetServerImpl::net_server_run() {
  core_->log(NOTICE, "[net,srv] listening on " + listener_.address().toString());
  while (!stopping_) {
    reap(false);
    if (!listener_.poll(Poco::Timespan(kAcceptPollUs), Poco::Net::Socket::SELECT_READ)) continue;
    Poco::Net::SocketAddress peer;
    Poco::Net::StreamSocket socket;
    try {
      socket = listener_.acceptConnection(peer);
    } catch (...) {
      core_->log(WARNING, vorn::current_exception_text("net,srv,accept"));
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked at again under the lock, since a stop may have come during the accept. The break
    // releases the lock, which net_server_stop below takes again.
    if (stopping_) break;
    // Peers that have not proved who they are get a bounded share of the
    // server: beyond it a new connection is closed at once.
    std::size_t unauthenticated = 0;
    for (const auto& s : sessions_) unauthenticated += !s->done && !s->authenticated;
    if (unauthenticated >= core_->settings().max_unauthenticated) {
      try {
        socket.close();
      } catch (...) {
      }
      note_refusal("[net,srv] refused peer " + peer.toString() + ": " + std::to_string(unauthenticated) +
                   " connections are still in their handshake");
      continue;
    }
    auto session = std::make_unique<Session>();
    session->socket = socket;
    // The Session lives on the heap, so this reference stays good while its pointer moves into the
    // list and later into reap. The lock is held until the thread member is set, so reap cannot
    // see a session without it.
    Session& s = *session;
    sessions_.push_back(std::move(session));
    s.thread = std::thread([this, &s, peer] { serve(s, peer); });
  }
  listener_.close();
  net_server_stop();
  reap(true);
  core_->log(NOTICE, "[net,srv] server ended");
}

void CNetServerImpl::serve(Session& s, Poco::Net::SocketAddress peer) {
  block_sigpipe();
  try {
    std::shared_ptr<CNetConn> conn;
    try {
      conn = CNetConn::handshake(s.socket, context_, true, core_->settings());
    } catch (const std::exception& e) {
      // Nothing of an unchecked peer is read, so it can send no command.
      if (!stopping_) note_refusal("[net,srv] refused peer " + peer.toString() + ": " + e.what());
      s.done = true;
      return;
    }
    s.authenticated = true;
    auto link = std::make_shared<CNetLinkImpl>(core_, conn);
    {
      // Closes the gap in which net_server_stop found no link: either it sees this one, or
      // stopping_ is seen here.
      std::lock_guard<std::mutex> lock(mutex_);
      s.link = link;
      if (stopping_) link->net_link_stop();
    }
    core_->log(INFO, link->net_link_describe() + " peer accepted");
    bool up = false;
    std::string why = link->serve(up);
    core_->log(INFO, link->net_link_describe() + " connection ended: " + why);
  } catch (...) {
    core_->log(WARNING, vorn::current_exception_text("net,srv,conn"));
  }
  s.done = true;
}

// With one interval, the first refusal is logged, the next three are only counted, and the first
// one after the interval is logged with "(3 more peers refused ...)". Counted refusals stay untold
// until such a later refusal comes.
void CNetServerImpl::note_refusal(const std::string& text) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(refusal_mutex_);
    auto clock = core_->clock();
    const auto now = clock ? clock->steady_now() : std::chrono::steady_clock::now();
    if (refusal_logged_ && now - last_refusal_line_ < core_->settings().refusal_line_interval) {
      ++refusals_unlogged_;
      return;
    }
    line = text;
    if (refusals_unlogged_)
      line += " (" + std::to_string(refusals_unlogged_) + " more peers refused since the last such line)";
    refusal_logged_ = true;
    last_refusal_line_ = now;
    refusals_unlogged_ = 0;
  }
  core_->log(WARNING, line);
}

void CNetServerImpl::reap(bool all) {
  // Sessions are taken out under the lock but joined after it is released: a thread being joined
  // may still need mutex_ to publish its link, and would wait for ever if it were held here.
  std::list<std::unique_ptr<Session>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : finished)
    if (s->thread.joinable()) s->thread.join();
}

}  // namespace vorn::net
