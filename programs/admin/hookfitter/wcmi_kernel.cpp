#include "wcmi_kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/streams/bufferstream.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <filesystem>
#include <iomanip>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include "vorn/config_xml.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "vorn/unique_fd.h"
#include "vorn/write_all.h"

namespace fs = std::filesystem;

namespace vorn::admin {

namespace {

const std::wstring kWcmDir = L"wcm_install";
// The platform's module ending where the names were given with ".dll".
const std::string kModuleSuffix = ".so";
const std::string kLinkScript = "add_lib_dir_to_system.sh";
std::string quoted(const std::wstring& path) {
  std::ostringstream os;
  os << std::quoted(vorn::to_utf8(path), '"', '&');
  return os.str();
}

bool exists(const std::wstring& path) {
  std::error_code ec;
  return fs::exists(vorn::to_fs_path(path), ec);
}

// The reason a call on path failed, from errno: its text and the path.
std::string failure(const std::string& what, const std::string& path) {
  return what + " " + quoted(vorn::from_utf8(path)) + ": " + std::strerror(errno);
}

// Makes the target's missing directories; a reason when it cannot.
std::string make_dirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    errno = ENOTDIR;
    return failure("Cannot make the directory", dir);
  }
  if (errno != ENOENT) return failure("Cannot reach the directory", dir);
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    if (std::string why = make_dirs(dir.substr(0, slash)); !why.empty()) return why;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return failure("Cannot make the directory", dir);
  return "";
}

// Copies from over to: written beside it under a temporary name and renamed
// over it, so that the file takes a new inode. A web server that has the
// old module loaded keeps the old file's pages; written in place, its
// mapped code would change under it (httpd's parent crashed at the next
// reload). Empty on success, else the reason with its path.
std::string copy_beside_and_rename(const std::wstring& from, const std::wstring& to) {
  const std::string source = vorn::to_utf8(from), target = vorn::to_utf8(to);
  const auto slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  if (std::string why = make_dirs(dir); !why.empty()) return why;
  vorn::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return failure("Cannot read", source);
  std::string temp = dir + "/." + target.substr(slash + 1) + ".XXXXXX";
  vorn::UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return failure("Cannot create a file in", dir);
  struct Unlink {
    std::string path;
    ~Unlink() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } leftover{temp};
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("Cannot read", source);
    if (n == 0) break;
    if (!vorn::write_all(out.get(), buf, static_cast<std::size_t>(n))) return failure("Cannot write", temp);
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return failure("Cannot set the mode of", temp);
  if (::fsync(out.get()) != 0 || out.close() != 0) return failure("Cannot write", temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) return failure("Cannot replace", target);
  leftover.path.clear();
  return "";
}

// A final separator (a trailing "." component) is dropped.
std::wstring without_trailing_separator(std::wstring path) {
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  return path;
}

}  // namespace

CWCMI_Kernel::CWCMI_Kernel(const std::wstring& program_path, const std::wstring& install_path) {
  auto registry = std::make_shared<CGlobalClsImp>();
  registry->get_program_dir() = program_dir_of(program_path);
  registry->get_program_path() = join_path(registry->get_program_dir(), vorn::from_fs_path(vorn::to_fs_path(program_path).filename()));
  registry_ = registry;
  registry_->load_plugin("utility");
  registry_->load_plugin("crypto");
  utility_ = registry_->get_utility();
  if (!utility_) throw std::runtime_error("[wcmik] Bad util init!");
  crypto_ = registry_->get_crypto();
  if (!crypto_) throw std::runtime_error("[wcmik] Bad crypto init!");
  if (utility_->util_is_windows()) {
    registry_->load_plugin("winchore");
    winchore_ = registry_->get_winchore();
    if (!winchore_) throw std::runtime_error("[wcmik] Bad winchore init!");
  }
  program_dir_ = registry_->get_program_dir();
  install_path_ = install_path.empty() ? install_path : without_trailing_separator(install_path);
  // This layout keeps the configuration files in the program directory's cfg/.
  config_dir_ = join_path(program_dir_, L"cfg");
  tunables_path_ = join_path(config_dir_, L"a_tunables.xml");
}

bool CWCMI_Kernel::install() { return frame(true); }

bool CWCMI_Kernel::uninstall() { return frame(false); }

bool CWCMI_Kernel::frame(bool install) {
  std::cout << (install ? "Try installing WCM..." : "Try uninstall WCM...") << std::endl;
  run(install);
  std::cout << std::endl;
  const std::string what = install ? "Install" : "Uninstall";
  if (errors_.empty()) {
    std::cout << what << " WCM OK!" << std::endl;
    return true;
  }
  if (stopped_at_copy_)
    std::cout << what << " WCM stopped at a copy that failed; nothing after it was done:" << std::endl;
  else
    std::cout << what << " WCM finished but with errors:" << std::endl;
  for (const auto& e : errors_) std::cout << "\t[error] " << e << std::endl;
  return false;
}

