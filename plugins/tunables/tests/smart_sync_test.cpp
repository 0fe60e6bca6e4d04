// Smart sync without the network: host B turning its changes into queued
// items, and host A applying a queue answer to its tree through fix tasks.
#include "smart_sync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <boost/property_tree/ptree.hpp>

#include "fakes/engine_fixture.h"
#include "fakes/fakes.h"
#include "vorn/log_ids.h"
#include "vorn/vector_buf.h"

using namespace vorn::testing;

namespace {

struct TestSmartCfg : CSmartSyncCfg {
  std::uint64_t get_piriod_for_submit_to_b() override { return submit_period; }
  std::uint64_t get_timeout_for_old_pages() override { return 180000; }
  bool get_active_transmission() override { return active; }
  std::uint64_t get_max_queue_size() override { return max_queue; }
  std::uint64_t get_clean_old_in_queue_freq() override { return 30000; }
  std::uint64_t get_time_scope_in_queue() override { return 180000; }
  std::uint64_t get_host_a_req_freq() override { return 1000; }
  bool active = true;
  std::uint64_t submit_period = 10000;
  std::uint64_t max_queue = 100000;
};

// Host B as host A's threads reach it: one link, always up, that records the
// record requests sent on it and answers queue requests through `answer`.
class HostBLink : public FakeNetLink {
 public:
  HostBLink() { ready = true; }
  void net_link_request_for_policy(CBufPtr& out, std::uint32_t cmd, const std::string& policy,
                                   const CBufPtr& body, std::uint32_t timeout_ms) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue_requests.push_back({cmd, policy, timeout_ms});
    }
    out = answer(body);
  }
  std::size_t queue_request_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return queue_requests.size();
  }
  struct Request {
    std::uint32_t cmd;
    std::string policy;
    std::uint32_t timeout_ms;
  };
  std::mutex mutex;
  std::vector<Request> queue_requests;
  std::function<CBufPtr(const CBufPtr&)> answer;
};

class HostBNet : public FakeNet {
 public:
  CNetLinkPtr net_open_link(const std::string&, std::uint16_t) override { return link; }
  std::shared_ptr<HostBLink> link = std::make_shared<HostBLink>();
};

struct OpRecord : StubArp {
  OpRecord(std::uint32_t fop, const std::wstring& path, const std::wstring& new_path = L"") {
    fop_ = fop;
    set_obj_path(path);
    if (!new_path.empty()) set_obj_path_new(new_path);
  }
};

class SmartSyncTest : public EngineTest {
 protected:
  std::shared_ptr<CMonitorPLCImpl> smart_engine(std::uint32_t ab) {
    auto e = engine(ab, "web1", 3);
    e->settings().smart_sync_cfg = cfg;
    e->set_smart_sync(std::make_shared<CSmartSync>(reg.registry, e));
    return e;
  }
  CARPPtr op(std::uint32_t fop, const std::string& rel, const std::string& new_rel = "") {
    return std::make_shared<OpRecord>(fop, full(rel), new_rel.empty() ? L"" : full(new_rel));
  }
  std::vector<std::string> queued(CMonitorPLCImpl& b, std::uint64_t key) {
    auto answer = b.get_need_sync_items(b.get_smart_sync()->get_need_sync_items()->make_queue_request(key));
    auto items = b.get_smart_sync()->get_need_sync_items()->get_items_from_reply(answer);
    std::vector<std::string> out;
    if (items)
      for (auto& i : *items)
        out.push_back(std::to_string(static_cast<std::uint32_t>(i->op)) + ":" + i->path + (i->new_path.empty() ? "" : ">" + i->new_path));
    return out;
  }
  std::shared_ptr<CNeedSyncItemList> items(
      std::vector<std::tuple<NsiOp, std::string, std::string>> list) {
    auto out = std::make_shared<CNeedSyncItemList>();
    for (auto& [o, p, np] : list) {
      auto i = std::make_shared<CNeedSyncItem>(reg.registry->get_utility());
      i->op = o;
      i->path = p;
      i->new_path = np;
      out->push_back(i);
    }
    return out;
  }

