// Services of the utility plug-in that the host commands use: IP list items,
// the two-part body (pair_format.md), file tails, network cards, the texts of
// file-list entries and the checks of received paths.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "ext_ops.h"
#include "vorn/byte_order.h"
#include "vorn/text.h"
#include "vorn/unique_fd.h"
#include "vorn/vector_buf.h"
#include "vorn/time_text.h"

namespace fs = std::filesystem;

namespace vorn::util {

namespace {

// An address as 16 bytes (IPv4 mapped into IPv6), or false.
bool parse_ip(const std::string& text, std::array<std::uint8_t, 16>& out, bool& v4) {
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    v4 = false;
    return true;
  }
  return false;
}

std::string trim_command_text(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

class PairReader : public CPairReader {
 public:
  // Takes the body apart as two parts, each a 4-byte length followed by that many bytes. The
  // members are set only after the whole body has passed, so a throw leaves an earlier pair in
  // place.
  void pair_reader_load(const CBufPtr& body) override {
    if (!body) throw std::runtime_error("[util,pr] bad pair data!");
    const std::uint8_t* p = body->cbuf_data();
    const std::size_t size = body->cbuf_size();
    std::size_t at = 0;
    auto part = [&]() -> CBufPtr {
      // The offset never passes size, so size - at cannot wrap. The length is compared with what
      // remains rather than added to the offset, which keeps a huge value from overflowing the
      // sum.
      if (size - at < 4) throw std::runtime_error("[util,pr] bad pair data!");
      const std::size_t n = static_cast<std::size_t>(vorn::read_be(p + at, 4));
      at += 4;
      if (n > size - at) throw std::runtime_error("[util,pr] bad pair data!");
      // Each part is a copy, so it stays valid after the body is released.
      auto out = std::make_shared<vorn::CVectorBuf>(std::vector<std::uint8_t>(p + at, p + at + n));
      at += n;
      return out;
    };
    CBufPtr first = part();
    CBufPtr second = part();
    // Bytes left over after the second part make the body invalid.
    if (at != size) throw std::runtime_error("[util,pr] bad pair data!");
    first_ = first;
    second_ = second;
  }
  CBufPtr pair_reader_first() override { return first_; }
  CBufPtr pair_reader_second() override { return second_; }

 private:
  CBufPtr first_, second_;
};

}  // namespace

// Tries the forms of a list item from cheapest to dearest: "*", equal text, an octet prefix, a
// single address, then a network with a prefix length. An empty or unparsable text on either side
// matches nothing, except that equal texts match before any parsing.
bool ip_matches(const std::string& item_text, const std::string& ip_text) {
  const std::string item = trim_command_text(item_text);
  const std::string ip = trim_command_text(ip_text);
  if (item.empty() || ip.empty()) return false;
  if (item == "*") return true;
  if (item == ip) return true;
  std::array<std::uint8_t, 16> addr{};
  bool addr_v4 = false;
  if (!parse_ip(ip, addr, addr_v4)) return false;
  // "10.1.*": every address that begins with those octets.
  if (item.size() > 2 && item.compare(item.size() - 2, 2, ".*") == 0) {
    if (!addr_v4) return false;
    const std::string prefix = item.substr(0, item.size() - 1);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, addr.data() + 12, text, sizeof text);
    return std::string(text).rfind(prefix, 0) == 0;
  }
  const auto slash = item.find('/');
  std::array<std::uint8_t, 16> net{};
  bool net_v4 = false;
  // Without a slash the position is npos and substr takes the whole item.
  if (!parse_ip(item.substr(0, slash), net, net_v4)) return false;
  if (slash == std::string::npos) return net == addr;
  if (net_v4 != addr_v4) return false;
  unsigned bits = 0;
  try {
    std::size_t used = 0;
    const std::string len_text = item.substr(slash + 1);
    bits = static_cast<unsigned>(std::stoul(len_text, &used));
    // stoul stops at the first character that is no digit; checking the used count refuses a
    // length such as "24x". An empty length makes it throw, which the handler below turns into no
    // match.
    if (used != len_text.size()) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (bits > (net_v4 ? 32u : 128u)) return false;
  // The IPv4 bits stand after 96 bits of mapped prefix: /8 becomes 104 bits and so reaches through
  // byte 12, the first octet. With /0 only the prefix is compared, and every IPv4 address matches.
  if (net_v4) bits += 96;
  for (unsigned i = 0; i < bits; ++i) {
    // The highest bit of a byte comes first: i = 100 is byte 12 with mask 0x80 >> 4 = 0x08.
    const unsigned byte = i / 8, mask = 0x80u >> (i % 8);
    if ((net[byte] & mask) != (addr[byte] & mask)) return false;
  }
  return true;
}

std::shared_ptr<CPairReader> make_pair_reader() { return std::make_shared<PairReader>(); }

// Builds the layout that PairReader takes apart. For "ab" and "c" that is 11 bytes: a length at 0,
// "ab" at 4, a length at 6 and "c" at 10.
CBufPtr make_pair_buf(const std::string& first, const std::string& second) {
  std::vector<std::uint8_t> out(8 + first.size() + second.size());
  vorn::write_be(out.data(), first.size(), 4);
  std::memcpy(out.data() + 4, first.data(), first.size());
  vorn::write_be(out.data() + 4 + first.size(), second.size(), 4);
  std::memcpy(out.data() + 8 + first.size(), second.data(), second.size());
  return std::make_shared<vorn::CVectorBuf>(std::move(out));
}

CBufPtr read_file_tail(const std::wstring& path, std::size_t limit) {
  const std::string name = vorn::to_utf8(path);
  vorn::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("cannot open " + name + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::runtime_error("cannot read " + name);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // A file of 250 bytes with a limit of 100 is read from offset 150; one no longer than the limit
  // is read from its beginning.
  const std::uint64_t start = size > limit ? size - limit : 0;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size - start));
  std::size_t got = 0;
  while (got < out.size()) {
    // One call may return fewer bytes than asked for, so the loop continues at start + got, and a
    // call broken off by a signal is repeated.
    const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
    // The file became shorter after its size was taken; the buffer is then cut to the bytes that
    // were read. Bytes appended meanwhile are not read, since the buffer size is fixed beforehand.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return std::make_shared<vorn::CVectorBuf>(std::move(out));
}

std::vector<std::string> nic_names(bool without_loopback) {
  std::set<std::string> seen;
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_name || (without_loopback && (i->ifa_flags & IFF_LOOPBACK))) continue;
      // getifaddrs gives one entry per address, so a card may come several times; the set keeps
      // its first appearance and the vector keeps the order.
      if (seen.insert(i->ifa_name).second) names.push_back(i->ifa_name);
    }
    ::freeifaddrs(list);
  }
  // Cards without an address are listed by the kernel all the same.
  std::error_code ec;
  std::vector<std::string> more;
  for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) {
    const std::string n = e.path().filename().string();
    // This listing carries no interface flags, so loopback is known by its name here.
    if (without_loopback && n == "lo") continue;
    if (!seen.count(n)) more.push_back(n);
  }
  // Directory order is not fixed, so these extra names are sorted before they go behind the ones
  // found above.
  std::sort(more.begin(), more.end());
  for (auto& n : more)
    if (seen.insert(n).second) names.push_back(n);
  return names;
}

