// The need-sync queue: records byte for byte, collapsing of repeated changes,
// per-requester delivery, trimming on a driven clock and the bounded reader.
#include "need_sync_items.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "vorn/registry.h"
#include "vorn/vector_buf.h"

using namespace vorn::testing;
using std::chrono::milliseconds;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const CBufPtr& buf) {
  return Bytes(buf->cbuf_data(), buf->cbuf_data() + buf->cbuf_size());
}
CBufPtr buf_of(const Bytes& b) {
  return std::make_shared<vorn::CVectorBuf>(b);
}
// The first argument is taken by value, so the shared constants can be passed and stay unchanged.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Four bytes of magic, four of version, then an eight-byte count with the high byte first, here 1.
// A request has the same 16 bytes but carries the requester's key in place of the count.
const Bytes kHeader1 = {0x90, 0x00, 0xD9, 0x48, 0x01, 0x33, 0xF0, 0x21, 0, 0, 0, 0, 0, 0, 0, 1};
// A record is four bytes of magic, a four-byte op, a four-byte length and then two zero-terminated
// strings. The length covers both terminators: 7 for a/b.txt, 1 for its zero, 0 for the empty new
// path and 1 for its zero make 9.
const Bytes kRemoveAB = {0x0B, 0x81, 0x83, 0x69, 0,   0,   0,   3,   0, 0, 0,
                         9,    'a',  '/',  'b',  '.', 't', 'x', 't', 0, 0};

class NeedSyncTest : public ::testing::Test {
 protected:
  // The queue is built last because it takes the registry, which by then holds this fixture's own
  // utility, the one whose clock the tests advance.
  NeedSyncTest() {
    registry = create_global_object();
    publish_all(registry);
    registry->set_utility(utility);
    queue = std::make_unique<CNeedSyncItemsForAB>(registry);
  }
  CNeedSyncItemPtr item(std::uint32_t op, std::string path, std::string new_path = {}) {
    auto i = std::make_shared<CNeedSyncItem>(utility);
    i->op = static_cast<NsiOp>(op);
    i->path = std::move(path);
    i->new_path = std::move(new_path);
    return i;
  }
  // What a request of key brings back, as "op:path>new_path".
  std::vector<std::string> fetch(std::uint64_t key) {
    // Runs the full round trip of request, answer and parsing. It is not a passive read: the first
    // fetch of a key sets where that key starts, and later ones use up what they return. A null
    // result, meaning no items, becomes an empty vector.
    auto items = queue->get_items_from_reply(queue->answer_queue_request(queue->make_queue_request(key)));
    std::vector<std::string> out;
    if (items)
      for (auto& i : *items)
        out.push_back(std::to_string(static_cast<std::uint32_t>(i->op)) + ":" + i->path + (i->new_path.empty() ? "" : ">" + i->new_path));
    return out;
  }
  // Compares the whole message, so a test also pins which check refused the data. Another
  // exception type is not caught here and fails the test by itself.
  template <class F>
  void expect_throw(F f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }

  std::shared_ptr<FakeUtility> utility = std::make_shared<FakeUtility>();
  CGlobalClsPtr registry;
  std::unique_ptr<CNeedSyncItemsForAB> queue;
};

TEST_F(NeedSyncTest, RecordsAndRequestAreByteExact) {
  EXPECT_EQ(bytes_of(item(3, "a/b.txt")->to_buffer()), kRemoveAB);
  // Two empty strings still need their terminators, so the smallest length written is 2.
  EXPECT_EQ(bytes_of(item(1, "")->to_buffer()),
            (Bytes{0x0B, 0x81, 0x83, 0x69, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}));
  // The length is 5: x and its zero, then y, z and their zero.
  EXPECT_EQ(bytes_of(item(2, "x", "yz")->to_buffer()),
            (Bytes{0x0B, 0x81, 0x83, 0x69, 0, 0, 0, 2, 0, 0, 0, 5, 'x', 0, 'y', 'z', 0}));
  EXPECT_EQ(bytes_of(queue->make_queue_request(0x0102030405060708)),
            (Bytes{0x90, 0x00, 0xD9, 0x48, 0x01, 0x33, 0xF0, 0x21, 1, 2, 3, 4, 5, 6, 7, 8}));

  auto items = queue->get_items_from_reply(buf_of(cat(kHeader1, kRemoveAB)));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front()->op, NsiOp::remove);
  EXPECT_EQ(items->front()->path, "a/b.txt");
  EXPECT_EQ(items->front()->new_path, "");
}

