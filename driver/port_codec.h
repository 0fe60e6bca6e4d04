#pragma once
// The bytes of the driver's communication port: connect context, command
// message, event message, reply, net rule and port-redirection entry. All
// integers little-endian, names UTF-16 without byte-order mark. See
// port_protocol.md beside this file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/byte_order.h"

namespace vorn::drv {

using Bytes = std::vector<std::uint8_t>;
using NTSTATUS = std::uint32_t;

// ---- statuses ----
constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_REPARSE = 0x00000104;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr NTSTATUS STATUS_NO_SUCH_FILE = 0xC000000F;
constexpr NTSTATUS STATUS_ACCESS_DENIED = 0xC0000022;
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
constexpr NTSTATUS STATUS_PORT_DISCONNECTED = 0xC0000037;
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
constexpr NTSTATUS STATUS_CANCELLED = 0xC0000120;
constexpr NTSTATUS STATUS_FLT_DO_NOT_ATTACH = 0xC01C000F;

inline bool nt_success(NTSTATUS s) {
  return static_cast<std::int32_t>(s) >= 0;
}

// ---- the port ----
constexpr const char* kPortName = "\\VORNSHIELD_Port_5E2C2A32-6CE5-41A1-AEB8-43EE1CBE975E";
constexpr int kMaxConnections = 2;

// ---- magics and tags ----
constexpr std::uint64_t kConnectMagic = 0x314E4F43444C4853ull;  // "SHLDCON1"
constexpr std::uint64_t kCommandMagic = 0x31444D43444C4853ull;  // "SHLDCMD1"
constexpr std::uint64_t kEventMagic = 0x31544E45444C4853ull;    // "SHLDENT1"
constexpr std::uint32_t kNetRuleTag = 0x4C52544Eu;              // "NTRL"
constexpr std::uint64_t kNoticeBatchMagic = 0x31544142444C4853ull;  // "SHLDBAT1"

// ---- versions ----
constexpr std::uint32_t kMinProtocolVersion = 200;
constexpr std::uint32_t kProtocolVersion = 200;
constexpr std::uint32_t kDriverVersionWindows = 19072702;
// The version the Linux driver answers: the one the link expects off Windows.
constexpr std::uint32_t kDriverVersionLinux = 19072701;

// ---- sizes ----
constexpr std::size_t kConnectContextSize = 16;
constexpr std::size_t kCommandMessageSize = 65561;
constexpr std::size_t kCommandDataOffset = 16;
constexpr std::size_t kEventHeaderSize = 156;
constexpr std::size_t kEventReplySize = 156;
constexpr std::size_t kCreateEventBufferSize = 156 + 65536;  // room for a redirect name
constexpr std::size_t kReceiveBufferSize = 156 + 3 * 65536;  // 196,764
constexpr std::size_t kNetRuleSize = 52;
constexpr std::size_t kPortRedirectEntrySize = 22;
constexpr std::uint32_t kMaxPortRedirects = 512;
constexpr std::size_t kMaxRuleChars = 32767;
constexpr std::size_t kVolumeNameBytes = 8;
constexpr std::size_t kSidBytes = 64;
constexpr std::size_t kEventAreaBytes = 32;

// ---- commands ----
enum PortCommand : std::uint32_t {
  PORT_CMD_ADD_PATH_RULE = 1,
  PORT_CMD_COMMIT_PATH_RULES_ALT = 2,
  PORT_CMD_COMMIT_PATH_RULES = 3,
  PORT_CMD_SET_CLIENT_MONITOR = 4,
  PORT_CMD_SET_NO_CLIENT_VERDICT = 6,
  PORT_CMD_SET_WRITE_DATA_MAX = 7,
  PORT_CMD_SET_REPLY_TIMEOUT = 8,
  PORT_CMD_SET_POST_CREATE_SWITCH = 9,
  PORT_CMD_SET_MATCH_SWITCH = 10,
  PORT_CMD_DEBUG_DUMP = 11,
  PORT_CMD_SET_SELF_PROTECTION = 12,
  PORT_CMD_GET_VERSION = 13,
  PORT_CMD_SET_RULE_MODE = 19,
  PORT_CMD_REGISTER_PROCESS = 20,
  PORT_CMD_NET_RULES_CLEAR = 21,
  PORT_CMD_NET_RULES_LOAD = 22,
  PORT_CMD_NET_RULES_COMMIT = 23,
  PORT_CMD_SET_PORT_REDIRECTS = 24,
  // Linux: the web server's account and how long its reads may wait for a verdict.
  PORT_CMD_SET_WEB_READS = 25,
  // Linux: forget kept verdicts of read-only opens, of one file or all.
  PORT_CMD_DROP_KEPT_VERDICTS = 26,
  // Linux: whether the client (parameter 1 or 2) wants the image and command
  // line of process starts (byte at +16, 1: wanted, the default).
  PORT_CMD_SET_PROCESS_NAMES = 27,
  // Linux: keep the verdicts of read-only opens of files the client has just
  // put back (parameter: how many; +16 their paths, one after the other).
  PORT_CMD_KEEP_RESTORED_READS = 28,
  // Linux: the rules that decide listens before they happen, built by the
  // client from its port-defender policies (parameter: how many; +16 flags,
  // +20 the rules). See port_protocol.md, "Listen rules".
  PORT_CMD_SET_LISTEN_RULES = 29,
  // Linux: the path rules in force, list by list, and the clients' matching
  // switches, so that a client can see that its rules are the ones in force.
  PORT_CMD_GET_RULES_DIGEST = 30,
  // Linux: whether client 1 lets mounts over its directories (parameter 1;
  // byte at +16, 1: it lets them, 0: it refuses them, the default), so that
  // the mount guard takes a foreign one off before asking only while they
  // are refused.
  PORT_CMD_SET_MOUNTS_LET = 31,
};
// The reply byte that lets the driver keep an allow or pass of a read-only
// open (post-create) for as long as the file is unchanged.
constexpr std::size_t kReplyKeepOffset = 18;
// Its values: keep the verdict of read-only opens; keep it for every open
// (the client lets the file's writes through too and checks them once done).
constexpr std::uint8_t kKeepReads = 1, kKeepEveryOpen = 2;

// ---- event codes ----
enum DrvEvent : std::uint32_t {
  DRV_EVT_PRE_CREATE = 0x1001,
  DRV_EVT_PRE_READ = 0x1002,
  DRV_EVT_PRE_WRITE = 0x1003,
  DRV_EVT_PRE_SET_BASIC_INFO = 0x1004,
  DRV_EVT_PRE_SET_DISPOSITION = 0x1005,
  DRV_EVT_PRE_SET_END_OF_FILE = 0x1006,
  DRV_EVT_PRE_SET_LINK = 0x1007,
  DRV_EVT_PRE_RENAME = 0x1008,
  DRV_EVT_PRE_SET_VALID_DATA_LENGTH = 0x1009,
  DRV_EVT_PRE_SET_EA = 0x100A,
  DRV_EVT_PRE_FSCTL = 0x100B,
  DRV_EVT_PRE_SET_SECURITY = 0x100C,
  DRV_EVT_PRE_CLEANUP = 0x100D,
  DRV_EVT_UNLOAD_QUERY = 0x100E,
  DRV_EVT_PROCESS_HANDLE = 0x100F,
  DRV_EVT_THREAD_HANDLE = 0x1010,
  DRV_EVT_REGISTRY = 0x1011,
  DRV_EVT_LISTEN = 0x1012,
  DRV_EVT_PRE_DIR_QUERY = 0x1013,
  DRV_EVT_PROCESS_CREATE = 0x1014,
  DRV_EVT_NETWORK_QUERY_OPEN = 0x1015,
  DRV_EVT_MOUNT_POINT_DELETE = 0x1016,
  DRV_EVT_POST_CREATE = 0x2001,
  DRV_EVT_POST_OPEN_NOT_FOUND = 0x2002,
  DRV_EVT_POST_SET_BASIC_INFO = 0x2003,
  DRV_EVT_POST_SET_DISPOSITION = 0x2004,
  DRV_EVT_POST_SET_END_OF_FILE = 0x2005,
  DRV_EVT_POST_SET_LINK = 0x2006,
  DRV_EVT_POST_RENAME = 0x2007,
  DRV_EVT_POST_SET_VALID_DATA_LENGTH = 0x2008,
  DRV_EVT_POST_SET_EA = 0x2009,
  DRV_EVT_POST_FSCTL = 0x200A,
  DRV_EVT_POST_SET_SECURITY = 0x200B,
  DRV_EVT_POST_QUERY_NOT_FOUND = 0x200C,
  DRV_EVT_PROCESS_EXIT = 0x200D,
  DRV_EVT_POST_0E = 0x200E,
};

// ---- verdicts ----
enum PortVerdict : std::uint32_t {
  PORT_VERDICT_ALLOW = 2,
  PORT_VERDICT_PASS = 3,
  PORT_VERDICT_DENY = 4,
  PORT_VERDICT_NOT_FOUND = 5,
  PORT_VERDICT_REDIRECT = 6,
  PORT_VERDICT_PASS_CLIENT2 = 7,
  PORT_VERDICT_UNDECIDED = 8,
  // Not a reply value: what ask_user_mode gives for a delivered notice.
  PORT_RESULT_NOTICE_DELIVERED = 9,
};

// Any of these bits in the desired access is write-type access.
constexpr std::uint32_t kWriteTypeAccess = 0x520D0156;

// ---- little-endian access ----
using vorn::read_le;
using vorn::write_le;
inline std::uint16_t rd16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(read_le(p, 2));
}
inline std::uint32_t rd32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(read_le(p, 4));
}
inline std::uint64_t rd64(const std::uint8_t* p) {
  return read_le(p, 8);
}
inline void wr16(std::uint8_t* p, std::uint16_t v) {
  write_le(p, v, 2);
}
inline void wr32(std::uint8_t* p, std::uint32_t v) {
  write_le(p, v, 4);
}
inline void wr64(std::uint8_t* p, std::uint64_t v) {
  write_le(p, v, 8);
}

