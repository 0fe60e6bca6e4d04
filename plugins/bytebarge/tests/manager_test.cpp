// The manager against a recording link: refusals of malformed or foreign
// messages, confinement of peer paths, a receive and the sender's replies.
#include "manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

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
  void net_link_request(CBufPtr& answer, std::uint32_t, const CBufPtr& body, std::uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(Bytes(body->cbuf_data(), body->cbuf_data() + body->cbuf_size()));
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
  bool net_link_peer_is_local() override { return local; }
  std::uint64_t net_link_measured_rate() override { return rate; }
  // The form of a send that names a policy, where the link offers it.
  bool net_link_send_cmd(std::uint32_t cmd, const std::string&, const CBufPtr& body, bool flag) {
    net_link_send(cmd, body, flag);
    return true;
  }

  std::vector<Msg> sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sends;
  }
  // How many were sent, without copying them (for waits that poll).
  std::size_t sent_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return sends.size();
  }
  std::mutex mutex;
  std::vector<Msg> sends, replies;
  std::vector<Bytes> requests;
  Bytes scripted_answer;
  std::atomic<bool> local{false};
  std::atomic<std::uint64_t> rate{0};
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
// A reply as an older receiver writes it: the code and a zero length, nothing after.
Bytes zeros_reply(std::uint32_t code) {
  Bytes b(8, 0);
  vorn::write_be(b.data(), code, 4);
  return b;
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

  struct Sending {
    std::shared_ptr<RecordingLink> link;
    CBytebargeTransferPolicyPtr task;
  };
  // Writes content as root/name and submits its sending on a link whose peer
  // answers every request so (asks for every block by default).
  Sending send_file(const std::string& name, const Bytes& content, std::uint32_t answer = NFT_REPLY_SEND_ALL) {
    auto file = root / name;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));
    Sending out{std::make_shared<RecordingLink>(), manager->create_transfer_policy()};
    out.link->scripted_answer = encode_reply(answer, {});
    out.task->set_peer_connection(out.link);
    out.task->set_op(NFT_OP_ADD_FILE);
    out.task->set_file_obj_path(vorn::from_utf8(file.string()));
    out.task->set_rel_path(name);
    manager->submit_transfer(out.task);
    return out;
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
  // A compressed payload that would inflate beyond its raw length, of either kind.
  for (std::uint32_t kind : {COMPRESS_ZLIB, COMPRESS_ZSTD}) {
    auto bomb = registry->get_compress()->compress_buf(buf(Bytes(4096, 0)), kind, 1);
    manager->on_append_data_msg(
        buf(encode_block_message({id, 0, 100, kind, static_cast<std::uint32_t>(bomb->cbuf_size())},
                                 bomb->cbuf_data())),
        link);
  }
  EXPECT_EQ(log->find("inflates beyond").size(), 2u);
  EXPECT_TRUE(stranger->sent().empty());

  // A first block packed the old way (zlib), a stored last block.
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

// The blocks of a file coming on many threads at once and in any order: one
// thread writes while the others hash, and the file is whole and checked
// against the hash the request carried, once.
TEST_F(ManagerTest, BlocksFromManyThreadsInAnyOrderMakeTheFileAndItsHashCheck) {
  constexpr std::size_t kBlocks = 96, kThreads = 8;
  Bytes content(kBlocks * 4096 - 100);
  std::mt19937 rng(7);
  for (auto& b : content) b = static_cast<std::uint8_t>(rng());
  const std::string right = registry->get_crypto()->crypto_hash_data(content.data(), content.size(), 4);
  struct Case {
    const char* name;
    std::string hash;
    std::uint32_t result;
  } cases[] = {{"right hash", right, NFT_RESULT_PEER_GOT_IT},
               {"wrong hash", std::string(right.size(), '0'), NFT_RESULT_PEER_NOT_GOT_IT}};
  std::uint64_t id = 90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string("many/") + (c.result == NFT_RESULT_PEER_GOT_IT ? "a" : "b") + ".bin";
    auto link = std::make_shared<RecordingLink>();
    manager->on_transfer_request_msg(0, 3, buf(request(NFT_OP_ADD_FILE, rel, ++id, content.size(), c.hash)),
                                     link);
    ASSERT_EQ(link->replies.size(), 1u);
    ASSERT_EQ(u32_at(link->replies[0].bytes, 0), NFT_REPLY_SEND_ALL);
    std::vector<std::size_t> order(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (std::size_t k = t; k < kBlocks; k += kThreads) {
          const std::uint64_t at = order[k] * 4096;
          const std::size_t n = std::min<std::size_t>(4096, content.size() - at);
          manager->on_append_data_msg(
              buf(encode_block_message({id, at, n, 1, static_cast<std::uint32_t>(n)}, content.data() + at)),
              link);
        }
      });
    for (auto& t : threads) t.join();
    auto sent = link->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(u32_at(sent[0].bytes, 44), c.result);
    EXPECT_EQ(manager->count_receiving_tasks(), 0u);
    const fs::path file = root / "www" / rel;
    if (c.result == NFT_RESULT_PEER_GOT_IT) {
      std::ifstream in(file, std::ios::binary);
      EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), content);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
  }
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

