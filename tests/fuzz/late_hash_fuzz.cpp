// A receive whose hash follows its data (transfer_message_format.md): four
// blocks of a file come, and the input is the peer's command-12 message that
// brings the hash, handed in after as many blocks as its first byte says (0
// to 4). When the message is a file hash for this transfer the receive ends,
// and the file is put in place exactly when the hash is the file's; any other
// message leaves the receive waiting, and a cancel ends it with nothing in
// place. The first byte's bit 3 writes the transfer's id into the message.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fuzz_check.h"
#include "manager.h"
#include "message.h"
#include "vorn/byte_order.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

using namespace vorn::bytebarge;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kBlock = 4096;

CBufPtr buf(Bytes b) {
  return std::make_shared<vorn::CVectorBuf>(std::move(b));
}

class RecordingLink : public CNetLink {
 public:
  void net_link_start() override {}
  void net_link_stop() override {}
  bool net_link_is_ready() override { return true; }
  std::string net_link_describe() override { return "[fuzz]"; }
  void net_link_set_callback(const std::weak_ptr<std::function<void()>>&) override {}
  void net_link_send(std::uint32_t, const CBufPtr& body, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    sent.emplace_back(body->cbuf_data(), body->cbuf_data() + body->cbuf_size());
  }
  bool net_link_send_cmd(std::uint32_t cmd, const std::string&, const CBufPtr& body, bool flag) override {
    net_link_send(cmd, body, flag);
    return true;
  }
  void net_link_request(CBufPtr& answer, std::uint32_t, const CBufPtr&, std::uint32_t) override {
    answer = buf({});
  }
  void net_link_request_for_policy(CBufPtr& a, std::uint32_t c, const std::string&, const CBufPtr& b,
                                   std::uint32_t t) override {
    net_link_request(a, c, b, t);
  }
  void net_link_reply(std::uint32_t, const CBufPtr& body, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    replies.emplace_back(body->cbuf_data(), body->cbuf_data() + body->cbuf_size());
  }
  std::string net_link_msg_policy_name() override { return {}; }
  std::mutex mutex;
  std::vector<Bytes> sent, replies;
};

class AcceptInto : public CNetProactorActionOnAskData {
 public:
  explicit AcceptInto(std::wstring dir) : dir_(std::move(dir)) {}
  void on_ask_data(bool, std::uint32_t, std::uint32_t, const CBufPtr&, const CNetLinkPtr&) override {}
  std::uint32_t on_file_transfer(bool, const std::shared_ptr<CBytebargeTransferPolicy>& task) override {
    task->set_local_dir(dir_);
    return 1;
  }

 private:
  std::wstring dir_;
};

struct Receiver {
  Receiver() {
    registry->get_program_dir() = vorn::from_utf8(VORN_STAGE_DIR);
    auto locale = std::make_shared<vorn::testing::FakeLocale>();
    locale->prefix = "";
    registry->set_cfg(cfg);
    registry->set_log(std::make_shared<vorn::testing::FakeLog>());
    registry->set_locale(locale);
    for (const char* name : {"utility", "crypto", "compress", "taskcrew"}) registry->load_plugin(name);
    cfg->hash_algorithm = 4;
    cfg->transfer.resume_unit = 1024;
    cfg->transfer.block_size = kBlock;
    cfg->transfer.clean_period_ms = 3600000;
    cfg->transfer.result_wait_s = 20;
    www = dir.path() / "www";
    fs::create_directories(www);
    manager = std::make_shared<CBytebargeTransferMgmtImpl>(registry);
    manager->start();
    manager->set_ask_data_handler(std::make_shared<AcceptInto>(vorn::from_fs_path(www)));
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
    right = registry->get_crypto()->crypto_hash_data(content.data(), content.size(), 4);
  }
  vorn::testing::TempDir dir;
  fs::path www;
  CGlobalClsPtr registry = create_global_object();
  std::shared_ptr<vorn::testing::FakeCfg> cfg = std::make_shared<vorn::testing::FakeCfg>();
  std::shared_ptr<CBytebargeTransferMgmtImpl> manager;
  Bytes content = Bytes(4 * kBlock);
  std::string right;
  std::uint64_t next_id = 1000;
};

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(vorn::read_be(b.data() + at, 4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Receiver r;
  const std::uint64_t id = ++r.next_id;
  const std::string rel = "f" + std::to_string(id) + ".bin";
  Bytes message(data + 1, data + size);
  if ((data[0] & 8) && message.size() >= 16) vorn::write_be(message.data() + 8, id, 8);
  const std::size_t hash_after = std::min<std::size_t>(data[0] & 7, 4);

  auto link = std::make_shared<RecordingLink>();
  TransferMessage m;
  m.op = NFT_OP_ADD_FILE;
  m.transfer_id = id;
  m.rel_path = rel;
  m.file_size = r.content.size();
  m.hash_alg = 4;
  m.policy_name = "web1";
  m.hash_later = true;
  r.manager->on_transfer_request_msg(0, 1, buf(encode_transfer_message(m)), link);
  FUZZ_CHECK(link->replies.size() == 1 && u32_at(link->replies[0], 0) == NFT_REPLY_SEND_HASH_LATER);

  // What the receiver makes of the message, read as it reads it.
  bool is_hash = false;
  std::string hash;
  try {
    const TransferMessage h = decode_transfer_message_bytes(message);
    is_hash = h.op == NFT_OP_FILE_HASH && h.transfer_id == id;
    hash = h.file_hash;
  } catch (const std::exception&) {
  }
  for (std::size_t b = 0; b <= 4; ++b) {
    if (b == hash_after) try {
        r.manager->on_transfer_result_msg(buf(message), link);
      } catch (const std::exception&) {
        // Not a message the receiver reads.
      }
    if (b == 4) break;
    try {
      r.manager->on_append_data_msg(
          buf(encode_block_message({id, b * kBlock, kBlock, 1, static_cast<std::uint32_t>(kBlock)},
                                   r.content.data() + b * kBlock)),
          link);
    } catch (const std::exception&) {
      // The message ended the receive before all blocks came.
    }
  }
  const fs::path placed = r.www / rel;
  if (is_hash) {
    // Every byte and the hash are in: the receive has ended either way.
    FUZZ_CHECK(r.manager->count_receiving_tasks() == 0);
    std::lock_guard<std::mutex> lock(link->mutex);
    FUZZ_CHECK(!link->sent.empty());
    const bool same =
        hash.size() == r.right.size() &&
        std::equal(hash.begin(), hash.end(), r.right.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    FUZZ_CHECK(fs::exists(placed) == same);
    FUZZ_CHECK(u32_at(link->sent.back(), 44) == (same ? NFT_RESULT_PEER_GOT_IT : NFT_RESULT_PEER_NOT_GOT_IT));
  } else {
    FUZZ_CHECK(!fs::exists(placed));
    r.manager->on_transfer_result_msg(buf(encode_control_message(NFT_OP_CANCEL_TRANSFER, id, 0)), link);
    FUZZ_CHECK(r.manager->count_receiving_tasks() == 0);
  }
  std::error_code ec;
  fs::remove(placed, ec);
  return 0;
}
