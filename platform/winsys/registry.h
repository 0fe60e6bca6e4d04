#pragma once
// The registry, Windows-shaped: a key tree under <state dir>/registry, one
// directory per key (sub-keys under "keys/", typed values in the file
// "values"), names compared without regard to ASCII case. Writes replace the
// values file atomically; change waits use inotify on the key's directories.
// Functions return the Win32 error number, as the registry's do.
#include <cstdint>
#include <string>
#include <vector>

namespace winsys {

struct RegKeyData;
using HKEY = RegKeyData*;
using LSTATUS = std::int32_t;

HKEY predefined_key(std::uint32_t id);
#define HKEY_LOCAL_MACHINE (::winsys::predefined_key(0x80000002u))
#define HKEY_CURRENT_USER (::winsys::predefined_key(0x80000001u))

constexpr std::uint32_t KEY_QUERY_VALUE = 0x1;
constexpr std::uint32_t KEY_SET_VALUE = 0x2;
constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x4;
constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x8;
constexpr std::uint32_t KEY_NOTIFY = 0x10;
constexpr std::uint32_t KEY_WOW64_64KEY = 0x100;
constexpr std::uint32_t KEY_READ = 0x20019;
constexpr std::uint32_t KEY_WRITE = 0x20006;
constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

constexpr std::uint32_t REG_NONE = 0;
constexpr std::uint32_t REG_SZ = 1;
constexpr std::uint32_t REG_EXPAND_SZ = 2;
constexpr std::uint32_t REG_BINARY = 3;
constexpr std::uint32_t REG_DWORD = 4;
constexpr std::uint32_t REG_MULTI_SZ = 7;
constexpr std::uint32_t REG_QWORD = 11;

constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

constexpr std::uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr std::uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;

LSTATUS RegOpenKeyEx(HKEY root, const std::wstring& sub_key, std::uint32_t options, std::uint32_t access,
                     HKEY* out);
LSTATUS RegCreateKeyEx(HKEY root, const std::wstring& sub_key, std::uint32_t access, HKEY* out,
                       std::uint32_t* disposition);
// type and size may be null; data null asks for the size only. A buffer too
// small gives ERROR_MORE_DATA with size set to what is needed.
LSTATUS RegQueryValueEx(HKEY key, const std::wstring& name, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* size);
LSTATUS RegSetValueEx(HKEY key, const std::wstring& name, std::uint32_t type, const std::uint8_t* data,
                      std::uint32_t size);
LSTATUS RegDeleteValue(HKEY key, const std::wstring& name);
// Deletes a key that has no sub-keys.
LSTATUS RegDeleteKey(HKEY root, const std::wstring& sub_key);
LSTATUS RegEnumSubKeys(HKEY key, std::vector<std::wstring>& names);
// How many values the key holds.
LSTATUS RegCountValues(HKEY key, std::size_t& count);
LSTATUS RegCloseKey(HKEY key);

// A change wait on a key. arm() starts watching (so nothing between reading
// the key and waiting is missed); wait() returns NO_ERROR after the key, one
// of its values or (with the sub-tree) anything below it may have changed,
// WAIT_TIMEOUT when the time ran out (0xFFFFFFFF waits without end), and
// ERROR_OPERATION_ABORTED after cancel(), which any thread may call.
class RegChangeWait {
 public:
  RegChangeWait();
  ~RegChangeWait();
  RegChangeWait(const RegChangeWait&) = delete;
  RegChangeWait& operator=(const RegChangeWait&) = delete;
  LSTATUS arm(HKEY key, bool watch_subtree);
  std::uint32_t wait(std::uint32_t timeout_ms);
  void cancel();

 private:
  void add_watches(const std::string& dir, bool subtree);
  std::string dir_;
  bool subtree_ = false;
  int inotify_fd_ = -1;
  int cancel_fd_ = -1;
};

// The blocking form: returns after a change (asynchronous use goes through
// RegChangeWait).
LSTATUS RegNotifyChangeKeyValue(HKEY key, bool watch_subtree, std::uint32_t filter);

}  // namespace winsys
