// Services of the self-update and the upgrade program: system key texts,
// backups, modes, relative paths and commands run by argument vector.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "ext_ops.h"
#include "vorn/launcher.h"
#include "vorn/text.h"

namespace fs = std::filesystem;

namespace vorn::util {

namespace {

// One value of an os-release file, its quotes removed.
std::string os_release_value(const std::string& key) {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
      std::string v = line.substr(key.size() + 1);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      return v;
    }
    return {};
  }
  return {};
}

// Lower case, and "_" for anything but letters, digits and ".": the texts
// become key prefixes of XML elements and parts split at "_".
std::string key_text(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'))
      c = '_';
  }
  return s;
}

void add_mode(const fs::path& p, fs::perms bits) {
  std::error_code ec;
  fs::permissions(p, bits, fs::perm_options::add, ec);
  if (ec) throw std::system_error(ec, "cannot set the mode of " + p.string());
}

}  // namespace

std::string os_version_text() {
  std::string id = key_text(os_release_value("ID"));
  std::string version = key_text(os_release_value("VERSION_ID"));
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? key_text(u.machine) : std::string();
  std::string out = id.empty() ? "unknown" : id;
  if (!version.empty()) out += "_" + version;
  if (!machine.empty()) out += "_" + machine;
  return out;
}

void backup_file(const std::wstring& path, const std::wstring& suffix) {
  const fs::path from = to_fs_path(path);
  const fs::path to = to_fs_path(path + suffix);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(from, ec))) return;
  // A copy, not a second name: the file may still be written in place later.
  fs::remove(to, ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void set_file_mode(const std::wstring& path, bool recursive, std::uint32_t mode) {
  // The low twelve bits are the permission bits; the flag above them
  // (0x1000, "add") is how they are always applied here.
  const auto bits = static_cast<fs::perms>(mode & 07777);
  const fs::path p = to_fs_path(path);
  add_mode(p, bits);
  std::error_code ec;
  if (!recursive || !fs::is_directory(fs::symlink_status(p, ec))) return;
  for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_symlink()) add_mode(it->path(), bits);
  if (ec) throw std::system_error(ec, "cannot walk " + p.string());
}

void relative_path(std::wstring& out, const std::wstring& base, const std::wstring& path) {
  fs::path rel = to_fs_path(path).lexically_normal().lexically_relative(to_fs_path(base).lexically_normal());
  out = rel == "." ? std::wstring() : from_fs_path(rel);
  while (!out.empty() && out.back() == L'/') out.pop_back();
}

bool same_place(const std::wstring& a, const std::wstring& b, std::uint32_t flag) {
  std::wstring na = a, nb = b;
  normalize_path(na);
  normalize_path(nb);
  if (na == nb) return true;
  if (flag == 0) return false;
  std::error_code ec;
  return fs::equivalent(to_fs_path(a), to_fs_path(b), ec) && !ec;
}

int run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return ::access("/bin/sh", X_OK) == 0 ? 1 : 0;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vorn::util
