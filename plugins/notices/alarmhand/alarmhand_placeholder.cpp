// PLACEHOLDER: the alert command handler, loaded as the ask-data handler of
// an alarm-only installation; it answers no command until the real module
// replaces it.
#include "vorn/aoad.h"
#include "vorn/global_cls.h"

class CAlarmhandPlaceholder : public CNetProactorActionOnAskData {
 public:
  explicit CAlarmhandPlaceholder(const CGlobalClsPtr& registry) {
    vorn::required(registry->get_utility(), "bad utility init!");
  }
  void on_ask_data(bool, std::uint32_t, std::uint32_t, const std::shared_ptr<CBuf>&,
                   const std::shared_ptr<CNetLink>&) override {}
};

VORN_EXPORT void init(const CGlobalClsPtr* registry, std::shared_ptr<CNetProactorActionOnAskData>* handler) {
  *handler = std::make_shared<CAlarmhandPlaceholder>(*registry);
}
