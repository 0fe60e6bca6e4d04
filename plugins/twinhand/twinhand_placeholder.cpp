// PLACEHOLDER: the host command handler, loaded as the ask-data handler; it
// answers no command until the real module replaces it.
#include "vorn/aoad.h"
#include "vorn/global_cls.h"

class CTwinhandPlaceholder : public CNetProactorActionOnAskData {
 public:
  explicit CTwinhandPlaceholder(const CGlobalClsPtr& registry) {
    vorn::required(registry->get_utility(), "bad utility init!");
    vorn::required(registry->get_bytebarge(), "bad bytebarge init!");
    vorn::required(registry->get_pipehand(), "bad pipehand init!");
  }
  void on_ask_data(bool, std::uint32_t, std::uint32_t, const std::shared_ptr<CBuf>&,
                   const std::shared_ptr<CNetLink>&) override {}
};

VORN_EXPORT void init(const CGlobalClsPtr* registry, std::shared_ptr<CNetProactorActionOnAskData>* handler) {
  *handler = std::make_shared<CTwinhandPlaceholder>(*registry);
}
