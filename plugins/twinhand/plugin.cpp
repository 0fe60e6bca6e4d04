// The plug-in entry: one handler object, which the plug-in host registers
// with net and with the transfer manager.
#include "twinhand.h"

VORN_EXPORT void init(const CGlobalClsPtr* registry, std::shared_ptr<CNetProactorActionOnAskData>* handler) {
  auto made = std::make_shared<CNetProactorActionOnAskDataImpl>(*registry);
  *handler = made;
}
