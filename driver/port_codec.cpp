#include "port_codec.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vorn::drv {

void put_utf16z(std::uint8_t* p, const std::u16string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) wr16(p + 2 * i, static_cast<std::uint16_t>(s[i]));
  wr16(p + 2 * s.size(), 0);
}

std::optional<std::u16string> get_utf16z(const std::uint8_t* p, std::size_t max_chars) {
  std::u16string out;
  for (std::size_t i = 0; i < max_chars; ++i) {
    char16_t c = static_cast<char16_t>(rd16(p + 2 * i));
    if (c == 0) return out;
    out.push_back(c);
  }
  return std::nullopt;
}

void RuleListDigest::add(const std::u16string& volume, const std::u16string& path, bool directory) {
  // FNV-1a over the volume in upper case, the name as staged and the flag.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint32_t unit) {
    for (int i = 0; i < 2; ++i) {
      h ^= (unit >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ull;
    }
  };
  for (char16_t c : volume) mix(c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c);
  mix(0);
  const char16_t sep = volume.empty() ? u'/' : u'\\';
  for (char16_t c : path) mix(c);
  if (directory && (path.empty() || path.back() != sep)) mix(sep);
  mix(0);
  mix(directory ? 1 : 0);
  ++count;
  sum += h;
}

void encode_rules_in_force(const RulesInForce& r, std::uint8_t* out) {
  for (std::size_t i = 0; i < r.lists.size(); ++i) {
    wr32(out + 12 * i, r.lists[i].count);
    wr64(out + 12 * i + 4, r.lists[i].sum);
  }
  out[36] = r.client1_monitor ? 1 : 0;
  out[37] = r.client2_monitor ? 1 : 0;
}

RulesInForce decode_rules_in_force(const std::uint8_t* p) {
  RulesInForce r;
  for (std::size_t i = 0; i < r.lists.size(); ++i) {
    r.lists[i].count = rd32(p + 12 * i);
    r.lists[i].sum = rd64(p + 12 * i + 4);
  }
  r.client1_monitor = p[36] != 0;
  r.client2_monitor = p[37] != 0;
  return r;
}

void encode_client_silence(const ClientSilence& s, std::uint8_t* out) {
  wr32(out, s.seconds);
  wr32(out + 4, s.held);
  wr32(out + 8, s.longest_wait);
}

ClientSilence decode_client_silence(const std::uint8_t* p) {
  return {rd32(p), rd32(p + 4), rd32(p + 8)};
}

Bytes encode_connect_context(const ConnectContext& c) {
  Bytes b(kConnectContextSize, 0);
  wr64(b.data(), c.magic);
  wr32(b.data() + 8, c.version);
  wr32(b.data() + 12, c.client_type);
  return b;
}

std::optional<ConnectContext> decode_connect_context(const std::uint8_t* p, std::size_t size) {
  if (!p || size < kConnectContextSize) return std::nullopt;
  ConnectContext c;
  c.magic = rd64(p);
  c.version = rd32(p + 8);
  c.client_type = rd32(p + 12);
  return c;
}

Bytes make_command(std::uint32_t command, std::uint32_t parameter) {
  Bytes b(kCommandMessageSize, 0);
  wr64(b.data(), kCommandMagic);
  wr32(b.data() + 8, command);
  wr32(b.data() + 12, parameter);
  return b;
}

Bytes make_add_path_rule(std::uint32_t list, bool directory, const std::u16string& volume,
                         const std::u16string& path) {
  if (volume.size() > kVolumeNameBytes / 2 - 1) throw std::invalid_argument("volume name too long");
  if (path.size() > kMaxRuleChars) throw std::invalid_argument("path too long");
  Bytes b = make_command(PORT_CMD_ADD_PATH_RULE, list);
  b[16] = directory ? 1 : 0;
  put_utf16z(b.data() + 17, volume);
  put_utf16z(b.data() + 25, path);
  return b;
}

