/*
 * Runs one port connection from connect to end on the caller's thread, while other threads send
 * commands through push_ and may call stop(). The port is shared under port_mutex_, and two atomic
 * flags tell whether the link may be used. stop_requested_ is never reset, so a stopped link
 * cannot run again and a new one is needed.
 */
#include "port_link.h"

#include <stdexcept>

#include "driver/port_codec.h"
#include "vorn/vector_buf.h"

namespace vorn::kernbridge {

namespace {
constexpr std::uint32_t kLogId = 0x10003;  // LOG_ID_KERNBRIDGE
}

CPortLink::CPortLink(Env env) : env_(std::move(env)) {
  CDriverPush::Env p;
  p.log = env_.log;
  // Looked up at each call, because the port does not exist until run_port_thread() connects.
  p.port = [this] { return port(); };
  p.ready = [this] { return is_ready() && port() != nullptr; };
  p.client_type = env_.client_type;
  p.redirect_table = env_.redirect_table;
  p.self_protection = env_.self_protection;
  p.translate = env_.translate;
  push_ = std::make_unique<CDriverPush>(p);
}

CPortPtr CPortLink::port() {
  std::lock_guard<std::mutex> lock(port_mutex_);
  return port_;
}

void CPortLink::run_port_thread() {
  if (stop_requested_) {
    env_.log->log_critical(kLogId, "Need stop.");
    return;
  }
  drv::ConnectContext c;
  c.client_type = env_.client_type;
  auto context = std::make_shared<vorn::CVectorBuf>(drv::encode_connect_context(c));
  // Weak, because the link holds the port: a strong pointer kept in the port's callback would keep
  // both alive. A message that comes after the link is gone gets a null reply.
  std::weak_ptr<CPortLink> weak = weak_from_this();
  CPortCallback callback = [weak](const std::uint8_t* m, std::size_t n) -> CBufPtr {
    auto self = weak.lock();
    if (!self || !self->env_.dispatch) return nullptr;
    return self->env_.dispatch(m, n);
  };
  CPortPtr p = env_.connect(drv::kPortName, context, static_cast<std::uint32_t>(drv::kReceiveBufferSize),
                            callback, env_.threads);
  {
    std::lock_guard<std::mutex> lock(port_mutex_);
    port_ = p;
  }
  // A stop() that came before port_ was set found no port to stop, so the flag is checked again
  // here.
  if (stop_requested_) p->port_stop();
  p->port_op0();
  p->port_start();
  // From here get_driver_link() can hand the link to the push thread, so its pushes may run
  // alongside the commands below.
  ready_ = true;
  env_.log->log_notice(kLogId, "Driver Interact Ready.");
  push_->set_switches_12(0);
  const std::uint32_t driver = push_->get_driver_version();
  const std::uint32_t own = drv::kDriverVersionLinux + (env_.is_windows ? 1 : 0);
  env_.log->log_notice(kLogId, "Current driver version=" + std::to_string(driver));
  env_.log->log_notice(kLogId, "Current kernbridge version=" + std::to_string(own));
  // A mismatch is logged and the link carries on.
  if (driver != own) env_.log->log_error(kLogId, "Driver version and kernbridge version is NOT the same!");
  if (env_.after_connect) env_.after_connect(*push_);
  p->port_wait();
  env_.log->log_notice(kLogId, "Driver interact exit.");
}

void CPortLink::stop() {
  ready_ = false;
  stop_requested_ = true;
  if (auto p = port()) p->port_stop();
}

}  // namespace vorn::kernbridge
