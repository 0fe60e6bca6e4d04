// The update list: found on the server from the most specific directory to
// the most general, checked (XML, then its signature under the update CA)
// before it takes the place of the installed list.
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

#include "update_impl.h"
#include "vorn/text.h"

namespace {
// Bounds of the unpacked list and signature.
constexpr std::uint64_t kListLimit = std::uint64_t(64) << 20;
constexpr std::uint64_t kSignatureLimit = std::uint64_t(1) << 20;
const std::string kPlaceholder = "(%CURRENT%)";
}  // namespace

bool CUpdateImpl::fetch_update_list() {
  // update.xml.bin and update.xml.p7.bin, their last extension removed.
  local_list_path_ = utility_->util_join_path(product_dir_, L"update.xml");
  local_sig_path_ = utility_->util_join_path(product_dir_, L"update.xml.p7");
  try {
    const std::string second = second_level_directory();
    if (try_list_location(second + "update.xml.bin", second + "update.xml.p7.bin")) {
      list_at_second_level_ = true;
      return true;
    }
    list_at_second_level_ = false;
    const std::string first = first_level_directory();
    if (try_list_location(first + "update.xml.bin", first + "update.xml.p7.bin")) {
      list_at_first_level_ = true;
      return true;
    }
    list_at_first_level_ = false;
  } catch (...) {
    // A level that cannot be reached sends the fetch to the base directory.
    list_at_second_level_ = false;
    list_at_first_level_ = false;
  }
  return try_list_location(server_base_ + "update.xml.bin", server_base_ + "update.xml.p7.bin");
}

bool CUpdateImpl::try_list_location(const std::string& list_url, const std::string& sig_url) {
  log_try_download(list_url);
  auto list = fetch(list_url, local_list_path_, true, kListLimit);
  if (!list) return false;
  TempDownload list_guard(*list);
  log_try_download(sig_url);
  auto sig = fetch(sig_url, local_sig_path_, true, kSignatureLimit);
  if (!sig) return false;
  TempDownload sig_guard(*sig);
  if (!is_valid_update_list(*list, *sig)) return false;
  // Only a checked pair replaces the installed one.
  sig_guard.keep();
  if (!install(*sig, local_sig_path_, sig_url)) return false;
  list_guard.keep();
  return install(*list, local_list_path_, list_url);
}

bool CUpdateImpl::is_valid_update_list(const std::wstring& list, const std::wstring& sig) {
  try {
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(vorn::to_fs_path(list).string(), tree);
    tree.get_child("product.update_list");
    return verify_signature(list, sig);
  } catch (const std::exception& e) {
    log(std::string("[STDE,ivulf] info=") + e.what(), 2);
  } catch (...) {
    log("[OTHE,ivulf]", 2);
  }
  return false;
}

bool CUpdateImpl::verify_signature(const std::wstring& file, const std::wstring& signature) {
  try {
    CBufPtr cert;
    crypto_->crypto_get_update_cert(cert);
    std::istringstream bytes(std::string(reinterpret_cast<const char*>(cert->cbuf_data()), cert->cbuf_size()));
    if (!crypto_->crypto_is_trusted_cert(bytes)) {
      log(translate("Untrusted signature verification certificate!"), 2);
      return false;
    }
    CPkcs7VerifierPtr verifier;
    crypto_->crypto_make_pkcs7_verifier(verifier, cert);
    if (!verifier->pkcs7_verify_file(file, signature)) {
      log(translate("Digital signature verification can not pass! File=") + utf8(file) + ",sig-file=" +
              utf8(signature),
          2);
      return false;
    }
    log(translate("Update list file PKCS#7 digital signature verify passed."), 5);
    return true;
  } catch (const std::exception& e) {
    log(std::string("[STDE,pvus] info=") + e.what(), 2);
  } catch (...) {
    log("[OTHE,pvus]", 2);
  }
  return false;
}

std::string CUpdateImpl::first_level_directory() {
  return server_base_ + cfg_->cfg_get_update_first_dir() + "/";
}

std::string CUpdateImpl::second_level_directory() {
  return first_level_directory() + cfg_->cfg_get_update_second_dir() + "/";
}

std::string CUpdateImpl::current_list_directory() {
  if (list_at_second_level_) return second_level_directory();
  if (list_at_first_level_) return first_level_directory();
  return server_base_;
}

std::string CUpdateImpl::resolve_download_address(const std::string& address) {
  const auto at = address.find(kPlaceholder);
  if (at == std::string::npos) return address;
  return current_list_directory() + address.substr(at + kPlaceholder.size());
}

void CUpdateImpl::log_try_download(const std::string& address) {
  log(translate("[Try Download]=") + address, 6);
}
