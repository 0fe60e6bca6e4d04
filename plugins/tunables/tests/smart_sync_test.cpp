// Smart sync without the network: host B turning its changes into queued
// items, and host A applying a queue answer to its tree through fix tasks.
#include "smart_sync.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "vorn/log_ids.h"
#include "vorn/vector_buf.h"

using namespace vorn::testing;

namespace {

struct TestSmartCfg : CSmartSyncCfg {
  std::uint64_t get_piriod_for_submit_to_b() override { return 10000; }
  std::uint64_t get_timeout_for_old_pages() override { return 180000; }
  bool get_active_transmission() override { return active; }
  std::uint64_t get_max_queue_size() override { return 100000; }
  std::uint64_t get_clean_old_in_queue_freq() override { return 30000; }
  std::uint64_t get_time_scope_in_queue() override { return 180000; }
  std::uint64_t get_host_a_req_freq() override { return 1000; }
  bool active = true;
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
    e->smart_sync_cfg = cfg;
    e->smart_sync = std::make_shared<CSmartSync>(reg.registry, e);
    return e;
  }
  CARPPtr op(std::uint32_t fop, const std::string& rel, const std::string& new_rel = "") {
    return std::make_shared<OpRecord>(fop, full(rel), new_rel.empty() ? L"" : full(new_rel));
  }
  std::vector<std::string> queued(CMonitorPLCImpl& b, std::uint64_t key) {
    auto answer = b.get_need_sync_items(b.smart_sync->get_need_sync_items()->make_queue_request(key));
    auto items = b.smart_sync->get_need_sync_items()->get_items_from_reply(answer);
    std::vector<std::string> out;
    if (items)
      for (auto& i : *items)
        out.push_back(std::to_string(i->op) + ":" + i->path + (i->new_path.empty() ? "" : ">" + i->new_path));
    return out;
  }
  std::shared_ptr<CNeedSyncItemList> items(
      std::vector<std::tuple<std::uint32_t, std::string, std::string>> list) {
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

  std::shared_ptr<TestSmartCfg> cfg = std::make_shared<TestSmartCfg>();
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
  a->smart_sync->process_need_sync_items(nullptr, a,
                                         items({{NSI_OP_REMOVE, "a/b.txt", ""},
                                                {NSI_OP_REMOVE, "../x", ""},
                                                {9, "a/b.txt", ""},
                                                {NSI_OP_RENAME, "a/old.txt", "a/new.txt"},
                                                {NSI_OP_RENAME, "a/gone.txt", "a/fetched.txt"},
                                                {NSI_OP_RENAME, "a/old.txt", "/etc/passwd"},
                                                {NSI_OP_REMOVE, "", ""}}));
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
  a->smart_sync->process_need_sync_items(nullptr, a,
                                         items({{NSI_OP_REMOVE, dir + "/\xD0\x9A\xD0\xB8\xD1\x80.txt", ""}}));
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
  a->smart_sync->process_need_sync_items(nullptr, a, items({{NSI_OP_REMOVE, "a/b.txt", ""}}));
  lever->active = true;
  EXPECT_TRUE(deedhand->tasks().empty());
  EXPECT_EQ(infos("Lock dir control is enabled.").size(), 1u);
}

TEST_F(SmartSyncTest, HostBRecordsDecideWhetherHostAFixesItsObject) {
  write("a/same.txt", "same");
  write("a/changed.txt", "v1");
  write("a/extra.txt", "x");
  auto same = record_of("a/same.txt");
  auto changed = record_of("a/changed.txt");
  auto extra = record_of("a/extra.txt");
  extra->mark_not_exist();
  write("a/changed.txt", "v2, longer");
  auto a = smart_engine(1);
  a->ext_monitor_flags = 1 | 2 | 4;  // the peer records carry attributes and times
  for (auto& peer : {same, changed, extra}) a->smart_sync_check_obj(peer);

  std::map<std::string, std::uint32_t> kinds = task_kinds();
  EXPECT_EQ(kinds[s("a/changed.txt")], FONCR_SYNC_UPDATE_FILE);
  EXPECT_EQ(kinds[s("a/extra.txt")], FONCR_SYNC_REMOVE_FILE);

  auto b = smart_engine(2);
  EXPECT_THROW(b->smart_sync_check_obj(same), std::runtime_error);
}

}  // namespace