// The owner of a partial-files directory could change a file in it before
// it is renamed into place: one that is not the product's is never used.
TEST_F(ManagerTest, APartialFilesDirectoryOfAnotherUserIsNeverWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
  const fs::path partial = root / "www" / ".vorn-partial";
  fs::create_directories(partial);
  ASSERT_EQ(::chown(partial.c_str(), 33, 33), 0);
  auto link = std::make_shared<RecordingLink>();
  manager->on_transfer_request_msg(0, 5, buf(request(NFT_OP_ADD_FILE, "page.html", 80, 4096)), link);
  ASSERT_EQ(link->replies.size(), 1u);
  EXPECT_EQ(u32_at(link->replies[0].bytes, 0), NFT_REPLY_FAILED);
  EXPECT_TRUE(fs::is_empty(partial));
  EXPECT_FALSE(fs::exists(root / "www" / "page.html"));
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

// A small file comes whole with its request: it is checked against the hash
// the request carries and put in place before the one answer, over a page
// that stands there or where none does, and one that does not check out
// never reaches the site nor leaves anything beside it.
TEST_F(ManagerTest, ASmallFileSentWholeIsCheckedAndInPlaceBeforeTheAnswer) {
  Bytes content(3000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13);
  const std::string hash = registry->get_crypto()->crypto_hash_data(content.data(), content.size(), 4);
  auto packed = registry->get_compress()->compress_buf(buf(content), 2, 1);
  struct Case {
    const char* what;
    std::uint64_t block_id;
    std::uint32_t codec;
    Bytes payload;
    std::string hash;
    std::uint32_t reply;
    const char* standing;  // the page there before, if any
  } cases[] = {
      {"stored", 5, 1, content, hash, NFT_REPLY_OK, nullptr},
      {"packed", 5, 2, Bytes(packed->cbuf_data(), packed->cbuf_data() + packed->cbuf_size()), hash,
       NFT_REPLY_OK, nullptr},
      {"over a page", 5, 1, content, hash, NFT_REPLY_OK, "tampered"},
      {"another hash", 5, 1, content, std::string(64, 'a'), NFT_REPLY_FAILED, nullptr},
      {"another hash over a page", 5, 1, content, std::string(64, 'a'), NFT_REPLY_FAILED, "tampered"},
      {"a block of another transfer", 6, 1, content, hash, NFT_REPLY_FAILED, nullptr},
  };
  for (const auto& c : cases) {
    log->clear();
    fs::remove_all(root / "www" / "d");
    if (c.standing) {
      fs::create_directories(root / "www" / "d");
      std::ofstream(root / "www" / "d" / "p.html") << c.standing;
    }
    auto link = std::make_shared<RecordingLink>();
    TransferMessage m = decode_transfer_message_bytes(request(NFT_OP_ADD_FILE, "d/p.html", 5, 3000, c.hash));
    m.inline_block = encode_block_message(
        {c.block_id, 0, 3000, c.codec, static_cast<std::uint32_t>(c.payload.size())}, c.payload.data());
    manager->on_transfer_request_msg(0, 4, buf(encode_transfer_message(m)), link);
    ASSERT_EQ(link->replies.size(), 1u) << c.what;
    EXPECT_EQ(u32_at(link->replies[0].bytes, 0), c.reply) << c.what;
    EXPECT_TRUE(link->sent().empty()) << c.what;  // no result message follows the answer
    EXPECT_EQ(manager->count_receiving_tasks(), 0u) << c.what;
    EXPECT_FALSE(fs::exists(root / "www" / ".vorn-partial" / "d" / "p.html.nftcache")) << c.what;
    if (c.reply == NFT_REPLY_OK) {
      std::ifstream in(root / "www" / "d" / "p.html", std::ios::binary);
      EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), content) << c.what;
      EXPECT_EQ(log->find("[Recv-Over]").size(), 1u) << c.what;
    } else if (c.standing) {
      std::ifstream in(root / "www" / "d" / "p.html");
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), c.standing)
          << c.what;
    } else {
      EXPECT_FALSE(fs::exists(root / "www" / "d" / "p.html")) << c.what;
    }
    if (c.reply != NFT_REPLY_OK) EXPECT_EQ(log->find("[Failed]").size(), 1u) << c.what;
    std::vector<std::string> names;
    if (fs::exists(root / "www" / "d"))
      for (const auto& e : fs::directory_iterator(root / "www" / "d")) names.push_back(e.path().filename().string());
    const bool page = c.reply == NFT_REPLY_OK || c.standing;
    EXPECT_EQ(names, page ? std::vector<std::string>{"p.html"} : std::vector<std::string>{}) << c.what;
  }
}

// The sender puts a small file into its request; a receiver that answers
// with "send all" (one that knows nothing of it) gets the file in blocks, and
// later files on that link go the old way from the start.
TEST_F(ManagerTest, ASmallFileGoesWholeUnlessThePeerAsksForItsData) {
  Bytes content(3000, 'x');
  auto link = std::make_shared<RecordingLink>();
  link->scripted_answer = encode_reply(NFT_REPLY_SEND_ALL, {});
  auto file = root / "src.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), 3000);
  for (int round = 0; round < 2; ++round) {
    auto task = manager->create_transfer_policy();
    task->set_peer_connection(link);
    task->set_op(NFT_OP_ADD_FILE);
    task->set_file_obj_path(vorn::from_utf8(file.string()));
    task->set_rel_path("src.bin");
    manager->submit_transfer(task);
    ASSERT_TRUE(vorn::testing::eventually([&] { return link->sent_count() == std::size_t(round) + 1; }));
    std::lock_guard<std::mutex> lock(link->mutex);
    ASSERT_EQ(link->requests.size(), std::size_t(round) + 1);
    TransferMessage m = decode_transfer_message_bytes(link->requests.back());
    EXPECT_EQ(m.file_size, 3000u);
    EXPECT_EQ(m.file_hash, registry->get_crypto()->crypto_hash_data(content.data(), 3000, m.hash_alg));
    if (round == 0) {
      ASSERT_FALSE(m.inline_block.empty());
      BlockHeader h = decode_block_header(m.inline_block.data(), m.inline_block.size());
      EXPECT_EQ(h.transfer_id, m.transfer_id);
      EXPECT_EQ(h.raw_length, 3000u);
      EXPECT_EQ(h.payload_length + kBlockHeader, m.inline_block.size());
    } else {
      EXPECT_TRUE(m.inline_block.empty());
    }
    // The blocks asked for: the whole file again.
    BlockHeader sent = decode_block_header(link->sends.back().bytes.data(), link->sends.back().bytes.size());
    EXPECT_EQ(link->sends.back().cmd_or_request, NFT_CMD_DATA);
    EXPECT_EQ(sent.raw_length, 3000u);
  }
}

