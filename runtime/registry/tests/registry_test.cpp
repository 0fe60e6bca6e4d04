/*
 * Loads real test modules through the registry and checks what a caller sees of it: the text of a
 * failed load, which published object stays, and how module names and directories are built.
 * registry_in points a new registry at the directory of the test modules, and load_error turns the
 * exception of a load into text to compare.
 */
#include "vorn/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "fakes/fakes.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace {

std::shared_ptr<CGlobalClsImp> registry_in(const std::wstring& dir) {
  auto r = std::make_shared<CGlobalClsImp>();
  r->get_program_dir() = dir;
  return r;
}

std::string load_error(CGlobalCls& r, const std::string& name) {
  return vorn::testing::thrown_text([&] { r.load_plugin(name); });
}

const std::wstring kModDir = vorn::from_utf8(VORN_TEST_MODULE_DIR);

TEST(Registry, LoadFailuresCarryTheShortNameAndTheKindOfFailure) {
  auto r = registry_in(kModDir);
  struct Case {
    const char* name;
    const char* prefix;
  } cases[] = {
      {"absent_module", "[absent_module][gci,laids,PCE] code="},
      {"mod_noinit", "[mod_noinit][gci,laids,PCE] code="},
      {"mod_throwing", "[mod_throwing][gci,laids,STDE] info=bad cfg init!"},
  };
  // rfind at position 0 matches the start alone, so what follows "code=" stays open. An absent
  // file and a missing entry point both give PCE; an exception from the plug-in's constructor
  // gives STDE with its own message.
  for (const auto& c : cases) {
    std::string err = load_error(*r, c.name);
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << c.name << ": " << err;
  }
  // A failed load leaves the registry as it was.
  EXPECT_FALSE(r->get_reserved());
}

TEST(Registry, SecondLoadKeepsTheFirstPublishedObject) {
  auto r = registry_in(kModDir);
  r->load_plugin("mod_publisher");
  auto first = r->get_reserved();
  ASSERT_TRUE(first);
  r->load_plugin("mod_publisher");
  EXPECT_EQ(r->get_reserved(), first);
}

TEST(Registry, TrailingSeparatorYieldsTheSameModulePath) {
  // A separator is put in only where the directory lacks one.
  EXPECT_EQ(join_path(L"/p", L"utility.so"), L"/p/utility.so");
  EXPECT_EQ(join_path(L"/p/", L"utility.so"), L"/p/utility.so");
  auto r = registry_in(kModDir + L"/");
  EXPECT_NO_THROW(r->load_plugin("mod_publisher"));
}

TEST(Registry, NamesPathsAndEmptyHolders) {
  auto r = create_global_object();
  EXPECT_EQ(r->make_plugin_file_name("utility"), "utility.so");
  EXPECT_FALSE(r->get_cfg());
  EXPECT_FALSE(r->get_xlever());
  EXPECT_FALSE(r->get_native_log());
  EXPECT_EQ(global_cls_base<CGlobalClsImp>::instance(), r);
}

TEST(Registry, ProgramDirectoryDropsATrailingDotComponent) {
  struct Case {
    const wchar_t* program;
    const wchar_t* dir;
  } cases[] = {
      {L"/p/prog", L"/p"}, {L"/p/./prog", L"/p"}, {L"./prog", L""}, {L"prog", L""}, {L"a/b/./prog", L"a/b"},
  };
  // "/p/./prog" loses "prog", then the dot, and gives "/p"; "./prog" loses both and gives an empty
  // text, as a bare "prog" does.
  for (const auto& c : cases) EXPECT_EQ(program_dir_of(c.program), c.dir) << vorn::to_utf8(c.program);
  // An empty directory stands for the running executable's own.
  EXPECT_EQ(vorn::to_fs_path(resolve_program_dir(L"")), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
