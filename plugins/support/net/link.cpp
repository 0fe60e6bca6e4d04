/*
 * Keeps outgoing links connected, serves accepted ones and passes commands both ways. The thread
 * of an outgoing link runs connect_loop, which calls connect_once for each attempt; that connects,
 * shakes hands, publishes the connection in conn_ and stays in its run until it ends. Sends and
 * requests use the connection conn_ holds at that moment, while received commands come through the
 * hooks to dispatch, which passes them to the ask-data handler or the transfer manager. mutex_
 * guards the connection and the stop state, and is not held during the connect, the handshake or
 * the run.
 */
#include "link.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include "vorn/exc_text.h"
#include "vorn/log_ids.h"

namespace vorn::net {

using vorn::log_level::INFO;
using vorn::log_level::NOTICE;
using vorn::log_level::WARNING;

CNetLinkImpl::CNetLinkImpl(std::shared_ptr<Core> core, std::string host, std::uint16_t port,
                           ContextSource context)
    : core_(std::move(core)),
      incoming_(false),
      host_(std::move(host)),
      port_(port),
      context_(std::move(context)) {}

// host_ is declared before conn_, so the peer's address is read before conn is moved from.
// started_ is true from the outset because serve runs the connection on its caller's thread.
CNetLinkImpl::CNetLinkImpl(std::shared_ptr<Core> core, std::shared_ptr<CNetConn> conn)
    : core_(std::move(core)), incoming_(true), host_(conn->peer()), started_(true), conn_(std::move(conn)) {}

// The connecting thread holds no reference to the link: a link nobody holds
// any more stops, and its thread ends here.
CNetLinkImpl::~CNetLinkImpl() {
  net_link_stop();
}

void CNetLinkImpl::net_link_start() {
  if (incoming_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A second start does nothing, and a stopped link cannot be started again, since stopping_ is
  // never reset.
  if (started_ || stopping_) return;
  started_ = true;
  // Created under mutex_, so a stop that comes later finds thread_ assigned and can join it.
  thread_ = std::thread([this] { connect_loop(); });
}

// Ends each wait of the connecting thread in its own way: the notify ends the pause between
// attempts, close ends a running connection, and shutdown breaks off a handshake. The flag is set
// first, so the thread finds it whenever it wakes. A socket.connect under way is not interrupted,
// so the join may have to wait for its io_timeout.
void CNetLinkImpl::net_link_stop() {
  std::shared_ptr<CNetConn> conn;
  Poco::Net::StreamSocket connecting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    conn = conn_;
    // Copies of a Poco socket share one underlying socket, so shutting down this copy acts on the
    // one in the handshake.
    connecting = connecting_;
  }
  cv_.notify_all();
  if (conn) conn->close("[net] link stopped");
  try {
    connecting.shutdown();
  } catch (...) {
    // not connected yet, or already gone
  }
  // Two stops at once must not join the same thread; the second finds it no longer joinable.
  // mutex_ cannot serve here, because the thread needs it to finish.
  std::lock_guard<std::mutex> lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<CNetConn> CNetLinkImpl::current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return conn_;
}

// The returned reference keeps the connection object alive for the caller's call, even if the link
// drops it meanwhile.
std::shared_ptr<CNetConn> CNetLinkImpl::ready_conn() {
  auto conn = current();
  if (!conn || !conn->ready()) throw std::runtime_error(net_link_describe() + " is not ready");
  return conn;
}

bool CNetLinkImpl::net_link_is_ready() {
  auto conn = current();
  return conn && conn->ready();
}

// Takes mutex_ through current() on an accepted link, so it must not be called with that mutex
// held.
std::string CNetLinkImpl::net_link_describe() {
  if (incoming_) {
    auto conn = current();
    std::string name = conn ? conn->peer_name() : std::string();
    return "[net,in " + host_ + (name.empty() ? "" : " " + name) + "]";
  }
  return "[net,out " + host_ + ":" + std::to_string(port_) + "]";
}

std::string CNetLinkImpl::net_link_peer_name() {
  auto conn = current();
  return conn && conn->ready() ? conn->peer_name() : std::string();
}

std::string CNetLinkImpl::net_link_peer_fingerprint() {
  auto conn = current();
  return conn && conn->ready() ? conn->peer_fingerprint() : std::string();
}

std::string ip_of(const std::string& peer) {
  if (!peer.empty() && peer.front() == '[') {
    const auto close = peer.find(']');
    return close == std::string::npos ? std::string() : peer.substr(1, close - 1);
  }
  const auto colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

std::string CNetLinkImpl::net_link_remote_ip() {
  // An outgoing link answers with the host it was constructed with, without looking it up, so this
  // works while disconnected too.
  if (!incoming_) return host_;
  auto conn = current();
  return conn ? ip_of(conn->peer()) : std::string();
}

bool CNetLinkImpl::net_link_peer_is_local() {
  auto conn = current();
  return conn && conn->peer_is_local();
}

std::uint64_t CNetLinkImpl::net_link_measured_rate() {
  auto conn = current();
  return conn ? conn->measured_rate() : 0;
}

void CNetLinkImpl::net_link_set_callback(const std::weak_ptr<std::function<void()>>& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a weak reference is kept: the caller must hold the function for as long as it wants to be
  // called.
  callback_ = callback;
}

void CNetLinkImpl::net_link_send(std::uint32_t cmd, const CBufPtr& body, bool flag) {
  ready_conn()->post(MsgType::send, flag, cmd, 0, {}, body);
}

// Reports a link that is not ready as false where net_link_send_for_policy throws. True means only
// that post did not throw, not that the peer has the command.
bool CNetLinkImpl::net_link_send_cmd(std::uint32_t cmd, const std::string& policy_name, const CBufPtr& body,
                                     bool flag) {
  try {
    ready_conn()->post(MsgType::send, flag, cmd, 0, policy_name, body);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void CNetLinkImpl::net_link_send_for_policy(std::uint32_t cmd, const std::string& policy_name,
                                            const CBufPtr& body, bool flag) {
  ready_conn()->post(MsgType::send, flag, cmd, 0, policy_name, body);
}

void CNetLinkImpl::net_link_request(CBufPtr& answer, std::uint32_t cmd, const CBufPtr& body,
                                    std::uint32_t timeout_ms) {
  net_link_request_for_policy(answer, cmd, {}, body, timeout_ms);
}

void CNetLinkImpl::net_link_request_for_policy(CBufPtr& answer, std::uint32_t cmd,
                                               const std::string& policy_name, const CBufPtr& body,
                                               std::uint32_t timeout_ms) {
  auto conn = ready_conn();
  auto clock = core_->clock();
  if (!clock) throw std::runtime_error("[net] no clock");
  // A timeout of 0 selects request_timeout from the settings, 30 seconds unless changed.
  auto timeout = timeout_ms ? std::chrono::milliseconds(timeout_ms) : core_->settings().request_timeout;
  answer = conn->request(*clock, cmd, policy_name, body, timeout);
}

// When the link is not ready or there is no clock, this throws to the caller and done is not
// handed on.
void CNetLinkImpl::net_link_request_async(std::uint32_t cmd, const CBufPtr& body, std::uint32_t timeout_ms,
                                          RequestDone done) {
  auto conn = ready_conn();
  auto clock = core_->clock();
  if (!clock) throw std::runtime_error("[net] no clock");
  auto timeout = timeout_ms ? std::chrono::milliseconds(timeout_ms) : core_->settings().request_timeout;
  conn->request_async(std::move(clock), cmd, {}, body, timeout, std::move(done));
}

void CNetLinkImpl::net_link_reply(std::uint32_t request_no, const CBufPtr& body, bool flag) {
  ready_conn()->post(MsgType::reply, flag, 0, request_no, {}, body);
}

// Uses the stored connection, not the link's current one, and sends the command number back with
// the answer; CNetLinkImpl's own reply sends 0 there.
void CNetMsgLink::net_link_reply(std::uint32_t request_no, const CBufPtr& body, bool flag) {
  conn_->post(MsgType::reply, flag, cmd_, request_no, {}, body);
}

void CNetLinkImpl::dispatch(const std::shared_ptr<CNetConn>& conn, Frame&& frame) {
  // The strong reference travels with the queued task, so the link outlives the handling of its
  // command.
  auto self = weak_from_this().lock();
  if (!self) return;  // the link is going away
  // A command the handler serves here costs no worker's wake-up and no
  // hand-off back to this thread for what it sends.
  if (frame.command < NFT_CMD_REQUEST || frame.command > NFT_CMD_DATA)
    if (auto handler = core_->handler()) {
      // Only a request has a number to answer to; the handler gets 0 for anything else.
      const std::uint32_t request_no = frame.type == MsgType::request ? frame.request_no : 0;
      auto link = std::make_shared<CNetMsgLink>(self, conn, frame.command, std::move(frame.policy_name));
      bool served = false;
      try {
        // The body is passed without being moved out of the frame, since the worker path below
        // needs it when the handler declines. The posting function holds the core, not the link.
        served = handler->serve_at_once(incoming_, frame.command, request_no, frame.body, link,
                                        [core = core_](std::function<void()> task) {
                                          core->post("net,aoad", std::move(task));
                                        });
      } catch (...) {
        core_->log(WARNING, vorn::current_exception_text("net,aoad"));
        return;  // what it did is not known: not served a second time
      }
      if (served) return;
      core_->post("net,aoad", [self = std::move(self), handler = std::move(handler), link = std::move(link),
                               cmd = frame.command, request_no, body = std::move(frame.body)] {
        handler->on_ask_data(self->incoming_, cmd, request_no, body, link);
      });
      return;
    }
  // Held by pointer so that copies of the task share one Frame, and so that the const lambda can
  // still move the policy name out of it.
  auto msg = std::make_shared<Frame>(std::move(frame));
  core_->post("net,aoad", [self = std::move(self), conn, msg] {
    if (msg->command >= NFT_CMD_REQUEST && msg->command <= NFT_CMD_DATA) {
      // Without a manager a transfer command falls through to the ask-data handler below. The name
      // is moved out only on the path that returns, so it is still there for that handler.
      if (auto manager = self->core_->transfer_manager()) {
        auto link = std::make_shared<CNetMsgLink>(self, conn, msg->command, std::move(msg->policy_name));
        // The command handler's access rules decide first; without a handler
        // nothing that came in on the server gets through.
        auto handler = self->core_->handler();
        if (handler ? !handler->admit_transfer_command(self->incoming_, msg->command, link) : self->incoming_)
          return;
        auto body = msg->body;
        if (msg->command == NFT_CMD_REQUEST)
          manager->on_transfer_request_msg(msg->flag ? 1 : 0,
                                           msg->type == MsgType::request ? msg->request_no : 0, body, link);
        else if (msg->command == NFT_CMD_CONTROL)
          manager->on_transfer_result_msg(body, link);
        else
          manager->on_append_data_msg(body, link);
        return;
      }
    }
    // Looked up again on the worker, so a handler set since the command was queued still gets it.
    auto handler = self->core_->handler();
    if (!handler) {
      self->core_->log(WARNING, self->net_link_describe() + " no ask-data handler: command " +
                                    std::to_string(msg->command) + " dropped");
      return;
    }
    std::uint32_t request_no = msg->type == MsgType::request ? msg->request_no : 0;
    auto link = std::make_shared<CNetMsgLink>(self, conn, msg->command, std::move(msg->policy_name));
    handler->on_ask_data(self->incoming_, msg->command, request_no, msg->body, link);
  });
}

// The hooks hold this and a reference to the caller's up, so they may be used only while that
// caller is still inside run.
CNetConn::Hooks CNetLinkImpl::hooks(const std::shared_ptr<CNetConn>& conn, bool& up) {
  CNetConn::Hooks h;
  h.on_ready = [this, &up] {
    // Records that a host counter was raised; serve and connect_once lower it after the run only
    // if this is set.
    up = true;
    if (incoming_) {
      ++core_->server_hosts;
      return;
    }
    ++core_->client_hosts;
    if (const auto spell = connect_failures_.ended(core_->clock()->steady_now()))
      core_->log(NOTICE, net_link_describe() + " connects again after " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(spell->lasted).count()) +
                             " s in which " + std::to_string(spell->failures) + " attempt" +
                             (spell->failures == 1 ? "" : "s") + " to connect failed");
    core_->log(INFO, net_link_describe() + " link up, peer " + current()->peer_name());
    std::weak_ptr<std::function<void()>> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied under the lock but run later on a worker, outside it, so the callback may call into
      // the link. If its owner has let go by then, nothing is called.
      callback = callback_;
    }
    core_->post("net,cb", [callback] {
      if (auto f = callback.lock()) (*f)();
    });
  };
  h.on_command = [this, conn](Frame&& f) { dispatch(conn, std::move(f)); };
  return h;
}

// conn_ stays set after the run, so the peer's address can still be read from an accepted link
// that has closed.
std::string CNetLinkImpl::serve(bool& up) {
  auto conn = current();
  std::string why = conn->run(hooks(conn, up));
  if (up) --core_->server_hosts;
  return why;
}

std::string CNetLinkImpl::connect_once(bool& up) {
  const auto& s = core_->settings();
  // Fetched anew for each attempt, so a reconnect uses whatever context the source returns by
  // then.
  auto ctx = context_();
  Poco::Net::StreamSocket socket;
  // Timespan counts microseconds: 10000 ms become 10,000,000, which is 10 seconds.
  socket.connect(Poco::Net::SocketAddress(host_, port_), Poco::Timespan(s.io_timeout.count() * 1000));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stop during the connect had no socket to shut down, so it is noticed here.
    if (stopping_) return "[net] link stopped";
    connecting_ = socket;
  }
  std::shared_ptr<CNetConn> conn;
  try {
    conn = CNetConn::handshake(socket, ctx, false, s);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    connecting_ = Poco::Net::StreamSocket();
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connecting_ = Poco::Net::StreamSocket();
    // A stop that came before conn_ was set could not close this connection; running it now would
    // leave that stop waiting in its join.
    if (stopping_) return "[net] link stopped";
    conn_ = conn;
  }
  std::string why = conn->run(hooks(conn, up));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here on senders are told the link is not ready until the next attempt succeeds.
    conn_.reset();
  }
  if (up) --core_->client_hosts;
  return why;
}

