#pragma once
// The registry of the transfer's in-process tests: plug-ins load once per
// process, so every test of the binary shares it.
#include "fakes/fakes.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace vorn::testing {

struct TransferTestHost {
  CGlobalClsPtr registry = create_global_object();
  std::shared_ptr<FakeCfg> cfg = std::make_shared<FakeCfg>();
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
};

inline TransferTestHost& transfer_test_host() {
  static TransferTestHost host = [] {
    TransferTestHost h;
    h.registry->get_program_dir() = vorn::from_utf8(VORN_STAGE_DIR);
    auto locale = std::make_shared<FakeLocale>();
    locale->prefix = "";
    h.registry->set_cfg(h.cfg);
    h.registry->set_log(h.log);
    h.registry->set_locale(locale);
    for (const char* name : {"utility", "crypto", "compress", "taskcrew"}) h.registry->load_plugin(name);
    return h;
  }();
  return host;
}

}  // namespace vorn::testing