TEST_F(NeedSyncTest, EachRequesterGetsChangesAfterItsFirstRequestOnce) {
  // Pushed before anyone has asked, so neither key gets to see it.
  queue->push_item(item(1, "before"));
  EXPECT_TRUE(fetch(7).empty());
  queue->push_item(item(1, "a"));
  queue->push_item(item(2, "a", "b"));
  EXPECT_TRUE(fetch(8).empty());  // a second host A starts here
  queue->push_item(item(3, "c"));
  // Key 7 gets all three in the order pushed. Key 8's first request in between took nothing away
  // from it, as each key has its own place in the queue.
  EXPECT_EQ(fetch(7), (std::vector<std::string>{"1:a", "2:a>b", "3:c"}));
  EXPECT_TRUE(fetch(7).empty());
  EXPECT_EQ(fetch(8), (std::vector<std::string>{"3:c"}));
}

TEST_F(NeedSyncTest, RepeatedChangesCollapse) {
  // A change is weighed against the newest waiting one only. The same op and path again adds
  // nothing, and op 3 replaces a waiting op 1 on its path, but op 1 after op 3 is kept. Op 2
  // entries stay even when identical, and a different path in between keeps both changes to p.
  struct Case {
    std::vector<std::tuple<std::uint32_t, std::string, std::string>> pushed;
    std::vector<std::string> queued;
  } cases[] = {
      {{{1, "p", ""}, {1, "p", ""}}, {"1:p"}},
      {{{3, "p", ""}, {3, "p", ""}}, {"3:p"}},
      {{{1, "p", ""}, {3, "p", ""}}, {"3:p"}},
      {{{3, "p", ""}, {1, "p", ""}}, {"3:p", "1:p"}},
      {{{2, "p", "q"}, {2, "p", "q"}}, {"2:p>q", "2:p>q"}},
      {{{1, "p", ""}, {1, "q", ""}, {1, "p", ""}}, {"1:p", "1:q", "1:p"}},
  };
  std::uint64_t key = 100;
  for (const auto& c : cases) {
    // A new key per case starts after the leftovers of earlier cases. The fourth case opens with
    // the same op and path the third ended on and still has to arrive, so a change already handed
    // out must not swallow a new one.
    fetch(++key);
    for (const auto& [op, path, np] : c.pushed) queue->push_item(item(op, path, np));
    EXPECT_EQ(fetch(key), c.queued) << "case " << key - 100;
    fetch(key);
  }
}

TEST_F(NeedSyncTest, TrimmingDropsTheOldestByCountThenByAge) {
  // Registers key 1 before anything is pushed; without it the later fetch would be a first request
  // and return nothing.
  fetch(1);
  for (int i = 0; i < 8; ++i) queue->push_item(item(1, "f" + std::to_string(i)));
  // Cuts eight entries to the newest three, so f0 to f4 go. The clock has not been advanced, so
  // the age limit plays no part.
  queue->shrink_queue(3, 60000);
  EXPECT_EQ(fetch(1), (std::vector<std::string>{"1:f5", "1:f6", "1:f7"}));

  queue->push_item(item(1, "old"));
  utility->clock->advance(milliseconds(600));
  queue->push_item(item(1, "young"));
  utility->clock->advance(milliseconds(400));
  // At this point "old" is 600 + 400 = 1000 ms of age and "young" 400. An entry exactly at the
  // limit is dropped, and the count limit of 100 is far off.
  queue->shrink_queue(100, 1000);
  EXPECT_EQ(fetch(1), (std::vector<std::string>{"1:young"}));
}

TEST_F(NeedSyncTest, BadRequestsAreRefusedAndLeaveTheQueue) {
  fetch(5);
  queue->push_item(item(1, "kept"));
  Bytes low_version = bytes_of(queue->make_queue_request(5));
  // Byte 7 is the lowest byte of the version, so this is one below the version the queue itself
  // writes.
  low_version[7] = 0x20;  // 20181024
  Bytes bad_magic = bytes_of(queue->make_queue_request(5));
  bad_magic[0] = 0;
  expect_throw([&] { queue->answer_queue_request(nullptr); }, "[nsifab,catq] Bad data -1!");
  // All three sizes are short of the 16-byte header. The 8 and 15 byte ones also have a wrong
  // magic, yet report the size, so the length must be checked before any field is read.
  for (std::size_t n : {0, 8, 15})
    expect_throw([&] { queue->answer_queue_request(buf_of(Bytes(n, 0x90))); }, "[nsifab,catq] Bad data -2!");
  expect_throw([&] { queue->answer_queue_request(buf_of(bad_magic)); }, "[nsifab,catq] data corrupted!");
  expect_throw([&] { queue->answer_queue_request(buf_of(low_version)); }, "[nsifab,catq] bad version!");
  // A newer version is accepted, and the answer still carries the queue's own version. The item
  // pushed at the start comes back, which shows that the refused requests did not use up key 5's
  // place.
  Bytes higher = bytes_of(queue->make_queue_request(5));
  higher[7] = 0x22;
  EXPECT_EQ(bytes_of(queue->answer_queue_request(buf_of(higher))),
            cat(kHeader1, bytes_of(item(1, "kept")->to_buffer())));
}