std::wstring CWCMI_Kernel::read_install_path() {
  CBufPtr bytes;
  crypto_->crypto_read_protected_file(bytes, tunables_path_, nullptr, 0);
  std::string path;
  if (bytes && bytes->cbuf_size() > 0) {
    const boost::property_tree::ptree tree = vorn::read_config_xml(
        std::string_view(reinterpret_cast<const char*>(bytes->cbuf_data()), bytes->cbuf_size()),
        utility_->util_wide_to_utf8(tunables_path_));
    path = tree.get<std::string>("product.program.web_container_module.install_dir", "");
  }
  std::wstring wide = utility_->util_utf8_to_wide(path);
  if (wide.empty())
    throw std::runtime_error("[wcmik] There is NO config WCM installation path in configuration-ex file.");
  return without_trailing_separator(wide);
}

void CWCMI_Kernel::ensure_command_processor() {
  if (utility_->util_run_command({}, 0) == 0)
    throw std::runtime_error("[wcmik,msscio][Attention] Command processor is NOT available.");
}

void CWCMI_Kernel::run(bool install) {
  const std::wstring install_path = install_path_.empty() ? read_install_path() : install_path_;
  const std::wstring target = join_path(install_path, kWcmDir);
  std::cout << "[Begin] WCM installation path=" << quoted(target) << std::endl;

  if (!install) {
    // The whole directory goes, whatever else was put in it.
    if (exists(target)) {
      if (!utility_->util_remove_all(target) || exists(target))
        errors_.push_back("Remove failed! path=" + quoted(target));
    } else
      std::cout << "UnInstall ignored because of WCM install path NOT exist! path=" << quoted(target) << std::endl;
    return;
  }

  const bool windows = utility_->util_is_windows();
  std::vector<std::string> kernel_objects{"mod_vorn_2_4_x" + kModuleSuffix, "mod_vorn_2_2_x" + kModuleSuffix,
                                          "isapi_vorn" + kModuleSuffix};
  // The engine here loads winchore as well: it goes with the others.
  for (const char* plugin : {"webmoat", "utility", "winchore", "crypto", "ipc"})
    kernel_objects.push_back(registry_->make_plugin_file_name(plugin));
  const std::size_t modules = kernel_objects.size();
  kernel_objects.push_back("a_cfg.xml");
  kernel_objects.push_back("a_tunables.xml");

  int counter = 0;
  for (std::size_t i = 0; i < kernel_objects.size(); ++i) {
    const std::string& name = kernel_objects[i];
    const std::wstring from = join_path(i < modules ? program_dir_ : config_dir_, vorn::from_utf8(name));
    const std::wstring to = join_path(target, vorn::from_utf8(name));
    if (!exists(from)) continue;
    ++counter;
    std::cout << "[" << counter << "]" << "Copy WCM Kernel Object:" << std::endl
              << "\t[from]: " << quoted(from) << std::endl
              << "\t[to]: " << quoted(to) << std::endl;
    // A copy that did not happen fails the install and ends it: the web
    // server would otherwise be told to load a module that is not there, and
    // the libraries of a module never installed made known. Its reason is
    // said once, in the closing lines.
    if (const std::string why = copy_beside_and_rename(from, to); !why.empty()) {
      errors_.push_back("Copy WCM Kernel Object failed! [from]: " + quoted(from) + " [to]: " + quoted(to) +
                        " [reason]: " + why);
      stopped_at_copy_ = true;
      return;
    }
  }

  // The runtime libraries that the Windows build copies one by one are the
  // system's packages here; only the program directory's own libraries need
  // making known.
  if (!windows) add_lib_dir_to_system(target, ++counter);
  print_tips(target);
}

void CWCMI_Kernel::add_lib_dir_to_system(const std::wstring& target, int counter) {
  const std::wstring script = join_path(program_dir_, vorn::from_utf8(kLinkScript));
  const std::wstring lib_dir = join_path(program_dir_, L"lib");
  const std::string shown = quoted(script) + " " + quoted(lib_dir) + " " + quoted(target);
  std::cout << "[" << counter << "]" << "Adding VORN lib dir to system: " << shown << std::endl;
  ensure_command_processor();
  const int rc = utility_->util_run_command({vorn::to_utf8(script), vorn::to_utf8(lib_dir), vorn::to_utf8(target)}, 0);
  if (rc != 0) {
    errors_.push_back("Adding VORN lib dir to system failed=" + std::to_string(rc) + " [command]= " + shown);
  }
}

void CWCMI_Kernel::print_tips(const std::wstring& target) {
  // The module's full path: a relative one is taken from httpd's ServerRoot,
  // which on Debian (/etc/apache2) holds no modules. A line only for a module
  // this installation has.
  std::cout << "[tips] Apache httpd.conf file directive: " << std::endl;
  for (const auto& [version, name] :
       {std::pair<const char*, const char*>{"2.4", "mod_vorn_2_4_x"}, {"2.2", "mod_vorn_2_2_x"}}) {
    const std::wstring module = join_path(target, vorn::from_utf8(name + kModuleSuffix));
    if (!exists(module)) continue;
    std::ostringstream path;
    path << std::quoted(vorn::to_utf8(module), '"', '\\');
    std::cout << "\tFor Apache " << version << ".x: LoadModule vorn_module " << path.str() << std::endl;
  }
  std::cout << "\tmod_vorn_x_x_x.* will write running infos into wcm_apache.log beside httpd's error log"
            << std::endl;
}

}  // namespace vorn::admin
