#include "fakes/fakes.h"

#include <filesystem>
#include <fstream>

#include "vorn/bytebarge.h"
#include "vorn/deedbook.h"
#include "vorn/exit.h"
#include "vorn/hostfacts.h"
#include "vorn/kernbridge.h"
#include "vorn/loadgauge.h"
#include "vorn/net.h"
#include "vorn/oddjobs.h"
#include "vorn/policy.h"
#include "vorn/printvault.h"
#include "vorn/ssl.h"
#include "vorn/taskcrew.h"
#include "vorn/text.h"
#include "vorn/timewheel.h"
#include "vorn/tunables.h"
#include "vorn/update.h"
#include "vorn/winchore.h"

namespace vorn::testing {

void FakeLog::log_at(std::uint32_t level, std::uint32_t id, const std::string& t) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back({level, id, t});
}

std::vector<LogLine> FakeLog::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<LogLine> FakeLog::find(const std::string& fragment) {
  std::vector<LogLine> out;
  for (auto& l : lines())
    if (l.text.find(fragment) != std::string::npos) out.push_back(l);
  return out;
}

std::string FakeUtility::util_wide_to_utf8(const std::wstring& w) { return vorn::to_utf8(w); }
std::wstring FakeUtility::util_utf8_to_wide(const std::string& s) { return vorn::from_utf8(s); }

void FakeUtility::util_log_event(std::uint32_t id, const std::string& text, std::uint32_t level) {
  std::lock_guard<std::mutex> lock(events_mutex);
  events.push_back({level, id, text});
}

std::vector<LogLine> FakeUtility::logged_events() {
  std::lock_guard<std::mutex> lock(events_mutex);
  return events;
}

std::uint64_t FakeUtility::util_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
}

void FakeUtility::util_op92(const std::wstring& path, std::uint64_t size) {
  { std::ofstream(std::filesystem::path(path), std::ios::app); }
  std::filesystem::resize_file(std::filesystem::path(path), size);
}

std::string FakeUtility::util_drive_names_text(std::uint32_t unit_mask, const std::string& separator,
                                               std::uint32_t as_root) {
  std::string text;
  for (int bit = 0; bit < 26; ++bit)
    if (unit_mask & (1u << bit))
      text += std::string(1, static_cast<char>('A' + bit)) + separator + (as_root ? "\\" : "");
  return text;
}

bool FakeUtility::util_remove_path(const std::wstring& path) {
  std::error_code ec;
  return std::filesystem::remove(std::filesystem::path(path), ec);
}

namespace {
struct InertSsl : CSsl {};
struct InertNet : CNet {};
struct InertTimewheel : CTimewheel {};
struct InertOddjobs : COddjobs {};
struct InertTaskcrew : CTaskcrewMgmt {};
struct InertPrintvault : CPrintvault {};
struct InertBytebarge : CBytebargeTransferMgmt {
  void set_ask_data_handler(const std::shared_ptr<CNetProactorActionOnAskData>&) override {}
  std::size_t count_recv_transfers() override { return 0; }
  std::size_t count_send_transfers() override { return 0; }
};
struct InertUpdate : CUpdate {
  void start() override {}
  bool update(bool, bool, bool) override { return true; }
};
struct InertExit : CExit {
  void wait_exit() override {}
  void request_exit(std::uint32_t) override {}
  std::string exit_reason_text() override { return {}; }
  void delayed_exit() override {}
  bool is_exiting() override { return false; }
};
struct InertWinchore : CWinchore {
  void winchore_op11() override {}
  void winchore_op46(std::uint32_t) override {}
};
struct InertHostfacts : CHostfacts {
  void hostfacts_op0() override {}
};
struct InertDeedbook : CDeedbook {
  CARPPtr new_arp(bool) override { return nullptr; }
};
struct InertLoadgauge : CLoadgauge {
  std::uint32_t loadgauge_start() override { return 1; }
};
struct InertTunables : CTunables {
  void reload_tunables() override {}
};
struct InertKernbridge : CKernbridge {
  bool start() override { return true; }
  void wake() override {}
};
struct InertPolicy : CPolicy {
  void policy_refresh() override {}
};
}  // namespace

void publish_all(const CGlobalClsPtr& r) {
  r->set_utility(std::make_shared<FakeUtility>());
  r->set_crypto(std::make_shared<FakeCrypto>());
  r->set_cfg(std::make_shared<FakeCfg>());
  r->set_locale(std::make_shared<FakeLocale>());
  r->set_log(std::make_shared<FakeLog>());
  r->set_timewheel(std::make_shared<InertTimewheel>());
  r->set_ssl(std::make_shared<InertSsl>());
  r->set_net(std::make_shared<InertNet>());
  r->set_bytebarge(std::make_shared<InertBytebarge>());
  r->set_update(std::make_shared<InertUpdate>());
  r->set_exit(std::make_shared<InertExit>());
  r->set_oddjobs(std::make_shared<InertOddjobs>());
  r->set_taskcrew(std::make_shared<InertTaskcrew>());
  r->set_winchore(std::make_shared<InertWinchore>());
  r->set_hostfacts(std::make_shared<InertHostfacts>());
  r->set_deedbook(std::make_shared<InertDeedbook>());
  r->set_loadgauge(std::make_shared<InertLoadgauge>());
  r->set_tunables(std::make_shared<InertTunables>());
  r->set_kernbridge(std::make_shared<InertKernbridge>());
  r->set_printvault(std::make_shared<InertPrintvault>());
  r->set_policy(std::make_shared<InertPolicy>());
  r->set_pipehand(std::make_shared<FakePipehand>());
  r->set_xlever(std::make_shared<FakeXlever>());
}

}  // namespace vorn::testing
