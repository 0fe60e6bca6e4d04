/*
 * Loads plug-in modules into the registry object and works out the program directory they are
 * found in. load_plugin resolves the directory, joins the file name to it and calls the module's
 * init function with the registry. The path helpers use an empty directory to mean "not known".
 */
#include <filesystem>
#include <stdexcept>

#include <Poco/SharedLibrary.h>

#include "vorn/exc_text.h"
#include "vorn/registry.h"
#include "vorn/text.h"

// All module files share this ending on this platform.
static constexpr const char* kModuleSuffix = ".so";

std::string CGlobalClsImp::make_plugin_file_name(const std::string& short_name) {
  return short_name + kModuleSuffix;
}

// Any failure, from finding the path to an exception thrown by init, leaves as a runtime_error
// starting with the short name in brackets.
void CGlobalClsImp::load_plugin(const std::string& short_name) {
  std::string reason;
  try {
    // The registry must already be owned by a shared_ptr. `self` is a local whose address goes to
    // init, so a module that keeps the registry has to copy the pointer, not the address.
    CGlobalClsPtr self = std::static_pointer_cast<CGlobalCls>(shared_from_this());
    std::wstring path = join_path(resolve_program_dir(program_dir_), vorn::from_utf8(make_plugin_file_name(short_name)));
    // The library object goes out of scope without unloading: the module stays
    // mapped with everything it published until the process ends.
    Poco::SharedLibrary lib(vorn::to_utf8(path));
    auto fn = reinterpret_cast<plugin_init_fn>(lib.getSymbol("init"));
    fn(&self);
    return;
  } catch (...) {
    reason = vorn::current_exception_text("gci,laids");
  }
  throw std::runtime_error("[" + short_name + "]" + reason);
}

std::shared_ptr<CGlobalClsImp> create_global_object() {
  return global_cls_base<CGlobalClsImp>::create_instance();
}

// An empty directory gives the bare name, which is relative to the working directory.
std::wstring join_path(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty() || dir.back() == L'/') return dir + name;
  return dir + L"/" + name;
}

// If the link cannot be read the result is empty, not an error.
std::wstring resolve_program_dir(const std::wstring& program_dir) {
  if (!program_dir.empty()) return program_dir;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::wstring() : vorn::from_fs_path(exe.parent_path());
}

// "/opt/x/./prog" gives "/opt/x", "/prog" and "/./prog" give "/", and "prog" and "./prog" give an
// empty string, for which resolve_program_dir takes the directory of the running executable.
std::wstring program_dir_of(const std::wstring& program_path) {
  std::wstring dir;
  auto pos = program_path.find_last_of(L'/');
  if (pos != std::wstring::npos) dir = program_path.substr(0, pos == 0 ? 1 : pos);
  // "x/." and "." lose their last component.
  if (dir == L".") return L"";
  if (dir.size() >= 2 && dir.compare(dir.size() - 2, 2, L"/.") == 0) {
    dir.erase(dir.size() - 2);
    if (dir.empty()) dir = L"/";
  }
  return dir;
}