  // The smart-sync threads on a driven clock, host B behind a scripted link.
  void drive_threads() {
    utility()->util_set_clock(clock);
    old_net = reg.registry->get_net();
    reg.registry->set_net(net);
  }
  void TearDown() override {
    if (old_net) {
      // The threads leave at the top of their next cycle once their policy is gone.
      net->link->answer = nullptr;
      for (auto& e : engines) e->stop();
      engines.clear();
      for (int i = 0; i < 3; ++i) clock->advance(std::chrono::hours(1));
      EXPECT_TRUE(eventually([&] { return clock->waiters() == 0; })) << "a smart-sync thread never ended";
      reg.registry->set_net(old_net);
    }
    EngineTest::TearDown();
  }
  // Waits until `threads` threads sleep on the clock and `sleeps` sleeps have begun.
  void await_sleeping(int threads, int sleeps) {
    ASSERT_TRUE(eventually([&] { return clock->waiters() == threads && clock->waits_started() == sleeps; }))
        << "waiters " << clock->waiters() << ", sleeps " << clock->waits_started();
  }
  std::vector<std::string> foi_requests() {
    std::vector<std::string> out;
    for (auto& m : net->link->sent()) {
      EXPECT_EQ(m.cmd, UADC_QUERY_FOI_3);
      out.push_back(m.body);
    }
    return out;
  }
  std::size_t lines_with(const std::string& fragment) { return infos(fragment).size(); }

  std::shared_ptr<TestSmartCfg> cfg = std::make_shared<TestSmartCfg>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<HostBNet> net = std::make_shared<HostBNet>();
  std::shared_ptr<CNet> old_net;
};

TEST_F(SmartSyncTest, HostBQueuesWriteRenameAndRemoveChangesWithinItsDirectory) {
  auto b = smart_engine(2);
  EXPECT_TRUE(queued(*b, 7).empty());
  const std::pair<std::uint32_t, const char*> changes[] = {{ARP_FOP_CREATE, "a/new.txt"},
                                                           {ARP_FOP_WRITE_CONTENT, "a/w.txt"},
                                                           {ARP_FOP_READ, "a/read.txt"},
                                                           {ARP_FOP_OPEN_NOT_FOUND, "a/nf.txt"},
                                                           {ARP_FOP_REMOVE, "a/b.txt"}};
  for (auto [fop, rel] : changes) b->put_need_sync_items(op(fop, rel));
  b->put_need_sync_items(op(ARP_FOP_RENAME, "a/old.txt", "a/renamed.txt"));
  EXPECT_EQ(queued(*b, 7),
            (std::vector<std::string>{"1:a/new.txt", "1:a/w.txt", "3:a/b.txt", "2:a/old.txt>a/renamed.txt"}));

  cfg->active = false;
  b->put_need_sync_items(op(ARP_FOP_REMOVE, "a/c.txt"));
  EXPECT_TRUE(queued(*b, 7).empty());

  auto a = smart_engine(1);
  for (auto call : {std::function<void()>([&] { a->put_need_sync_items(op(ARP_FOP_REMOVE, "x")); }),
                    std::function<void()>([&] { a->get_need_sync_items(nullptr); })}) {
    try {
      call();
      ADD_FAILURE() << "an A policy took a host-B call";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Bad ab_flag! Only accept B policy.");
    }
  }
}

