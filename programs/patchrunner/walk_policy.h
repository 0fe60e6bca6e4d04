#pragma once
// The upgrade program's policy for the utility plug-in's directory walk:
// gathers every package (".bin") for the file replacement kernel and keeps
// out of the upgrade program's own directory; the caller applies the set.
#include <memory>
#include <string>

#include "auto_update_kernel.h"
#include "vorn/enum_object_plc.h"

class CEnumObjectPLCImpl : public CEnumObjectPLC {
 public:
  CEnumObjectPLCImpl(const CGlobalClsPtr& registry, const std::wstring& program_path, const std::wstring& root,
                     bool recursive, bool stop);

  const std::wstring& get_root_dir() override { return root_; }
  bool is_recursive() override { return recursive_; }
  void start() override {}
  void wait_done() override {}
  std::uint32_t on_dir(const std::wstring& dir) override;
  std::uint32_t on_object(const std::wstring& path, bool is_dir) override;
  std::uint32_t after_dir(const std::wstring&) override { return ACTION_GO_ON; }
  // Packages are plain files the update plug-in wrote; a link is none.
  bool skip_symbolic_links() override { return true; }
  bool stop_requested() const { return stop_; }

  CAutoUpdateKernel& kernel() { return *kernel_; }

 private:
  std::wstring program_dir_;
  std::wstring program_path_;
  std::wstring root_;
  bool recursive_;
  bool stop_;
  std::shared_ptr<CAutoUpdateKernel> kernel_;
};
