#pragma once
// Removes the UTF-8 byte-order mark from text files, one file or a tree; the
// previous content stays beside each converted file with ".bak" appended.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "vorn/enum_object_plc.h"
#include "vorn/global_cls.h"

namespace vorn::fixwright {

class CUTF8NoBOM : public std::enable_shared_from_this<CUTF8NoBOM> {
 public:
  static std::shared_ptr<CUTF8NoBOM> make(const CGlobalClsPtr& registry);
  explicit CUTF8NoBOM(const CGlobalClsPtr& registry);
  void convert(const std::filesystem::path& path, bool follow_directory_links);
  void convert_file(const std::wstring& path);

 private:
  std::shared_ptr<CUtility> utility_;
  std::set<std::string> extensions_;
  std::uint64_t converted_ = 0;
};

// The walk policy through which the utility plug-in's enumerator hands this
// program every file below a root.
class CEnumObjectPLCImpl : public CEnumObjectPLC {
 public:
  using Callback = std::function<void(const std::wstring&)>;
  CEnumObjectPLCImpl(const std::wstring& root, const std::shared_ptr<Callback>& callback,
                     bool follow_directory_links);

  const std::wstring& get_root_dir() override { return root_; }
  bool is_recursive() override { return true; }
  void start() override {}
  void wait_done() override {}
  std::uint32_t on_dir(const std::wstring&) override { return ACTION_GO_ON; }
  std::uint32_t on_object(const std::wstring& path, bool is_dir) override;
  std::uint32_t after_dir(const std::wstring&) override { return ACTION_GO_ON; }
  // Links are never converted themselves; directory links are walked on request.
  bool skip_symbolic_links() override { return true; }
  bool follow_directory_links() override { return follow_; }

 private:
  std::shared_ptr<Callback> callback_;
  bool follow_;
  std::wstring root_;
};

}  // namespace vorn::fixwright
