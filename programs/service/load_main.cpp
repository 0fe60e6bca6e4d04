#include "vorn/load_main.h"

#include <Poco/SharedLibrary.h>

#include "vorn/registry.h"
#include "vorn/text.h"

void main_module_path(std::wstring& path) { path = join_path(path, L"main.so"); }

void load_main(const std::wstring& program_path, CGlobalClsPtr* registry) {
  // A bare module name would go through the loader's search path; the search
  // must start at the program's own directory instead.
  std::wstring module = resolve_program_dir(program_dir_of(program_path));
  main_module_path(module);
  Poco::SharedLibrary lib(to_narrow(module));
  auto fn = reinterpret_cast<host_init_fn>(lib.getSymbol("init"));
  fn(&program_path, registry);
}
