// The older client library: no registry, nothing published; the caller owns
// the object its init hands back.
#include <array>
#include <memory>
#include <string>

#include "vorn/namecard.h"

namespace {

class CNamecardImpl : public CNamecard, public std::enable_shared_from_this<CNamecardImpl> {
 public:
  explicit CNamecardImpl(std::wstring path) : path_(std::move(path)) {}
  bool init() override { return true; }
  std::string get_product_name() override { return "VORN Web Tamper Protection"; }

 private:
  std::wstring path_;
  // Holders of the client's former services; nothing fills them.
  std::array<std::shared_ptr<void>, 12> holders_;
};

}  // namespace

VORN_EXPORT void init(const std::wstring* path, CNamecardPtr* out) {
  *out = std::make_shared<CNamecardImpl>(*path);
}
