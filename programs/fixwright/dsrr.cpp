#include "dsrr.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <vector>

#include "beneath.h"
#include "tree_walk.h"
#include "vorn/text.h"
#include "vorn/utility.h"
#include "vorn/path_confine.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

namespace {
constexpr std::uint64_t kDirectory = ~0ull;
}

CDSRR::CDSRR(const CGlobalClsPtr& registry) : utility_(vorn::required(registry->get_utility(), "dsrr,bad util init!")) {
  std::cout << "===========dir_structure_record_restore=====begin======" << std::endl;
}

CDSRR::~CDSRR() { std::cout << "===========dir_structure_record_restore=====end======" << std::endl; }

void CDSRR::record(const fs::path& root, const fs::path& record_file, bool follow_directory_links) {
  const std::string root_text = utility_->util_wide_to_utf8(vorn::from_fs_path(root));
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw std::runtime_error("It is NOT a directory! [obj]=" + root_text);
  // The default record file lies in a log directory that may not be there yet.
  if (record_file.has_parent_path()) fs::create_directories(record_file.parent_path(), ec);
  std::ofstream out(record_file, std::ios::binary | std::ios::trunc);
  if (!out)
    throw std::runtime_error("Create record log file failed! [obj]=" +
                             utility_->util_wide_to_utf8(vorn::from_fs_path(record_file)));
  std::cout << "Recording..." << std::endl;
  const char marks[2] = {static_cast<char>(utility_->util_is_windows() ? 1 : 2),
                         static_cast<char>(utility_->util_flag8() ? 1 : 2)};
  out.write(marks, 2);
  out << root_text << "\r\n";
  std::uint64_t count = 0;
  const std::wstring root_wide = vorn::from_fs_path(root);
  walk_tree(root, follow_directory_links,
            {[&](const fs::path& object) {
               try {
                 std::error_code e;
                 const bool dir = fs::is_directory(object, e);
                 std::string size = dir ? "-1" : std::to_string(fs::file_size(object));
                 std::wstring rel;
                 utility_->util_relative_path(rel, root_wide, vorn::from_fs_path(object),
                                              !utility_->util_is_windows());  // op117
                 out << (size + "," + utility_->util_wide_to_utf8(rel) + "\r\n");
               } catch (const std::exception& e) {
                 std::cout << "[dsrr,rcd,STDE] info=" << e.what() << ",file=" << object.string() << std::endl;
               } catch (...) {
                 std::cout << "[dsrr,rcd,OTHE] file=" << object.string() << std::endl;
               }
               if (++count % 10000 == 0) std::cout << "Current progress,i=" << count << std::endl;
             },
             [&](const fs::path& dir, const std::error_code& e) {
               std::cout << "[dsrr,rcd,STDE] info=" << e.message() << ",file=" << dir.string() << std::endl;
             }});
  std::cout << "Total=" << count << ",save to=" << utility_->util_wide_to_utf8(vorn::from_fs_path(record_file))
            << std::endl;
}

void CDSRR::restore(const fs::path& destination, const fs::path& record_file, std::uint64_t largest,
                    bool overwrite) {
  const std::string record_text = utility_->util_wide_to_utf8(vorn::from_fs_path(record_file));
  // A largest size of 0 leaves no size to take the recorded ones modulo.
  if (largest == 0) throw std::runtime_error("Max restore file size MUST be greater than 0!");
  std::ifstream in(record_file, std::ios::binary);
  if (!in) throw std::runtime_error("Open record file failed! [obj]=" + record_text);
  std::error_code ec;
  if (fs::file_size(record_file, ec) < 3 || ec) throw std::runtime_error("Bad record file size! [obj]=" + record_text);
  char marks[2];
  in.read(marks, 2);
  const bool recorded_on_windows = marks[0] == 1;
  std::cout << "Loading records..." << std::endl;
  std::vector<std::string> lines;
  utility_->util_read_stream_lines(in, lines);  // op22
  std::cout << "Records read=" << (lines.empty() ? 0 : lines.size() - 1) << std::endl;
  if (lines.empty()) return;
  std::wstring target_root = vorn::from_fs_path(destination);
  if (target_root.empty()) {
    if (utility_->util_is_windows() != recorded_on_windows)
      throw std::runtime_error("Log is from different OS platform and you MUST support dsrr_dst para!");
    std::string recorded;
    utility_->util_local_path_form(recorded, lines[0], recorded_on_windows);  // op119
    target_root = utility_->util_utf8_to_wide(recorded);
  }
  utility_->util_make_normal_dir(target_root);
  std::cout << "Now restore..." << std::endl;
  // Every recorded path is resolved beneath the destination, without
  // following a link out of it.
  const vorn::bytebarge::BeneathDir beneath(vorn::to_utf8(target_root));
  std::uint64_t restored = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    try {
      const auto comma = line.find(',');
      const std::string size_text = comma == std::string::npos ? line : line.substr(0, comma);
      const std::string rel_text = comma == std::string::npos ? line : line.substr(comma + 1);
      const std::uint64_t size = size_text == "-1" ? kDirectory : utility_->util_text_to_u64(size_text, 0);
      if (rel_text.empty()) continue;
      std::string rel;
      utility_->util_local_path_form(rel, rel_text, recorded_on_windows);  // op119
      const std::string problem = vorn::relative_path_fault(rel, vorn::PathForm::portable);
      if (!problem.empty()) throw std::runtime_error("Refused record path(" + problem + ")");
      if (size == kDirectory) {
        beneath.create_dirs(rel);
      } else {
        std::uint64_t existing = 0;
        const int kind = beneath.stat(rel, existing);
        if (kind == 2 || kind == 3) throw std::runtime_error("Another object is in the way");
        const std::uint64_t wanted = size % largest;
        if (kind == 1 && existing != size) {
          if (!overwrite) {
            std::cout << "[dsrr,rst] An existing file of another size is kept (--dsrr_overwrite resizes it),line="
                      << line << std::endl;
            continue;
          }
        }
        if (kind == 0 || existing != size) {
          vorn::UniqueFd fd = beneath.open_file(rel, O_WRONLY | O_CREAT, true);
          // op92: the file exists with exactly the wanted size; its content is filler.
          if (::ftruncate(fd.get(), static_cast<off_t>(wanted)) != 0)
            throw std::runtime_error("Set file size failed");
        }
      }
      if (++restored % 10000 == 0) std::cout << "Current restore progress,i=" << restored << std::endl;
    } catch (const std::exception& e) {
      std::cout << "[dsrr,rst,STDE] info=" << e.what() << ",line=" << line << std::endl;
    } catch (...) {
      std::cout << "[dsrr,rst,OTHE] line=" << line << std::endl;
    }
  }
  std::cout << "Restore finished.Successfully restore=" << restored << std::endl;
}

}  // namespace vorn::fixwright
