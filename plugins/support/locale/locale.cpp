// The text plug-in: the product's texts are English, which passes through.
#include "vorn/global_cls.h"
#include "vorn/locale.h"

class CLocaleImpl : public global_cls_base<CLocaleImpl>, public CLocale {
 public:
  explicit CLocaleImpl(const CGlobalClsPtr&) {}
  std::string locale_get_text(const std::string& text) override { return text; }
  void locale_start() override {}
};

VORN_PLUGIN_INIT(CLocaleImpl, CLocale, set_locale)
