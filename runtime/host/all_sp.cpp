/*
 * Copies the registry's interface pointers into a block that host objects inherit, stopping at the
 * first one missing. The registry must already hold each object taken here, the exit object
 * included, which is why load_plugins calls set_exit before filling that object's own block. A
 * throw leaves the block half filled: pointers taken earlier stay set, later ones are untouched.
 */
#include "all_sp.h"

#include <stdexcept>

#include "vorn/locale.h"

// Until the block is filled locale is null and the text comes back untranslated, so callers need
// no check.
std::string CAllSP::translate(const std::string& text) const {
  return locale ? locale->locale_get_text(text) : text;
}

namespace {
template <class T>
void take(std::shared_ptr<T>& member, const std::shared_ptr<T>& holder, const char* message) {
  // Stored before the test, so a failed take leaves the member null even if it held a pointer
  // before.
  member = holder;
  if (!member) throw std::runtime_error(message);
}
}  // namespace

void fill_all_sp(CAllSP& b, const CGlobalClsPtr& r) {
  b.registry = r;
  take(b.utility, r->get_utility(), "bad utility init!");
  take(b.crypto, r->get_crypto(), "bad crypto init!");
  take(b.cfg, r->get_cfg(), "bad config init!");
  take(b.locale, r->get_locale(), "bad locale init!");
  take(b.log, r->get_log(), "bad log init!");
  take(b.timewheel, r->get_timewheel(), "bad timewheel init!");
  take(b.ssl, r->get_ssl(), "bad ssl init!");
  take(b.net, r->get_net(), "bad net init!");
  take(b.bytebarge, r->get_bytebarge(), "bad bytebarge init!");
  take(b.update, r->get_update(), "bad update init!");
  take(b.exit, r->get_exit(), "bad exit init!");
  take(b.oddjobs, r->get_oddjobs(), "bad oddjobs init!");
  take(b.taskcrew, r->get_taskcrew(), "bad taskcrew init!");
  take(b.winchore, r->get_winchore(), "bad winchore init!");
  take(b.hostfacts, r->get_hostfacts(), "bad hostfacts init!");
  take(b.deedbook, r->get_deedbook(), "bad Deedbook init!");
  take(b.loadgauge, r->get_loadgauge(), "bad load_gauge init!");
  take(b.tunables, r->get_tunables(), "bad config extension init!");
  take(b.kernbridge, r->get_kernbridge(), "bad kernbridge init!");
  take(b.printvault, r->get_printvault(), "bad printvault init!");
  take(b.policy, r->get_policy(), "bad policy init!");
  take(b.pipehand, r->get_pipehand(), "bad pipehand init!");
  take(b.xlever, r->get_xlever(), "bad xlever init!");
}

std::shared_ptr<CSystemInfo> make_system_info(const CGlobalClsPtr& registry) {
  auto info = std::make_shared<CSystemInfo>();
  fill_all_sp(*info, registry);
  return info;
}
