#pragma once
// Host B's side of the HDB exchange in the tests, shared by the in-process
// tests and the host-B process.
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/monitor_plc_impl.h"
#include "fakes/fakes.h"
#include "vorn/aoad.h"
#include "vorn/byte_order.h"
#include "vorn/net.h"
#include "vorn/vector_buf.h"

namespace vorn::testing {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t UADC_REQ_HDB_RDM = 0x10002;
constexpr std::uint32_t UADC_REQ_HDB = 0x10003;

inline Bytes bytes_of(const CBufPtr& b) {
  return b ? Bytes(b->cbuf_data(), b->cbuf_data() + b->cbuf_size()) : Bytes{};
}

// Host B's command handler, as far as the HDB goes: answers the RDM request
// with its policy's RDM (or a prepared answer) and sends the HDB on request,
// on a thread of its own, since the send waits for the transfer's end.
class HostBHandler : public CNetProactorActionOnAskData {
 public:
  void on_ask_data(bool, std::uint32_t cmd, std::uint32_t no, const CBufPtr& body,
                   const CNetLinkPtr& link) override {
    if (cmd == UADC_REQ_HDB_RDM && no) {
      ++rdm_requests;
      Bytes answer(8);
      vorn::write_be(answer.data(), policy->get_hash_db()->get_rdm(), 8);
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (rdm_answer) answer = *rdm_answer;
      }
      link->net_link_reply(no, std::make_shared<vorn::CVectorBuf>(answer), false);
    } else if (cmd == UADC_REQ_HDB) {
      std::lock_guard<std::mutex> lock(mutex);
      bodies.push_back(bytes_of(body));
      sends.emplace_back([this, name = link->net_link_msg_policy_name(), link] {
        std::string error = thrown_text([&] { policy->send_hdb_file_to_host_a(name, link); });
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(error);
        if (on_send_end) on_send_end(error);
      });
    }
  }
  void answer_rdm_with(std::optional<Bytes> answer) {
    std::lock_guard<std::mutex> lock(mutex);
    rdm_answer = std::move(answer);
  }
  std::size_t sends_ended() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors.size();
  }
  void join() {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> lock(mutex);
      all.swap(sends);
    }
    for (auto& t : all) t.join();
  }
  std::shared_ptr<CMonitorPLCImpl> policy;
  std::atomic<int> rdm_requests{0};
  std::mutex mutex;
  std::optional<Bytes> rdm_answer;
  std::vector<Bytes> bodies;
  std::vector<std::string> errors;
  std::vector<std::thread> sends;
  std::function<void(const std::string&)> on_send_end;
};

}  // namespace vorn::testing
