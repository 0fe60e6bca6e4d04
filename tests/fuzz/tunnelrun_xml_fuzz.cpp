// The relay's tunnelrun.xml: any bytes give a loaded or a refused file; what
// loads has items whose names are unique in their list (in any case), and
// every framed end it keeps has a pass phrase that fits the login. A short input is also tried repeated
// until it is large, so that a nesting pattern ("<a>") becomes a deep one.
#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "fuzz_registry.h"
#include "link_protocol.h"
#include "net_data_cfg.h"
#include "vorn/native_log.h"
#include "vorn/text.h"

namespace {

void check_end(const CNetDataIPCCfgPtr& end) {
  FUZZ_CHECK(end);
  if (end->active())
    FUZZ_CHECK(!end->magic_words().empty() && end->magic_words().size() < kPassPhraseFieldSize);
}

void try_file(const std::string& text) {
  auto& reg = vorn::fuzz::registry();
  static const bool logged = [&] {
    reg.registry->set_native_log(
        std::make_shared<CNativeLog>(vorn::from_fs_path(reg.dir.path() / "tunnelrun"), "fuzz.log"));
    return true;
  }();
  (void)logged;
  const auto path = reg.dir.path() / "tunnelrun.xml";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
  CNetDataCfg cfg(reg.registry, vorn::from_fs_path(path));
  try {
    cfg.load();
  } catch (const std::exception&) {
    return;
  }
  FUZZ_CHECK(cfg.limits().max_users > 0 && cfg.limits().max_handshakes > 0 &&
             cfg.limits().login_timeout_s > 0);
  for (const auto& list : {cfg.server_items(), cfg.client_items()}) {
    std::set<std::string> names;
    for (const auto& item : *list) {
      std::string lower = item->name();
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      FUZZ_CHECK(names.insert(lower).second);
      if (item->is_server()) {
        check_end(item->server_front_ipc());
        check_end(item->server_back_ipc());
      } else {
        check_end(item->client_front_ipc());
        check_end(item->client_back_ipc());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try_file(text);
  if (size == 0 || size > 64) return 0;
  std::string deep;
  while (deep.size() < 400000) deep += text;
  try_file(deep);
  return 0;
}
