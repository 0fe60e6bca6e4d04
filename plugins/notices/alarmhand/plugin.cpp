// The plug-in entry: a new handler object on every call, handed back to the
// plug-in host, which registers it with net and the transfer manager.
#include "alarmhand.h"

VORN_EXPORT void init(const CGlobalClsPtr* registry, std::shared_ptr<CNetProactorActionOnAskData>* handler) {
  *handler = std::make_shared<CNetProactorActionOnAskDataImpl>(*registry);
}