void encode_net_rule(const NetRule& r, std::uint8_t* out) {
  wr32(out, r.tag);
  out[4] = r.ip_version;
  out[5] = r.direction;
  out[6] = r.protocol;
  out[7] = r.action;
  wr16(out + 8, r.local_port);
  wr16(out + 10, r.remote_port);
  std::memcpy(out + 12, &r.local_ipv4, 4);
  std::memcpy(out + 16, &r.remote_ipv4, 4);
  std::memcpy(out + 20, r.local_ipv6.data(), 16);
  std::memcpy(out + 36, r.remote_ipv6.data(), 16);
}

NetRule decode_net_rule(const std::uint8_t* p) {
  NetRule r;
  r.tag = rd32(p);
  r.ip_version = p[4];
  r.direction = p[5];
  r.protocol = p[6];
  r.action = p[7];
  r.local_port = rd16(p + 8);
  r.remote_port = rd16(p + 10);
  std::memcpy(&r.local_ipv4, p + 12, 4);
  std::memcpy(&r.remote_ipv4, p + 16, 4);
  std::memcpy(r.local_ipv6.data(), p + 20, 16);
  std::memcpy(r.remote_ipv6.data(), p + 36, 16);
  return r;
}

bool operator==(const NetRule& a, const NetRule& b) {
  std::uint8_t x[kNetRuleSize], y[kNetRuleSize];
  encode_net_rule(a, x);
  encode_net_rule(b, y);
  return std::memcmp(x, y, kNetRuleSize) == 0;
}

void encode_port_redirect(const PortRedirectEntry& e, std::uint8_t* out) {
  out[0] = e.any_remote;
  out[1] = e.ipv6;
  wr16(out + 2, e.public_port);
  wr16(out + 4, e.private_port);
  std::memcpy(out + 6, e.remote.data(), 16);
}

PortRedirectEntry decode_port_redirect(const std::uint8_t* p) {
  PortRedirectEntry e;
  e.any_remote = p[0];
  e.ipv6 = p[1];
  e.public_port = rd16(p + 2);
  e.private_port = rd16(p + 4);
  std::memcpy(e.remote.data(), p + 6, 16);
  return e;
}

namespace {
// Offsets of the listen rule's parts.
constexpr std::size_t kLrPorts = 16, kLrV4 = 80, kLrV6 = 144, kLrPids = 272, kLrUids = 400,
                      kLrThreadUids = 464, kLrPrograms = 528;
}  // namespace

bool operator==(const ListenRule& a, const ListenRule& b) {
  return a.kind == b.kind && a.conditions == b.conditions && a.ports == b.ports && a.ipv4 == b.ipv4 &&
         a.ipv6 == b.ipv6 && a.pids == b.pids && a.uids == b.uids && a.thread_uids == b.thread_uids &&
         a.programs == b.programs;
}

void encode_listen_rule(const ListenRule& r, std::uint8_t* out) {
  std::memset(out, 0, kListenRuleSize);
  const std::size_t ports = std::min(r.ports.size(), kMaxListenPorts),
                    v4 = std::min(r.ipv4.size(), kMaxListenV4), v6 = std::min(r.ipv6.size(), kMaxListenV6),
                    pids = std::min(r.pids.size(), kMaxListenPids),
                    uids = std::min(r.uids.size(), kMaxListenUids),
                    thread_uids = std::min(r.thread_uids.size(), kMaxListenUids),
                    programs = std::min(r.programs.size(), kMaxListenPrograms);
  out[0] = r.kind;
  out[1] = r.conditions;
  out[2] = static_cast<std::uint8_t>(ports);
  out[3] = static_cast<std::uint8_t>(v4);
  out[4] = static_cast<std::uint8_t>(v6);
  out[5] = static_cast<std::uint8_t>(pids);
  out[6] = static_cast<std::uint8_t>(uids);
  out[7] = static_cast<std::uint8_t>(thread_uids);
  out[8] = static_cast<std::uint8_t>(programs);
  for (std::size_t i = 0; i < ports; ++i) {
    wr16(out + kLrPorts + 4 * i, r.ports[i].first);
    wr16(out + kLrPorts + 4 * i + 2, r.ports[i].second);
  }
  for (std::size_t i = 0; i < v4; ++i) std::memcpy(out + kLrV4 + 4 * i, &r.ipv4[i], 4);
  for (std::size_t i = 0; i < v6; ++i) std::memcpy(out + kLrV6 + 16 * i, r.ipv6[i].data(), 16);
  for (std::size_t i = 0; i < pids; ++i) {
    wr64(out + kLrPids + 16 * i, r.pids[i].first);
    wr64(out + kLrPids + 16 * i + 8, r.pids[i].second);
  }
  for (std::size_t i = 0; i < uids; ++i) wr32(out + kLrUids + 4 * i, r.uids[i]);
  for (std::size_t i = 0; i < thread_uids; ++i) wr32(out + kLrThreadUids + 4 * i, r.thread_uids[i]);
  for (std::size_t i = 0; i < programs; ++i) {
    wr64(out + kLrPrograms + 16 * i, r.programs[i].first);
    wr64(out + kLrPrograms + 16 * i + 8, r.programs[i].second);
  }
}