// ---- UTF-16 names ----
// Writes s and a terminating NUL at p; the caller has checked the room.
void put_utf16z(std::uint8_t* p, const std::u16string& s);
// The NUL-terminated UTF-16 string at p, reading at most max_chars characters;
// nullopt when no NUL comes within them.
std::optional<std::u16string> get_utf16z(const std::uint8_t* p, std::size_t max_chars);
// Slot size of a name in an event: its UTF-16 length plus the NUL; 0 when absent.
inline std::uint32_t name_slot(const std::optional<std::u16string>& n) {
  return n ? static_cast<std::uint32_t>((n->size() + 1) * 2) : 0;
}

// ---- connect context ----
struct ConnectContext {
  std::uint64_t magic = kConnectMagic;
  std::uint32_t version = kProtocolVersion;
  std::uint32_t client_type = 1;
};
Bytes encode_connect_context(const ConnectContext& c);
// Refuses (nullopt) a context shorter than 16 bytes; fields are not judged here.
std::optional<ConnectContext> decode_connect_context(const std::uint8_t* p, std::size_t size);

// ---- command message ----
// A zero-filled 65,561-byte command with the magic, the number and the parameter.
Bytes make_command(std::uint32_t command, std::uint32_t parameter = 0);
// Command 1: one path rule. volume is at most three characters ("C:", or empty on Linux).
Bytes make_add_path_rule(std::uint32_t list, bool directory, const std::u16string& volume,
                         const std::u16string& path);

