/*
 * Builds the shared registry on the first call and hands out that same instance afterwards.
 */
#include "fakes/support_registry.h"

#include "vorn/registry.h"
#include "vorn/text.h"

namespace vorn::testing {

SupportRegistry& support_registry() {
  // The static's initialiser runs once even with concurrent first callers; if it throws, the next
  // call starts over.
  static SupportRegistry* instance = [] {
    auto* s = new SupportRegistry;
    // Never freed (its plug-ins are never unloaded): its directory goes at exit.
    remove_at_exit(s->dir.path());
    auto registry = create_global_object();
    registry->get_program_dir() = vorn::from_fs_path(s->dir.path());
    s->registry = registry;
    publish_all(registry);
    s->log = std::make_shared<FakeLog>();
    s->locale = std::make_shared<FakeLocale>();
    s->deedbook = std::make_shared<FakeDeedbook>();
    registry->set_log(s->log);
    registry->set_locale(s->locale);
    registry->set_deedbook(s->deedbook);
    // Loaded last, so the program directory and the fakes are already in place for a plug-in that
    // looks them up.
    for (const char* name : {"utility", "cfg", "crypto"}) registry->load_plugin(name);
    return s;
  }();
  return *instance;
}

}  // namespace vorn::testing
