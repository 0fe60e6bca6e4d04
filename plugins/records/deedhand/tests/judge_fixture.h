/*
 * Wires one registry to fakes and a real CDeedbookImpl, so that tests can run the real
 * CActionsOnARP on real records. A test adds policies, takes a started worker from actions_for,
 * builds records with record and hands them to that worker. It then checks the verdict and what
 * the log, utility and policy fakes have kept. The fakes stay reachable as members, so an answer
 * can be changed between two records.
 */
#pragma once
// The judgement worker on a registry of fakes, with real records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "actions_on_arp.h"
#include "deedbook_impl.h"
#include "fakes/fake_monitor_plc.h"
#include "fakes/fakes.h"
#include "vorn/exit.h"
#include "vorn/log_ids.h"
#include "vorn/registry.h"

namespace vorn::testing {

// Keeps the reasons in order instead of ending the process, so a test goes on after an exit
// request and can look at it; is_exiting stays false even then.
class RecordingExit : public CExit {
 public:
  void wait_exit() override {}
  void request_exit(std::uint32_t reason) override { reasons.push_back(reason); }
  std::string exit_reason_text() override { return {}; }
  void delayed_exit() override {}
  bool is_exiting() override { return false; }
  std::vector<std::uint32_t> reasons;
};

// A record whose operation is set directly (for operations no detail code yields).
class OpArp : public StubArp {
 public:
  // Assigns fop_ itself rather than deriving it through set_sfop.
  explicit OpArp(std::uint32_t fop, std::wstring path = L"/srv/x") {
    fop_ = fop;
    pos_ = ARP_POS_PRE;
    set_obj_path(path);
  }
};

class JudgeFixture : public ::testing::Test {
 protected:
  JudgeFixture() {
    publish_all(registry);
    registry->set_utility(utility);
    registry->set_cfg(cfg);
    registry->set_log(log);
    registry->set_policy(policies);
    registry->set_tunables(tunables);
    registry->set_exit(exit);
    registry->set_deedbook(book);
    auto locale = std::make_shared<FakeLocale>();
    locale->prefix = "";
    registry->set_locale(locale);
    cfg->loadgauge_cfg = gauge;
    tunables->pool = std::make_shared<CPoolCfgImpl>("default", 2, 1000, 100, 1000);
  }

  // The worker of a host playing role A, B or both ("AB").
  std::shared_ptr<CActionsOnARP> actions_for(const std::string& role) {
    // "AB" sets both flags. They live in the one shared cfg, so a second call with another role
    // also changes what an earlier worker reads from it afterwards.
    cfg->host_a = role.find('A') != std::string::npos;
    cfg->host_b = role.find('B') != std::string::npos;
    auto actions = std::make_shared<CActionsOnARP>(registry);
    actions->start();
    return actions;
  }

  std::shared_ptr<FakeMonitorPLC> add_policy(const std::string& name, const std::wstring& dir, bool b,
                                             std::uint32_t mode) {
    auto plc = std::make_shared<FakeMonitorPLC>(name, dir, b, mode);
    // The list and the caller hold the same object, so answers set on the returned policy later
    // still count.
    policies->policies.push_back(plc);
    return plc;
  }

  // A driver record: path, detail code and position as the link sets them.
  CARPPtr record(const std::wstring& path, std::uint32_t sfop, std::uint32_t pos = ARP_POS_PRE,
                 const std::wstring& new_path = L"") {
    auto r = book->new_arp(false);
    r->set_source(ARP_SRC_KERNEL_DRIVER);
    r->set_src_process(L"/usr/bin/cp");
    r->set_obj_path(path);
    if (!new_path.empty()) r->set_obj_path_new(new_path);
    r->set_pos(pos);
    r->set_sfop(sfop);
    return r;
  }

  // Lines of the log plug-in and of the utility's event log together.
  std::vector<LogLine> lines_with(const std::string& fragment) {
    auto found = log->find(fragment);
    // Event log lines follow all plug-in lines, so the result is not in order of time.
    for (auto& e : utility->events_with(fragment)) found.push_back(e);
    return found;
  }

  // Must stay declared before book, whose initialiser is handed this pointer: members are
  // initialised in order of declaration.
  std::shared_ptr<CGlobalClsImp> registry = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<FakeUtility> utility = std::make_shared<FakeUtility>();
  std::shared_ptr<FakeCfg> cfg = std::make_shared<FakeCfg>();
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<FakePolicy> policies = std::make_shared<FakePolicy>();
  std::shared_ptr<FakeTunables> tunables = std::make_shared<FakeTunables>();
  std::shared_ptr<FakeLoadgaugeCfg> gauge = std::make_shared<FakeLoadgaugeCfg>();
  std::shared_ptr<RecordingExit> exit = std::make_shared<RecordingExit>();
  std::shared_ptr<CDeedbookImpl> book = std::make_shared<CDeedbookImpl>(registry);
};

}  // namespace vorn::testing