// A file read whole where its hash was taken goes as it was read: a change
// to the file since then does not go under that hash.
TEST_F(ManagerTest, ASmallFileGoesAsItWasReadForItsHash) {
  const Bytes hashed(3000, 'h');
  auto file = root / "src.bin";
  std::ofstream(file, std::ios::binary) << std::string(2000, 'n');  // changed since
  auto link = std::make_shared<RecordingLink>();
  link->scripted_answer = encode_reply(NFT_REPLY_OK, {});
  auto task = manager->create_transfer_policy();
  task->set_peer_connection(link);
  task->set_op(NFT_OP_ADD_FILE);
  task->set_file_obj_path(vorn::from_utf8(file.string()));
  task->set_rel_path("src.bin");
  task->set_check_hash(true);
  task->set_hash_algorithm(4);
  const std::string hash = registry->get_crypto()->crypto_hash_data(hashed.data(), hashed.size(), 4);
  task->set_file_hash(hash);
  task->set_file_content(buf(hashed));
  manager->submit_transfer(task);
  ASSERT_TRUE(vorn::testing::eventually([&] {
    std::lock_guard<std::mutex> lock(link->mutex);
    return !link->requests.empty();
  })) << "the request never went";
  std::lock_guard<std::mutex> lock(link->mutex);
  ASSERT_EQ(link->requests.size(), 1u);
  TransferMessage m = decode_transfer_message_bytes(link->requests.back());
  EXPECT_EQ(m.file_size, hashed.size());
  EXPECT_EQ(m.file_hash, hash);
  ASSERT_FALSE(m.inline_block.empty());
  BlockHeader h = decode_block_header(m.inline_block.data(), m.inline_block.size());
  ASSERT_EQ(h.raw_length, hashed.size());
  CBufPtr payload = buf(Bytes(m.inline_block.begin() + kBlockHeader, m.inline_block.end()));
  if (h.codec != NFT_CODEC_STORED) payload = registry->get_compress()->decompress_buf(payload, h.codec, h.raw_length);
  EXPECT_EQ(Bytes(payload->cbuf_data(), payload->cbuf_data() + payload->cbuf_size()), hashed);
}

// A link that answers every request from a thread of its own, as the net
// link's connection thread does, and notes where each call came from.
class ThreadedLink : public RecordingLink {
 public:
  ~ThreadedLink() override {
    // The last holder may let go on an answering thread itself.
    for (auto& t : answerers)
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
  }
  void net_link_request_async(std::uint32_t cmd, const CBufPtr& body, std::uint32_t timeout_ms,
                              RequestDone done) override {
    requested_on = std::this_thread::get_id();
    CBufPtr answer;
    net_link_request(answer, cmd, body, timeout_ms);
    std::lock_guard<std::mutex> lock(threads_mutex);
    answerers.emplace_back([this, answer, done] {
      answering = std::this_thread::get_id();
      done(answer, {});
    });
  }
  void net_link_send(std::uint32_t cmd, const CBufPtr& body, bool flag) override {
    if (std::this_thread::get_id() == answering) sent_on_answering_thread = true;
    RecordingLink::net_link_send(cmd, body, flag);
  }
  std::mutex threads_mutex;
  std::vector<std::thread> answerers;
  std::atomic<std::thread::id> requested_on{}, answering{};
  std::atomic<bool> sent_on_answering_thread{false};
};

