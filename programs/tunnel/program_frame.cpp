// The main routine both redirector programs run on a fresh engine.
#include <Poco/Exception.h>

#include <boost/program_options.hpp>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <vector>

#include "redirector_kernel.h"
#include "vorn/native_log.h"
#include "vorn/registry.h"
#include "vorn/text.h"
#include "winsys/base.h"
#include "vorn/time_text.h"

namespace po = boost::program_options;

namespace {

// Element 0 made absolute against the current directory; a bare program
// name (found through PATH) stands for the running program file itself.
std::wstring absolute_program_path(const std::wstring& arg0) {
  if (arg0.find(L'/') == std::wstring::npos) {
    std::wstring module;
    if (winsys::GetModuleFileName(nullptr, module) != 0) return module;
  }
  return vorn::from_fs_path(std::filesystem::absolute(vorn::to_fs_path(arg0)));
}

// "%Y-%m-%d_%H-%M-%S_tunnelrun.log" of the local time now.
std::string run_log_name() {
  return vorn::local_time_text(std::time(nullptr), "%Y-%m-%d_%H-%M-%S_tunnelrun.log");
}

std::wstring file_name_of(const std::wstring& path) {
  const auto slash = path.find_last_of(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

void CNetDataRedirectorKernel::program_main(std::uint32_t argc, const wchar_t* const* argv) {
  std::string message;
  po::options_description options("Net Data Redirector Program Options", 256);
  options.add_options()("help", "Show all help info.");
  try {
    program_path_ = absolute_program_path(argc > 0 && argv && argv[0] ? argv[0] : L"");

    native_log_ = std::make_shared<CNativeLog>(program_path_, run_log_name());

    std::shared_ptr<CGlobalClsImp> registry = global_cls_base<CGlobalClsImp>::instance();
    if (!registry) registry = create_global_object();
    const std::wstring dir = program_dir_of(program_path_);
    registry->get_program_dir() = dir;
    registry->get_program_path() = join_path(dir, file_name_of(program_path_));
    registry->set_native_log(native_log_);

    for (const char* name : {"utility", "crypto", "compress", "locale", "ipc"}) {
      try {
        registry->load_plugin(name);
      } catch (...) {
        // The texts stay untranslated without it.
        if (std::string(name) != "locale") throw;
      }
    }

    set_registry(registry);
    set_switches(switch_file_present(registry, kSwitchDumpRedirectData),
                 switch_file_present(registry, kSwitchLogRedirect),
                 switch_file_present(registry, kSwitchLogHeartBeat));

    std::vector<std::string> words;
    for (std::uint32_t i = 1; i < argc; ++i) words.push_back(vorn::to_utf8(argv[i] ? argv[i] : L""));
    const po::parsed_options parsed = po::command_line_parser(words).options(options).allow_unregistered().run();
    // Words that are no options are ignored; an option the program does not know is an error.
    for (const auto& option : parsed.options)
      if (option.unregistered && option.position_key < 0) throw po::unknown_option(option.original_tokens.empty() ? option.string_key : option.original_tokens.front());
    po::variables_map values;
    po::store(parsed, values);
    po::notify(values);
    if (values.count("help")) {
      std::cout << options << std::endl;
    } else {
      run();
    }
  } catch (const Poco::Exception& e) {
    message = "[sak,PCE] info=" + e.displayText();
  } catch (const std::exception& e) {
    message = std::string("[sak,STDE] info=") + e.what();
  } catch (...) {
    message = "[sak,OTHE]";
  }
  if (!message.empty()) log_line(message);
}
