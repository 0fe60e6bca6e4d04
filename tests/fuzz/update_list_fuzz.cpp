// Update lists: any bytes as the list's text (its signature is the crypto
// plug-in's and fuzzed with it). Every entry a reader sees has a complete key
// set, and the path check of its name and sub-directory answers for anything.
#include <cstdint>
#include <fstream>
#include <string>

#include "fakes/fakes.h"
#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "update_list.h"
#include "vorn/registry.h"
#include "vorn/vector_buf.h"

namespace {

// Hands the parser the bytes as they are.
class TextCrypto : public vorn::testing::FakeCrypto {
 public:
  void crypto_get_update_cert(CBufPtr& out) override { out = std::make_shared<vorn::CVectorBuf>(std::string("ca")); }
  void crypto_read_update_list(const std::wstring&, const CBufPtr&, CBufPtr& out) override { out = text; }
  CBufPtr text;
};

class Reader : public CUpdateXMLParser {
 public:
  using CUpdateXMLParser::CUpdateXMLParser;
  bool on_entry(const CXMLValPtr& e) override {
    FUZZ_CHECK(!e->hash.empty() && !e->download.empty());
    vorn::update::entry_path_is_plain(e->sub_dir, e->name);
    return false;
  }
};

struct Setup {
  Setup() {
    registry->set_utility(vorn::fuzz::registry().registry->get_utility());
    registry->set_crypto(crypto);
  }
  std::shared_ptr<CGlobalClsImp> registry = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<TextCrypto> crypto = std::make_shared<TextCrypto>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  static Reader reader(setup.registry);
  setup.crypto->text = vorn::fuzz::buf_of(data, size);
  try {
    reader.parse_update_list(L"update.xml");
  } catch (const std::exception&) {
    // Not XML, or no product.update_list: refused, as it should be.
  }
  return 0;
}