TEST_F(NeedSyncTest, AnswersAreReadWithinTheirBytes) {
  EXPECT_FALSE(queue->get_items_from_reply(nullptr));
  Bytes old_version = cat(kHeader1, kRemoveAB);
  // An older version in an answer gives null without an error, while the same version in a request
  // throws. A null buffer and a count of zero are quiet as well.
  old_version[7] = 0x20;
  EXPECT_FALSE(queue->get_items_from_reply(buf_of(old_version)));
  Bytes none(kHeader1);
  none[15] = 0;
  EXPECT_FALSE(queue->get_items_from_reply(buf_of(none)));

  auto with_record = [&](Bytes rec, std::uint8_t n = 1) {
    Bytes h(kHeader1);
    h[15] = n;
    return cat(h, rec);
  };
  // L = 0: nothing is read past the header, the strings stay empty and the
  // next record follows 12 bytes on.
  Bytes no_strings(kRemoveAB.begin(), kRemoveAB.begin() + 12);
  no_strings[11] = 0;
  const auto read = queue->get_items_from_reply(buf_of(cat(with_record(no_strings, 2), kRemoveAB)));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(read->front()->op, NsiOp::remove);
  EXPECT_TRUE(read->front()->path.empty() && read->front()->new_path.empty());
  EXPECT_EQ(read->back()->path, "a/b.txt");
  Bytes l_too_big(kRemoveAB);
  // Only 9 bytes follow the length field, so 10 would run past the end of the answer.
  l_too_big[11] = 10;
  Bytes l_too_small(kRemoveAB);
  // One byte cannot hold the two terminators.
  l_too_small[11] = 1;
  Bytes unterminated(kRemoveAB);
  // Offset 20 is the last byte, the terminator of the new path.
  unterminated[20] = 'x';
  Bytes path_fills_l(kRemoveAB);
  // Offset 19 is the terminator of the path. The path then runs on to the zero at offset 20 and
  // uses up all 9 bytes, leaving none for the new path.
  path_fills_l[19] = 'x';
  Bytes bad_magic(kRemoveAB);
  bad_magic[3] = 0;
  // The first four rows fail on the header, the rest inside a record, and the messages differ
  // accordingly. The huge count is the largest 64-bit value: a minimum size worked out as 16 + 12
  // * N would wrap round to 4 and let it pass, so the check has to avoid that sum.
  struct Case {
    const char* name;
    Bytes answer;
    std::string error;
  } cases[] = {
      {"short header", Bytes(kHeader1.begin(), kHeader1.begin() + 15), "[nyifab,gnsifrd] bad reply data!"},
      {"header magic", cat({0, 0, 0, 0}, Bytes(kHeader1.begin() + 4, kHeader1.end())),
       "[nyifab,gnsifrd] data corrupted-1!"},
      {"N beyond bytes", with_record(kRemoveAB, 2), "[nyifab,gnsifrd] data corrupted-2!"},
      {"huge N",
       cat({0x90, 0x00, 0xD9, 0x48, 0x01, 0x33, 0xF0, 0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
           kRemoveAB),
       "[nyifab,gnsifrd] data corrupted-2!"},
      {"L past the end", with_record(l_too_big), "[nsi,ifb] data corrupted!"},
      {"L below 2", with_record(l_too_small), "[nsi,ifb] data corrupted!"},
      {"new path unterminated", with_record(unterminated), "[nsi,ifb] data corrupted!"},
      {"path without room for new path", with_record(path_fills_l), "[nsi,ifb] data corrupted!"},
      {"record magic", with_record(bad_magic), "[nsi,ifb] data corrupted!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_throw([&] { queue->get_items_from_reply(buf_of(c.answer)); }, c.error);
  }
}

}  // namespace
