// The update list: found on the server from the most specific directory to
// the most general, checked (its signature under the update CA over the raw
// bytes, then bounded XML, then that it is no older than the list applied
// last) before it takes the place of the installed list.
#include <fcntl.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "update_impl.h"
#include "vorn/nesting.h"
#include "vorn/text.h"

namespace {
// Bounds of the unpacked list and signature.
constexpr std::uint64_t kListLimit = std::uint64_t(64) << 20;
constexpr std::uint64_t kSignatureLimit = std::uint64_t(1) << 20;
// Marks, inside a listed address, the directory the list itself came from;
// resolve_download_address puts that directory in its place.
const std::string kPlaceholder = "(%CURRENT%)";
}  // namespace

// A false from try_list_location, whatever the reason, moves on to the next more general
// directory, while an exception at either of the first two levels goes straight to the base. The
// flags set here tell current_list_directory where the accepted list came from, so they must be
// settled before a listed address is resolved.
bool CUpdateImpl::fetch_update_list() {
  // update.xml.bin and update.xml.p7.bin, their last extension removed.
  local_list_path_ = utility_->util_join_path(product_dir_, L"update.xml");
  local_sig_path_ = utility_->util_join_path(product_dir_, L"update.xml.p7");
  try {
    const std::string second = second_level_directory();
    if (try_list_location(second + "update.xml.bin", second + "update.xml.p7.bin")) {
      // list_at_first_level_ may still hold an earlier run's value here; that does no harm,
      // because current_list_directory asks for the second level first.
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
  // Stands outside the try, so an exception at the base directory, the last one left, reaches the
  // caller.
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
  // The signature check must come before the age check: signing_time_of reads the time without
  // verifying anything, so its answer counts only for a signature that has already passed.
  if (!is_valid_update_list(*list, *sig)) return false;
  std::int64_t signed_at = 0;
  if (!is_newest_update_list(*sig, signed_at)) return false;
  // Only a checked pair replaces the installed one.
  sig_guard.keep();
  if (!install(*sig, local_sig_path_, sig_url)) return false;
  list_guard.keep();
  if (!install(*list, local_list_path_, list_url)) return false;
  // Recorded only once both files are installed, so a failed install does not move the limit
  // against which the next list is measured.
  store_list_time(signed_at);
  return true;
}

// Failures come back as a logged false, not as an exception, so a malformed list costs only its
// own level and fetch_update_list still tries the next one.
bool CUpdateImpl::is_valid_update_list(const std::wstring& list, const std::wstring& sig) {
  // Nothing unsigned reaches the parser.
  if (!verify_signature(list, sig)) return false;
  try {
    std::ifstream in(vorn::to_fs_path(list), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + utf8(list));
    std::string text;
    char chunk[65536];
    // The last read usually falls short and fails although it delivered bytes, hence the test of
    // gcount(). A file of 70000 bytes arrives as 65536, then 4464, and the third read brings 0 and
    // ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      text.append(chunk, static_cast<std::size_t>(in.gcount()));
      if (text.size() > kListLimit) throw std::runtime_error("the update list is larger than its limit");
    }
    // Has to run before read_xml, whose recursion follows the nesting of the text and could use up
    // the stack.
    vorn::check_xml_bounds(text);
    std::istringstream xml(std::move(text));
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(xml, tree);
    // Called for its exception: get_child throws when the path is absent. An update_list element
    // without entries passes.
    tree.get_child("product.update_list");
    return true;
  } catch (const std::exception& e) {
    log(std::string("[STDE,ivulf] info=") + e.what(), 2);
  } catch (...) {
    log("[OTHE,ivulf]", 2);
  }
  return false;
}

namespace {

// The signing time of the first signer of a (verified) detached signature, in
// seconds since the epoch; 0 when it carries none.
std::int64_t signing_time_of(const std::string& der) {
  // d2i_PKCS7 moves the pointer it is given past the bytes it has read, so it gets this separate
  // cursor.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())),
                                                  &PKCS7_free);
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return 0;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
  if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) < 1) return 0;
  // The attribute still belongs to p7 and must not be freed here.
  ASN1_TYPE* value = PKCS7_get_signed_attribute(sk_PKCS7_SIGNER_INFO_value(signers, 0), NID_pkcs9_signingTime);
  // Both time types are stored as an ASN1_STRING, which is what makes the cast to ASN1_TIME below
  // valid; another type must not get that far.
  if (!value || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) return 0;
  std::tm tm{};
  if (ASN1_TIME_to_tm(reinterpret_cast<const ASN1_TIME*>(value->value.asn1_string), &tm) != 1) return 0;
  // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the local time
  // zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

// An equal time passes, so the list applied last can be fetched again. A signature without a
// signing time counts as 0 and is refused once a positive time is on record. signed_at is filled
// in before the comparison because the caller stores it afterwards.
bool CUpdateImpl::is_newest_update_list(const std::wstring& sig, std::int64_t& signed_at) {
  try {
    std::ifstream in(vorn::to_fs_path(sig), std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    signed_at = signing_time_of(der);
    const std::wstring record = cfg_->cfg_get_update_list_time_file();
    if (record.empty()) return true;
    std::int64_t applied = 0;
    std::ifstream stored(vorn::to_fs_path(record));
    if (!(stored >> applied)) return true;  // nothing applied yet
    if (signed_at >= applied) return true;
    log(translate("[Refused] The update list is older than the one applied last: nothing is replaced. [signed]=") +
            std::to_string(signed_at) + ",[applied]=" + std::to_string(applied),
        2);
  } catch (const std::exception& e) {
    log(std::string("[STDE,inul] info=") + e.what(), 2);
  } catch (...) {
    log("[OTHE,inul]", 2);
  }
  return false;
}

// A failure is only logged, since the list is already installed by then. The old record stays
// readable until the rename, which is the last step.
void CUpdateImpl::store_list_time(std::int64_t signed_at) {
  try {
    const std::wstring record = cfg_->cfg_get_update_list_time_file();
    if (record.empty()) return;
    utility_->util_make_parent_dirs(record);
    // A new file, then renamed over the record: never written through a link.
    const std::string path = vorn::to_fs_path(record).string();
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    // O_EXCL needs the name to be free, which is why a leftover from an interrupted run is
    // unlinked first.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temp);
    const std::string text = std::to_string(signed_at) + "\n";
    // A short write counts as a failure. Flushing before the rename keeps a crash from leaving the
    // record's name on a file whose content has not reached the disk.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot store " + path);
  } catch (const std::exception& e) {
    log(std::string("[STDE,sult] info=") + e.what(), 2);
  }
}

// The certificate itself is checked before it is used to judge the list. Each way of failing is
// logged and answered with false, which is_valid_update_list passes on.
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

// The order matters: a success at the second level leaves the first-level flag as it was.
std::string CUpdateImpl::current_list_directory() {
  if (list_at_second_level_) return second_level_directory();
  if (list_at_first_level_) return first_level_directory();
  return server_base_;
}

// With a list taken from the first level, "(%CURRENT%)bin/a.so.bin" becomes that directory
// followed by "bin/a.so.bin". Anything before the placeholder is dropped, and an address without
// one is returned unchanged.
std::string CUpdateImpl::resolve_download_address(const std::string& address) {
  const auto at = address.find(kPlaceholder);
  if (at == std::string::npos) return address;
  return current_list_directory() + address.substr(at + kPlaceholder.size());
}

void CUpdateImpl::log_try_download(const std::string& address) {
  log(translate("[Try Download]=") + address, 6);
}
