/*
 * Turns a signed update list into entries resolved for the running system. The constructor obtains
 * the utility and crypto plug-ins and the system's family and version; parse_update_list then
 * reads the list through the crypto plug-in, flattens each child element into a key map and has
 * fill_entry pick the key set that fits. Elements without a usable set are skipped, the others go
 * to on_entry. The path check at the end is separate: the parser does not apply it before
 * on_entry.
 */
#include "update_list.h"

#include "vorn/nesting.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;

CUpdateXMLParser::CUpdateXMLParser(const CGlobalClsPtr& registry) {
  list_utility_ = registry ? registry->get_utility() : nullptr;
  if (!list_utility_) throw std::runtime_error("[uxp]Bad util init!");
  list_crypto_ = registry->get_crypto();
  if (!list_crypto_) throw std::runtime_error("[uxp]Bad crypto init!");
  list_utility_->util_os_family(os_family_);
  list_utility_->util_os_version(os_version_);
}

void CUpdateXMLParser::parse_update_list(const std::wstring& list_file) {
  CBufPtr cert;
  list_crypto_->crypto_get_update_cert(cert);
  CBufPtr text;
  list_crypto_->crypto_read_update_list(list_file, cert, text);
  // A null buffer becomes an empty text, which holds no product.update_list, so the call still
  // ends in an exception.
  std::string bytes = text ? std::string(reinterpret_cast<const char*>(text->cbuf_data()), text->cbuf_size())
                          : std::string();
  // The parser recurses once per nested element.
  vorn::check_xml_bounds(bytes);
  std::istringstream in(std::move(bytes));
  // Default flags: values keep their white space, comments are nodes of their own.
  pt::ptree tree;
  pt::read_xml(in, tree);
  const pt::ptree& list = tree.get_child("product.update_list");
  for (const auto& [element, child] : list) {
    (void)element;  // entries are known by position, not by name
    Keys keys;
    // emplace keeps the first of two children with the same name.
    for (const auto& [key, value] : child) keys.emplace(key, value.data());
    auto entry = std::make_shared<CXMLVal>();
    if (!fill_entry(keys, *entry)) continue;
    if (on_entry(entry)) return;
  }
}

bool CUpdateXMLParser::fill_entry(const Keys& keys, CXMLVal& entry) {
  auto name = keys.find("name");
  if (name == keys.end()) return false;
  entry.name = name->second;
  if (auto sub = keys.find("sub_dir"); sub != keys.end()) entry.sub_dir = sub->second;
  // Keys for the running system win over the all_os set.
  if (fill_os_keys(keys, entry)) return true;
  return fill_key_set(keys, "all_os", entry);
}

// Goes from the most specific version to the least by cutting at the last underscore: family "fam"
// with version "_7_2" tries "fam_7_2", "fam_7", then "fam". A version without a leading underscore
// never reaches the bare family.
bool CUpdateXMLParser::fill_os_keys(const Keys& keys, CXMLVal& entry) {
  std::string version = os_version_;
  for (;;) {
    if (fill_key_set(keys, os_family_ + version, entry)) return true;
    if (version.empty()) return false;
    const auto cut = version.rfind('_');
    if (cut == std::string::npos) return false;
    version.resize(cut);
  }
}

bool CUpdateXMLParser::fill_key_set(const Keys& keys, const std::string& prefix, CXMLVal& entry) {
  auto hash = keys.find(prefix + "_hash");
  if (hash == keys.end() || hash->second.empty()) return false;
  auto download = keys.find(prefix + "_download");
  if (download == keys.end() || download->second.empty()) return false;
  auto download_hash = keys.find(prefix + "_download_hash");
  if (download_hash == keys.end()) return false;
  // Written only once the three required keys are found, so a rejected prefix leaves the entry
  // untouched for the next try.
  entry.hash = hash->second;
  entry.download = download->second;
  entry.download_hash = download_hash->second;
  entry.size = 0;
  if (auto size = keys.find(prefix + "_size"); size != keys.end()) {
    // A size that is no plain decimal number bounds nothing.
    const std::string& text = size->second;
    // Nineteen digits always fit in 64 bits, so stoull cannot throw here.
    if (!text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos)
      entry.size = std::stoull(text);
  }
  return true;
}

namespace vorn::update {

bool entry_path_is_plain(const std::string& sub_dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return false;
  if (sub_dir.find('\0') != std::string::npos || (!sub_dir.empty() && sub_dir.front() == '/')) return false;
  std::size_t at = 0;
  // Whole elements are compared: "a/../b" is refused at its second element, while "a..b" passes.
  while (at <= sub_dir.size()) {
    std::size_t end = sub_dir.find('/', at);
    if (end == std::string::npos) end = sub_dir.size();
    if (end - at == 2 && sub_dir.compare(at, 2, "..") == 0) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace vorn::update