void CNetLinkImpl::connect_loop() {
  block_sigpipe();
  std::string last_failure;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    bool up = false;
    std::string why;
    try {
      why = connect_once(up);
    } catch (...) {
      why = vorn::current_exception_text("net,link");
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked before logging, so a link ended by its own stop is not reported as lost or
      // failing.
      if (stopping_) break;
    }
    // A peer that keeps refusing is told when it starts and for each new
    // reason, at most once a minute meanwhile with how many attempts failed,
    // and when the link is up again; not at every retry.
    if (up) {
      core_->log(WARNING, net_link_describe() + " link lost: " + why);
      // Emptied so that the next failure is logged at once, even with the same text as before.
      last_failure.clear();
    } else {
      std::uint64_t since_last = 0;
      // Called for each failed attempt, even when a new reason gets its line anyway, so that the
      // count stays right.
      const auto tell = connect_failures_.failed(core_->clock()->steady_now(), since_last);
      if (why != last_failure)
        core_->log(WARNING, net_link_describe() + " cannot connect: " + why);
      else if (tell == vorn::CFailureSpell::Tell::again)
        core_->log(WARNING, net_link_describe() + " still cannot connect: " + why + " (" +
                                std::to_string(since_last) + " attempts failed since the last line)");
      last_failure = why;
    }
    auto clock = core_->clock();
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) break;
    // The pause follows a lost link as well as a failed attempt; a stop cuts it short through cv_
    // and the predicate.
    clock->wait_for(cv_, lock, core_->settings().reconnect, [this] { return stopping_; });
  }
}

}  // namespace vorn::net