// ---- digest of the path rules in force (command 29) ----
// A rule list's rules: how many, and the sum of each rule's hash (order
// does not count; the driver refuses a rule that one staged before covers).
struct RuleListDigest {
  std::uint32_t count = 0;
  std::uint64_t sum = 0;
  // One rule as command 1 stages it: the volume compared in upper case, a
  // directory's name ending in its separator.
  void add(const std::u16string& volume, const std::u16string& path, bool directory);
  bool operator==(const RuleListDigest&) const = default;
};
// Command 29's reply, from +12: per list 1 to 3 a u32 count and a u64 sum,
// then a u8 each for client 1's and client 2's matching switch.
constexpr std::size_t kRulesDigestOffset = 12;
constexpr std::size_t kRulesDigestBytes = 3 * 12 + 2;
struct RulesInForce {
  std::array<RuleListDigest, 3> lists;
  bool client1_monitor = false;
  bool client2_monitor = false;
};
void encode_rules_in_force(const RulesInForce& r, std::uint8_t* out);
RulesInForce decode_rules_in_force(const std::uint8_t* p);
// After the rules in force (Linux): how long client 1 last left held opens
// unanswered, told once to the client's next command 30.
constexpr std::size_t kSilenceOffset = kRulesDigestOffset + kRulesDigestBytes;
constexpr std::size_t kSilenceBytes = 12;
struct ClientSilence {
  std::uint32_t seconds = 0;       // 0: none since the last reply
  std::uint32_t held = 0;          // operations held meanwhile
  std::uint32_t longest_wait = 0;  // seconds
  bool operator==(const ClientSilence&) const = default;
};
void encode_client_silence(const ClientSilence& s, std::uint8_t* out);
ClientSilence decode_client_silence(const std::uint8_t* p);