// A small file given with its bytes goes from the thread that submits it and
// the answer that ends it ends it where it lands; an answer that asks for
// the file's blocks has them sent from elsewhere: the link's own thread
// waits for nothing (a full link would never drain).
TEST_F(ManagerTest, AFileGivenWithItsBytesGoesFromTheSubmitterAndDataNeverGoesFromTheAnsweringThread) {
  const Bytes content(3000, 'g');
  const auto file = root / "given.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), 3000);
  const std::string hash = registry->get_crypto()->crypto_hash_data(content.data(), content.size(), 4);
  struct Case {
    std::uint32_t answer;
    bool data_sent;
    bool ended_on_answering_thread;
  } cases[] = {
      {NFT_REPLY_OK, false, true},
      {NFT_REPLY_ALREADY_EXISTS, false, true},
      {NFT_REPLY_SEND_ALL, true, false},
      {NFT_REPLY_DENIED, false, false},
  };
  for (const auto& c : cases) {
    auto link = std::make_shared<ThreadedLink>();
    link->scripted_answer = encode_reply(c.answer, {});
    auto task = manager->create_transfer_policy();
    task->set_peer_connection(link);
    task->set_op(NFT_OP_ADD_FILE);
    task->set_file_obj_path(vorn::from_utf8(file.string()));
    task->set_rel_path("given.bin");
    task->set_check_hash(true);
    task->set_hash_algorithm(4);
    task->set_file_hash(hash);
    task->set_file_content(buf(content));
    std::atomic<std::thread::id> ended_on{};
    task->set_done_handler(std::make_shared<NftDoneHandler>(
        [&ended_on](const CBytebargeTransferPolicyPtr&) { ended_on = std::this_thread::get_id(); }));
    manager->submit_transfer(task);
    EXPECT_EQ(link->requested_on.load(), std::this_thread::get_id()) << c.answer;
    if (c.data_sent) {
      // The file's block goes; its end waits for the receiver's result.
      EXPECT_TRUE(vorn::testing::eventually([&] { return link->sent_count() != 0; })) << c.answer;
    } else {
      EXPECT_EQ(task->wait_result(), c.answer != NFT_REPLY_DENIED) << c.answer;
      ASSERT_TRUE(vorn::testing::eventually([&] { return ended_on.load() != std::thread::id(); })) << c.answer;
      EXPECT_EQ(ended_on.load() == link->answering.load(), c.ended_on_answering_thread) << c.answer;
      EXPECT_EQ(link->sent_count(), 0u) << c.answer;
    }
    EXPECT_FALSE(link->sent_on_answering_thread) << c.answer;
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

// The receiving threads may take a file's blocks in any order, and a block may
// come twice: the file is checked against the announced hash all the same,
// whether it was hashed as the blocks came or read again afterwards.
TEST_F(ManagerTest, BlocksInAnyOrderAreCheckedAgainstTheAnnouncedHash) {
  Bytes content(3 * 4096 + 1000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
  Bytes other = content;
  other[5000] ^= 1;
  auto crypto = registry->get_crypto();
  Bytes garbage(4096, 0xEE);
  struct Block {
    std::size_t offset, size;
    const Bytes* from;  // its bytes at the same offset of this, or of the content
  };
  auto blocks = [&](std::vector<std::size_t> order) {
    std::vector<Block> out;
    for (std::size_t b : order) out.push_back({b * 4096, std::min<std::size_t>(4096, content.size() - b * 4096), nullptr});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    bool hash_matches;
    bool file_is_content;
    std::string hash_text = {};  // announced instead of the hash of the content
  } cases[] = {
      {"in order", blocks({0, 1, 2, 3}), true, true},
      {"reversed", blocks({3, 2, 1, 0}), true, true},
      {"pairs swapped", blocks({1, 0, 3, 2}), true, true},
      {"first block twice", blocks({0, 0, 1, 2, 3}), true, true},
      {"in order, another content announced", blocks({0, 1, 2, 3}), false, false},
      {"reversed, another content announced", blocks({3, 2, 1, 0}), false, false},
      // Bytes 8192..9215 end up those of the overlapping block, which the hash must see.
      {"an overlapping block leaves other bytes",
       {{0, 4096, nullptr}, {8192, 4096, nullptr}, {5120, 4096, &garbage}, {4096, 4096, nullptr},
        {12288, 1000, nullptr}},
       true, false},
      // No digest is longer than a break point holds (128 characters).
      {"in order, a hash too long for a break point announced", blocks({0, 1, 2, 3}), false, false,
       std::string(147, 'c')},
  };
  std::uint64_t id = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    log->clear();
    const std::string rel = "f" + std::to_string(id) + ".html";
    const Bytes& announced = c.hash_matches ? content : other;
    auto link = std::make_shared<RecordingLink>();
    manager->on_transfer_request_msg(
        0, 1,
        buf(request(NFT_OP_ADD_FILE, rel, id, content.size(),
                    c.hash_text.empty() ? crypto->crypto_hash_data(announced.data(), announced.size(), 4)
                                        : c.hash_text)),
        link);
    ASSERT_EQ(link->replies.size(), 1u);
    ASSERT_EQ(u32_at(link->replies[0].bytes, 0), NFT_REPLY_SEND_ALL);
    for (const auto& b : c.blocks) {
      const std::uint8_t* bytes = b.from ? b.from->data() : content.data() + b.offset;
      manager->on_append_data_msg(
          buf(encode_block_message({id, b.offset, b.size, 1, static_cast<std::uint32_t>(b.size)}, bytes)), link);
    }
    auto sent = link->sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(u32_at(sent.back().bytes, 0), NFT_OP_TRANSFER_RESULT);
    EXPECT_EQ(u32_at(sent.back().bytes, 44), c.file_is_content ? NFT_RESULT_PEER_GOT_IT : NFT_RESULT_PEER_NOT_GOT_IT);
    if (c.file_is_content) {
      EXPECT_EQ(vorn::testing::read_file(root / "www" / rel), std::string(content.begin(), content.end()));
    } else {
      EXPECT_FALSE(fs::exists(root / "www" / rel));
      EXPECT_EQ(log->find("[Error! Cache file hash checking NOT passed]").size(), 1u);
    }
    EXPECT_FALSE(fs::exists(root / "www" / ".vorn-partial" / (rel + ".nftcache")));
    EXPECT_EQ(manager->count_receiving_tasks(), 0u);
  }
}

// A block that does not shrink goes stored (the kind the peer reads as raw
// bytes); one that does goes packed; either arrives as it was.
TEST_F(ManagerTest, BlocksThatDoNotShrinkGoStoredAndEveryBlockDecodesIntact) {
  cfg->transfer.block_size = 1 << 20;
  auto sender = std::make_shared<CBytebargeTransferMgmtImpl>(registry);
  std::mt19937_64 random(7);
  auto noise = [&](Bytes& b, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) b[i] = static_cast<std::uint8_t>(random());
  };
  const std::size_t mib = 1 << 20;
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    int kind;  // the kind it must go as (-1: the packing kind); 0: either
  } cases[] = {
      {"random", [&] { Bytes b(mib); noise(b, 0, mib); return b; }, NFT_CODEC_STORED},
      {"text", [&] { Bytes b(mib); for (std::size_t i = 0; i < mib; ++i) b[i] = "<p>hi</p>\n"[i % 10]; return b; },
       -1},
      {"random start, zeros after", [&] { Bytes b(mib, 0); noise(b, 0, 64 * 1024); return b; }, 0},
      {"zeros start, random after", [&] { Bytes b(mib, 0); noise(b, 64 * 1024, mib); return b; }, 0},
      {"small random block", [&] { Bytes b(1000); noise(b, 0, b.size()); return b; }, NFT_CODEC_STORED},
  };
  for (std::uint32_t packing : {COMPRESS_ZLIB, COMPRESS_ZSTD}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", kind " + std::to_string(packing));
      const Bytes raw = c.make();
      std::uint32_t kind = 0;
      auto payload = sender->encode_block(buf(raw), {packing, 1}, kind);
      if (c.kind != 0) {
        EXPECT_EQ(kind, c.kind == -1 ? packing : static_cast<std::uint32_t>(c.kind));
      }
      if (kind == NFT_CODEC_STORED) {
        EXPECT_EQ(payload->cbuf_size(), raw.size());
      }
      auto back = manager->decode_block(payload, kind, raw.size());
      EXPECT_EQ(Bytes(back->cbuf_data(), back->cbuf_data() + back->cbuf_size()), raw);
    }
  }
}

