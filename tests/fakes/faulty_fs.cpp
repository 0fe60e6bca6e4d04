// A pass-through file system (FUSE) over a directory of the test's whose
// changes fail with an I/O error (EIO) while a switch file exists: a disk that
// fails under a directory of the product's, the way a real one does.
//   vorn_faulty_fs <backing dir> <switch file> <mount point> [fuse options]
// Metadata stays readable while it fails, as on a disk whose writes fail.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_backing;
std::string g_switch;

std::string real(const char* path) { return g_backing + path; }

bool failing() { return ::access(g_switch.c_str(), F_OK) == 0; }

int result(int rc) { return rc < 0 ? -errno : rc; }

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) { return result(::lstat(real(path).c_str(), st)); }

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  DIR* dir = ::opendir(real(path).c_str());
  if (!dir) return -errno;
  while (const dirent* e = ::readdir(dir)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  ::closedir(dir);
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY && failing()) return -EIO;
  const int fd = ::open(real(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (failing()) return -EIO;
  const int fd = ::open(real(path).c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t at, fuse_file_info* fi) {
  return result(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, at)));
}

int fs_write(const char*, const char* buf, size_t size, off_t at, fuse_file_info* fi) {
  if (failing()) return -EIO;
  return result(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, at)));
}

int fs_release(const char*, fuse_file_info* fi) { return result(::close(static_cast<int>(fi->fh))); }

int fs_fsync(const char*, int, fuse_file_info* fi) {
  if (failing()) return -EIO;
  return result(::fsync(static_cast<int>(fi->fh)));
}

int fs_truncate(const char* path, off_t size, fuse_file_info*) {
  if (failing()) return -EIO;
  return result(::truncate(real(path).c_str(), size));
}

int fs_unlink(const char* path) { return failing() ? -EIO : result(::unlink(real(path).c_str())); }
int fs_mkdir(const char* path, mode_t mode) { return failing() ? -EIO : result(::mkdir(real(path).c_str(), mode)); }
int fs_rmdir(const char* path) { return failing() ? -EIO : result(::rmdir(real(path).c_str())); }

int fs_rename(const char* from, const char* to, unsigned int flags) {
  if (failing()) return -EIO;
  if (flags) return -EINVAL;
  return result(::rename(real(from).c_str(), real(to).c_str()));
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info*) {
  return failing() ? -EIO : result(::chmod(real(path).c_str(), mode));
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  return failing() ? -EIO : result(::lchown(real(path).c_str(), uid, gid));
}

int fs_utimens(const char* path, const timespec tv[2], fuse_file_info*) {
  return failing() ? -EIO : result(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
  // What the test switches must show at the next call, not after a cache's time.
  cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <backing dir> <switch file> <mount point> [fuse options]\n", argv[0]);
    return 2;
  }
  g_backing = argv[1];
  g_switch = argv[2];
  fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.create = fs_create;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.release = fs_release;
  ops.fsync = fs_fsync;
  ops.truncate = fs_truncate;
  ops.unlink = fs_unlink;
  ops.mkdir = fs_mkdir;
  ops.rmdir = fs_rmdir;
  ops.rename = fs_rename;
  ops.chmod = fs_chmod;
  ops.chown = fs_chown;
  ops.utimens = fs_utimens;
  // Foreground, one thread, the mount point and what the caller adds.
  std::vector<char*> args{argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"), argv[3]};
  for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