TEST_F(SmartSyncTest, HostAAppliesRemovesAndRenamesAndRefusesPathsOutsideItsDirectory) {
  write("a/b.txt", "x");
  write("a/old.txt", "y");
  auto a = smart_engine(1);
  a->get_smart_sync()->process_need_sync_items(nullptr, a,
                                         items({{NsiOp::remove, "a/b.txt", ""},
                                                {NsiOp::remove, "../x", ""},
                                                {NsiOp{9}, "a/b.txt", ""},
                                                {NsiOp::rename, "a/old.txt", "a/new.txt"},
                                                {NsiOp::rename, "a/gone.txt", "a/fetched.txt"},
                                                {NsiOp::rename, "a/old.txt", "/etc/passwd"},
                                                {NsiOp::remove, "", ""}}));
  auto tasks = deedhand->tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].kind, FONCR_SYNC_REMOVE_FILE);
  EXPECT_EQ(tasks[0].record->get_obj_path_w(), full("a/b.txt"));
  EXPECT_EQ(tasks[1].kind, FONCR_SYNC_FILE_RENAME);
  EXPECT_EQ(tasks[1].record->get_obj_path_w(), full("a/old.txt"));
  EXPECT_EQ(tasks[1].record->get_obj_path_new_w(), full("a/new.txt"));

  EXPECT_EQ(infos("Number of items which need to be sync: "),
            std::vector<std::string>{
                "T:[Smart-Sync] T:[Active Transmission] Number of items which need to be sync: 7"});
  EXPECT_EQ(infos("Request FOI: "),
            std::vector<std::string>{"T:[Smart-Sync] T:Request FOI: [web1] a/fetched.txt"});
  auto refused = infos("escapes the policy directory");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find("[Remove]"), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find("../x"), std::string::npos) << refused[0];
  EXPECT_NE(refused[1].find("[Rename]"), std::string::npos) << refused[1];
  auto unknown = infos("[Unknown-SSSEAT]=9");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_NE(unknown[0].find("Unknown OP: 9"), std::string::npos);
  for (auto& l : reg.log->lines())
    if (l.text.find("escapes") != std::string::npos || l.text.find("Unknown OP") != std::string::npos)
      EXPECT_EQ(l.level, 2u);
}

TEST_F(SmartSyncTest, HostAAppliesChangesToNamesOutsideAscii) {
  const std::string dir = "\xE7\xAB\x99\xE7\x82\xB9-st\xC3\xA4ge";
  write(dir + "/\xD0\x9A\xD0\xB8\xD1\x80.txt", "x");
  auto a = smart_engine(1);
  a->get_smart_sync()->process_need_sync_items(nullptr, a,
                                         items({{NsiOp::remove, dir + "/\xD0\x9A\xD0\xB8\xD1\x80.txt", ""}}));
  auto tasks = deedhand->tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].record->get_obj_path_w(), full(dir + "/\xD0\x9A\xD0\xB8\xD1\x80.txt"));
  EXPECT_TRUE(infos("escapes the policy directory").empty());
}

TEST_F(SmartSyncTest, AClosedLockDropsTheAnswer) {
  write("a/b.txt", "x");
  auto lever = std::dynamic_pointer_cast<FakeXlever>(reg.registry->get_xlever());
  ASSERT_TRUE(lever);
  lever->active = false;
  auto a = smart_engine(1);
  a->get_smart_sync()->process_need_sync_items(nullptr, a, items({{NsiOp::remove, "a/b.txt", ""}}));
  lever->active = true;
  EXPECT_TRUE(deedhand->tasks().empty());
  EXPECT_EQ(infos("Lock dir control is enabled.").size(), 1u);
}

