// The engine module's single export.
#include "vorn/api.h"
#include "webmoat_impl.h"

VORN_EXPORT void init(const std::wstring& module_path, std::shared_ptr<CWebmoat>& engine) {
  engine = std::make_shared<CWebmoatImpl>(module_path);
}
