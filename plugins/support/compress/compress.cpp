// Packages of files; grown by the modules that pack.
#include "vorn/global_cls.h"
#include "vorn/compress.h"

class CCompressImpl : public global_cls_base<CCompressImpl>, public CCompress {
 public:
  explicit CCompressImpl(const CGlobalClsPtr&) {}

};

VORN_PLUGIN_INIT(CCompressImpl, CCompress, set_compress)