TEST_F(SmartSyncTest, HostBRecordsDecideWhetherHostAFixesItsObject) {
  // Host B describes its objects as it answers a record request.
  auto b = smart_engine(2);
  b->settings().ext_monitor_flags = 1 | 2 | 4;  // the records carry attributes and times
  auto described = [&](const std::string& rel) {
    auto info = vorn::tunables::make_file_obj_info(reg.registry, root.wstring());
    info->set_relative_path(vorn::from_utf8(rel));
    b->build_b_obj_info(info);
    return info;
  };
  auto extra = described("a/extra.txt");  // host B lacks it
  write("a/same.txt", "same");
  write("a/changed.txt", "v1");
  write("a/extra.txt", "x");
  write("a/missing.txt", "m");
  auto same = described("a/same.txt");
  auto changed = described("a/changed.txt");
  auto missing = described("a/missing.txt");
  ASSERT_TRUE(extra->is_not_exist());
  std::filesystem::remove(root / "a/missing.txt");
  write("a/changed.txt", "v2, longer");
  auto a = smart_engine(1);
  a->settings().ext_monitor_flags = 1 | 2 | 4;
  for (auto& peer : {same, changed, extra, missing}) a->smart_sync_check_obj(peer);

  // The equal object gets its line and no task; each other one task with the comparison's reason.
  std::map<std::string, std::uint32_t> kinds = task_kinds();
  EXPECT_EQ(kinds, (std::map<std::string, std::uint32_t>{{s("a/changed.txt"), FONCR_SYNC_UPDATE_FILE},
                                                         {s("a/extra.txt"), FONCR_SYNC_REMOVE_FILE},
                                                         {s("a/missing.txt"), FONCR_SYNC_CREATE_FILE}}));
  std::vector<std::string> ok;
  for (auto& l : reg.log->lines())
    if (l.text.find("It is OK.") != std::string::npos) {
      EXPECT_EQ(l.level, 7u);
      ok.push_back(l.text.substr(l.text.find(" [info]=") + 8));
    }
  EXPECT_EQ(ok, std::vector<std::string>{"T:[Smart-Sync] It is OK." + s("a/same.txt")});
  // The task carries host B's record, which the fetch compares against.
  for (auto& t : deedhand->tasks()) EXPECT_TRUE(t.record);

  EXPECT_EQ(thrown_text([&] { b->smart_sync_check_obj(same); }), "Bad ab_flag! Only accept A policy.");
}

TEST_F(SmartSyncTest, HostBDescribesOnlyObjectsHostAMayHave) {
  write("a/f.txt", "f");
  write("skip/s.txt", "s");
  std::filesystem::create_directories(root / "d");
  std::filesystem::create_directories(tmp / "elsewhere");
  std::ofstream(tmp / "elsewhere" / "secret") << "outside";
  std::filesystem::create_directory_symlink(tmp / "elsewhere", root / "out");
  auto b = smart_engine(2);
  boost::property_tree::ptree items;
  items.add("skip.path", "skip");
  auto parsed = reg.registry->get_cfg()->cfg_parse_condition_items(items, b->settings().dir, b->settings().plc_name);
  utility()->util_make_keyed_index(b->settings().exception_index);
  for (auto& item : *parsed)
    for (auto& p : item->get_paths()) b->settings().exception_index->index_add(p, boost::any(item), true);

  struct Case {
    const char* rel;
    bool exists, is_dir;
  } cases[] = {
      {"a/f.txt", true, false},     {"d", true, true},
      {"a/none.txt", false, false}, {"skip/s.txt", false, false},  // an excepted file is not synchronised
      {"out/secret", false, false}, {"../elsewhere/secret", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto info = vorn::tunables::make_file_obj_info(reg.registry, root.wstring());
    info->set_relative_path(vorn::from_utf8(c.rel));
    b->build_b_obj_info(info);
    EXPECT_EQ(info->is_not_exist(), !c.exists);
    if (c.exists) {
      EXPECT_EQ(info->is_dir(), c.is_dir);
      if (!c.is_dir) EXPECT_EQ(info->get_file_hash(), reg.registry->get_crypto()->crypto_hash_text("f", 4));
    }
  }
  auto refused = infos("Path escapes the policy directory!");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find("out/secret"), std::string::npos) << refused[0];
  for (auto& l : reg.log->lines())
    if (l.text.find("escapes") != std::string::npos) EXPECT_EQ(l.level, 2u);

  auto a = smart_engine(1);
  EXPECT_EQ(thrown_text([&] {
              a->build_b_obj_info(vorn::tunables::make_file_obj_info(reg.registry, root.wstring()));
            }),
            "Bad ab_flag! Only accept B policy.");
}

