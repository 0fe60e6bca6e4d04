/*
 * Gives record tests a factory wired to fake services and a temporary directory holding one real
 * directory and one real file. A test takes a record from make, sets its names and then its detail
 * code, while the fakes let it steer platform, configuration, locale and clock.
 */
#pragma once
// A registry of fakes and a factory on it, for tests of records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "deedbook_impl.h"
#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "vorn/registry.h"
#include "vorn/text.h"

class ArpTest : public ::testing::Test {
 protected:
  ArpTest() {
    registry->set_utility(utility);
    registry->set_cfg(cfg);
    registry->set_locale(locale);
    locale->prefix = "";
    std::filesystem::create_directory(tmp / "dir");
    std::ofstream(tmp / "file") << "x";
  }

  CARPPtr make(std::uint32_t source = ARP_SRC_KERNEL_DRIVER) {
    // The factory leaves the source unset, and decoding a detail code is refused without one.
    auto r = book->new_arp(false);
    r->set_source(source);
    return r;
  }

  static std::string error_of(const std::function<void()>& f) { return vorn::testing::thrown_text(f); }

  // Order matters: book is built from registry, and dir and file from tmp. The fakes are
  // registered later, in the constructor body.
  std::shared_ptr<CGlobalClsImp> registry = std::make_shared<CGlobalClsImp>();
  std::shared_ptr<vorn::testing::FakeUtility> utility = std::make_shared<vorn::testing::FakeUtility>();
  std::shared_ptr<vorn::testing::FakeCfg> cfg = std::make_shared<vorn::testing::FakeCfg>();
  std::shared_ptr<vorn::testing::FakeLocale> locale = std::make_shared<vorn::testing::FakeLocale>();
  std::shared_ptr<CDeedbookImpl> book = std::make_shared<CDeedbookImpl>(registry);
  vorn::testing::TempDir tmp;
  std::wstring dir = vorn::from_fs_path(tmp / "dir");
  std::wstring file = vorn::from_fs_path(tmp / "file");
};
