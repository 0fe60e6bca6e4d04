// TLS contexts; grown by the modules that speak TLS.
#include "vorn/global_cls.h"
#include "vorn/ssl.h"

class CSslImpl : public global_cls_base<CSslImpl>, public CSsl {
 public:
  explicit CSslImpl(const CGlobalClsPtr&) {}

};

VORN_PLUGIN_INIT(CSslImpl, CSsl, set_ssl)