TEST_F(SmartSyncTest, HostBRecordsLeadingOutOfTheDirectoryAreDropped) {
  // A link among the parent directories that leads out of the policy directory.
  std::filesystem::create_directories(tmp / "elsewhere");
  std::ofstream(tmp / "elsewhere" / "f.txt") << "outside";
  std::filesystem::create_directory_symlink(tmp / "elsewhere", root / "out");
  auto through_link = record_of("out/f.txt");
  through_link->mark_not_exist();
  auto a = smart_engine(1);
  a->smart_sync_check_obj(through_link);
  EXPECT_TRUE(deedhand->tasks().empty());
  auto refused = infos("Path escapes the policy directory!");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("out/f.txt"), std::string::npos) << refused[0];
  for (auto& l : reg.log->lines())
    if (l.text.find("escapes") != std::string::npos) EXPECT_EQ(l.level, 2u);

  // A need-sync item through the same link is refused the same way.
  a->get_smart_sync()->process_need_sync_items(nullptr, a, items({{NsiOp::remove, "out/f.txt", ""}}));
  EXPECT_TRUE(deedhand->tasks().empty());
  EXPECT_EQ(infos("Path escapes the policy directory!").size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(tmp / "elsewhere" / "f.txt"));
}

TEST_F(SmartSyncTest, ChangeCountersCountTypesOneToFifteen) {
  auto a = smart_engine(1);
  EXPECT_EQ(a->inc_change_counter(3), 1u);
  EXPECT_EQ(a->inc_change_counter(3), 2u);
  EXPECT_EQ(a->get_change_counter(3), 2u);
  EXPECT_EQ(a->inc_change_counter(15), 1u);
  EXPECT_EQ(a->get_change_counter(1), 0u);
  // Valid types without a counter.
  EXPECT_EQ(a->inc_change_counter(20), 0u);
  EXPECT_EQ(a->get_change_counter(20), 0u);
  EXPECT_EQ(a->get_change_counter(16), 0u);
  for (std::uint32_t bad : {0u, 26u, 0xFFFFFFFFu}) {
    EXPECT_EQ(thrown_text([&] { a->get_change_counter(bad); }), "[mpi,ooc] bad cfs type!") << bad;
    EXPECT_EQ(thrown_text([&] { a->inc_change_counter(bad); }), "[mpi,ooc] bad cfs type!") << bad;
  }

  // Counted from several threads at once, nothing is lost.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) a->inc_change_counter(7);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(a->get_change_counter(7), 4000u);
}

