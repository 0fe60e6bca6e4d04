#include "scan_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <shared_mutex>
#include <stdexcept>

#include "script_comments.h"
#include "script_decoder.h"
#include "vorn/crypto.h"
#include "vorn/text.h"
#include "vorn/text_lines.h"
#include "vorn/unique_fd.h"

namespace fs = std::filesystem;

namespace vorn::shellsift {

namespace {

constexpr std::uint32_t kSignatureDigest = 4;
constexpr std::uint32_t kGroupReached = 4;

struct GroupHits {
  std::uint32_t total = 0;
  double hit_threshold = 0;
  std::set<std::uint32_t> sids;
};

void record_group_hit(std::map<std::uint32_t, GroupHits>& hits,
                      const std::map<std::uint32_t, std::pair<std::uint32_t, double>>& groups, std::uint32_t gid,
                      std::uint32_t sid) {
  auto it = hits.find(gid);
  if (it != hits.end()) {
    it->second.sids.insert(sid);
    return;
  }
  auto g = groups.find(gid);
  if (g == groups.end()) throw std::runtime_error("[savk,svk] coruppted data-3!");
  hits.emplace(gid, GroupHits{g->second.first, g->second.second, {sid}});
}

// A buffer per scanning thread, kept for its next file: a file read into it
// costs no allocation, no copy and no fresh pages once it has grown. Only
// buffers up to kKeptBuffer stay between files.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};
constexpr std::size_t kKeptBuffer = 1 << 20;

void grow(ReadBuffer& b, std::size_t want, std::size_t used) {
  std::size_t cap = std::max<std::size_t>(b.capacity, 65536);
  while (cap < want) cap *= 2;
  if (cap == b.capacity) return;
  // Not value-initialised: zeroing would touch every page of the capacity,
  // and a fresh page costs far more than the bytes a short file fills.
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  if (used) std::memcpy(bigger.get(), b.data.get(), used);
  b.data = std::move(bigger);
  b.capacity = cap;
}

// The whole file, as util_read_file_buffer reads it (and failing as it does).
std::size_t read_whole(const std::wstring& path, std::uint64_t size, ReadBuffer& b) {
  const std::string name = vorn::to_utf8(path);
  vorn::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("cannot open " + name + ": " + std::strerror(errno));
  // One byte more than the size, so that a file read whole ends on the next read.
  grow(b, static_cast<std::size_t>(size) + 1, 0);
  std::size_t used = 0;
  for (;;) {
    if (used == b.capacity) grow(b, used + 1, used);
    const ssize_t n = ::read(fd.get(), b.data.get() + used, b.capacity - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
    }
    used += static_cast<std::size_t>(n);
  }
  return used;
}

std::string expression_failure(const std::string& head, std::string_view line, const std::string& pattern) {
  return head + " [line]=" + std::string(line) + " [regex]=" + pattern;
}

}  // namespace

const std::vector<std::string_view>& FileText::lines() {
  if (!split_) {
    vorn::for_each_line(bytes_, [&](std::string_view line) { lines_.push_back(line); });
    split_ = true;
  }
  return lines_;
}

std::uint32_t CScanEngine::scan_file(const std::wstring& path, ScanResult& result) {
  if (utility_->util_is_directory(path)) {
    const std::uint32_t kind = utility_->util_scan_object_kind(true, path);
    if (kind != 1) result.percent = 1.0;
    return kind;
  }
  std::uint32_t kind = utility_->util_scan_object_kind(false, path);
  if (kind != 1) {
    result.percent = 1.0;
    return kind;
  }
  // Empty files and files above 10 MiB are not read.
  const std::uint64_t size = fs::file_size(vorn::to_fs_path(path));
  if (size - 1 > kMaxScanSize - 1) return 1;
  thread_local ReadBuffer buffer;
  struct Release {
    ReadBuffer& b;
    ~Release() {
      if (b.capacity > kKeptBuffer) b = ReadBuffer{};
    }
  } release{buffer};
  const std::size_t used = read_whole(path, size, buffer);
  std::string_view bytes(buffer.data.get(), used);
  // Encoded script is matched as it runs.
  std::string decoded;
  if (has_encoded_script(bytes)) {
    decoded = decode_encoded_scripts(bytes);
    bytes = decoded;
  }
  // What comments hold does not run: a call written in one is no sign.
  std::string code = blank_comments(bytes, script_language(vorn::to_utf8(path), bytes));
  if (!code.empty()) bytes = code;
  FileText text(bytes);
  return match_all_dbs(text, result);
}

std::uint32_t CScanEngine::match_all_dbs(FileText& text, ScanResult& result) {
  std::shared_lock<std::shared_mutex> lock(dbs_.lock());
  std::uint32_t kind = 1;
  for (const auto& [key, item] : dbs_.dbs()) {
    const double before = result.percent;
    const std::uint32_t k = match_lines(*item, text, result.trigger_line, result.trigger_keyword, result.percent);
    if (result.percent > before || result.percent == 0) {
      result.database = key;
      kind = k;
    }
    if (result.percent == 1.0) break;
  }
  return kind;
}

std::uint32_t CScanEngine::match_lines(const CAVDBItem& item, FileText& text, std::string& trigger_line,
                                       std::string& trigger_keyword, double& percent) {
  // The rules in map order with what the filter requires of a line they hit.
  struct Rule {
    const std::string* text;
    const CSHELLSIFT_KW_DETAIL_INFO* info;
    const KeywordFilter::Rule* needs;
  };
  std::vector<Rule> plain, patterns;
  bool every_line = !item.signatures.empty();
  if (item.filter) {
    std::size_t i = 0;
    for (const auto& [k, info] : item.plain_keywords) {
      plain.push_back({&k, info.get(), &item.filter->plain_rule(i++)});
      every_line = every_line || plain.back().needs->text_ids.empty();
    }
    i = 0;
    for (const auto& [p, info] : item.regex_keywords) {
      if (!info->regex) continue;
      patterns.push_back({&p, info.get(), &item.filter->pattern_rule(i++)});
      every_line = every_line || patterns.back().needs->text_ids.empty();
    }
  }
  auto holds_a_need = [](const Rule& r, const std::vector<char>& found) { return r.needs->holds(found); };

  std::map<std::uint32_t, GroupHits> hits;
  // Whether the file holds one of a finder's texts, for file conditions and exclusions.
  std::map<const MultiFinder*, bool> file_condition;
  constexpr std::uint32_t kSuspicious = 2;
  bool hit = false;
  std::uint32_t hit_kind = 1;
  std::vector<std::int32_t> candidates;
  auto on_line = [&](std::string_view line, const std::vector<char>& found, const std::vector<std::int32_t>& ids) {
    if (item.filter)
      item.filter->rules_of(ids, candidates);
    else
      candidates.clear();
    // The rules run in the map's order, which is their texts' order: a
    // "suspicious" hit on a line is kept only until a rule of a definite kind
    // hits the same line, so a gated rule's text sorting first cannot make a
    // web shell's line read as merely suspicious.
    auto take = [&](const std::string* rule, std::uint32_t kind) {
      if (hit && kind == kSuspicious) return false;
      trigger_line.assign(line);
      trigger_keyword = *rule;
      hit_kind = kind;
      hit = true;
      return kind != kSuspicious;
    };
    std::size_t c = 0;
    for (; c < candidates.size() && static_cast<std::size_t>(candidates[c]) < plain.size(); ++c) {
      const auto& r = plain[static_cast<std::size_t>(candidates[c])];
      if (!holds_a_need(r, found)) continue;
      const bool there = r.info->case_sensitive ? utility_->util_find_cs(line, *r.text)
                                                : utility_->util_find_ci(line, *r.text);
      if (there && take(r.text, r.info->av_type)) return true;
    }
    for (; c < candidates.size(); ++c) {
      const auto& r = patterns[static_cast<std::size_t>(candidates[c]) - plain.size()];
      if (!holds_a_need(r, found)) continue;
      bool matched = false;
      try {
        matched = boost::regex_match(line.begin(), line.end(), *r.info->regex, boost::match_any);
      } catch (const std::exception& e) {
        throw std::runtime_error(expression_failure(std::string("[savk,svkak,STDE] info=") + e.what(), line, *r.text));
      } catch (...) {
        throw std::runtime_error(expression_failure("[savk,svkak,OTHE]", line, *r.text));
      }
      // A pattern with a file condition hits only in a file that meets it:
      // the file is read for it once, and only when a line matched (its
      // texts are common enough that reading every file that has a line the
      // filter lets through cost a scan a fifth more).
      const auto file_holds = [&](const auto& finder) {
        auto [it, fresh] = file_condition.try_emplace(finder.get(), false);
        if (fresh) {
          std::vector<char> held;
          finder->scan(text.bytes(), held);
          it->second = std::find(held.begin(), held.end(), 1) != held.end();
        }
        return it->second;
      };
      if (matched && r.info->file_condition) matched = file_holds(r.info->file_condition);
      if (matched && r.info->file_exclusion) matched = !file_holds(r.info->file_exclusion);
      if (matched && take(r.text, r.info->av_type)) return true;
    }
    if (hit) return true;
    if (!item.signatures.empty()) {
      std::string normal(line);
      utility_->util_normalize_line(normal);
      auto sig = item.signatures.find(item.line_digests->crypto_hash_text(normal, kSignatureDigest));
      if (sig != item.signatures.end())
        for (std::uint32_t gid : sig->second.second) record_group_hit(hits, item.groups, gid, sig->second.first);
    }
    return false;
  };
  if (item.filter) {
    item.filter->finder().scan_lines(text.bytes(), every_line, on_line);
  } else if (every_line) {
    // Without a filter there are no rules to try (plain and patterns are
    // empty): the lines meet the signatures alone.
    const std::vector<char> none;
    const std::vector<std::int32_t> no_ids;
    for (std::string_view line : text.lines())
      if (on_line(line, none, no_ids)) break;
  }
  if (hit) {
    percent = 1.0;
    return hit_kind;
  }

  double best = 0.0;
  std::uint32_t best_group = 0;
  bool reached = false;
  for (const auto& [gid, g] : hits) {
    // A group of no signatures cannot be weighed: it counts for nothing.
    if (g.total == 0) continue;
    const double matched = static_cast<double>(g.sids.size());
    const double ratio = matched / static_cast<double>(g.total);
    if (ratio > best) {
      best = ratio;
      best_group = gid;
    }
    if (matched >= g.hit_threshold) reached = true;
  }
  if (best > percent) {
    percent = best;
    trigger_keyword = std::to_string(best_group);
  }
  return reached ? kGroupReached : 1;
}

}  // namespace vorn::shellsift
