#include "utf8_no_bom.h"

#include <fstream>
#include <iostream>
#include <vector>

#include "options.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

CEnumObjectPLCImpl::CEnumObjectPLCImpl(const std::wstring& root, const std::shared_ptr<Callback>& callback,
                                       bool follow_directory_links)
    : callback_(callback), follow_(follow_directory_links), root_(root) {}

std::uint32_t CEnumObjectPLCImpl::on_object(const std::wstring& path, bool is_dir) {
  if (!is_dir && callback_ && *callback_) (*callback_)(path);
  return ACTION_GO_ON;
}

std::shared_ptr<CUTF8NoBOM> CUTF8NoBOM::make(const CGlobalClsPtr& registry) {
  return std::make_shared<CUTF8NoBOM>(registry);
}

CUTF8NoBOM::CUTF8NoBOM(const CGlobalClsPtr& registry)
    : utility_(vorn::required(registry->get_utility(), "bad util init!")),
      extensions_{".h", ".hpp", ".c", ".cpp", ".log", ".txt"} {
  std::cout << "[Tip]We only process file with these extensions only: " << std::endl;
  for (const auto& e : extensions_) std::cout << e << std::endl;
}

void CUTF8NoBOM::convert(const fs::path& path, bool follow_directory_links) {
  converted_ = 0;
  const std::wstring wide = vorn::from_fs_path(path);
  if (!utility_->util_is_directory(wide)) {
    convert_file(wide);
  } else {
    std::weak_ptr<CUTF8NoBOM> weak = weak_from_this();
    auto callback = std::make_shared<CEnumObjectPLCImpl::Callback>([weak](const std::wstring& p) {
      if (auto self = weak.lock()) self->convert_file(p);
    });
    auto policy = std::make_shared<CEnumObjectPLCImpl>(wide, callback, follow_directory_links);
    std::vector<std::string> errors;
    utility_->util_walk_tree(errors, policy);
    for (const auto& e : errors) std::cout << "[error item]=" << e << std::endl;
  }
  std::cout << "Convert Finished.[Sus Counter]=" << converted_ << std::endl;
}

void CUTF8NoBOM::convert_file(const std::wstring& path) {
  if (utility_->util_is_directory(path)) return;
  const fs::path file = vorn::to_fs_path(path);
  if (!extensions_.count(file.extension().string()) || !utility_->util_has_utf8_bom(path)) return;
  const std::wstring backup = path + L".bak";
  if (!utility_->util_move_path(path, backup, false, true, false)) return;
  std::ifstream in(vorn::to_fs_path(backup), std::ios::binary);
  if (!in) return;  // the file now lies under its backup name only
  in.ignore(3);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  std::error_code ec;
  fs::permissions(file, fs::status(vorn::to_fs_path(backup), ec).permissions(), ec);
  ++converted_;
  std::cout << "[One OK][" << converted_ << "]:" << quoted(file) << std::endl;
}

}  // namespace vorn::fixwright