// The kind of the blocks to a receiver: the fast one only once it has said in
// a reply that it decodes it (an older one gets zlib, which every receiver
// decodes), none to a peer on this host unless the settings say always or
// the old default; a small file sent whole before any reply goes zlib.
TEST_F(ManagerTest, BlocksGoInTheFastKindOnlyToAReceiverThatDecodesItAndStoredToAPeerOnThisHost) {
  Bytes text(3 * 4096);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = "<p>opening hours</p>\n"[i % 21];
  const Bytes small(text.begin(), text.begin() + 3000);
  struct Case {
    const char* name;
    bool names_kinds;  // its replies say which kinds it decodes
    bool local;
    std::uint32_t mode;
    std::uint32_t blocks_kind;
    std::vector<std::uint32_t> whole_kinds;  // of two small files one after the other
  } cases[] = {
      {"a receiver that names its kinds", true, false, 4, COMPRESS_ZSTD, {COMPRESS_ZLIB, COMPRESS_ZSTD}},
      {"an older receiver", false, false, 4, COMPRESS_ZLIB, {COMPRESS_ZLIB, COMPRESS_ZLIB}},
      {"a peer on this host", true, true, 4, NFT_CODEC_STORED, {NFT_CODEC_STORED, NFT_CODEC_STORED}},
      {"a peer on this host, compress_mode 2", true, true, 2, COMPRESS_ZSTD, {COMPRESS_ZLIB, COMPRESS_ZSTD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg->transfer.compress_mode = c.mode;
    manager = std::make_shared<CBytebargeTransferMgmtImpl>(registry);
    manager->start();
    auto link = std::make_shared<RecordingLink>();
    link->local = c.local;
    auto answer = [&](std::uint32_t code) {
      std::lock_guard<std::mutex> lock(link->mutex);
      link->scripted_answer = c.names_kinds ? encode_reply(code, {}) : zeros_reply(code);
    };
    auto send = [&](const std::string& name, const Bytes& content) {
      std::ofstream(root / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
      auto task = manager->create_transfer_policy();
      task->set_peer_connection(link);
      task->set_op(NFT_OP_ADD_FILE);
      task->set_file_obj_path(vorn::from_utf8((root / name).string()));
      task->set_rel_path(name);
      manager->submit_transfer(task);
    };
    // A small file rides whole in its request: the kind its inline block went with.
    answer(NFT_REPLY_OK);
    std::vector<std::uint32_t> whole;
    for (std::size_t i = 0; i < 2; ++i) {
      send("small.html", small);
      // Its request went and its answer was taken.
      ASSERT_TRUE(vorn::testing::eventually([&] {
        std::lock_guard<std::mutex> lock(link->mutex);
        return link->requests.size() == i + 1;
      }));
      ASSERT_TRUE(vorn::testing::eventually([&] { return manager->count_sending_tasks() == 0; }));
      std::lock_guard<std::mutex> lock(link->mutex);
      TransferMessage m = decode_transfer_message_bytes(link->requests.back());
      ASSERT_FALSE(m.inline_block.empty());
      whole.push_back(decode_block_header(m.inline_block.data(), m.inline_block.size()).codec);
    }
    EXPECT_EQ(whole, c.whole_kinds);
    answer(NFT_REPLY_SEND_ALL);
    send("page.html", text);
    ASSERT_TRUE(vorn::testing::eventually([&] { return link->sent_count() == 3; }));
    Bytes got;
    for (const auto& sent : link->sent()) {
      const Bytes& m = sent.bytes;
      BlockHeader h = decode_block_header(m.data(), m.size());
      EXPECT_EQ(h.codec, c.blocks_kind);
      auto raw = manager->decode_block(buf(Bytes(m.begin() + kBlockHeader, m.end())), received_codec(h.codec), 4096);
      got.insert(got.end(), raw->cbuf_data(), raw->cbuf_data() + raw->cbuf_size());
    }
    EXPECT_EQ(got, text);
  }
}

// Whether packing is tried, and with which kind, by the settings, the
// receiver's kinds and the link's measured pace against the codec's.
TEST(CodecChoice, PacksOnlyWhereTheLinkIsSlowerThanTheCodecAndWithAKindTheReceiverDecodes) {
  const std::uint32_t every = kCodecsOfEveryPeer, ours = kCodecsDecodedHere;
  struct Case {
    const char* name;
    std::uint32_t mode, kind, level;
    bool local;
    std::uint64_t link_rate;     // bytes a second the kernel measured; 0 none
    double codec_rate;           // bytes a second the codec packed; 0 none yet
    std::uint32_t peer_codecs;
    CodecChoice::Plan want;
  } cases[] = {
      {"a link not measured yet", 4, 6, 1, false, 0, 200e6, ours, {6, 1}},
      {"a link faster than the codec", 4, 6, 1, false, 1000000000, 200e6, ours, {1, 0}},
      {"a link slower than the codec", 4, 6, 1, false, 20000000, 200e6, ours, {6, 1}},
      {"a codec not measured yet", 4, 6, 1, false, 1000000000, 0, ours, {6, 1}},
      {"a peer on this host", 4, 6, 1, true, 0, 0, ours, {1, 0}},
      {"a receiver without the kind", 4, 6, 19, false, 0, 0, every, {2, 9}},
      {"never", 1, 6, 1, false, 0, 0, ours, {1, 0}},
      {"kind 1", 2, 1, 1, false, 0, 0, ours, {1, 0}},
      {"always, even kind 1", 3, 1, 1, true, 0, 0, ours, {1, 1}},
      {"mode 2 on this host", 2, 5, 9, true, 1000000000, 200e6, every, {5, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CTransferCfg settings;
    settings.compress_mode = c.mode;
    settings.compress_kind = c.kind;
    settings.compress_level = c.level;
    CodecChoice choice(settings);
    // One block of 1 MB packed in as many seconds as the rate says.
    if (c.codec_rate > 0) choice.note_packed(1000000, std::chrono::nanoseconds(static_cast<long long>(1e15 / c.codec_rate)));
    RecordingLink link;
    link.local = c.local;
    link.rate = c.link_rate;
    const CodecChoice::Plan got = choice.plan(link, c.peer_codecs);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.level, c.want.level);
  }
  // A measure stands while the kernel has none newer (the sender held back).
  CodecChoice choice{CTransferCfg{}};
  choice.note_packed(1000000, std::chrono::milliseconds(5));
  RecordingLink link;
  link.rate = 1000000000;
  EXPECT_EQ(choice.plan(link, kCodecsDecodedHere).kind, NFT_CODEC_STORED);
  link.rate = 0;
  EXPECT_EQ(choice.plan(link, kCodecsDecodedHere).kind, NFT_CODEC_STORED);
  link.rate = 10000000;
  EXPECT_EQ(choice.plan(link, kCodecsDecodedHere).kind, COMPRESS_ZSTD);
}

// A file whose first block does not shrink: the blocks after it go stored
// without a try for a while, then packing is tried again; every block
// arrives as it was read.
TEST_F(ManagerTest, AfterABlockThatDoesNotShrinkPackingIsTriedAgainLaterAndEveryBlockArrivesIntact) {
  const std::size_t blocks = 20;
  Bytes content(blocks * 4096);
  std::mt19937_64 random(11);
  for (std::size_t i = 0; i < 4096; ++i) content[i] = static_cast<std::uint8_t>(random());
  for (std::size_t i = 4096; i < content.size(); ++i) content[i] = "<p>hello</p>\n"[i % 13];
  const auto sending = send_file("mixed.bin", content);
  const auto& link = sending.link;
  const auto& task = sending.task;
  ASSERT_TRUE(vorn::testing::eventually([&] { return link->sent_count() == blocks; }));
  Bytes got;
  std::vector<std::uint32_t> kinds;
  for (const auto& m : link->sent()) {
    BlockHeader h = decode_block_header(m.bytes.data(), m.bytes.size());
    EXPECT_EQ(h.offset, got.size());
    auto payload = buf(Bytes(m.bytes.begin() + kBlockHeader, m.bytes.end()));
    auto raw = manager->decode_block(payload, h.codec, 4096);
    got.insert(got.end(), raw->cbuf_data(), raw->cbuf_data() + raw->cbuf_size());
    kinds.push_back(h.codec);
  }
  EXPECT_EQ(got, content);
  std::vector<std::uint32_t> expected(blocks, COMPRESS_ZSTD);
  for (std::size_t i = 0; i <= 15; ++i) expected[i] = NFT_CODEC_STORED;
  EXPECT_EQ(kinds, expected);
  manager->cancel_transfer(task);
}

// A file large enough to be read and packed on several threads still goes on
// the link block after block, in order, each block once, and comes back whole:
// packed and stored stretches both.
TEST_F(ManagerTest, ALargeFilePackedOnSeveralThreadsGoesOnTheLinkInOrderAndWhole) {
  cfg->transfer.block_size = 64 * 1024;
  manager = std::make_shared<CBytebargeTransferMgmtImpl>(registry);
  manager->start();
  const std::size_t block = 64 * 1024, blocks = 160;  // 10 MiB
  Bytes content(blocks * block);
  std::mt19937_64 random(5);
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = (i / block) % 40 < 20 ? static_cast<std::uint8_t>(random()) : "<td>cell</td>\n"[i % 14];
  // A receiver that takes the hash after the data: it follows, worked out meanwhile.
  const auto sending = send_file("large.bin", content, NFT_REPLY_SEND_HASH_LATER);
  const auto& link = sending.link;
  const auto& task = sending.task;
  ASSERT_TRUE(vorn::testing::eventually([&] { return link->sent_count() >= blocks + 1; }));
  {
    std::lock_guard<std::mutex> lock(link->mutex);
    ASSERT_EQ(link->requests.size(), 1u);
    TransferMessage m = decode_transfer_message_bytes(link->requests[0]);
    EXPECT_TRUE(m.hash_later);
    EXPECT_EQ(m.file_hash, "");
  }
  Bytes got;
  std::set<std::uint32_t> kinds;
  std::vector<TransferMessage> hashes;
  for (const auto& m : link->sent()) {
    if (m.cmd_or_request == NFT_CMD_CONTROL) {
      hashes.push_back(decode_transfer_message_bytes(m.bytes));
      continue;
    }
    BlockHeader h = decode_block_header(m.bytes.data(), m.bytes.size());
    ASSERT_EQ(h.offset, got.size());
    auto raw = manager->decode_block(buf(Bytes(m.bytes.begin() + kBlockHeader, m.bytes.end())), h.codec, block);
    got.insert(got.end(), raw->cbuf_data(), raw->cbuf_data() + raw->cbuf_size());
    kinds.insert(h.codec);
  }
  EXPECT_EQ(link->sent().size(), blocks + 1);
  EXPECT_TRUE(got == content);
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].op, NFT_OP_FILE_HASH);
  EXPECT_EQ(hashes[0].transfer_id, task->get_transfer_id());
  EXPECT_EQ(hashes[0].file_hash, registry->get_crypto()->crypto_hash_data(content.data(), content.size(), 4));
  EXPECT_EQ(kinds, (std::set<std::uint32_t>{NFT_CODEC_STORED, COMPRESS_ZSTD}));
  manager->cancel_transfer(task);
}

// A request marked that the hash follows the data: the file waits in the
// partial-files directory until that hash comes and checks out, whichever
// comes first, the hash or the last block; another hash never puts it in
// place, and ends the receive as soon as both are in.
TEST_F(ManagerTest, AFileWhoseHashFollowsItsDataIsInPlaceOnlyOnceThatHashChecksOut) {
  Bytes content(3 * 4096 + 1000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  auto crypto = registry->get_crypto();
  const std::string right = crypto->crypto_hash_data(content.data(), content.size(), 4);
  struct Case {
    const char* name;
    std::size_t hash_after;  // blocks written before the hash comes
    std::string hash;
    bool placed;
  } cases[] = {
      {"the hash after the data", 4, right, true},
      {"the hash between the blocks", 1, right, true},
      {"another hash after the data", 4, std::string(64, 'a'), false},
      {"another hash between the blocks", 1, std::string(64, 'a'), false},
      {"an empty hash after the data", 4, "", false},
      // No digest is longer than a break point holds (128 characters).
      {"a hash too long for a break point before the data", 0, std::string(147, 'c'), false},
      {"a hash too long for a break point between the blocks", 2, std::string(147, 'c'), false},
      {"a hash too long for a break point after the data", 4, std::string(147, 'c'), false},
  };
  std::uint64_t id = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    log->clear();
    const std::string rel = "h" + std::to_string(id) + ".html";
    auto link = std::make_shared<RecordingLink>();
    TransferMessage m = decode_transfer_message_bytes(request(NFT_OP_ADD_FILE, rel, id, content.size()));
    m.hash_later = true;
    manager->on_transfer_request_msg(0, 1, buf(encode_transfer_message(m)), link);
    ASSERT_EQ(link->replies.size(), 1u);
    ASSERT_EQ(u32_at(link->replies[0].bytes, 0), NFT_REPLY_SEND_HASH_LATER);
    TransferMessage h;
    h.op = NFT_OP_FILE_HASH;
    h.transfer_id = id;
    h.hash_alg = 4;
    h.file_hash = c.hash;
    for (std::size_t b = 0; b < 4; ++b) {
      if (b == c.hash_after) manager->on_transfer_result_msg(buf(encode_transfer_message(h)), link);
      const std::size_t size = std::min<std::size_t>(4096, content.size() - b * 4096);
      manager->on_append_data_msg(
          buf(encode_block_message({id, b * 4096, size, 1, static_cast<std::uint32_t>(size)},
                                   content.data() + b * 4096)),
          link);
    }
    if (c.hash_after == 4) {
      // Every byte is in, the hash not: nothing is in place and the receive waits.
      EXPECT_TRUE(link->sent().empty());
      EXPECT_FALSE(fs::exists(root / "www" / rel));
      EXPECT_EQ(manager->count_receiving_tasks(), 1u);
      manager->on_transfer_result_msg(buf(encode_transfer_message(h)), link);
    }
    auto sent = link->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(u32_at(sent[0].bytes, 0), NFT_OP_TRANSFER_RESULT);
    EXPECT_EQ(u32_at(sent[0].bytes, 44), c.placed ? NFT_RESULT_PEER_GOT_IT : NFT_RESULT_PEER_NOT_GOT_IT);
    if (c.placed)
      EXPECT_EQ(vorn::testing::read_file(root / "www" / rel), std::string(content.begin(), content.end()));
    else
      EXPECT_FALSE(fs::exists(root / "www" / rel));
    EXPECT_FALSE(fs::exists(root / "www" / ".vorn-partial" / (rel + ".nftcache")));
    EXPECT_EQ(manager->count_receiving_tasks(), 0u);
  }
}

// A receive cut off after its hash came resumes for a request that brings no
// hash, against the hash its break point holds; one cut off before starts afresh.
TEST_F(ManagerTest, AReceiveWhoseHashFollowsResumesOnlyOnceTheHashCame) {
  Bytes content(4 * 4096);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 5 + i / 3);
  const std::string right = registry->get_crypto()->crypto_hash_data(content.data(), content.size(), 4);
  for (bool hash_came : {true, false}) {
    SCOPED_TRACE(hash_came ? "cut off after the hash" : "cut off before the hash");
    const std::string rel = hash_came ? "after.bin" : "before.bin";
    const std::uint64_t id = hash_came ? 801 : 802;
    auto link = std::make_shared<RecordingLink>();
    TransferMessage m = decode_transfer_message_bytes(request(NFT_OP_ADD_FILE, rel, id, content.size()));
    m.hash_later = true;
    manager->on_transfer_request_msg(0, 1, buf(encode_transfer_message(m)), link);
    ASSERT_EQ(u32_at(link->replies.at(0).bytes, 0), NFT_REPLY_SEND_HASH_LATER);
    if (hash_came) {
      TransferMessage h;
      h.op = NFT_OP_FILE_HASH;
      h.transfer_id = id;
      h.hash_alg = 4;
      h.file_hash = right;
      manager->on_transfer_result_msg(buf(encode_transfer_message(h)), link);
    }
    manager->on_append_data_msg(buf(encode_block_message({id, 0, 4096, 1, 4096}, content.data())), link);
    manager->on_transfer_result_msg(buf(encode_control_message(NFT_OP_CANCEL_TRANSFER, id, 0)), link);
    ASSERT_EQ(manager->count_receiving_tasks(), 0u);

    m.transfer_id = id + 100;
    manager->on_transfer_request_msg(0, 2, buf(encode_transfer_message(m)), link);
    ASSERT_EQ(link->replies.size(), 2u);
    const Bytes& reply = link->replies[1].bytes;
    if (!hash_came) {
      EXPECT_EQ(u32_at(reply, 0), NFT_REPLY_SEND_HASH_LATER);
    } else {
      ASSERT_EQ(u32_at(reply, 0), NFT_REPLY_RESUME);
      Reply r = decode_reply(reply.data(), reply.size());
      CResumeFromBreakPointFile bp(registry, r.break_point.data(), r.break_point.size());
      EXPECT_EQ(bp.get_hash_text(), right);
      EXPECT_EQ(bp.get_transfer_id(), id);
      // The rest of the file completes it, checked against that hash with no other sent.
      for (std::size_t b = 1; b < 4; ++b)
        manager->on_append_data_msg(
            buf(encode_block_message({id, b * 4096, 4096, 1, 4096}, content.data() + b * 4096)), link);
      auto sent = link->sent();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(u32_at(sent.back().bytes, 44), NFT_RESULT_PEER_GOT_IT);
      EXPECT_EQ(vorn::testing::read_file(root / "www" / rel), std::string(content.begin(), content.end()));
    }
    manager->on_transfer_result_msg(buf(encode_control_message(NFT_OP_CANCEL_TRANSFER, id + 100, 0)), link);
  }
}

// The sender marks a large file's request and works its hash out beside the
// blocks. A receiver that answers otherwise (an older one: "send all") has
// its receive cancelled and gets the request again with the hash first, under
// a new id; the link's next files go hash first from the start.
TEST_F(ManagerTest, AnOlderReceiverGetsTheHashFirstAfterAll) {
  cfg->transfer.block_size = 64 * 1024;
  manager = std::make_shared<CBytebargeTransferMgmtImpl>(registry);
  manager->start();
  manager->set_ask_data_handler(std::make_shared<AcceptInto>(vorn::from_utf8((root / "www").string())));
  Bytes content(8u << 20);
  std::mt19937_64 random(9);
  for (auto& b : content) b = static_cast<std::uint8_t>(random());
  const std::string hash = registry->get_crypto()->crypto_hash_data(content.data(), content.size(), 4);
  const auto sending = send_file("large.bin", content, NFT_REPLY_SEND_ALL);
  const auto& link = sending.link;
  ASSERT_TRUE(vorn::testing::eventually([&] { return link->sent_count() >= 1 + 128; }));
  std::vector<TransferMessage> asked;
  {
    std::lock_guard<std::mutex> lock(link->mutex);
    for (const auto& r : link->requests) asked.push_back(decode_transfer_message_bytes(r));
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].hash_later);
  EXPECT_EQ(asked[0].file_hash, "");
  EXPECT_FALSE(asked[1].hash_later);
  EXPECT_EQ(asked[1].file_hash, hash);
  EXPECT_NE(asked[1].transfer_id, asked[0].transfer_id);
  auto sent = link->sent();
  ASSERT_EQ(sent[0].cmd_or_request, NFT_CMD_CONTROL);
  EXPECT_EQ(u32_at(sent[0].bytes, 0), NFT_OP_CANCEL_TRANSFER);
  EXPECT_EQ(u64_at(sent[0].bytes, 8), asked[0].transfer_id);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].cmd_or_request, NFT_CMD_DATA);
    EXPECT_EQ(u64_at(sent[i].bytes, 0), asked[1].transfer_id);
  }
  manager->cancel_transfer(sending.task);

  auto task = manager->create_transfer_policy();
  task->set_peer_connection(link);
  task->set_op(NFT_OP_ADD_FILE);
  task->set_file_obj_path(vorn::from_utf8((root / "large.bin").string()));
  task->set_rel_path("again.bin");
  manager->submit_transfer(task);
  ASSERT_TRUE(vorn::testing::eventually([&] {
    std::lock_guard<std::mutex> lock(link->mutex);
    return link->requests.size() == 3;
  }));
  {
    std::lock_guard<std::mutex> lock(link->mutex);
    TransferMessage m = decode_transfer_message_bytes(link->requests[2]);
    EXPECT_FALSE(m.hash_later);
    EXPECT_EQ(m.file_hash, hash);
  }
  manager->cancel_transfer(task);
}
