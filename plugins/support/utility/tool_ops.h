#pragma once
// Services of the utility plug-in for the administrator's tool.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "vorn/utility.h"

namespace vorn::util {

std::string base64_encode(const void* data, std::size_t size);
// Throws std::invalid_argument on a text that is not Base64.
std::string base64_decode(const std::string& text);
// The number the text begins with: decimal, or hexadecimal after "0x".
std::uint64_t leading_number(const std::string& text, std::uint64_t limit);
std::uint64_t instance_u64();
std::string read_console_line(const std::string& prompt, bool hidden);
bool has_utf8_bom(const std::wstring& path);
std::wstring relative_path(const std::wstring& base, const std::wstring& path, bool slash);
void read_stream_lines(std::istream& in, std::vector<std::string>& lines);
CBufPtr random_bytes(std::size_t count);
void copy_tree(std::vector<std::string>& report, const std::wstring& from, const std::wstring& to, bool recursive,
               bool keep_properties, bool overwrite);
void make_normal_dir(std::wstring& path);

}  // namespace vorn::util
