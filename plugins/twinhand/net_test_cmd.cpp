// Command 34: whether this host can open a host link to "host:port", tried
// on a worker for up to 15 seconds of the product clock.
#include <stdexcept>
#include <thread>

#include "host_cmds.h"
#include "twinhand.h"
#include "vorn/log_ids.h"
#include "vorn/net.h"

namespace lvl = vorn::log_level;
using vorn::log_id::TWINHAND;
using vorn::twinhand::Accepted;

// Tests a connection on a detached thread, because the wait can last 15 seconds and would
// otherwise hold up the caller. The thread carries only a weak pointer to the handler: if the
// handler is gone when the thread starts, nothing is done, and otherwise the locked pointer keeps
// it alive until the reply is sent.
void CNetProactorActionOnAskDataImpl::on_test_net_connection(std::uint32_t request_no, const CBufPtr& body,
                                                             const CNetLinkPtr& link) {
  std::weak_ptr<CNetProactorActionOnAskDataImpl> self = weak_from_this();
  std::thread([self, request_no, body, link] {
    if (auto handler = self.lock()) handler->test_net_connection_worker(request_no, body, link);
  }).detach();
}

void CNetProactorActionOnAskDataImpl::test_net_connection_worker(std::uint32_t request_no, const CBufPtr& body,
                                                                 const CNetLinkPtr& link) {
  CBufPtr answer = utility_->util_make_buf(4);
  std::string text;
  try {
    if (!body || body->cbuf_size() == 0) throw std::runtime_error("[npaoadi,aortnc] bad body data!");
    text = vorn::twinhand::buf_to_string(body);
    if (text.empty()) throw std::runtime_error(translate("Connection test string is empty!"));
    log_peer_line(link, translate("Test net connection: ") + text, lvl::NOTICE, TWINHAND);
    // The last colon splits the text, so a host may contain colons itself: "::1:443" gives host
    // "::1" and port 443. With no colon, no link is opened.
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
      const std::string host = text.substr(0, colon);
      // Only the low 16 bits are kept, so 65616 becomes port 80.
      const auto port = static_cast<std::uint16_t>(utility_->util_text_to_u32(text.substr(colon + 1), 0) & 0xFFFF);
      CNetLinkPtr test = net_->net_open_link(host, port);
      if (!test) throw std::runtime_error("no link to " + text);
      // The test's link lives for the test alone.
      struct Stop {
        CNetLinkPtr link;
        // Runs on every way out of this block, exceptions included, so the link is stopped before
        // the reply goes out. The null check above must come first.
        ~Stop() { link->net_link_stop(); }
      } stop{test};
      bool up = test->net_link_is_ready();
      if (!up) {
        test->net_link_start();
        // Each round sleeps before it looks, so a link that is ready after 2.5 seconds is seen on
        // the third round.
        for (int i = 0; i < 15 && !up; ++i) {
          utility_->util_clock()->sleep_for(std::chrono::seconds(1));
          up = test->net_link_is_ready();
        }
      }
      if (up) answer->cbuf_data()[3] = 1;
    }
  } catch (...) {
    log_peer_line(link, failure_line(*utility_, "npaoadki,aoad,ab"), lvl::CRITICAL, TWINHAND);
  }
  // Outside the try, so a failed test is answered as well.
  reply_to_peer(request_no, answer, link, false);
  log_peer_line(link, translate("Test net connection finished.[test net conn]=") + text, lvl::NOTICE, TWINHAND);
}
