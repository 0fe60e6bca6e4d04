// The manager against a recording link: refusals of malformed or foreign
// messages, confinement of peer paths, a receive and the sender's replies.
#include "manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "message.h"
#include "test_host.h"
#include "vorn/byte_order.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"

using namespace vorn::bytebarge;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

CBufPtr buf(Bytes b) {
  return std::make_shared<vorn::CVectorBuf>(std::move(b));
}

class RecordingLink : public CNetLink {
 public:
  struct Msg {
    std::uint32_t cmd_or_request;
    Bytes bytes;
  };
  void net_link_start() override {}
  void net_link_stop() override {}
  bool net_link_is_ready() override { return true; }
  std::string net_link_describe() override { return "[rec]"; }
  void net_link_set_callback(const std::weak_ptr<std::function<void()>>&) override {}
  void net_link_send(std::uint32_t cmd, const CBufPtr& body, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    sends.push_back({cmd, Bytes(body->cbuf_data(), body->cbuf_data() + body->cbuf_size())});
  }
  void net_link_request(CBufPtr& answer, std::uint32_t, const CBufPtr&, std::uint32_t) override {
    answer = buf(scripted_answer);
  }
  void net_link_request_for_policy(CBufPtr& a, std::uint32_t c, const std::string&, const CBufPtr& b,
                                   std::uint32_t t) override {
    net_link_request(a, c, b, t);
  }
  void net_link_reply(std::uint32_t request_no, const CBufPtr& body, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    replies.push_back({request_no, Bytes(body->cbuf_data(), body->cbuf_data() + body->cbuf_size())});
  }
  std::string net_link_msg_policy_name() override { return {}; }
  // The form of a send that names a policy, where the link offers it.
  bool net_link_send_cmd(std::uint32_t cmd, const std::string&, const CBufPtr& body, bool flag) {
    net_link_send(cmd, body, flag);
    return true;
  }

  std::vector<Msg> sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sends;
  }
  std::mutex mutex;
  std::vector<Msg> sends, replies;
  Bytes scripted_answer;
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

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(vorn::read_be(b.data() + at, 4));
}
std::uint64_t u64_at(const Bytes& b, std::size_t at) {
  return vorn::read_be(b.data() + at, 8);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry = vorn::testing::transfer_test_host().registry;
    cfg = vorn::testing::transfer_test_host().cfg;
    log = vorn::testing::transfer_test_host().log;
    log->clear();
    cfg->transfer = CTransferCfg{};
    cfg->hash_algorithm = 4;
    cfg->transfer.resume_unit = 1024;
    cfg->transfer.block_size = 4096;
    cfg->transfer.clean_period_ms = 3600000;
    cfg->transfer.result_wait_s = 20;
    root = tmp.path() / "root";
    fs::create_directories(root / "www");
    fs::create_directories(root / "outside");
    manager = std::make_shared<CBytebargeTransferMgmtImpl>(registry);
    manager->start();
    manager->set_ask_data_handler(std::make_shared<AcceptInto>(vorn::from_utf8((root / "www").string())));
  }

  Bytes request(std::uint32_t op, const std::string& rel, std::uint64_t id, std::uint64_t size = 0,
                const std::string& hash = "") {
    TransferMessage m;
    m.op = op;
    m.transfer_id = id;
    m.rel_path = rel;
    m.file_size = size;
    m.hash_alg = 4;
    m.file_hash = hash;
    m.policy_name = "web1";
    return encode_transfer_message(m);
  }

  vorn::testing::TempDir tmp;
  fs::path root;
  CGlobalClsPtr registry;
  std::shared_ptr<vorn::testing::FakeCfg> cfg;
  std::shared_ptr<vorn::testing::FakeLog> log;
  std::shared_ptr<CBytebargeTransferMgmtImpl> manager;
};

TEST_F(ManagerTest, ABlockForAnUnknownIdMakesTheSenderCancelOnce) {
  auto link = std::make_shared<RecordingLink>();
  Bytes block = encode_block_message({0xDEADBEEF00000001ull, 0, 4, 1, 4}, Bytes{1, 2, 3, 4}.data());
  manager->on_append_data_msg(buf(block), link);
  auto sent = link->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cmd_or_request, NFT_CMD_CONTROL);
  ASSERT_EQ(sent[0].bytes.size(), 131u);
  EXPECT_EQ(u32_at(sent[0].bytes, 0), NFT_OP_CANCEL_TRANSFER);
  EXPECT_EQ(u64_at(sent[0].bytes, 8), 0xDEADBEEF00000001ull);
  auto lines = log->find("[nftmi,afc,STDE] info=No such id record,id=DEADBEEF00000001");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 2u);
}

