#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "winsys/base.h"
#include "winsys/registry.h"
#include "winsys/registry_paths.h"
#include "vorn/hex.h"

namespace fs = std::filesystem;

namespace winsys {

struct RegKeyData {
  // Predefined keys name their root and find it afresh; opened keys hold their directory.
  std::string root;
  fs::path dir;
  std::uint32_t access = KEY_ALL_ACCESS;
};

namespace {

std::mutex g_registry_mutex;
std::set<HKEY>& live_keys() {
  static auto* keys = new std::set<HKEY>;
  return *keys;
}

fs::path registry_dir() {
  return state_dir() / "registry";
}

fs::path dir_of(HKEY key) {
  return key->root.empty() ? key->dir : registry_dir() / key->root;
}

// By identity: a closed handle must never be read.
bool is_predefined(HKEY key) {
  return key && (key == predefined_key(0x80000002u) || key == predefined_key(0x80000001u));
}

LSTATUS check_key(HKEY key, std::uint32_t access) {
  if (is_predefined(key)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  if (!key || !live_keys().count(key)) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
  if ((key->access & access) != access) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  return ERROR_SUCCESS;
}

std::string fold(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool split_key_path(const std::wstring& path, std::vector<std::string>& out) {
  std::string p = narrow(path);
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('\\', start);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(start, end - start);
    if (part.empty()) {
      if (end != p.size() && start != 0) return false;  // "a\\\\b"
    } else {
      if (part == "." || part == ".." || part.size() > 255 || part.find('/') != std::string::npos ||
          part.find('\0') != std::string::npos)
        return false;
      out.push_back(part);
    }
    start = end + 1;
  }
  return true;
}

// The directory of the child named (without regard to case); empty when none.
fs::path find_child(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::path exact = dir / "keys" / name;
  if (fs::is_directory(exact, ec)) return exact;
  std::string folded = fold(name);
  for (fs::directory_iterator it(dir / "keys", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && fold(it->path().filename().string()) == folded) return it->path();
  return {};
}

struct Value {
  std::string name;
  std::uint32_t type = REG_NONE;
  std::string data;
};

bool unhex(const std::string& text, std::string& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi =
        std::isxdigit(static_cast<unsigned char>(text[i])) ? std::stoi(text.substr(i, 1), nullptr, 16) : -1;
    int lo = std::isxdigit(static_cast<unsigned char>(text[i + 1]))
                 ? std::stoi(text.substr(i + 1, 1), nullptr, 16)
                 : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::vector<Value> read_values(const fs::path& dir) {
  std::vector<Value> values;
  std::ifstream in(dir / "values", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string name, type, data;
    if (!std::getline(f, name, '\t') || !std::getline(f, type, '\t')) continue;
    std::getline(f, data);
    Value v;
    if (!unhex(name, v.name) || !unhex(data, v.data)) continue;
    try {
      v.type = static_cast<std::uint32_t>(std::stoul(type));
    } catch (...) {
      continue;
    }
    values.push_back(std::move(v));
  }
  return values;
}

LSTATUS write_values(const fs::path& dir, const std::vector<Value>& values) {
  std::ostringstream os;
  for (const auto& v : values) os << vorn::to_hex(v.name) << '\t' << v.type << '\t' << vorn::to_hex(v.data) << '\n';
  fs::path tmp = dir / "values.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!(out << os.str()) || !out.flush()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  }
  std::error_code ec;
  fs::rename(tmp, dir / "values", ec);
  return ec ? static_cast<LSTATUS>(win32_from_errno(ec.value())) : ERROR_SUCCESS;
}

// Runs fn under the registry's write lock (shared by every process).
LSTATUS locked(const std::function<LSTATUS()>& fn) {
  std::error_code ec;
  fs::create_directories(registry_dir(), ec);
  int fd = ::open((registry_dir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return static_cast<LSTATUS>(win32_from_errno(errno));
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  LSTATUS rc = fn();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return rc;
}

HKEY new_key(const fs::path& dir, std::uint32_t access) {
  auto* k = new RegKeyData{"", dir, access};
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  live_keys().insert(k);
  return k;
}

LSTATUS key_dir(HKEY key, fs::path& dir) {
  dir = dir_of(key);
  std::error_code ec;
  if (!is_predefined(key) && !fs::is_directory(dir, ec)) return static_cast<LSTATUS>(ERROR_KEY_DELETED);
  return ERROR_SUCCESS;
}

LSTATUS open_or_create(HKEY root, const std::wstring& sub_key, std::uint32_t access, HKEY* out, bool create,
                       std::uint32_t* disposition) {
  if (!out) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  *out = nullptr;
  if (LSTATUS rc = check_key(root, 0)) return rc;
  std::vector<std::string> parts;
  if (!split_key_path(sub_key, parts)) return static_cast<LSTATUS>(ERROR_BAD_PATHNAME);
  fs::path dir;
  if (LSTATUS rc = key_dir(root, dir)) return rc;
  bool created = false;
  auto walk = [&]() -> LSTATUS {
    for (const auto& part : parts) {
      fs::path child = find_child(dir, part);
      if (child.empty()) {
        if (!create) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        child = dir / "keys" / part;
        std::error_code ec;
        fs::create_directories(child, ec);
        if (ec) return static_cast<LSTATUS>(win32_from_errno(ec.value()));
        created = true;
      }
      dir = child;
    }
    if (create) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return static_cast<LSTATUS>(win32_from_errno(ec.value()));
    } else if (std::error_code ec; parts.empty() && !fs::is_directory(dir, ec)) {
      return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    }
    return ERROR_SUCCESS;
  };
  LSTATUS rc = create ? locked(walk) : walk();
  if (rc) return rc;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *out = new_key(dir, access);
  return ERROR_SUCCESS;
}

// The machine keys' kernel names, and their ASCII case folded.
const std::u16string kMachine = u"\\REGISTRY\\MACHINE\\";

std::u16string ascii_lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

}  // namespace

HKEY predefined_key(std::uint32_t id) {
  static RegKeyData hklm{"HKLM", {}, KEY_ALL_ACCESS};
  static RegKeyData hkcu{"HKCU", {}, KEY_ALL_ACCESS};
  return id == 0x80000002u ? &hklm : id == 0x80000001u ? &hkcu : nullptr;
}

LSTATUS RegOpenKeyEx(HKEY root, const std::wstring& sub_key, std::uint32_t, std::uint32_t access, HKEY* out) {
  return open_or_create(root, sub_key, access, out, false, nullptr);
}

LSTATUS RegCreateKeyEx(HKEY root, const std::wstring& sub_key, std::uint32_t access, HKEY* out,
                       std::uint32_t* disposition) {
  return open_or_create(root, sub_key, access, out, true, disposition);
}

LSTATUS RegQueryValueEx(HKEY key, const std::wstring& name, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* size) {
  if (LSTATUS rc = check_key(key, KEY_QUERY_VALUE)) return rc;
  if (data && !size) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  fs::path dir;
  if (LSTATUS rc = key_dir(key, dir)) return rc;
  std::string wanted = fold(narrow(name));
  for (const auto& v : read_values(dir)) {
    if (fold(v.name) != wanted) continue;
    if (type) *type = v.type;
    auto n = static_cast<std::uint32_t>(v.data.size());
    if (data && *size < n) {
      *size = n;
      return static_cast<LSTATUS>(ERROR_MORE_DATA);
    }
    if (data) std::memcpy(data, v.data.data(), n);
    if (size) *size = n;
    return ERROR_SUCCESS;
  }
  return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
}

LSTATUS RegSetValueEx(HKEY key, const std::wstring& name, std::uint32_t type, const std::uint8_t* data,
                      std::uint32_t size) {
  if (LSTATUS rc = check_key(key, KEY_SET_VALUE)) return rc;
  if (!data && size) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  fs::path dir;
  if (LSTATUS rc = key_dir(key, dir)) return rc;
  return locked([&]() -> LSTATUS {
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto values = read_values(dir);
    std::string n = narrow(name);
    Value v{n, type, std::string(reinterpret_cast<const char*>(data), size)};
    bool replaced = false;
    for (auto& existing : values) {
      if (fold(existing.name) == fold(n)) {
        v.name = existing.name;
        existing = v;
        replaced = true;
      }
    }
    if (!replaced) values.push_back(v);
    return write_values(dir, values);
  });
}

LSTATUS RegDeleteValue(HKEY key, const std::wstring& name) {
  if (LSTATUS rc = check_key(key, KEY_SET_VALUE)) return rc;
  fs::path dir;
  if (LSTATUS rc = key_dir(key, dir)) return rc;
  return locked([&]() -> LSTATUS {
    auto values = read_values(dir);
    std::string wanted = fold(narrow(name));
    auto before = values.size();
    std::erase_if(values, [&](const Value& v) { return fold(v.name) == wanted; });
    if (values.size() == before) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    return write_values(dir, values);
  });
}

LSTATUS RegDeleteKey(HKEY root, const std::wstring& sub_key) {
  HKEY key = nullptr;
  if (LSTATUS rc = RegOpenKeyEx(root, sub_key, 0, KEY_ALL_ACCESS, &key)) return rc;
  fs::path dir = key->dir;
  RegCloseKey(key);
  if (dir == dir_of(root)) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  return locked([&]() -> LSTATUS {
    std::error_code ec;
    if (!fs::is_empty(dir / "keys", ec) && !ec) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    fs::remove_all(dir, ec);
    return ec ? static_cast<LSTATUS>(win32_from_errno(ec.value())) : ERROR_SUCCESS;
  });
}

LSTATUS RegEnumSubKeys(HKEY key, std::vector<std::wstring>& names) {
  if (LSTATUS rc = check_key(key, KEY_ENUMERATE_SUB_KEYS)) return rc;
  fs::path dir;
  if (LSTATUS rc = key_dir(key, dir)) return rc;
  names.clear();
  std::error_code ec;
  for (fs::directory_iterator it(dir / "keys", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) names.push_back(widen(it->path().filename().string()));
  return ERROR_SUCCESS;
}

LSTATUS RegCountValues(HKEY key, std::size_t& count) {
  if (LSTATUS rc = check_key(key, KEY_QUERY_VALUE)) return rc;
  fs::path dir;
  if (LSTATUS rc = key_dir(key, dir)) return rc;
  count = read_values(dir).size();
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (is_predefined(key)) return ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    if (!key || !live_keys().erase(key)) return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
  }
  delete key;
  return ERROR_SUCCESS;
}

RegChangeWait::RegChangeWait() {
  cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RegChangeWait::~RegChangeWait() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

void RegChangeWait::add_watches(const std::string& dir, bool subtree) {
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM |
                                  IN_CLOSE_WRITE | IN_DELETE_SELF | IN_ATTRIB | IN_ONLYDIR;
  ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
  fs::path keys = fs::path(dir) / "keys";
  ::inotify_add_watch(inotify_fd_, keys.c_str(), kMask);
  if (!subtree) return;
  std::error_code ec;
  for (fs::directory_iterator it(keys, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) add_watches(it->path().string(), true);
}

LSTATUS RegChangeWait::arm(HKEY key, bool watch_subtree) {
  if (LSTATUS rc = check_key(key, KEY_NOTIFY)) return rc;
  fs::path dir;
  if (LSTATUS rc = key_dir(key, dir)) return rc;
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd_ < 0) return static_cast<LSTATUS>(win32_from_errno(errno));
  std::error_code ec;
  fs::create_directories(dir, ec);
  dir_ = dir.string();
  subtree_ = watch_subtree;
  add_watches(dir_, subtree_);
  return ERROR_SUCCESS;
}

std::uint32_t RegChangeWait::wait(std::uint32_t timeout_ms) {
  if (inotify_fd_ < 0) return ERROR_INVALID_HANDLE;
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
  int timeout =
      timeout_ms == 0xFFFFFFFFu ? -1 : static_cast<int>(std::min<std::uint32_t>(timeout_ms, 0x7FFFFFFF));
  for (;;) {
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return win32_from_errno(errno);
    if (n == 0) return WAIT_TIMEOUT;
    if (fds[1].revents & POLLIN) return ERROR_OPERATION_ABORTED;
    alignas(inotify_event) char buf[4096];
    while (::read(inotify_fd_, buf, sizeof buf) > 0) {
    }
    // A directory made since the arm (the key's first sub-key, a new key of
    // the sub-tree) is watched from now on; what changed in it before this is
    // for the caller's next look, which follows every return.
    add_watches(dir_, subtree_);
    return NO_ERROR;
  }
}

void RegChangeWait::cancel() {
  std::uint64_t one = 1;
  (void)!::write(cancel_fd_, &one, sizeof one);
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, bool watch_subtree, std::uint32_t) {
  RegChangeWait w;
  if (LSTATUS rc = w.arm(key, watch_subtree)) return rc;
  return static_cast<LSTATUS>(w.wait(0xFFFFFFFFu));
}

// ---- where each machine key lies on disk ----

std::optional<std::string> registry_key_dir(const std::string& dir, const std::u16string& key) {
  const std::u16string lower = ascii_lower(key);
  if (lower.compare(0, kMachine.size(), ascii_lower(kMachine)) != 0) return std::nullopt;
  std::string at = dir + "/HKLM";
  std::size_t start = kMachine.size();
  while (start < key.size()) {
    std::size_t end = key.find(u'\\', start);
    if (end == std::u16string::npos) end = key.size();
    std::string part;
    for (std::size_t i = start; i < end; ++i) {
      if (key[i] >= 0x80 || key[i] == u'/' || key[i] == 0) return std::nullopt;
      part.push_back(static_cast<char>(key[i]));
    }
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    // Sub-keys lie under "keys", named as created.
    const std::string keys = at + "/keys";
    std::string found;
    if (DIR* d = ::opendir(keys.c_str())) {
      const std::string want = fold(part);
      while (const dirent* e = ::readdir(d))
        if (fold(e->d_name) == want) {
          found = keys + "/" + e->d_name;
          break;
        }
      ::closedir(d);
    }
    struct stat st {};
    if (found.empty() || ::lstat(found.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    at = found;
  }
  return at;
}

std::optional<std::u16string> registry_key_of(const std::string& dir, const std::string& path) {
  const std::string root = dir + "/HKLM";
  if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
    return std::nullopt;
  std::u16string key = u"\\REGISTRY\\MACHINE";
  std::size_t at = root.size();
  // "/keys/<name>" pairs; what follows the last pair is a file in that key.
  while (at < path.size()) {
    const std::size_t keys_end = path.find('/', at + 1);
    const std::string keys =
        path.substr(at + 1, keys_end == std::string::npos ? std::string::npos : keys_end - at - 1);
    if (keys != "keys" || keys_end == std::string::npos) break;
    const std::size_t name_end = path.find('/', keys_end + 1);
    const std::string name = path.substr(
        keys_end + 1, name_end == std::string::npos ? std::string::npos : name_end - keys_end - 1);
    if (name.empty()) break;
    key += u'\\';
    for (unsigned char c : name) key.push_back(static_cast<char16_t>(c));
    if (name_end == std::string::npos) break;
    at = name_end;
  }
  return key;
}

}  // namespace winsys
