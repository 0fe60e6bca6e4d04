/*
 * Records the shape of a directory tree in a text file and builds a tree of the same shape from
 * it, with file sizes but not file contents. A record starts with two mark bytes, then has the
 * root path on the first line and one line of size and relative path for each object. Recording
 * goes through a writer that replaces the old record only once the new one is complete. Restoring
 * reads all lines first, settles the target root, then handles each line by itself, so a bad line
 * is reported and the rest goes on.
 */
#include "dsrr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
// Stands for a directory where a file size is expected; in the record it is written as -1.
constexpr std::uint64_t kDirectory = ~0ull;
}

CDSRR::CDSRR(const CGlobalClsPtr& registry) : utility_(vorn::required(registry->get_utility(), "dsrr,bad util init!")) {
  std::cout << "===========dir_structure_record_restore=====begin======" << std::endl;
}

CDSRR::~CDSRR() { std::cout << "===========dir_structure_record_restore=====end======" << std::endl; }

namespace {

// The record file, written under a new name (created, never opened through
// a link planted there) and renamed over its path once whole.
class RecordWriter {
 public:
  // Two attempts are enough for a leftover: the first fails with EEXIST and removes the name, the
  // second creates the file. O_EXCL makes sure the file is a new one. If both fail, file_ stays
  // null, which callers must test through operator bool before commit. The temporary name lies
  // beside the target, as log/dsrr.log.new for log/dsrr.log, so the rename stays in one directory.
  explicit RecordWriter(const fs::path& path) : path_(path), temp_(path.string() + ".new") {
    for (int attempt = 0; attempt < 2 && !file_; ++attempt) {
      const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
      if (fd >= 0) {
        file_ = ::fdopen(fd, "wb");
        if (!file_) ::close(fd);
      } else if (errno == EEXIST) {
        ::unlink(temp_.c_str());  // a leftover (or a link): its name alone goes
      }
    }
  }
  // file_ is still set only if commit was not reached, for instance after an exception; the
  // partial file is then removed and an earlier record stays as it was.
  ~RecordWriter() {
    if (file_) {
      std::fclose(file_);
      ::unlink(temp_.c_str());
    }
  }
  // A copy would close the same stream a second time.
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  explicit operator bool() const { return file_ != nullptr; }
  // A short write is only remembered here, so callers need not check each call; commit turns it
  // into an exception.
  void write(const std::string& text) {
    if (file_ && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) failed_ = true;
  }
  // Throws when the record could not be stored whole.
  void commit() {
    // fflush moves the buffered text to the kernel before fsync asks for it to be stored; the
    // other way round, the last part could be missed.
    const bool flushed = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
    const bool closed = std::fclose(file_) == 0;
    // Cleared before the throw below, so the destructor does not close the stream again.
    file_ = nullptr;
    // The tests run from left to right and stop at the first failure, so the rename happens only
    // if every earlier step worked.
    if (failed_ || !flushed || !closed || ::rename(temp_.c_str(), path_.c_str()) != 0) {
      ::unlink(temp_.c_str());
      throw std::runtime_error("Write record log file failed! [obj]=" + path_.string());
    }
  }