TEST_F(ManagerTest, ShortRequestsAreRefusedAsIncorrectFormat) {
  auto link = std::make_shared<RecordingLink>();
  try {
    manager->on_transfer_request_msg(0, 7, buf(Bytes(130, 0)), link);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Incorrect format.");
  }
  EXPECT_TRUE(link->sent().empty());
  EXPECT_TRUE(link->replies.empty());
}

TEST_F(ManagerTest, AReceiveTakesOnlyWellFormedBlocksFromItsOwnLink) {
  auto link = std::make_shared<RecordingLink>();
  auto stranger = std::make_shared<RecordingLink>();
  Bytes content(5000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  auto crypto = registry->get_crypto();
  std::string hash = crypto->crypto_hash_data(content.data(), content.size(), 4);
  const std::uint64_t id = 77;
  manager->on_transfer_request_msg(
      0, 9, buf(request(NFT_OP_ADD_FILE, "d/page.html", id, content.size(), hash)), link);
  ASSERT_EQ(link->replies.size(), 1u);
  EXPECT_EQ(link->replies[0].cmd_or_request, 9u);
  EXPECT_EQ(u32_at(link->replies[0].bytes, 0), NFT_REPLY_SEND_ALL);
  EXPECT_EQ(manager->count_receiving_tasks(), 1u);

  auto block = [&](std::uint64_t offset, std::size_t n) {
    return encode_block_message({id, offset, n, 1, static_cast<std::uint32_t>(n)}, content.data() + offset);
  };
  auto bad_size = block(0, 4096);
  bad_size[31] ^= 1;  // payload length one off
  manager->on_append_data_msg(buf(bad_size), link);
  EXPECT_EQ(log->find("Bad append data size! Append data size=4097").size(), 1u);
  manager->on_append_data_msg(buf(block(0, 4096)), stranger);
  EXPECT_EQ(log->find("does not belong").size(), 1u);
  // Bounded blocks: bigger than a block, past the file's end, or empty.
  manager->on_append_data_msg(buf(encode_block_message({id, 0, 4097, 1, 4097}, Bytes(4097, 1).data())),
                              link);
  EXPECT_EQ(log->find("Bad block size=4097,offset=0,file size=5000").size(), 1u);
  manager->on_append_data_msg(buf(encode_block_message({id, 4096, 4096, 1, 4096}, Bytes(4096, 1).data())),
                              link);
  manager->on_append_data_msg(buf(encode_block_message({id, 0, 0, 1, 0}, nullptr)), link);
  EXPECT_EQ(log->find("Bad block size=").size(), 3u);
  // A compressed payload that would inflate beyond its raw length.
  auto bomb = registry->get_compress()->compress_buf(buf(Bytes(4096, 0)), 2, 1);
  manager->on_append_data_msg(
      buf(encode_block_message({id, 0, 100, 2, static_cast<std::uint32_t>(bomb->cbuf_size())},
                               bomb->cbuf_data())),
      link);
  EXPECT_EQ(log->find("inflates beyond").size(), 1u);
  EXPECT_TRUE(stranger->sent().empty());

  // Compressed first block, stored last block.
  auto packed =
      registry->get_compress()->compress_buf(buf(Bytes(content.begin(), content.begin() + 4096)), 2, 1);
  manager->on_append_data_msg(
      buf(encode_block_message({id, 0, 4096, 2, static_cast<std::uint32_t>(packed->cbuf_size())},
                               packed->cbuf_data())),
      link);
  manager->on_append_data_msg(buf(block(4096, 904)), link);
  std::ifstream in(root / "www" / "d" / "page.html", std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, content);
  auto sent = link->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u32_at(sent[0].bytes, 0), NFT_OP_TRANSFER_RESULT);
  EXPECT_EQ(u32_at(sent[0].bytes, 44), NFT_RESULT_PEER_GOT_IT);
  EXPECT_EQ(manager->count_receiving_tasks(), 0u);
  EXPECT_FALSE(fs::exists(root / "www" / ".vorn-partial" / "d" / "page.html.nftcache"));
  EXPECT_FALSE(fs::exists(root / "www" / ".vorn-partial" / "d" / "page.html.nftrfbp"));
  EXPECT_EQ(log->find("[Recv-Over]").size(), 1u);
}

