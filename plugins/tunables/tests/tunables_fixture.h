#pragma once
// A fresh configuration directory for each test: the role file written from
// a small fixture, no .ori and no nl_num, the main configuration at its defaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/support_registry.h"
#include "tunables_impl.h"
#include "vorn/log_ids.h"

namespace vorn::testing {

class TunablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    for (const char* name :
         {"a_tunables.xml", "a_tunables.xml.ori", "b_tunables.xml", "b_tunables.xml.ori", "nl_num"})
      fs::remove(cfg_dir / name);
    fs::remove_all(sites);
    fs::create_directories(sites);
    main_cfg("");
    reg.log->clear();
  }

  // The main configuration's program settings (inner XML).
  void main_cfg(const std::string& program) {
    reg.dir.write_cfg(program);
    reg.registry->get_cfg()->cfg_refresh();
  }

  static std::string tunables_xml(const std::string& monitor, const std::string& program = "") {
    return "<?xml version=\"1.0\"?>\n<product><program>"
           "<ring3_mon_check_obj><max_threads>2</max_threads></ring3_mon_check_obj>"
           "<enum_dir_helper_taskcrew><max_threads>3</max_threads></enum_dir_helper_taskcrew>"
           "<restore_taskcrew><max_threads>5</max_threads></restore_taskcrew>" +
           program + "</program><monitor>" + monitor + "</monitor></product>\n";
  }

  void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }
  // Both roles' files, so that a test may switch the host's role.
  void role_file(const std::string& monitor, const std::string& program = "") {
    for (const char* name : {"a_tunables.xml", "b_tunables.xml"})
      write(cfg_dir / name, tunables_xml(monitor, program));
  }

  std::shared_ptr<CTunablesImpl> make() { return std::make_shared<CTunablesImpl>(reg.registry); }
  std::shared_ptr<CTunablesImpl> load() {
    auto t = make();
    t->reload_tunables();
    return t;
  }

  std::string utf8(const std::filesystem::path& p) { return p.string(); }
  // The texts of the critical lines so far: what failed.
  std::vector<std::string> critical_lines() {
    std::vector<std::string> out;
    for (auto& l : reg.log->lines())
      if (l.level == vorn::log_level::CRITICAL) out.push_back(l.text);
    return out;
  }

  SupportRegistry& reg = support_registry();
  std::filesystem::path cfg_dir = reg.dir / "cfg";
  std::filesystem::path sites = reg.dir / "sites";
};

}  // namespace vorn::testing