std::string nic_mac(const std::string& name) {
  // The card's name is one element of a path; anything else names no card.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return {};
  std::ifstream in("/sys/class/net/" + name + "/address");
  std::string mac;
  // A card that does not exist or has no readable address gives an empty text, not an exception.
  if (!in || !std::getline(in, mac)) return {};
  mac = trim_command_text(mac);
  for (auto& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mac;
}

std::string obj_time_text(const std::wstring& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is described by its own time; the mode and
  // owner texts below work the same way.
  if (::lstat(vorn::to_utf8(path).c_str(), &st) != 0) throw std::runtime_error("cannot read " + vorn::to_utf8(path));
  return vorn::local_time_text(st.st_mtime);
}

std::string obj_mode_text(const std::wstring& path) {
  struct stat st {};
  if (::lstat(vorn::to_utf8(path).c_str(), &st) != 0) throw std::runtime_error("cannot read " + vorn::to_utf8(path));
  std::string out = S_ISDIR(st.st_mode) ? "d" : S_ISLNK(st.st_mode) ? "l" : S_ISREG(st.st_mode) ? "-" : "?";
  const char* const rwx = "rwxrwxrwx";
  // 0400 >> i walks from the owner's read bit down to the others' execute bit: a regular file with
  // mode 0754 gives "-rwxr-xr--".
  for (int i = 0; i < 9; ++i) out += (st.st_mode & (0400 >> i)) ? rwx[i] : '-';
  return out;
}

std::string obj_owner_text(const std::wstring& path) {
  struct stat st {};
  if (::lstat(vorn::to_utf8(path).c_str(), &st) != 0) throw std::runtime_error("cannot read " + vorn::to_utf8(path));
  return user_name(st.st_uid);
}

bool is_illegal_path(const std::wstring& path) {
  for (wchar_t c : path)
    if (c < 0x20 || c == 0x7F) return true;
  // Only a whole element ".." is refused, so a name such as "a..b" passes. An empty path is not
  // illegal.
  for (const auto& element : vorn::to_fs_path(path))
    if (element == "..") return true;
  return false;
}

// Works on the text alone, without looking at the disk: "/a//./b/" becomes "/a/b", "//" becomes
// "/" and "./" becomes "". An element ".." is kept as it is.
std::string path_text_normal(const std::string& text) {
  const bool absolute = !text.empty() && text.front() == '/';
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string element = text.substr(at, end - at);
    // After the last element this is size + 1, which ends the loop; a trailing slash only adds one
    // empty element that is skipped.
    at = end + 1;
    if (element.empty() || element == ".") continue;
    if (!out.empty() || absolute) out += '/';
    out += element;
  }
  if (out.empty() && absolute) out = "/";
  return out;
}

bool files_equal(const std::wstring& a, const std::wstring& b) {
  std::ifstream fa(vorn::to_fs_path(a), std::ios::binary), fb(vorn::to_fs_path(b), std::ios::binary);
  if (!fa || !fb) return false;
  char ba[65536], bb[65536];
  while (true) {
    fa.read(ba, sizeof ba);
    fb.read(bb, sizeof bb);
    const auto na = fa.gcount(), nb = fb.gcount();
    // A short count comes only at the end of a file or on a failure, so files of different sizes
    // show up here as different counts.
    if (na != nb || std::memcmp(ba, bb, static_cast<std::size_t>(na)) != 0) return false;
    // Nothing more came from either file. Requiring eof on both tells a true end from a read
    // error, which must not pass as equality.
    if (na == 0) return fa.eof() && fb.eof();
  }
}

}  // namespace vorn::util