// A write the file system refuses (here: beyond the file-size limit) fails
// the receive: the block is not counted as received, the object keeps its
// content and the sender hears that the file did not arrive.
TEST_F(ManagerTest, AFailedWriteFailsTheReceiveAndLeavesTheObjectAlone) {
  std::ofstream(root / "www" / "page.html") << "old";
  auto link = std::make_shared<RecordingLink>();
  const std::uint64_t id = 78;
  Bytes content(8192, 'n');
  manager->on_transfer_request_msg(0, 5, buf(request(NFT_OP_ADD_FILE, "page.html", id, content.size())), link);
  ASSERT_EQ(link->replies.size(), 1u);
  ASSERT_EQ(u32_at(link->replies[0].bytes, 0), NFT_REPLY_SEND_ALL);
  {
    struct Limit {
      rlimit old{};
      void (*old_handler)(int);
      Limit() : old_handler(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = 4096;
        ::setrlimit(RLIMIT_FSIZE, &small);
      }
      ~Limit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
      }
    } limit;
    manager->on_append_data_msg(
        buf(encode_block_message({id, 4096, 4096, 1, 4096}, content.data() + 4096)), link);
  }
  EXPECT_EQ(log->find("File write failed-1").size(), 1u);
  manager->on_append_data_msg(buf(encode_block_message({id, 0, 4096, 1, 4096}, content.data())), link);

  EXPECT_EQ(vorn::testing::read_file(root / "www" / "page.html"), "old");
  EXPECT_EQ(manager->count_receiving_tasks(), 0u);
  auto sent = link->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(u32_at(sent[0].bytes, 0), NFT_OP_TRANSFER_RESULT);
  EXPECT_EQ(u32_at(sent[0].bytes, 44), NFT_RESULT_PEER_NOT_GOT_IT);
  for (const auto& m : sent)
    EXPECT_FALSE(u32_at(m.bytes, 0) == NFT_OP_TRANSFER_RESULT && u32_at(m.bytes, 44) == NFT_RESULT_PEER_GOT_IT);
}

// A local file named for the announced hash is taken only when its copy has
// that hash: another content is not the file, which the peer then sends.
TEST_F(ManagerTest, ALocalCopyWithAnotherHashIsNotTakenForTheFile) {
  struct AcceptWithCopy : CNetProactorActionOnAskData {
    std::wstring dir, source;
    void on_ask_data(bool, std::uint32_t, std::uint32_t, const CBufPtr&, const CNetLinkPtr&) override {}
    std::uint32_t on_file_transfer(bool, const std::shared_ptr<CBytebargeTransferPolicy>& task) override {
      task->set_local_dir(dir);
      task->set_local_source_finder(
          std::make_shared<NftLocalSourceFinder>([src = source](const std::string&) { return src; }));
      return 1;
    }
  };
  std::ofstream(root / "outside" / "same.html", std::ios::binary) << "evil";
  auto handler = std::make_shared<AcceptWithCopy>();
  handler->dir = vorn::from_utf8((root / "www").string());
  handler->source = vorn::from_utf8((root / "outside" / "same.html").string());
  manager->set_ask_data_handler(handler);
  const std::string good = "good";
  const std::string hash = registry->get_crypto()->crypto_hash_data(good.data(), good.size(), 4);
  auto link = std::make_shared<RecordingLink>();
  manager->on_transfer_request_msg(0, 6, buf(request(NFT_OP_ADD_FILE, "page.html", 79, good.size(), hash)),
                                   link);
  ASSERT_EQ(link->replies.size(), 1u);
  EXPECT_EQ(u32_at(link->replies[0].bytes, 0), NFT_REPLY_SEND_ALL) << "the other content was taken";
  EXPECT_NE(vorn::testing::read_file(root / "www" / "page.html"), "evil");
  manager->cancel_transfer(manager->find_transfer(vorn::from_utf8((root / "www" / "page.html").string())));
}

TEST_F(ManagerTest, PeerPathsOutsideTheDirectoryAreRefusedAndNothingIsMade) {
  fs::create_directory_symlink(root / "outside", root / "www" / "out");
  const char* paths[] = {"../../tmp/pwn", "../outside/pwn",       "/etc/pwn", "a/../../pwn",
                         "C:pwn",         "\\\\host\\share\\pwn", "",         "out/pwn"};
  std::uint64_t id = 100;
  for (const char* p : paths) {
    for (std::uint32_t op : {NFT_OP_ADD_EMPTY_FILE, NFT_OP_CREATE_DIR, NFT_OP_REMOVE}) {
      auto link = std::make_shared<RecordingLink>();
      manager->on_transfer_request_msg(0, 0, buf(request(op, p, ++id)), link);
      auto sent = link->sent();
      ASSERT_EQ(sent.size(), 1u) << p;
      EXPECT_EQ(u32_at(sent[0].bytes, 44), NFT_RESULT_PEER_NOT_GOT_IT) << p << " op " << op;
    }
    auto link = std::make_shared<RecordingLink>();
    manager->on_transfer_request_msg(0, 3, buf(request(NFT_OP_ADD_FILE, p, ++id, 10, "ab")), link);
    ASSERT_EQ(link->replies.size(), 1u) << p;
    EXPECT_EQ(u32_at(link->replies[0].bytes, 0), NFT_REPLY_FAILED) << p;
  }
  EXPECT_TRUE(fs::is_empty(root / "outside"));
  EXPECT_FALSE(fs::exists(root / "pwn"));
  EXPECT_FALSE(fs::exists("/tmp/pwn"));
  EXPECT_TRUE(fs::is_symlink(root / "www" / "out"));
  EXPECT_GE(log->find("Refused peer path").size(), 1u);
}