std::optional<ListenRule> decode_listen_rule(const std::uint8_t* p) {
  ListenRule r;
  r.kind = p[0];
  r.conditions = p[1];
  if (r.kind > LISTEN_RULE_ASK || (r.conditions & ~LISTEN_COND_ALL)) return std::nullopt;
  if (p[2] > kMaxListenPorts || p[3] > kMaxListenV4 || p[4] > kMaxListenV6 || p[5] > kMaxListenPids ||
      p[6] > kMaxListenUids || p[7] > kMaxListenUids || p[8] > kMaxListenPrograms)
    return std::nullopt;
  for (std::size_t i = 0; i < p[2]; ++i) {
    const std::uint16_t start = rd16(p + kLrPorts + 4 * i), end = rd16(p + kLrPorts + 4 * i + 2);
    if (end < start) return std::nullopt;
    r.ports.emplace_back(start, end);
  }
  for (std::size_t i = 0; i < p[3]; ++i) {
    std::uint32_t a;
    std::memcpy(&a, p + kLrV4 + 4 * i, 4);
    r.ipv4.push_back(a);
  }
  for (std::size_t i = 0; i < p[4]; ++i) {
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), p + kLrV6 + 16 * i, 16);
    r.ipv6.push_back(a);
  }
  for (std::size_t i = 0; i < p[5]; ++i) {
    const std::uint64_t start = rd64(p + kLrPids + 16 * i), end = rd64(p + kLrPids + 16 * i + 8);
    if (end < start) return std::nullopt;
    r.pids.emplace_back(start, end);
  }
  for (std::size_t i = 0; i < p[6]; ++i) r.uids.push_back(rd32(p + kLrUids + 4 * i));
  for (std::size_t i = 0; i < p[7]; ++i) r.thread_uids.push_back(rd32(p + kLrThreadUids + 4 * i));
  for (std::size_t i = 0; i < p[8]; ++i)
    r.programs.emplace_back(rd64(p + kLrPrograms + 16 * i), rd64(p + kLrPrograms + 16 * i + 8));
  return r;
}

Bytes make_listen_rules_command(std::uint32_t flags, const std::vector<ListenRule>& rules) {
  const std::size_t n = std::min<std::size_t>(rules.size(), kMaxListenRules);
  Bytes m = make_command(PORT_CMD_SET_LISTEN_RULES, static_cast<std::uint32_t>(n));
  wr32(m.data() + kCommandDataOffset, flags);
  for (std::size_t i = 0; i < n; ++i)
    encode_listen_rule(rules[i], m.data() + kCommandDataOffset + 4 + i * kListenRuleSize);
  return m;
}

bool operator==(const PortRedirectEntry& a, const PortRedirectEntry& b) {
  return a.any_remote == b.any_remote && a.ipv6 == b.ipv6 && a.public_port == b.public_port &&
         a.private_port == b.private_port && a.remote == b.remote;
}

