// Services of the utility plug-in that the administrator's tool asks for:
// Base64, the machine's instance value, console input, byte-order marks,
// relative paths, random bytes and the copy of a tree.
#include "tool_ops.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "ext_ops.h"
#include "vorn/text.h"
#include "vorn/unique_fd.h"
#include "vorn/vector_buf.h"
#include "vorn/write_all.h"

namespace fs = std::filesystem;

namespace vorn::util {

namespace {
// A character's position is its 6-bit value. The closing NUL is part of the array, which matters
// to the search in base64_decode.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Turns three bytes into four characters and pads the last group with "=". The single byte 0x4D
// gives n = 0x4D0000, whose top two 6-bit groups are 19 and 16, so the result is "TQ==".
std::string base64_encode(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out;
  // Rounded up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    // Bytes past the end count as zero and are not read.
    const std::uint32_t n = std::uint32_t(p[i]) << 16 | (i + 1 < size ? std::uint32_t(p[i + 1]) << 8 : 0) |
                            (i + 2 < size ? p[i + 2] : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < size ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Drops blanks and line ends, checks the shape, then collects 6 bits per character and hands out a
// byte whenever 8 are there. "TQ==" gives 19 and 16, so bits is 1232 with 12 bits held; shifted
// right by 4 that is 0x4D.
std::string base64_decode(const std::string& text) {
  std::string chars;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') chars += c;
  // The length from the first "=" to the end. Without any "=", find returns npos, which min cuts
  // to the size, so the padding is 0.
  const std::size_t pad = chars.size() - std::min(chars.find('='), chars.size());
  if (chars.size() % 4 != 0 || pad > 2 || chars.find_first_not_of('=', chars.size() - pad) != std::string::npos)
    throw std::invalid_argument("not Base64 text");
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < chars.size() - pad; ++i) {
    const char* at = std::strchr(kAlphabet, chars[i]);
    // strchr also matches the terminator when asked for a NUL character, hence the second test.
    if (!at || !*at) throw std::invalid_argument("not Base64 text");
    // Older bits fall off the top of the unsigned value, which does no harm since at most 12 are
    // needed at a time.
    bits = (bits << 6) | static_cast<std::uint32_t>(at - kAlphabet);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::uint64_t leading_number(const std::string& text, std::uint64_t limit) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  unsigned base = 10;
  // A "0x" with no hexadecimal digit after it ends in the exception below, not in the value 0.
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  std::uint64_t value = 0;
  bool any = false;
  for (; i < text.size(); ++i) {
    // Digits are read as hexadecimal in both bases and then held against the base, so "12ab" gives
    // 12 in decimal.
    const int d = hex_digit(text[i]);
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    // Tested before multiplying, so the value cannot wrap. With the limit 4294967295 and value
    // 429496729, a digit 5 passes, while 6 gives (limit - 6) / 10 = 429496728 and throws. The
    // limit must be at least 15 for the subtraction to hold.
    if (value > (limit - static_cast<std::uint64_t>(d)) / base)
      throw std::out_of_range("number out of range: \"" + text + "\"");
    value = value * base + static_cast<std::uint64_t>(d);
    any = true;
  }
  if (!any) throw std::invalid_argument("no number at the start of \"" + text + "\"");
  return value;
}

std::uint64_t instance_u64() {
  // The machine id identifies the installation's machine and stays across
  // boots; the host name stands in where there is none.
  std::string id;
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(file);
    if (std::getline(in, id) && !id.empty()) break;
    id.clear();
  }
  if (id.empty()) {
    // Zeroed and filled to one byte less than its size, so the name is terminated even when it is
    // cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    id = host;
  }
  // The constants and the order, xor before multiply, must stay as they are: a change would give
  // the same machine another value.
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : id) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Prompts on the error stream, which keeps standard output free for results, and reads one line.
// Echo is switched off when the caller wants it hidden and the input is a terminal; piped input is
// read as it comes.
std::string read_console_line(const std::string& prompt, bool hidden) {
  std::cerr << prompt << std::flush;
  termios saved{};
  const bool quiet = hidden && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios off = saved;
    off.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &off);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  // Restored before a failed read throws, or the terminal would stay without echo. The line end is
  // written here because the user's own was not shown.
  if (quiet) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << std::endl;
  }
  if (!got) throw std::runtime_error("No input!");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A file that cannot be opened or has fewer than three bytes counts as having no mark.
bool has_utf8_bom(const std::wstring& path) {
  std::ifstream in(vorn::to_fs_path(path), std::ios::binary);
  char head[3] = {};
  return in.read(head, 3) && static_cast<unsigned char>(head[0]) == 0xEF &&
         static_cast<unsigned char>(head[1]) == 0xBB && static_cast<unsigned char>(head[2]) == 0xBF;
}

// Works on the texts alone, so nothing has to exist and links are not resolved: base /a/b with
// path /a/c gives ../c. The result is empty when one path is absolute and the other relative.
std::wstring relative_path(const std::wstring& base, const std::wstring& path, bool slash) {
  std::wstring rel = vorn::from_fs_path(vorn::to_fs_path(path).lexically_relative(vorn::to_fs_path(base)));
  if (!slash)
    for (auto& c : rel)
      if (c == L'/') c = L'\\';
  return rel;
}

// Appends to what the list already holds. A line end at the very end of the stream adds no empty
// line.
void read_stream_lines(std::istream& in, std::vector<std::string>& lines) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
}

CBufPtr random_bytes(std::size_t count) {
  auto buf = std::make_shared<vorn::CVectorBuf>(count);
  std::size_t got = 0;
  // getrandom may deliver less than was asked or be interrupted by a signal, so the loop goes on
  // from what it has.
  while (got < count) {
    const ssize_t n = ::getrandom(buf->cbuf_data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return buf;
}

namespace {

// One copy of a tree; links are never followed, so nothing outside the
// source is read and nothing outside the target is written.
class TreeCopy {
 public:
  TreeCopy(std::vector<std::string>& report, bool recursive, bool keep_properties, bool overwrite)
      : report_(report), recursive_(recursive), keep_(keep_properties), overwrite_(overwrite) {}

  void run(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_directory(from, ec)) {
      failed(from, "the source is not a directory");
    } else {
      // The error code is not looked at; the check that follows decides, so a directory that
      // already exists is as good as a new one.
      fs::create_directories(to, ec);
      if (!fs::is_directory(to, ec))
        failed(to, "the target directory cannot be made");
      else
        copy_dir(from, to);
    }
    // Written on failure too, so the report ends with the totals in any case. The root directory
    // itself is not among the counted ones.
    report_.push_back("Copy finished. [dirs]=" + std::to_string(dirs_) + " [files]=" + std::to_string(files_) +
                      " [links]=" + std::to_string(links_) + " [bytes]=" + std::to_string(bytes_) +
                      " [failed]=" + std::to_string(failures_));
  }

 private:
  void failed(const fs::path& p, const std::string& why) {
    ++failures_;
    report_.push_back("[Copy failed] " + why + " [obj]=" + p.string());
  }

  void properties(const fs::path& from, const fs::path& to) {
    if (!keep_) return;
    std::error_code ec;
    fs::permissions(to, fs::status(from, ec).permissions(), ec);
    const auto t = fs::last_write_time(from, ec);
    if (!ec) fs::last_write_time(to, t, ec);
  }

  // Copies one level and calls itself for subdirectories. A failed entry is reported and the loop
  // goes on with the next one.
  void copy_dir(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::directory_iterator it(from, ec), end;
    if (ec) return failed(from, ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) return failed(from, ec.message());
      const fs::path src = it->path();
      const fs::path dst = to / src.filename();
      const auto type = fs::symlink_status(src, ec).type();
      if (ec) {
        failed(src, ec.message());
        continue;
      }
      if (type == fs::file_type::directory) {
        if (!recursive_) continue;
        fs::create_directory(dst, ec);
        // Checked without following links, so a link standing at the target is refused instead of
        // entered.
        if (!fs::is_directory(fs::symlink_status(dst, ec))) {
          failed(dst, "not a directory");
          continue;
        }
        ++dirs_;
        copy_dir(src, dst);
        // Done after the content: writing children would change the directory's time again, and a
        // read-only mode set early would block them.
        properties(src, dst);
      } else if (type == fs::file_type::symlink) {
        const fs::path target = fs::read_symlink(src, ec);
        // Looks at the link itself, so a dangling one is found as well. Without overwrite, an
        // existing target makes create_symlink fail and is reported.
        if (!ec && fs::exists(fs::symlink_status(dst)) && overwrite_) fs::remove(dst, ec);
        if (!ec) fs::create_symlink(target, dst, ec);
        if (ec)
          failed(src, ec.message());
        else
          ++links_;
      } else if (type == fs::file_type::regular) {
        // A link standing at the target is replaced, never written through.
        if (overwrite_ && fs::is_symlink(fs::symlink_status(dst, ec))) fs::remove(dst, ec);
        const auto options = overwrite_ ? fs::copy_options::overwrite_existing : fs::copy_options::none;
        if (!fs::copy_file(src, dst, options, ec) || ec) {
          failed(src, ec ? ec.message() : "the target exists");
          continue;
        }
        ++files_;
        bytes_ += fs::file_size(dst, ec);
        properties(src, dst);
      } else {
        failed(src, "not a file, directory or link");
      }
    }
  }

  std::vector<std::string>& report_;
  bool recursive_, keep_, overwrite_;
  std::uint64_t dirs_ = 0, files_ = 0, links_ = 0, bytes_ = 0, failures_ = 0;
};

}  // namespace

void copy_tree(std::vector<std::string>& report, const std::wstring& from, const std::wstring& to, bool recursive,
               bool keep_properties, bool overwrite) {
  TreeCopy(report, recursive, keep_properties, overwrite).run(vorn::to_fs_path(from), vorn::to_fs_path(to));
}

// The caller's path is replaced by its normalized form, even if the directory then cannot be made.
void make_normal_dir(std::wstring& path) {
  normalize_path(path);
  std::error_code ec;
  fs::create_directories(vorn::to_fs_path(path), ec);
  if (!fs::is_directory(vorn::to_fs_path(path), ec))
    throw std::runtime_error("Cannot make the directory! [path]=" + vorn::to_utf8(path));
}

}  // namespace vorn::util