 private:
  fs::path path_;
  fs::path temp_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

void CDSRR::record(const fs::path& root, const fs::path& record_file, bool follow_directory_links) {
  const std::string root_text = utility_->util_wide_to_utf8(vorn::from_fs_path(root));
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw std::runtime_error("It is NOT a directory! [obj]=" + root_text);
  // The record is one line an object: a line break in a name would start another.
  if (has_line_break(root_text)) throw std::runtime_error("The record cannot hold a root whose path has a line break!");
  // The default record file lies in a log directory that may not be there yet.
  if (record_file.has_parent_path()) fs::create_directories(record_file.parent_path(), ec);
  RecordWriter out(record_file);
  if (!out)
    throw std::runtime_error("Create record log file failed! [obj]=" +
                             utility_->util_wide_to_utf8(vorn::from_fs_path(record_file)));
  std::cout << "Recording..." << std::endl;
  // No line break follows the marks, so the root path starts at the third byte. The first mark is
  // 1 for a record made on Windows and 2 otherwise; restore needs it to read the recorded paths.
  const char marks[2] = {static_cast<char>(utility_->util_is_windows() ? 1 : 2),
                         static_cast<char>(utility_->util_flag8() ? 1 : 2)};
  out.write(std::string(marks, 2));
  out.write(root_text + "\r\n");
  std::uint64_t count = 0;
  const std::wstring root_wide = vorn::from_fs_path(root);
  walk_tree(root, follow_directory_links,
            {[&](const fs::path& object) {
               try {
                 std::error_code e;
                 const bool dir = fs::is_directory(object, e);
                 std::wstring rel;
                 utility_->util_relative_path(rel, root_wide, vorn::from_fs_path(object),
                                              !utility_->util_is_windows());  // op117
                 const std::string rel_text = utility_->util_wide_to_utf8(rel);
                 if (has_line_break(rel_text)) {
                   std::cout << "[dsrr,rcd] A name with a line break cannot be recorded and is left out,file="
                             << vorn::escape_controls(object.string()) << std::endl;
                   return;
                 }
                 // file_size throws for objects without a size, such as a dangling link. As the
                 // line is written afterwards, such an object leaves no half line in the record.
                 std::string size = dir ? "-1" : std::to_string(fs::file_size(object));
                 out.write(size + "," + rel_text + "\r\n");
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
  out.commit();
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
  // Two marks and at least one more byte are needed. On an error file_size returns the largest
  // value, which passes the comparison, so ec has to be tested as well.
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
  // An empty destination means the recorded root, which makes sense only on the platform kind the
  // record came from.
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
  // The files made take no more room, all together, than the destination
  // has: a record (or a line in it) that claims more is refused line by line.
  std::uint64_t budget = utility_->util_free_space(target_root);
  std::uint64_t restored = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    try {
      // The split is at the first comma, so commas in names survive: 12,a,b gives size 12 and name
      // a,b.
      const auto comma = line.find(',');
      const std::string size_text = comma == std::string::npos ? line : line.substr(0, comma);
      const std::string rel_text = comma == std::string::npos ? line : line.substr(comma + 1);
      const std::uint64_t size = size_text == "-1" ? kDirectory : utility_->util_text_to_u64(size_text, 0);
      if (rel_text.empty()) continue;
      std::string rel;
      utility_->util_local_path_form(rel, rel_text, recorded_on_windows);  // op119
      // The check comes after the conversion to local form, because that is the path actually used
      // below.
      const std::string problem = vorn::relative_path_fault(rel, vorn::PathForm::portable);
      if (!problem.empty()) throw std::runtime_error("Refused record path(" + problem + ")");
      if (size == kDirectory) {
        beneath.create_dirs(rel);
      } else {
        std::uint64_t existing = 0;
        // The code treats 0 as nothing there and 1 as an existing file; 2 and 3 are refused.
        const int kind = beneath.stat(rel, existing);
        if (kind == 2 || kind == 3) throw std::runtime_error("Another object is in the way");
        // A recorded size of 2500 with a largest size of 1000 becomes 500, and exactly 1000
        // becomes 0.
        const std::uint64_t wanted = size % largest;
        if (kind == 1 && existing != size) {
          if (!overwrite) {
            std::cout << "[dsrr,rst] An existing file of another size is kept (--dsrr_overwrite resizes it),line="
                      << line << std::endl;
            continue;
          }
        }
        if (kind == 0 || existing != size) {
          // Testing before subtracting keeps the unsigned budget from wrapping. With 1000 left, a
          // file of 600 leaves 400; one of 500 is then refused, while a later one of 300 still
          // fits.
          if (wanted > budget)
            throw std::runtime_error("Refused size(larger than the free space left at the destination)");
          budget -= wanted;
          vorn::UniqueFd fd = beneath.open_file(rel, O_WRONLY | O_CREAT, true);
          // op92: the file exists with exactly the wanted size; its content is filler.
          if (::ftruncate(fd.get(), static_cast<off_t>(wanted)) != 0)
            throw std::runtime_error("Set file size failed");
        }
      }
      // Directories and files that already had the recorded size count as restored too; skipped
      // and failed lines do not.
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