void encode_event_header(const EventHeader& h, std::uint8_t* o) {
  std::memset(o, 0, kEventHeaderSize);
  wr64(o, h.magic);
  wr32(o + 8, h.header_size);
  wr64(o + 12, h.process_id);
  wr32(o + 20, h.event_code);
  o[24] = h.is_directory;
  o[25] = h.write_access;
  o[26] = h.data_written;
  o[27] = h.delete_on_close;
  o[28] = h.create_or_replace;
  o[29] = h.oplock;
  wr32(o + 30, h.name1_slot);
  wr32(o + 34, h.name2_slot);
  wr32(o + 38, h.data_size);
  wr32(o + 42, h.name3_slot);
  wr32(o + 46, h.sid_length);
  std::memcpy(o + 50, h.sid.data(), kSidBytes);
  std::memcpy(o + 114, h.area.data(), kEventAreaBytes);
  o[146] = h.area_byte;
  o[147] = h.delete_only;
  wr32(o + 148, h.desired_access);
  wr32(o + 152, h.create_options);
}

EventHeader decode_event_header(const std::uint8_t* p) {
  EventHeader h;
  h.magic = rd64(p);
  h.header_size = rd32(p + 8);
  h.process_id = rd64(p + 12);
  h.event_code = rd32(p + 20);
  h.is_directory = p[24];
  h.write_access = p[25];
  h.data_written = p[26];
  h.delete_on_close = p[27];
  h.create_or_replace = p[28];
  h.oplock = p[29];
  h.name1_slot = rd32(p + 30);
  h.name2_slot = rd32(p + 34);
  h.data_size = rd32(p + 38);
  h.name3_slot = rd32(p + 42);
  h.sid_length = rd32(p + 46);
  std::memcpy(h.sid.data(), p + 50, kSidBytes);
  std::memcpy(h.area.data(), p + 114, kEventAreaBytes);
  h.area_byte = p[146];
  h.delete_only = p[147];
  h.desired_access = rd32(p + 148);
  h.create_options = rd32(p + 152);
  return h;
}

Bytes encode_event(EventMessage m, std::size_t buffer_size) {
  EventHeader& h = m.header;
  h.name1_slot = name_slot(m.name1);
  h.name2_slot = name_slot(m.name2);
  h.name3_slot = name_slot(m.name3);
  h.data_size = static_cast<std::uint32_t>(m.data.size());
  const std::size_t size = kEventHeaderSize + h.name1_slot + h.name2_slot + h.data_size + h.name3_slot;
  Bytes b(std::max(size, buffer_size), 0);
  encode_event_header(h, b.data());
  std::size_t at = kEventHeaderSize;
  if (m.name1) put_utf16z(b.data() + at, *m.name1);
  at += h.name1_slot;
  if (m.name2) put_utf16z(b.data() + at, *m.name2);
  at += h.name2_slot;
  if (!m.data.empty()) std::memcpy(b.data() + at, m.data.data(), m.data.size());
  at += h.data_size;
  if (m.name3) put_utf16z(b.data() + at, *m.name3);
  return b;
}

namespace {
// A name slot at p of slot bytes: even, and a NUL in its last character.
std::optional<std::u16string> slot_name(const std::uint8_t* p, std::uint32_t slot, bool& ok) {
  if (slot == 0) return std::nullopt;
  if (slot % 2 != 0) {
    ok = false;
    return std::nullopt;
  }
  auto s = get_utf16z(p, slot / 2);
  if (!s) ok = false;
  return s;
}
}  // namespace

std::optional<EventMessage> decode_event(const std::uint8_t* p, std::size_t size) {
  if (!p || size < kEventHeaderSize) return std::nullopt;
  EventMessage m;
  m.header = decode_event_header(p);
  const EventHeader& h = m.header;
  const std::uint64_t need =
      std::uint64_t{kEventHeaderSize} + h.name1_slot + h.name2_slot + h.data_size + h.name3_slot;
  if (need > size) return std::nullopt;
  bool ok = true;
  std::size_t at = kEventHeaderSize;
  m.name1 = slot_name(p + at, h.name1_slot, ok);
  at += h.name1_slot;
  m.name2 = slot_name(p + at, h.name2_slot, ok);
  at += h.name2_slot;
  m.data.assign(p + at, p + at + h.data_size);
  at += h.data_size;
  m.name3 = slot_name(p + at, h.name3_slot, ok);
  if (!ok) return std::nullopt;
  return m;
}

