#pragma once
// Drive types, Windows-shaped: the type of the file system that holds a path.
#include <cstdint>
#include <string>

namespace winsys {

constexpr std::uint32_t DRIVE_UNKNOWN = 0;
constexpr std::uint32_t DRIVE_NO_ROOT_DIR = 1;
constexpr std::uint32_t DRIVE_REMOVABLE = 2;
constexpr std::uint32_t DRIVE_FIXED = 3;
constexpr std::uint32_t DRIVE_REMOTE = 4;
constexpr std::uint32_t DRIVE_CDROM = 5;
constexpr std::uint32_t DRIVE_RAMDISK = 6;

// A path that is no existing directory gives DRIVE_NO_ROOT_DIR.
std::uint32_t GetDriveType(const std::wstring& root);

}  // namespace winsys