TEST_F(SmartSyncTest, SubmitThreadAsksAgainOncePerPeriodForObjectsThatKeptChanging) {
  drive_threads();
  cfg->active = false;  // the submit thread alone
  write("a/x.txt", "1");
  auto a = smart_engine(1);
  a->get_smart_sync()->start_smart_sync();
  await_sleeping(1, 1);

  // The first change is asked for at once; more changes wait for the next pass.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a->submit_to_smart_sync(op(ARP_FOP_WRITE_CONTENT, "a/x.txt")));
  EXPECT_EQ(foi_requests(), std::vector<std::string>{"a/x.txt"});
  // A change of an object that is gone is asked for at once and not remembered.
  a->submit_to_smart_sync(op(ARP_FOP_REMOVE, "a/gone.txt"));
  a->submit_to_smart_sync(op(ARP_FOP_REMOVE, "a/gone.txt"));
  EXPECT_EQ(foi_requests(), (std::vector<std::string>{"a/x.txt", "a/gone.txt", "a/gone.txt"}));

  auto passes = [&] { return static_cast<std::size_t>(lines_with("Total files currently awared: ")); };
  EXPECT_TRUE(advance_through(*clock, std::chrono::milliseconds(10000), passes));
  await_sleeping(1, 2);
  EXPECT_EQ(foi_requests().size(), 4u);
  EXPECT_EQ(foi_requests().back(), "a/x.txt");
  EXPECT_EQ(infos("Number of file objects of which need to be checked again: ").back(),
            "T:[Smart-Sync] T:Number of file objects of which need to be checked again: 1");
  EXPECT_EQ(infos("Total files currently awared: ").back(),
            "T:[Smart-Sync] T:Total files currently awared: 1");

  // Quiet passes ask nothing; the object is forgotten by the pass at 180000 ms
  // after its last change, so the pass after that counts none.
  int sleeps = 2;
  for (int t = 20000; t <= 190000; t += 10000) {
    clock->advance(std::chrono::milliseconds(10000));
    await_sleeping(1, ++sleeps);
  }
  EXPECT_EQ(foi_requests().size(), 4u);
  EXPECT_EQ(infos("Total files currently awared: ").back(),
            "T:[Smart-Sync] T:Total files currently awared: 0");
  // Forgotten: its next change is asked for at once again.
  a->submit_to_smart_sync(op(ARP_FOP_WRITE_CONTENT, "a/x.txt"));
  EXPECT_EQ(foi_requests().size(), 5u);

  // With the lock-dir control on, a pass sends nothing but still clears the marks.
  a->submit_to_smart_sync(op(ARP_FOP_WRITE_CONTENT, "a/x.txt"));
  auto lever = std::dynamic_pointer_cast<FakeXlever>(reg.registry->get_xlever());
  ASSERT_TRUE(lever);
  lever->active = false;
  clock->advance(std::chrono::milliseconds(10000));
  await_sleeping(1, ++sleeps);
  lever->active = true;
  EXPECT_EQ(lines_with("Lock dir control is enabled. Auto check file objects is disabled."), 1u);
  clock->advance(std::chrono::milliseconds(10000));
  await_sleeping(1, ++sleeps);
  EXPECT_EQ(foi_requests().size(), 5u);

  // The count is logged at level 5 once five minutes have passed since the thread began, else at 6.
  while (sleeps < 31) {
    clock->advance(std::chrono::milliseconds(10000));
    await_sleeping(1, ++sleeps);
  }
  std::vector<std::uint32_t> levels;
  for (auto& l : reg.log->lines())
    if (l.text.find("Total files currently awared: ") != std::string::npos) levels.push_back(l.level);
  ASSERT_EQ(levels.size(), 30u);
  for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(levels[i], i == 29 ? 5u : 6u) << "pass " << i + 1;
}

