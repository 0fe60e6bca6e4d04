/*
 * Reconstructs, from outside, which objects a running process's loader placed ahead of the
 * program's own libraries. The auxiliary vector leads to the program headers, these to the load
 * bias and the dynamic segment, and its DT_DEBUG entry to the loader's link_map chain, which is
 * compared with the DT_NEEDED names. Addresses found on the way belong to the other process, so
 * they are followed with pread on its /proc mem file and never dereferenced here. A step that
 * fails sets why and gives nullopt, while an empty vector means that nothing was preloaded.
 */
#include "loader_view.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "vorn/proc_file.h"
#include "vorn/unique_fd.h"

namespace vorn::shield {

namespace {

// The address serves as the file offset; a short read counts as failure, so callers never use a
// half-filled structure.
bool read_at(int mem, std::uint64_t at, void* out, std::size_t size) {
  return ::pread(mem, out, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
}

std::string read_text(int mem, std::uint64_t at) {
  std::string text;
  char chunk[64];
  // The cap ends the loop when the other process's memory holds no terminator: at most 64 chunks
  // of 64 bytes.
  while (text.size() < 4096) {
    if (::pread(mem, chunk, sizeof chunk, static_cast<off_t>(at + text.size())) <= 0) break;
    const void* end = std::memchr(chunk, '\0', sizeof chunk);
    if (end) return text.append(chunk, static_cast<const char*>(end) - chunk);
    text.append(chunk, sizeof chunk);
  }
  return text;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names the program's own file asks for (DT_NEEDED), in order: read
// from its dynamic segment as mapped, with the string table the loader
// relocated (or not: both are tried against the mapping).
std::vector<std::string> needed_names(int mem, std::uint64_t dynamic, std::uint64_t bias) {
  // Names are kept as offsets until the loop ends, since DT_STRTAB may come after the DT_NEEDED
  // entries.
  std::vector<std::uint64_t> offsets;
  std::uint64_t strtab = 0;
  for (int i = 0; i < 512; ++i) {
    Elf64_Dyn d;
    if (!read_at(mem, dynamic + i * sizeof d, &d, sizeof d) || d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_NEEDED) offsets.push_back(d.d_un.d_val);
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
  }
  std::vector<std::string> names;
  if (!strtab) return names;
  // A string table address below the bias is the file's own, not relocated.
  const std::uint64_t table = strtab < bias ? strtab + bias : strtab;
  // With bias 0x555555554000, a strtab of 0x500 gives table 0x555555554500; a strtab already at
  // 0x555555554500 is used as it is.
  for (auto offset : offsets) names.push_back(read_text(mem, table + offset));
  return names;
}

// An empty name counts as well, so an entry without a name is neither reported nor taken for a
// library.
bool is_loader_or_vdso(const std::string& name) {
  const std::string base = base_name(name);
  return name.empty() || base.rfind("linux-vdso", 0) == 0 || base.rfind("linux-gate", 0) == 0 ||
         base.rfind("ld-linux", 0) == 0;
}

}  // namespace

std::optional<std::vector<std::string>> preloaded_objects(pid_t pid, std::string& why) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::uint64_t phdr = 0, phnum = 0;
  std::string auxv;
  if (const int error = vorn::read_proc_file(proc + "/auxv", auxv, 4096); error != 0) {
    why = "its auxiliary vector cannot be read: " + std::string(std::strerror(error));
    return std::nullopt;
  }
  // Each entry is a type and a value of 8 bytes each; a cut-off last entry is ignored.
  for (std::size_t at = 0; at + 16 <= auxv.size(); at += 16) {
    std::uint64_t pair[2];
    std::memcpy(pair, auxv.data() + at, sizeof pair);
    if (pair[0] == AT_NULL) break;
    if (pair[0] == AT_PHDR) phdr = pair[1];
    if (pair[0] == AT_PHNUM) phnum = pair[1];
  }
  if (!phdr || !phnum || phnum > 256) {
    why = "its auxiliary vector cannot be read";
    return std::nullopt;
  }
  vorn::UniqueFd mem(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (mem.get() < 0) {
    why = "its memory cannot be read: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  std::uint64_t bias = 0, dynamic = 0;
  bool have_phdr = false;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    Elf64_Phdr ph;
    if (!read_at(mem.get(), phdr + i * sizeof ph, &ph, sizeof ph)) break;
    if (ph.p_type == PT_PHDR) {
      // The headers' real address less their link-time one: 0x555555554040 - 0x40 gives
      // 0x555555554000. A program loaded at its link-time address gets 0.
      bias = phdr - ph.p_vaddr;
      have_phdr = true;
    }
    if (ph.p_type == PT_DYNAMIC) dynamic = ph.p_vaddr;
  }
  if (!have_phdr || !dynamic) {
    why = "it has no dynamic segment (a static program)";
    return std::nullopt;
  }
  // p_vaddr is a link-time address, so the bias must be added before the segment can be read.
  dynamic += bias;
  std::uint64_t debug = 0;
  for (int i = 0; i < 512; ++i) {
    Elf64_Dyn d;
    if (!read_at(mem.get(), dynamic + i * sizeof d, &d, sizeof d) || d.d_tag == DT_NULL) break;
    // The loader fills this value in at run time; while it is still zero there is no list to
    // follow.
    if (d.d_tag == DT_DEBUG) debug = d.d_un.d_ptr;
  }
  r_debug rd{};
  if (!debug || !read_at(mem.get(), debug, &rd, sizeof rd) || !rd.r_map) {
    why = "its loader keeps no list of loaded objects";
    return std::nullopt;
  }
  const std::vector<std::string> needed = needed_names(mem.get(), dynamic, bias);
  // Without a needed name nothing would mark where the preloaded objects end.
  if (needed.empty()) {
    why = "its program names no library";
    return std::nullopt;
  }
  // The chain: the program, the vDSO, the preloaded objects, then the
  // program's libraries in the order it names them (one loaded already is
  // not loaded again, so the first new one is the first not seen).
  std::vector<std::string> preloaded;
  std::set<std::string> seen;
  link_map entry{};
  // The head of the chain is the program itself, read only for its l_next.
  if (!read_at(mem.get(), reinterpret_cast<std::uint64_t>(rd.r_map), &entry, sizeof entry)) {
    why = "its list of loaded objects cannot be read";
    return std::nullopt;
  }
  auto next = reinterpret_cast<std::uint64_t>(entry.l_next);
  // The bound ends the walk even if the chain, read from a live process, loops.
  for (int i = 0; next && i < 4096; ++i) {
    if (!read_at(mem.get(), next, &entry, sizeof entry)) {
      why = "its list of loaded objects cannot be read";
      return std::nullopt;
    }
    next = reinterpret_cast<std::uint64_t>(entry.l_next);
    const std::string name =
        entry.l_name ? read_text(mem.get(), reinterpret_cast<std::uint64_t>(entry.l_name)) : "";
    if (is_loader_or_vdso(name)) continue;
    std::string expected;
    for (const auto& n : needed)
      if (!seen.count(n) && !is_loader_or_vdso(n)) {
        expected = n;
        break;
      }
    // With needed libm.so.6 and libc.so.6, a chain of libfoo.so then libm.so.6 stops here and
    // returns only libfoo.so.
    if (base_name(name) == expected) return preloaded;
    preloaded.push_back(name);
    seen.insert(base_name(name));
  }
  // The names gathered so far are dropped: with no library reached, they cannot be told from
  // ordinary ones.
  why = "none of its program's libraries is in its list of loaded objects";
  return std::nullopt;
}

}  // namespace vorn::shield