// ---- net rule ----
struct NetRule {
  std::uint32_t tag = kNetRuleTag;
  std::uint8_t ip_version = 0xFF;
  std::uint8_t direction = 0xFF;
  std::uint8_t protocol = 0xFF;
  std::uint8_t action = 0;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t local_ipv4 = 0xFFFFFFFF;   // network order, as on the wire
  std::uint32_t remote_ipv4 = 0xFFFFFFFF;  // network order, as on the wire
  std::array<std::uint8_t, 16> local_ipv6;
  std::array<std::uint8_t, 16> remote_ipv6;
  NetRule() {
    local_ipv6.fill(0xFF);
    remote_ipv6.fill(0xFF);
  }
};
void encode_net_rule(const NetRule& r, std::uint8_t* out);
NetRule decode_net_rule(const std::uint8_t* p);
bool operator==(const NetRule& a, const NetRule& b);

// ---- port-redirection entry ----
struct PortRedirectEntry {
  std::uint8_t any_remote = 0;
  std::uint8_t ipv6 = 0;
  std::uint16_t public_port = 0;
  std::uint16_t private_port = 0;
  std::array<std::uint8_t, 16> remote{};  // IPv4 in the first 4 bytes, network order
};
void encode_port_redirect(const PortRedirectEntry& e, std::uint8_t* out);
PortRedirectEntry decode_port_redirect(const std::uint8_t* p);
bool operator==(const PortRedirectEntry& a, const PortRedirectEntry& b);

// ---- listen rules (command 29) ----
constexpr std::size_t kListenRuleSize = 656;
constexpr std::uint32_t kMaxListenRules = 64;
constexpr std::size_t kMaxListenPorts = 16, kMaxListenV4 = 16, kMaxListenV6 = 8, kMaxListenPids = 8,
                      kMaxListenUids = 16, kMaxListenPrograms = 8;
// Flags at +16: the client wants listens checked and reported.
constexpr std::uint32_t kListenChecksOn = 0x1;
// What a rule refuses once a listen's port and address fit it.
enum ListenRuleKind : std::uint8_t {
  LISTEN_RULE_UNLESS = 0,  // unless its conditions all hold
  LISTEN_RULE_WHEN = 1,    // when its conditions hold
  LISTEN_RULE_ALWAYS = 2,  // whatever the process
  LISTEN_RULE_ASK = 3,     // nothing: the listen is left to the client
};
// The conditions a rule places on the listening process.
enum ListenCondition : std::uint8_t {
  LISTEN_COND_PIDS = 0x01,
  LISTEN_COND_UIDS = 0x02,            // the process's effective uid
  LISTEN_COND_THREAD_UIDS = 0x04,     // the listening thread's
  LISTEN_COND_PROGRAMS = 0x08,        // its program file (device, inode)
  LISTEN_COND_PROGRAM_UNSEEN = 0x10,  // further program paths only the client can compare
  LISTEN_COND_UNSEEN = 0x20,          // a condition only the client can see
  LISTEN_COND_ALL = 0x3F,
};
struct ListenRule {
  std::uint8_t kind = LISTEN_RULE_WHEN;
  std::uint8_t conditions = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;  // empty: any port
  std::vector<std::uint32_t> ipv4;                             // network order; empty: any
  std::vector<std::array<std::uint8_t, 16>> ipv6;              // empty: any
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pids;
  std::vector<std::uint32_t> uids, thread_uids;
  // (device as the kernel numbers it, major << 20 | minor; inode)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> programs;
};
bool operator==(const ListenRule& a, const ListenRule& b);
void encode_listen_rule(const ListenRule& r, std::uint8_t* out);
// nullopt when a count is above its limit, the kind or a condition is
// unknown, or a range ends before it starts.
std::optional<ListenRule> decode_listen_rule(const std::uint8_t* p);
// Command 29 with the flags and the rules (at most 64, each within its limits).
Bytes make_listen_rules_command(std::uint32_t flags, const std::vector<ListenRule>& rules);

