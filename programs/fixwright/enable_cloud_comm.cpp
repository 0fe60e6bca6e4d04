/*
 * Sets three switches to 1 in two configuration files of the program directory, skipping a file
 * that is not there. Each file is read, parsed, changed and serialised in memory, and sealed again
 * if it was protected, before replace_file touches the disk. A failure along that path becomes a
 * printed message, so trouble with the first file does not keep the second from being handled.
 */
#include "enable_cloud_comm.h"

#include <sys/stat.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "file_beside.h"
#include "vorn/config_xml.h"
#include "vorn/crypto.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace vorn::fixwright {

namespace {

const char* const kKeys[] = {"product.program.conn_cc_active", "product.program.conn_log_active",
                             "product.log.cloud_log.header.enable"};

// The new content replaces the file in one rename: a failure leaves the old
// file whole. The file keeps its mode and its owner.
void replace_file(const fs::path& path, const std::string& bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw std::runtime_error(std::string("stat failed: ") + std::strerror(errno) + " [path]=" + path.string());
  FileBeside tmp(path);
  // FileBeside starts out readable by its owner alone, so mode and owner are copied before commit
  // gives it the target's name. EPERM from fchown is tolerated: a caller that may not give files
  // away still gets the replacement, under its own ownership.
  if (::fchmod(tmp.fd(), st.st_mode & 07777) != 0 || (::fchown(tmp.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM))
    throw std::runtime_error(std::string("chmod failed: ") + std::strerror(errno) + " [path]=" + tmp.path().string());
  tmp.write(bytes.data(), bytes.size());
  tmp.commit();
}

}  // namespace

CEnableCloudComm::CEnableCloudComm(const CGlobalClsPtr& registry, const std::shared_ptr<Printer>& printer)
    : registry_(registry),
      utility_(vorn::required(registry->get_utility(), "Bad util init!")),
      crypto_(vorn::required(registry->get_crypto(), "Bad crypto init!")),
      printer_(printer) {}

void CEnableCloudComm::print(const std::string& text) const {
  if (printer_ && *printer_) (*printer_)(text);
}

void CEnableCloudComm::enable() {
  // The main configuration files live in the program directory's cfg/.
  const fs::path dir = vorn::to_fs_path(registry_->get_program_dir()) / "cfg";
  enable_file(dir / "a_cfg.xml");
  enable_file(dir / "b_cfg.xml");
}

void CEnableCloudComm::enable_file(const fs::path& path) {
  std::error_code ec;
  // With an error_code the test does not throw; a path that cannot be examined counts as absent.
  if (!fs::exists(path, ec)) return;
  print("Enable cloud communication: " + utility_->util_wide_to_utf8(vorn::from_fs_path(path)));
  std::string message;
  try {
    bool is_protected = false;
    CBufPtr plain = crypto_->crypto_read_protected_file(vorn::from_fs_path(path), is_protected);
    pt::ptree tree = vorn::read_config_xml(
        std::string_view(reinterpret_cast<const char*>(plain->cbuf_data()), plain->cbuf_size()),
        path.string());
    // put overwrites an existing value and creates missing nodes along the dotted path, so a
    // second run adds no duplicates.
    for (const char* key : kKeys) tree.put(key, 1);
    std::ostringstream out;
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>('\t', 1, "UTF-8"));
    std::string text = out.str();
    // A protected file stays protected.
    if (is_protected) {
      CBufPtr sealed = crypto_->crypto_protect_bytes(text.data(), text.size());
      text.assign(reinterpret_cast<const char*>(sealed->cbuf_data()), sealed->cbuf_size());
    }
    replace_file(path, text);
  } catch (const boost::system::system_error& e) {
    // This handler must stand before the std::exception one, which would also match, because
    // boost's system_error derives from std::runtime_error.
    message = "[fxw,ecc,BSTE] code=" + std::string(e.code().category().name()) + ":" +
              std::to_string(e.code().value()) + ",info=" + e.code().message();
  } catch (const std::exception& e) {
    message = std::string("[fxw,ecc,STDE] info=") + e.what();
  } catch (...) {
    message = "[fxw,ecc,OTHE]";
  }
  if (!message.empty()) print(message);
}

}  // namespace vorn::fixwright
