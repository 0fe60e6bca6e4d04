#pragma once
// The update list (update_list.md): its parser, shared by the update plug-in
// and the upgrade program. The parser hands each usable entry, with the keys
// of the running system resolved, to the reader's on_entry.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vorn/crypto.h"
#include "vorn/global_cls.h"
#include "vorn/utility.h"

// One entry of the list, resolved for the running system.
struct CXMLVal {
  std::string name;
  std::string hash;
  std::string download_hash;
  std::string download;
  std::string sub_dir;
  // The installed file's size from the optional "_size" key; 0 when not given.
  std::uint64_t size = 0;
};
using CXMLValPtr = std::shared_ptr<CXMLVal>;

class CUpdateXMLParser {
 public:
  // Throws "[uxp]Bad util init!" / "[uxp]Bad crypto init!".
  explicit CUpdateXMLParser(const CGlobalClsPtr& registry);
  virtual ~CUpdateXMLParser() = default;

  // Reads the list (its signature checked by the crypto plug-in) and hands
  // every usable entry in document order to on_entry until it answers true.
  // Throws when the list cannot be had, is not XML, nests deeper than
  // vorn::kMaxNesting or has no product.update_list.
  void parse_update_list(const std::wstring& list_file);

  // The reader's callback: true ends the walk.
  virtual bool on_entry(const CXMLValPtr& entry) = 0;

  const std::string& os_family() const { return os_family_; }
  const std::string& os_version() const { return os_version_; }

 protected:
  using Keys = std::map<std::string, std::string>;
  bool fill_entry(const Keys& keys, CXMLVal& entry);
  bool fill_os_keys(const Keys& keys, CXMLVal& entry);
  bool fill_key_set(const Keys& keys, const std::string& prefix, CXMLVal& entry);

  std::shared_ptr<CUtility> list_utility_;
  std::shared_ptr<CCrypto> list_crypto_;

 private:
  std::string os_family_;
  std::string os_version_;
};

namespace vorn::update {
// The entry's sub-directory and name stay below the directory they are joined
// to: the name is one plain element, the sub-directory a relative path
// without "..", and neither holds NUL. sub_dir is in the system's form.
bool entry_path_is_plain(const std::string& sub_dir, const std::string& name);
}  // namespace vorn::update