// ---- event message ----
struct EventHeader {
  std::uint64_t magic = kEventMagic;
  std::uint32_t header_size = kEventHeaderSize;
  std::uint64_t process_id = 0;
  std::uint32_t event_code = 0;
  std::uint8_t is_directory = 0;
  std::uint8_t write_access = 0;
  std::uint8_t data_written = 0;
  std::uint8_t delete_on_close = 0;
  std::uint8_t create_or_replace = 0;
  std::uint8_t oplock = 0;
  std::uint32_t name1_slot = 0;
  std::uint32_t name2_slot = 0;
  std::uint32_t data_size = 0;
  std::uint32_t name3_slot = 0;
  std::uint32_t sid_length = 0;
  std::array<std::uint8_t, kSidBytes> sid{};
  std::array<std::uint8_t, kEventAreaBytes> area{};
  std::uint8_t area_byte = 0;
  std::uint8_t delete_only = 0;
  std::uint32_t desired_access = 0;
  std::uint32_t create_options = 0;
};
void encode_event_header(const EventHeader& h, std::uint8_t* out);
EventHeader decode_event_header(const std::uint8_t* p);

// One event: its header and variable part.
struct EventMessage {
  EventHeader header;
  std::optional<std::u16string> name1, name2, name3;
  Bytes data;
};
// The message bytes: header (slot sizes filled from the names and data), then
// name 1, name 2, data, name 3. buffer_size, when larger, zero-pads the buffer.
Bytes encode_event(EventMessage m, std::size_t buffer_size = 0);
// Parses and checks an event message: every slot lies inside the message and
// each name slot ends with a NUL. nullopt otherwise.
std::optional<EventMessage> decode_event(const std::uint8_t* p, std::size_t size);

// A notice batch: several event messages in one frame that asks no reply.
// Batches of one stream are numbered from 1 on each connection, so that a
// client handling frames on several threads can keep their order.
enum NoticeStream : std::uint32_t {
  NOTICE_STREAM_PROCESS = 1,  // process start and exit reports
  NOTICE_STREAM_AFTER = 2,    // changes seen after they happened (still sent one by one)
};
constexpr std::size_t kNoticeBatchHeaderSize = 24;
// The largest batch: a client's receive buffer.
constexpr std::size_t kMaxNoticeBatchSize = kReceiveBufferSize;
struct NoticeBatch {
  std::uint32_t stream = 0;
  std::uint64_t sequence = 0;
  // Each one a whole event message (encode_event).
  std::vector<Bytes> events;
};
Bytes encode_notice_batch(const NoticeBatch& b);
// The encoded size of a batch holding these events.
std::size_t notice_batch_size(std::size_t events, std::size_t event_bytes);
bool is_notice_batch(const std::uint8_t* p, std::size_t size);
// Checks the header and that every event lies inside the frame; the events
// themselves are checked by decode_event. nullopt when malformed.
std::optional<NoticeBatch> decode_notice_batch(const std::uint8_t* p, std::size_t size);

// Event-specific areas.
struct ProcessArea {
  std::uint8_t exit = 0;
  std::uint64_t pid = 0;
  std::uint64_t ppid = 0;
  std::uint64_t creator_pid = 0;
  std::uint64_t creator_tid = 0;
};
// Fills area and area_byte (the last byte of the creating thread id lands at +146).
void put_process_area(EventHeader& h, const ProcessArea& a);
ProcessArea get_process_area(const EventHeader& h);
struct ListenArea {
  bool ipv6 = false;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 16> address{};  // IPv4: first 4 bytes, network order
};
void put_listen_area(EventHeader& h, const ListenArea& a);
ListenArea get_listen_area(const EventHeader& h);

// ---- reply ----
struct EventReply {
  std::uint64_t magic = kEventMagic;
  std::uint32_t header_size = kEventReplySize;
  std::uint32_t verdict = PORT_VERDICT_UNDECIDED;
  std::optional<std::u16string> redirect_name;  // verdict 6 only
};
Bytes encode_reply(const EventReply& r);

}  // namespace vorn::drv
