#pragma once
// A directory of the test's put on a disk that fails on a switch: the
// pass-through file system of faulty_fs.cpp mounted over it (what it held is
// kept), its changes failing with EIO while fail(true) holds. Taken away
// again at the end.
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/fakes.h"
#include "fakes/program_dir.h"
#include "fakes/signals.h"

namespace vorn::testing {

class FaultyFileSystem {
 public:
  // program: the pass-through's program; empty where it was not built.
  FaultyFileSystem(const std::string& program, const std::filesystem::path& dir)
      : dir_(dir), backing_(dir.string() + ".backing"), switch_(dir.string() + ".failing") {
    namespace fs = std::filesystem;
    if (program.empty()) {
      error_ = "the FUSE pass-through was not built (libfuse3-dev missing)";
      return;
    }
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
      error_ = "mounting a FUSE file system needs root and /dev/fuse";
      return;
    }
    fs::create_directories(dir);
    fs::create_directories(backing_);
    fs::copy(dir, backing_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    pid_ = spawn_program(program, {backing_.string(), switch_.string(), dir.string()}, dir.parent_path(),
                         dir.parent_path() / "faulty_fs.out");
    mounted_ = eventually([&] {
      struct statfs st {};
      return ::statfs(dir.c_str(), &st) == 0 && st.f_type == kFuseMagic;
    }, std::chrono::seconds(20));
    if (!mounted_) error_ = "the pass-through did not mount: " + read_file(dir.parent_path() / "faulty_fs.out");
  }
  ~FaultyFileSystem() {
    std::error_code ec;
    std::filesystem::remove(switch_, ec);
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (pid_ > 0 && wait_program(pid_) < 0) {
      signal_process(pid_, SIGKILL);
      wait_program(pid_);
    }
  }
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // From now on every change under the directory fails with EIO, or none does.
  void fail(bool on) {
    std::error_code ec;
    if (on)
      std::ofstream(switch_) << "EIO\n";
    else
      std::filesystem::remove(switch_, ec);
  }

 private:
  static constexpr long kFuseMagic = 0x65735546;
  std::filesystem::path dir_, backing_, switch_;
  int pid_ = -1;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace vorn::testing
