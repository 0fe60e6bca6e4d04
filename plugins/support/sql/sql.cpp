// Database sessions; grown by the modules that keep SQLite files.
#include "vorn/global_cls.h"
#include "vorn/sql.h"

class CSqlImpl : public global_cls_base<CSqlImpl>, public CSql {
 public:
  explicit CSqlImpl(const CGlobalClsPtr&) {}

};

VORN_PLUGIN_INIT(CSqlImpl, CSql, set_sql)