TEST_F(ManagerTest, TheSendersRepliesEndTheTaskAsThePeerSays) {
  auto file = root / "src.bin";
  std::ofstream(file, std::ios::binary) << std::string(3000, 'x');
  Bytes bad_unit = Bytes(176 + 3, 0);
  vorn::write_be(bad_unit.data() + 4, 512, 4);
  vorn::write_be(bad_unit.data() + 32, 3000, 8);
  vorn::write_be(bad_unit.data() + 40, 3, 8);
  struct Case {
    Bytes answer;
    bool ok;
    const char* line;
  } cases[] = {
      {encode_reply(NFT_REPLY_OK, {}), true, "[Send-Over]"},
      {encode_reply(NFT_REPLY_ALREADY_EXISTS, {}), true, "[Send-Over] [Already Exists]"},
      {encode_reply(NFT_REPLY_DENIED, {}), false, "Peer Denied to handle our request"},
      {encode_reply(NFT_REPLY_NEED_HASH, {}), false, "We MUST submit file hash"},
      {encode_reply(NFT_REPLY_RESUME, bad_unit), false,
       "RUS value NOT the same! Local RUS=1024,remote RUS=512"},
      {encode_reply(99, {}), false, "unknown result code:99"},
      {Bytes{}, false, "Peer did NOT answer our transfer request!"},
  };
  for (const auto& c : cases) {
    log->clear();
    auto link = std::make_shared<RecordingLink>();
    link->scripted_answer = c.answer;
    auto task = manager->create_transfer_policy();
    task->set_peer_connection(link);
    task->set_op(NFT_OP_ADD_FILE);
    task->set_file_obj_path(vorn::from_utf8(file.string()));
    task->set_rel_path("src.bin");
    manager->submit_transfer(task);
    EXPECT_EQ(task->wait_result(), c.ok) << c.line;
    EXPECT_FALSE(log->find(c.line).empty()) << c.line;
    EXPECT_TRUE(link->sent().empty()) << c.line;  // no data for any of them
  }
}

}  // namespace

namespace {

TEST_F(ManagerTest, AnIdleReceiveEndsAndAsksTheSenderToRedo) {
  auto utility = registry->get_utility();
  auto real_clock = utility->util_clock();
  auto clock = std::make_shared<vorn::testing::ManualClock>();
  utility->util_set_clock(clock);
  struct Restore {
    std::shared_ptr<CUtility> u;
    CClockPtr c;
    ~Restore() { u->util_set_clock(c); }
  } restore{utility, real_clock};
  cfg->transfer.receive_expiry_ms = 1000;
  cfg->transfer.clean_period_ms = 3600000;
  auto local = std::make_shared<CBytebargeTransferMgmtImpl>(registry);
  local->set_ask_data_handler(std::make_shared<AcceptInto>(vorn::from_utf8((root / "www").string())));

  auto link = std::make_shared<RecordingLink>();
  local->on_transfer_request_msg(0, 4, buf(request(NFT_OP_ADD_FILE, "idle.bin", 0xABCD, 10, "00")), link);
  ASSERT_EQ(u32_at(link->replies.at(0).bytes, 0), NFT_REPLY_SEND_ALL);
  clock->advance(std::chrono::milliseconds(999));
  local->clean_expired_tasks_once();
  EXPECT_EQ(local->count_receiving_tasks(), 1u);
  EXPECT_TRUE(link->sent().empty());

  clock->advance(std::chrono::milliseconds(1));
  local->clean_expired_tasks_once();
  EXPECT_EQ(local->count_receiving_tasks(), 0u);
  auto sent = link->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(u32_at(sent[0].bytes, 0), NFT_OP_TRANSFER_RESULT);
  EXPECT_EQ(u64_at(sent[0].bytes, 8), 0xABCDu);
  EXPECT_EQ(u32_at(sent[0].bytes, 44), NFT_RESULT_REDO);
  EXPECT_EQ(log->find("Net file transfer clean expired receive item,progress=").size(), 1u);
}

}  // namespace
