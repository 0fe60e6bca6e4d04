/*
 * Turns port-defender policies into the rules a kernel driver applies to listens. listen_rules_of
 * drops null policies, then has rule_of compile each one left in order, until the rule limit is
 * reached. rule_of copies ports and addresses, and turns user names and program paths into numbers
 * through the ListenRuleLookups it is given, so tests can pass their own while system_lookups asks
 * the real machine. Whenever a policy gives no terms or a list is too long, the outcome is an ASK
 * rule rather than a rule built on part of a list.
 */
#include "listen_rules.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "mountwatch/mount_table.h"
#include "vorn/proc_file.h"
#include "vorn/text.h"

namespace vorn::kernbridge {

namespace drv = vorn::drv;

namespace {

// With no port, address or condition set, the rule narrows nothing, so it asks about any listen.
drv::ListenRule leave_all_to_judgement() {
  drv::ListenRule r;
  r.kind = drv::LISTEN_RULE_ASK;
  return r;
}

// A linear search that keeps the order of first appearance; the lists here are short enough for
// it.
template <class T>
void add_once(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The uids of a user list; false when the list holds "*" (no condition).
bool uids_of_names(const std::vector<std::string>& names, const ListenRuleLookups& lookups,
                   std::vector<std::uint32_t>& uids) {
  // The whole list is searched for "*" before a uid is added, so {"root", "*"} returns false with
  // uids still empty. An unknown name adds nothing and the result is still true: the caller then
  // sets the condition with an empty uid list, which no user meets.
  for (const auto& name : names)
    if (name == "*") return false;
  for (const auto& name : names)
    for (std::uint32_t uid : lookups.uids_of(name)) add_once(uids, uid);
  return true;
}

drv::ListenRule rule_of(CNetMonPlc& policy, const ListenRuleLookups& lookups) {
  CNetMonPlcTerms t;
  if (!policy.get_terms(t)) return leave_all_to_judgement();
  drv::ListenRule r;
  // A list longer than the kernel's rule holds: the rule then only tells
  // which listens the judgement must see, the list's place taking any value.
  bool too_long = false;
  if (t.ports.size() <= drv::kMaxListenPorts)
    r.ports = t.ports;
  else
    too_long = true;
  if (t.ipv4.size() <= drv::kMaxListenV4) {
    for (const auto& a : t.ipv4) {
      std::uint32_t word;
      std::memcpy(&word, a.data(), 4);
      r.ipv4.push_back(word);
    }
  } else {
    too_long = true;
  }
  if (t.ipv6.size() <= drv::kMaxListenV6)
    r.ipv6 = t.ipv6;
  else
    too_long = true;

  // Type 1 applies when the conditions hold, type 0 unless they hold; with another type the
  // conditions play no part and are not compiled below.
  r.kind = t.plc_type == 1   ? drv::LISTEN_RULE_WHEN
           : t.plc_type == 0 ? drv::LISTEN_RULE_UNLESS
                             : drv::LISTEN_RULE_ALWAYS;
  if (r.kind != drv::LISTEN_RULE_ALWAYS) {
    if (!t.pids.empty()) {
      r.conditions |= drv::LISTEN_COND_PIDS;
      r.pids = t.pids;
      too_long |= r.pids.size() > drv::kMaxListenPids;
    }
    if (!t.process_users.empty() && uids_of_names(t.process_users, lookups, r.uids)) {
      r.conditions |= drv::LISTEN_COND_UIDS;
      // Counted after duplicates are gone, so two spellings of one user take one place.
      too_long |= r.uids.size() > drv::kMaxListenUids;
    }
    if (!t.thread_users.empty() && uids_of_names(t.thread_users, lookups, r.thread_uids)) {
      r.conditions |= drv::LISTEN_COND_THREAD_UIDS;
      too_long |= r.thread_uids.size() > drv::kMaxListenUids;
    }
    // A "*" among the paths lifts the program condition altogether, patterns included.
    const bool any_program =
        std::find(t.program_paths.begin(), t.program_paths.end(), L"*") != t.program_paths.end();
    if (!any_program) {
      if (!t.program_paths.empty()) {
        // A path with no file behind it names no running program.
        r.conditions |= drv::LISTEN_COND_PROGRAMS;
        for (const auto& path : t.program_paths)
          if (auto id = lookups.program_of(path)) add_once(r.programs, *id);
        // The limit applies to distinct files found, not to paths written in the policy.
        too_long |= r.programs.size() > drv::kMaxListenPrograms;
      }
      if (t.program_patterns) r.conditions |= drv::LISTEN_COND_PROGRAM_UNSEEN;
    }
    if (t.time_of_day || t.sessions) r.conditions |= drv::LISTEN_COND_UNSEEN;
  }
  // Ports and addresses that fitted stay, so the rule still asks about no more listens than it
  // must. The conditions go together with their lists, since an ASK rule carries neither.
  if (too_long) {
    r.kind = drv::LISTEN_RULE_ASK;
    r.conditions = 0;
    r.pids.clear();
    r.uids.clear();
    r.thread_uids.clear();
    r.programs.clear();
  }
  return r;
}

// Ten digits is the length of 4294967295, the largest 32-bit value; the caller still has to check
// the range.
bool all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 10 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The device numbers of a mount as the mount table gives them: its super
// block's, which is what the kernel compares (a file's st_dev may differ,
// as on btrfs sub-volumes).
std::optional<std::pair<unsigned, unsigned>> mount_device(std::uint64_t mount_id) {
  for (const auto& mount : vorn::mounts::parse_mountinfo(vorn::proc_text("/proc/self/mountinfo"))) {
    if (mount.id != mount_id) continue;
    unsigned major = 0, minor = 0;
    // The device field reads like "8:1"; anything else gives nullopt and the caller keeps the
    // numbers statx gave.
    if (std::sscanf(mount.device.c_str(), "%u:%u", &major, &minor) != 2) return std::nullopt;
    return std::make_pair(major, minor);
  }
  return std::nullopt;
}

}  // namespace

ListenRuleLookups system_lookups() {
  ListenRuleLookups l;
  l.uids_of = [](const std::string& name) {
    std::vector<std::uint32_t> uids;
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For a name already in lower case both lookups find the same user, and add_once keeps one
    // uid.
    for (const std::string* n : {&name, static_cast<const std::string*>(&lower)}) {
      passwd pw{}, *found = nullptr;
      char buf[4096];
      // getpwnam_r also returns 0 when there is no such user, so found has to be checked as well.
      if (::getpwnam_r(n->c_str(), &pw, buf, sizeof buf, &found) == 0 && found)
        add_once(uids, static_cast<std::uint32_t>(found->pw_uid));
    }
    if (all_digits(name)) {
      // A uid without a name is known by its number.
      const unsigned long number = std::stoul(name);
      passwd pw{}, *found = nullptr;
      char buf[4096];
      // 0xFFFFFFFF is left out because it is (uid_t)-1, which stands for no uid. A number that
      // belongs to a named user is not added either.
      if (number <= 0xFFFFFFFEul &&
          !(::getpwuid_r(static_cast<uid_t>(number), &pw, buf, sizeof buf, &found) == 0 && found))
        add_once(uids, static_cast<std::uint32_t>(number));
    }
    return uids;
  };
  l.program_of = [](const std::wstring& path) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    struct statx stx {};
    const std::string file = vorn::to_fs_path(path).string();
    // Without AT_SYMLINK_NOFOLLOW a link is followed, so the numbers are those of the file it
    // leads to.
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_INO | STATX_MNT_ID, &stx) != 0) return std::nullopt;
    std::pair<unsigned, unsigned> device{stx.stx_dev_major, stx.stx_dev_minor};
    // A kernel that does not report the mount id leaves this bit clear, and the file's own device
    // numbers are used.
    if (stx.stx_mask & STATX_MNT_ID)
      if (auto d = mount_device(stx.stx_mnt_id)) device = *d;
    // Device 8:1 becomes 8 << 20 | 1 = 8388609.
    return std::make_pair((std::uint64_t{device.first} << 20) | device.second, std::uint64_t{stx.stx_ino});
  };
  return l;
}

std::vector<drv::ListenRule> listen_rules_of(const std::vector<std::shared_ptr<CNetMonPlc>>& policies,
                                             const ListenRuleLookups& lookups) {
  // Nulls are dropped before counting, so they neither take a rule's place nor push the list past
  // the limit.
  std::vector<CNetMonPlc*> present;
  for (const auto& p : policies)
    if (p) present.push_back(p.get());
  std::vector<drv::ListenRule> rules;
  for (std::size_t i = 0; i < present.size(); ++i) {
    // With 64 places, 64 policies all get their own rule; with 65, the first 63 do and the last
    // place asks about everything else.
    if (present.size() > drv::kMaxListenRules && i == drv::kMaxListenRules - 1) {
      rules.push_back(leave_all_to_judgement());
      break;
    }
    rules.push_back(rule_of(*present[i], lookups));
  }
  return rules;
}

}  // namespace vorn::kernbridge
