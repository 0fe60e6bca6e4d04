#include "port.h"

#include "fltport/port_client.h"
#include "vorn/utility.h"
#include "vorn/vector_buf.h"
#include "winsys/base.h"

namespace vorn::winchore {

namespace {

class CSocketPort : public CPort {
 public:
  explicit CSocketPort(std::shared_ptr<fltport::ClientPort> port) : port_(std::move(port)) {}
  ~CSocketPort() override { port_->stop(); }
  void port_prepare() override {}
  void port_start() override { port_->start(); }
  void port_wait() override { port_->wait(); }
  void port_stop() override { port_->stop(); }
  void port_send(const CBufPtr& message, CBufPtr& reply, bool) override {
    if (!message) throw std::invalid_argument("port_send: no message");
    fltport::Bytes msg(message->cbuf_data(), message->cbuf_data() + message->cbuf_size());
    fltport::Bytes out;
    port_->send(msg, out);
    reply = std::make_shared<CVectorBuf>(std::move(out));
  }

 private:
  std::shared_ptr<fltport::ClientPort> port_;
};

}  // namespace

CPortPtr connect_port(const std::string& port_name, const CBufPtr& context, std::uint32_t receive_buffer,
                      CPortCallback callback, std::uint32_t threads) {
  fltport::Bytes ctx;
  if (context) ctx.assign(context->cbuf_data(), context->cbuf_data() + context->cbuf_size());
  auto handler = [cb = std::move(callback)](const std::uint8_t* m,
                                            std::size_t n) -> std::optional<fltport::Bytes> {
    if (!cb) return std::nullopt;
    CBufPtr reply = cb(m, n);
    if (!reply || reply->cbuf_size() == 0) return std::nullopt;
    return fltport::Bytes(reply->cbuf_data(), reply->cbuf_data() + reply->cbuf_size());
  };
  auto port = fltport::ClientPort::connect(fltport::socket_path(winsys::state_dir(), port_name), ctx,
                                           receive_buffer, std::move(handler), threads);
  return std::make_shared<CSocketPort>(std::move(port));
}

}  // namespace vorn::winchore