void put_process_area(EventHeader& h, const ProcessArea& a) {
  std::uint8_t raw[kEventAreaBytes + 1] = {};
  raw[0] = a.exit;
  wr64(raw + 1, a.pid);
  wr64(raw + 9, a.ppid);
  wr64(raw + 17, a.creator_pid);
  wr64(raw + 25, a.creator_tid);
  std::memcpy(h.area.data(), raw, kEventAreaBytes);
  h.area_byte = raw[kEventAreaBytes];
}

ProcessArea get_process_area(const EventHeader& h) {
  std::uint8_t raw[kEventAreaBytes + 1];
  std::memcpy(raw, h.area.data(), kEventAreaBytes);
  raw[kEventAreaBytes] = h.area_byte;
  ProcessArea a;
  a.exit = raw[0];
  a.pid = rd64(raw + 1);
  a.ppid = rd64(raw + 9);
  a.creator_pid = rd64(raw + 17);
  a.creator_tid = rd64(raw + 25);
  return a;
}

void put_listen_area(EventHeader& h, const ListenArea& a) {
  h.area.fill(0);
  h.area[0] = a.ipv6 ? 1 : 0;
  wr16(h.area.data() + 1, a.port);
  std::memcpy(h.area.data() + 3, a.address.data(), a.ipv6 ? 16 : 4);
}

ListenArea get_listen_area(const EventHeader& h) {
  ListenArea a;
  a.ipv6 = h.area[0] != 0;
  a.port = rd16(h.area.data() + 1);
  std::memcpy(a.address.data(), h.area.data() + 3, a.ipv6 ? 16 : 4);
  return a;
}

Bytes encode_reply(const EventReply& r) {
  const std::size_t name_bytes = r.redirect_name ? (r.redirect_name->size() + 1) * 2 : 0;
  Bytes b(kEventReplySize + name_bytes, 0);
  wr64(b.data(), r.magic);
  wr32(b.data() + 8, r.header_size);
  wr32(b.data() + 12, r.verdict);
  if (r.redirect_name) {
    wr16(b.data() + 16, static_cast<std::uint16_t>(name_bytes));
    put_utf16z(b.data() + kEventReplySize, *r.redirect_name);
  }
  return b;
}

// ---- notice batches ----

std::size_t notice_batch_size(std::size_t events, std::size_t event_bytes) {
  return kNoticeBatchHeaderSize + 4 * events + event_bytes;
}

Bytes encode_notice_batch(const NoticeBatch& b) {
  std::size_t bytes = 0;
  for (const auto& e : b.events) bytes += e.size();
  Bytes out(notice_batch_size(b.events.size(), bytes), 0);
  wr64(out.data(), kNoticeBatchMagic);
  wr32(out.data() + 8, static_cast<std::uint32_t>(b.events.size()));
  wr32(out.data() + 12, b.stream);
  wr64(out.data() + 16, b.sequence);
  std::size_t at = kNoticeBatchHeaderSize;
  for (const auto& e : b.events) {
    wr32(out.data() + at, static_cast<std::uint32_t>(e.size()));
    if (!e.empty()) std::memcpy(out.data() + at + 4, e.data(), e.size());
    at += 4 + e.size();
  }
  return out;
}

bool is_notice_batch(const std::uint8_t* p, std::size_t size) {
  return p && size >= 8 && rd64(p) == kNoticeBatchMagic;
}

std::optional<NoticeBatch> decode_notice_batch(const std::uint8_t* p, std::size_t size) {
  if (!is_notice_batch(p, size) || size < kNoticeBatchHeaderSize) return std::nullopt;
  NoticeBatch b;
  const std::uint32_t count = rd32(p + 8);
  b.stream = rd32(p + 12);
  b.sequence = rd64(p + 16);
  // Each event takes at least its length field: a count beyond that is a lie.
  if (count > (size - kNoticeBatchHeaderSize) / 4) return std::nullopt;
  b.events.reserve(count);
  std::size_t at = kNoticeBatchHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (size - at < 4) return std::nullopt;
    const std::uint32_t length = rd32(p + at);
    at += 4;
    if (length > size - at) return std::nullopt;
    b.events.emplace_back(p + at, p + at + length);
    at += length;
  }
  if (at != size) return std::nullopt;
  return b;
}

}  // namespace vorn::drv
