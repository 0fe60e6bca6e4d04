// The web engine's reading of the master's answers (4098): a question goes
// out on a stand-in link that hands the input back as the master's answer.
// Only an answer of at least 8 bytes that carries the question's sequence
// number and a zero result refuses the file; any other bytes leave it served.
// When the first input byte is odd, the question's number is written over
// the answer's first four bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "vorn/byte_order.h"
#include "vorn/vector_buf.h"
#include "zrp_in_web.h"

namespace {

class AnsweringLink : public CIpcLink {
 public:
  AnsweringLink(CZRPInWebContainer& checker, std::vector<std::uint8_t> answer, bool same_sequence)
      : checker_(checker), answer_(std::move(answer)), same_sequence_(same_sequence) {}

  void ipc_link_send(std::uint32_t code, const void* data, std::uint32_t size) override {
    FUZZ_CHECK(code == 4101 && size >= 8);
    const auto* q = static_cast<const std::uint8_t*>(data);
    FUZZ_CHECK(vorn::read_be(q + 4, 4) == size - 8);
    sequence = static_cast<std::uint32_t>(vorn::read_be(q, 4));
    if (same_sequence_ && answer_.size() >= 4) vorn::write_be(answer_.data(), sequence, 4);
    checker_.on_access_reply(std::make_shared<vorn::CVectorBuf>(answer_));
  }
  void ipc_link_send_all(std::uint32_t, const void*, std::uint32_t) override {}
  void ipc_link_send_to(const CIpcPeerPtr&, std::uint32_t, const void*, std::uint32_t) override {
    throw std::runtime_error("not a server");
  }
  void ipc_link_close() override {}
  void ipc_link_make_payload(CBufPtr& out, const void* data, std::uint32_t size) override {
    out = std::make_shared<vorn::CVectorBuf>(std::vector<std::uint8_t>(
        static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size));
  }
  void ipc_link_read_payload(CBufPtr& out, const CBufPtr& received) override { out = received; }
  void ipc_link_current_peer(CIpcPeerPtr& out) override { out.reset(); }
  bool ipc_link_is_raw() override { return false; }
  std::uint32_t ipc_link_check_peers() override { return 0; }
  std::uint16_t ipc_link_port() override { return 0; }
  std::uint32_t ipc_link_peer_count() override { return 1; }

  const std::vector<std::uint8_t>& answer() const { return answer_; }
  std::uint32_t sequence = 0;

 private:
  CZRPInWebContainer& checker_;
  std::vector<std::uint8_t> answer_;
  bool same_sequence_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CZRPInWebContainer checker(vorn::fuzz::registry().registry->get_utility(), nullptr);
  checker.set_active(true);
  // The answer comes within the send: no wait is needed to see it.
  checker.set_answer_wait(std::chrono::milliseconds(0));
  auto link = std::make_shared<AnsweringLink>(checker, std::vector<std::uint8_t>(data + 1, data + size),
                                              (data[0] & 1) != 0);
  const bool served = checker.check_access(link, vorn::fuzz::root() + L"/index.html");
  const auto& a = link->answer();
  const bool decides = a.size() >= 8 && vorn::read_be(a.data(), 4) == link->sequence;
  FUZZ_CHECK(served == (!decides || vorn::read_be(a.data() + 4, 4) != 0));
  FUZZ_CHECK(checker.pending_count() == 0);
  return 0;
}
