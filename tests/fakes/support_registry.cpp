#include "fakes/support_registry.h"

#include "vorn/registry.h"

namespace vorn::testing {

SupportRegistry& support_registry() {
  static SupportRegistry* instance = [] {
    auto* s = new SupportRegistry;
    auto registry = create_global_object();
    registry->get_program_dir() = s->dir.path().wstring();
    s->registry = registry;
    publish_all(registry);
    s->log = std::make_shared<FakeLog>();
    s->locale = std::make_shared<FakeLocale>();
    s->deedbook = std::make_shared<FakeDeedbook>();
    registry->set_log(s->log);
    registry->set_locale(s->locale);
    registry->set_deedbook(s->deedbook);
    for (const char* name : {"utility", "cfg", "crypto"}) registry->load_plugin(name);
    return s;
  }();
  return *instance;
}

}  // namespace vorn::testing
