/*
 * Gathers facts about a directory tree and prints them or hands them back, without changing it.
 * For the size report, show first runs collect, which fills the shared file list and extension
 * map, and then copies from them into the lists the caller set. The link search tests one object
 * or walks a tree and sends each hit to print_found, which numbers it. Errors on single objects do
 * not end either walk.
 */
#include "dir_reports.h"

#include <algorithm>
#include <iostream>

#include "options.h"
#include "tree_walk.h"
#include "vorn/text.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

CShowTopSizeAndExts::CShowTopSizeAndExts()
    : files_(std::make_shared<std::vector<Entry>>()),
      extensions_(std::make_shared<std::map<fs::path, bool>>()) {}

// Appends to files_ and extensions_ and clears neither, so results of several calls add up. Since
// show calls this itself, collecting the same source beforehand would count its files twice.
void CShowTopSizeAndExts::collect(const fs::path& source, bool follow_directory_links) {
  std::error_code ec;
  if (fs::is_regular_file(source, ec)) {
    const auto size = fs::file_size(source, ec);
    if (!ec) files_->push_back({source, size});
    return;
  }
  walk_tree(source, follow_directory_links, {[&](const fs::path& p) {
                                                std::error_code e;
                                                // Directories and objects whose type cannot be read
                                                // stop here, so they reach neither the file list nor
                                                // the extension map.
                                                if (fs::is_directory(p, e) || e) return;
                                                const auto size = fs::file_size(p, e);
                                                if (e) return;  // skipped silently
                                                files_->push_back({p, size});
                                                (*extensions_)[p.extension()] = true;
                                              },
                                              nullptr});
}

void CShowTopSizeAndExts::show(const fs::path& source, std::uint64_t top,
                               const std::shared_ptr<std::vector<fs::path>>& extensions,
                               const std::shared_ptr<std::vector<Entry>>& largest, bool follow_directory_links) {
  collect(source, follow_directory_links);
  if (extensions) {
    extensions->clear();
    // The map's keys are unique and sorted, so each extension appears once and in order; files
    // without one share a single empty entry.
    for (const auto& [ext, unused] : *extensions_) extensions->push_back(ext);
  }
  if (largest) {
    std::sort(files_->begin(), files_->end(), [](const Entry& a, const Entry& b) { return a.size > b.size; });
    // The smaller number wins before the cast, which keeps the end iterator within the list: top
    // 100 with 7 files gives 7, and top 0 gives an empty result.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(top, files_->size()));
    largest->assign(files_->begin(), files_->begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::cout << "Total files: " << files_->size() << std::endl;
}

CFindAllSymlink::CFindAllSymlink(const CGlobalClsPtr& registry)
    : utility_(vorn::required(registry->get_utility(), "FindAllSymlink,bad util init!")) {
  std::cout << std::string(56, '=') << std::endl;
}

CFindAllSymlink::~CFindAllSymlink() { std::cout << std::string(56, '=') << std::endl; }

void CFindAllSymlink::find(const fs::path& path) {
  std::wstring root;
  utility_->util_table_path_form(root, vorn::from_fs_path(path));
  if (!utility_->util_is_directory(root)) {
    // The junction test comes first, so an object that passes both tests is printed once, as a
    // junction.
    if (utility_->util_is_junction(root))
      print_found(root, true);
    else if (utility_->util_is_symlink(root))
      print_found(root, false);
    return;
  }
  std::uint64_t count = 0;
  walk_tree(vorn::to_fs_path(root), false,
            {[&](const fs::path& p) {
               const std::wstring object = vorn::from_fs_path(p);
               // Caught inside the callback, a failure on one object costs only that object;
               // otherwise it would leave the callback and cut the search short.
               try {
                 if (utility_->util_is_junction(object))
                   print_found(object, true);
                 else if (utility_->util_is_symlink(object))
                   print_found(object, false);
               } catch (const std::exception& e) {
                 std::cout << "[FindAllSymlink,rcd,STDE] info=" << e.what() << ",file=" << quoted(p) << std::endl;
               } catch (...) {
                 std::cout << "[FindAllSymlink,rcd,OTHE] file=" << quoted(p) << std::endl;
               }
               if (++count % 10000 == 0) std::cout << "Current progress,i=" << count << std::endl;
             },
             [&](const fs::path& p, const std::error_code& ec) {
               std::cout << "[FindAllSymlink,rcd,STDE] info=" << ec.message() << ",file=" << quoted(p) << std::endl;
             }});
}

// The number comes from found_, which is not reset, so it runs on over several find calls on one
// object.
void CFindAllSymlink::print_found(const std::wstring& object, bool junction) {
  ++found_;
  std::wstring shown;
  utility_->util_pattern_path_form(shown, object);
  std::cout << "[" << found_ << "]" << (utility_->util_is_directory(object) ? "[Dir]" : "[File]")
            << (junction ? "[Junction] " : "[Symlink] ") << quoted(vorn::to_fs_path(shown)) << std::endl;
}

CDirCompare::CDirCompare(const CGlobalClsPtr& registry)
    : utility_(vorn::required(registry->get_utility(), "bad util init!")) {}

}  // namespace vorn::fixwright