TEST_F(SmartSyncTest, RequestThreadAsksHostBsQueueEachPeriodAndAppliesIt) {
  drive_threads();
  cfg->submit_period = 3600000;  // the request thread alone moves in this test
  write("a/b.txt", "x");
  write("a/c.txt", "y");
  // Host B: a Smart-Sync B policy whose queue answers host A's requests.
  auto b = smart_engine(2);
  net->link->answer = [b](const CBufPtr& request) { return b->get_need_sync_items(request); };
  auto a = smart_engine(1);
  a->get_smart_sync()->start_smart_sync();
  await_sleeping(2, 2);

  auto requests = [&] { return net->link->queue_request_count(); };
  EXPECT_TRUE(advance_through(*clock, std::chrono::milliseconds(1000), requests));
  await_sleeping(2, 3);
  {
    std::lock_guard<std::mutex> lock(net->link->mutex);
    EXPECT_EQ(net->link->queue_requests[0].cmd, UADC_REQ_SYNC_QUEUE);
    EXPECT_EQ(net->link->queue_requests[0].policy, "web1");
    EXPECT_EQ(net->link->queue_requests[0].timeout_ms, 30000u);
  }
  // Host B's changes after the first request reach host A with the next one.
  b->put_need_sync_items(op(ARP_FOP_REMOVE, "a/b.txt"));
  b->put_need_sync_items(op(ARP_FOP_WRITE_CONTENT, "a/c.txt"));
  EXPECT_TRUE(advance_through(*clock, std::chrono::milliseconds(1000), requests));
  await_sleeping(2, 4);
  ASSERT_EQ(deedhand->tasks().size(), 1u);
  EXPECT_EQ(deedhand->tasks()[0].kind, FONCR_SYNC_REMOVE_FILE);
  EXPECT_EQ(deedhand->tasks()[0].record->get_obj_path_w(), full("a/b.txt"));
  EXPECT_EQ(foi_requests(), std::vector<std::string>{"a/c.txt"});
  EXPECT_EQ(lines_with("Number of items which need to be sync: 2"), 1u);
  // An empty queue brings nothing.
  EXPECT_TRUE(advance_through(*clock, std::chrono::milliseconds(1000), requests));
  await_sleeping(2, 5);
  EXPECT_EQ(deedhand->tasks().size(), 1u);
  EXPECT_EQ(lines_with("Number of items which need to be sync"), 1u);

  // Host B down: no request, no line; the thread goes on asking.
  net->link->ready = false;
  clock->advance(std::chrono::milliseconds(1000));
  await_sleeping(2, 6);
  EXPECT_EQ(requests(), 3u);
  EXPECT_EQ(lines_with("[B Host NOT online]"), 0u);
  net->link->ready = true;
  EXPECT_TRUE(advance_through(*clock, std::chrono::milliseconds(1000), requests));
  await_sleeping(2, 7);
  // A damaged answer is the cycle's error line; the next cycle asks again.
  net->link->answer = [](const CBufPtr&) { return std::make_shared<vorn::CVectorBuf>(std::string("short")); };
  EXPECT_TRUE(advance_through(*clock, std::chrono::milliseconds(1000), requests));
  await_sleeping(2, 8);
  auto damaged = infos("[ss,teharbq,");
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_NE(damaged[0].find("[nyifab,gnsifrd] bad reply data!"), std::string::npos) << damaged[0];
  EXPECT_TRUE(advance_through(*clock, std::chrono::milliseconds(1000), requests));
}

TEST_F(SmartSyncTest, CleanThreadTrimsHostBsQueuesEveryPeriod) {
  drive_threads();
  cfg->max_queue = 3;
  auto b = smart_engine(2);
  EXPECT_TRUE(queued(*b, 7).empty());  // the first request makes the key's queue
  b->get_smart_sync()->start_smart_sync();
  await_sleeping(1, 1);
  for (int i = 0; i < 5; ++i) b->put_need_sync_items(op(ARP_FOP_REMOVE, "a/" + std::to_string(i)));

  auto shrinks = [&] { return static_cast<std::size_t>(lines_with("Shrink queue...")); };
  EXPECT_TRUE(advance_through(*clock, std::chrono::milliseconds(30000), shrinks));
  await_sleeping(1, 2);
  EXPECT_EQ(queued(*b, 7), (std::vector<std::string>{"3:a/2", "3:a/3", "3:a/4"}));

  // By age: an item queued 180000 ms ago goes, a younger one stays.
  b->put_need_sync_items(op(ARP_FOP_REMOVE, "a/old"));  // at 30000
  int sleeps = 2;
  for (int t = 60000; t <= 150000; t += 30000) {
    clock->advance(std::chrono::milliseconds(30000));
    await_sleeping(1, ++sleeps);
  }
  b->put_need_sync_items(op(ARP_FOP_REMOVE, "a/young"));  // at 150000
  clock->advance(std::chrono::milliseconds(30000));       // 180000: "a/old" is 150000 ms old
  await_sleeping(1, ++sleeps);
  EXPECT_EQ(shrinks(), 6u);
  clock->advance(std::chrono::milliseconds(30000));  // 210000: 180000 ms old
  await_sleeping(1, ++sleeps);
  EXPECT_EQ(queued(*b, 7), std::vector<std::string>{"3:a/young"});
}

}  // namespace
