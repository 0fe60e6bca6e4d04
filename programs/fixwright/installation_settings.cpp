/*
 * Loads the first main configuration file that exists into a property tree, from which the
 * header's getters answer. The crypto plug-in must be loaded beforehand if either file is present.
 */
#include "installation_settings.h"

#include <boost/property_tree/xml_parser.hpp>
#include <filesystem>
#include <sstream>

#include "vorn/config_xml.h"
#include "vorn/crypto.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

InstallationSettings::InstallationSettings(const CGlobalClsPtr& registry) {
  const fs::path cfg = vorn::to_fs_path(registry->get_program_dir()) / "cfg";
  for (const char* name : {"a_cfg.xml", "b_cfg.xml"}) {
    std::error_code ec;
    if (!fs::exists(cfg / name, ec)) continue;
    auto crypto = vorn::required(registry->get_crypto(), "bad crypto init!");
    bool is_protected = false;
    CBufPtr plain = crypto->crypto_read_protected_file(vorn::from_fs_path(cfg / name), is_protected);
    tree_ = vorn::read_config_xml(
        std::string_view(reinterpret_cast<const char*>(plain->cbuf_data()), plain->cbuf_size()),
        (cfg / name).string());
    // The files are not merged: once a_cfg.xml is read, b_cfg.xml is not consulted.
    return;
  }
}

}  // namespace vorn::fixwright
