// Writes the seed corpus of every fuzz target into <dir>/<target>/, each
// input made by the product's own encoders.
#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "dirchange/change_records.h"
#include "driver/port_codec.h"
#include "eventlog/event_records.h"
#include "helper_messages.h"
#include "scan_messages.h"
#include "engine/monitor_plc_impl.h"
#include "fakes/program_dir.h"
#include "fakes/test_pki.h"
#include "file_obj_info_impl.h"
#include "fltport/port_frame.h"
#include "frame.h"
#include "fuzz_registry.h"
#include "vorn/cfg.h"
#include "hash_db_impl.h"
#include "ipc_frame.h"
#include "memory_files.h"
#include "message.h"
#include "need_sync_items.h"
#include "pipehand_messages.h"
#include "printvault_impl.h"
#include "rfbp.h"
#include "vorn/byte_order.h"
#include "vorn/compress.h"
#include "vorn/crypto.h"
#include "vorn/vector_buf.h"
#include "winsys/base.h"
#include "winsys/registry.h"
#include "winsys/service_records.h"
#include "wrrf_impl.h"

namespace fs = std::filesystem;
// Handed to posix_spawn in avd_files, so that the maker runs with this process's environment.
extern char** environ;

namespace {

// Set once by main before the first step runs; both forms of seed() build their paths under it.
fs::path out_dir;

// The target's directory is made on first use. A file of the same name is truncated and replaced,
// so within one target two seeds must not share a name.
void seed(const std::string& target, const std::string& name, const void* data, std::size_t size) {
  fs::create_directories(out_dir / target);
  std::ofstream(out_dir / target / name, std::ios::binary)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}
void seed(const std::string& target, const std::string& name, const CBufPtr& buf) {
  seed(target, name, buf->cbuf_data(), buf->cbuf_size());
}
// Copies a file whole. One that is missing or empty leaves no seed and is no error, so sources
// that depend on the machine, such as the tables under /proc, may be absent.
void seed_file(const std::string& target, const std::string& name, const fs::path& from) {
  std::ifstream in(from, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  if (!text.empty()) seed(target, name, text.data(), text.size());
}

// Does not return: the run ends with status 1, so callers go on below it as if their condition
// held. Seeds written before that stay in place.
void fail(const std::string& what) {
  std::cerr << "fuzz_seed_maker: " << what << "\n";
  std::exit(1);
}

void net_frames() {
  using namespace vorn::net;
  // 13 bytes for 12 characters, since the last letter takes two bytes in UTF-8.
  const std::string body = "restore d/f\xC3\xA4";
  const auto* b = reinterpret_cast<const std::uint8_t*>(body.data());
  auto put = [](const std::string& name, const std::vector<std::uint8_t>& f) {
    seed("net_frame", name, f.data(), f.size());
  };
  put("request", encode_frame(MsgType::request, false, 12, 7, "web1", b, body.size()));
  put("reply", encode_frame(MsgType::reply, true, 12, 7, "web1", b, body.size()));
  // No body is a null pointer with length 0. The hello has an empty name too, while the send has a
  // name of two characters in six bytes, so a length counted in characters would be wrong.
  put("hello", encode_frame(MsgType::hello, false, 0, 0, "", nullptr, 0));
  put("send", encode_frame(MsgType::send, false, 3, 1, "\xE7\xAB\x99\xE7\x82\xB9", nullptr, 0));
}

void ipc_frames() {
  using namespace vorn::ipc;
  std::vector<std::uint8_t> stream;
  // Writes the frame as its own seed and also appends it to stream, which in the end holds the
  // query, empty, probe and notice frames back to back in the order of the calls.
  auto put = [&](const std::string& name, const std::vector<std::uint8_t>& f) {
    seed("ipc_frame", name, f.data(), f.size());
    stream.insert(stream.end(), f.begin(), f.end());
  };
  // The length is given because the text starts with zero bytes. It is 4 + 4 + 10 for the path + 1
  // for the literal's closing zero = 19, and the 0x0B before the path is 11, the path with that
  // zero.
  const std::string query("\0\0\0\x07\0\0\0\x0B/var/www/a", 19);
  put("query", encode_frame(FrameKind::message, 4101, query.data(), query.size()));
  put("empty", encode_frame(FrameKind::message, 4102, nullptr, 0));
  put("probe", encode_frame(FrameKind::probe, 0, nullptr, 0));
  // Twelve bytes in three groups of four; here the count leaves out the literal's closing zero.
  const std::string notice("\0\0\0\x06\0\0\0\0\x65\x00\x00\x2A", 12);
  auto wrapped = wrap_payload(notice.data(), notice.size());
  put("notice", encode_frame(FrameKind::message, 4099, wrapped->cbuf_data(), wrapped->cbuf_size()));
  // The wrapped payload without a frame around it. It goes straight to seed(), so it does not get
  // into stream.
  seed("ipc_frame", "wrapped", wrapped);
  seed("ipc_frame", "stream", stream.data(), stream.size());
}

void pipehand_messages() {
  using namespace vorn::pipehand;
  auto put = [](const std::string& name, const Bytes& b) { seed("pipehand_messages", name, b.data(), b.size()); };
  put("hello", encode_hello(4242));
  // 8ull << 30 is 8589934592, which 32 bits cannot hold; the ull suffix keeps the shift itself
  // from overflowing.
  put("os_info_hello", encode_os_info_hello({4243, 8ull << 30, 4}));
  put("os_event", encode_os_event({46, 1, 1700000000, "kernel: usb 1-1: new device"}));
  put("os_info_report", encode_os_info_report({12, 34, 1, 2, 3, 4, {{"/", 100, 200}, {"/srv", 300, 400}}}));
  // Eight different bytes, so any swap or cut of the number changes its value.
  put("net_control", encode_net_control({0x1122334455667788ull, 1}));
  put("access_query", encode_access_query(7, "/var/www/html/index.php"));
  put("peer_exit_notice", encode_peer_exit_notice(6, 1700000000));
  put("signed_stop", encode_signed_stop(0x2a, Bytes(64, 0x30)));
}

void change_records() {
  using namespace vorn::platform;
  std::vector<std::uint8_t> buffer(4096);
  // The writer fills the caller's buffer, and used() tells how much of it holds records. Only that
  // much is seeded, not the whole 4096 bytes.
  ChangeRecordWriter w(buffer.data(), buffer.size());
  w.append(FILE_ACTION_ADDED, "a.txt");
  // A rename takes two records, the old name and right after it the new one. Keep the two together
  // and in this order.
  w.append(FILE_ACTION_RENAMED_OLD_NAME, "d/st\xC3\xA4ge");
  w.append(FILE_ACTION_RENAMED_NEW_NAME, "d/\xD0\x9A\xD0\xB8\xD1\x80");
  w.append(FILE_ACTION_MODIFIED, "caf\xE9");  // a name that is not UTF-8
  seed("change_records", "four", buffer.data(), w.used());
  // Starts again at the front of the same buffer and overwrites the records there. That works
  // because the "four" seed has already been written out.
  ChangeRecordWriter one(buffer.data(), buffer.size());
  // One character of four UTF-8 bytes, outside the basic plane, so in UTF-16 it takes two units.
  one.append(FILE_ACTION_REMOVED, "\xF0\x9F\x98\x80");
  seed("change_records", "one", buffer.data(), one.used());
}

void uevents() {
  using namespace std::string_literals;
  // Zero bytes separate the fields. The s suffix makes strings that keep them; built from a plain
  // char pointer, each event would end after its first field. Adjacent literals are joined before
  // the suffix applies.
  const std::string events[] = {
      "add@/devices/pci0000:00/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1\0"
      "ACTION=add\0SUBSYSTEM=block\0DEVTYPE=partition\0DEVNAME=sdb1\0"s,
      "remove@/devices/virtual/tty/ttyUSB0\0ACTION=remove\0SUBSYSTEM=tty\0DEVNAME=ttyUSB0\0"s,
  };
  int n = 0;
  for (const std::string& e : events) seed("uevent", "event" + std::to_string(n++), e.data(), e.size());
}

void file_obj_records() {
  auto& reg = vorn::fuzz::registry();
  // A null link means the item is no symbolic link, and the target is then not set.
  struct Item {
    const char* name;
    const wchar_t* path;
    bool dir;
    const wchar_t* link;
  } items[] = {
      {"file", L"d/f.txt", false, nullptr},
      {"dir", L"\u7AD9\u70B9/st\u00E4ge", true, nullptr},
      {"link", L"l", false, L"/var/\u041A\u0438\u0440"},
  };
  for (const Item& item : items) {
    // A fresh record for each item, so a link target or hash set for one cannot show up in the
    // next.
    auto r = vorn::tunables::make_file_obj_info(reg.registry, vorn::fuzz::root());
    // The link is not a directory, so it takes the file branch here and below: file flag, size 3,
    // a regular file's mode and a hash, with the link target added on top.
    r->set_flags(item.dir ? FOI_FLAG_DIR : FOI_FLAG_FILE);
    r->set_relative_path(item.path);
    r->set_size(item.dir ? 0 : 3);
    r->set_create_time(1);
    r->set_modify_time(0x01DBFAFBFCFD0000);
    // Octal modes as stat reports them: 040000 marks a directory and 0100000 a regular file, with
    // the permissions 0755 and 0644 in the low digits.
    r->set_attributes(item.dir ? 040755 : 0100644);
    r->set_security_data("mode=0644");
    if (!item.dir) r->set_file_hash("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    if (item.link) r->set_symlink_target(item.link);
    CBufPtr out;
    seed("file_obj_record", item.name, r->to_buffer(out));
  }
}

void restore_requests() {
  auto codec = vorn::tunables::make_wrrf(vorn::fuzz::registry().registry);
  CBufPtr out;
  // The buffer in out serves both requests; each is written to its file before the next call uses
  // it again. This one has a hash of 32 digits, the next has none.
  seed("restore_request", "file", codec->to_buffer(out, 4, "ba7816bf8f01cfea414140de5dae2223", "sub/f.txt"));
  seed("restore_request", "nonascii", codec->to_buffer(out, 4, "", "sub/\xC3\xA4/\xE7\xAB\x99"));
}

// One seed per reader of the console's and cloud's records, the reader's number first.
void host_records() {
  auto& reg = vorn::fuzz::registry();
  auto cfg = reg.registry->get_cfg();
  // Puts the reader's number in front as one raw byte, not as a digit: reader 4 is '\x04'.
  auto with = [](std::uint8_t reader, const CBufPtr& body) {
    std::string bytes(1, static_cast<char>(reader));
    bytes.append(reinterpret_cast<const char*>(body->cbuf_data()), body->cbuf_size());
    return bytes;
  };
  auto put = [&](const char* name, std::uint8_t reader, const CBufPtr& body) {
    const std::string bytes = with(reader, body);
    seed("host_records", name, bytes.data(), bytes.size());
  };
  auto login = cfg->cfg_new_login_record();
  login->login_fields() = CLoginFields{42, "admin", "00ff"};
  put("login", 0, login->login_encode());
  auto op = cfg->cfg_new_user_op_record();
  op->user_op_fields().op = 4;
  op->user_op_fields().user_name = "a";
  op->user_op_fields().new_user_name = "\xE7\xAB\x99";
  op->user_op_fields().names = {"a", "b"};
  // One filled record is encoded twice, as the request for reader 1 and as the answer for reader
  // 2, so both seeds come from the same fields.
  put("user_op", 1, op->user_op_encode_request());
  put("user_op_answer", 2, op->user_op_encode_answer());
  put("digests", 3, cfg->cfg_new_cloud_digest_reader()->digest_encode({"p1#p2", "ab", "", "cd", ""}));
  put("data", 4, cfg->cfg_new_cloud_data_codec()->data_encode(reg.registry->get_utility()->util_make_pair_buf("a", "b")));
  // Reader 4 gets a second seed: a pair buffer as it is, where the one before went through
  // data_encode first.
  put("pair", 4, reg.registry->get_utility()->util_make_pair_buf("/old", "/new"));
  // A file block of 3 bytes at offset 1 of 4 (host_objects_format.md).
  const std::string block = std::string("VFBK") + '\x00' + std::string(7, '\0') + '\x04' + std::string(7, '\0') +
                            '\x01' + std::string(3, '\0') + '\x06' + "/d/f.x" + std::string(4, '\0') +
                            std::string(3, '\0') + '\x03' + "abc";
  // The block is 42 bytes, numbers big-endian: the 4 letters, a zero byte, 8 bytes of total size
  // (4), 8 of offset (1), 4 of path length (6), the path, 4 zero bytes, 4 of data length (3) and
  // "abc". The reader's number makes it 43. The joined string is a temporary that lives until the
  // call returns, so its data() may be passed.
  seed("host_records", "block", (std::string(1, '\x05') + block).data(), block.size() + 1);
}

void need_sync_queue() {
  auto& reg = vorn::fuzz::registry();
  CNeedSyncItemsForAB queue(reg.registry);
  // A key of eight different bytes, used for this seed only; the answers below are made for key 7.
  seed("need_sync_queue", "request", queue.make_queue_request(0x0102030405060708ull));
  // The first request makes the key's queue; what is pushed after it is answered next.
  queue.answer_queue_request(queue.make_queue_request(7));
  auto push = [&](NsiOp op, const std::string& path, const std::string& new_path) {
    auto item = std::make_shared<CNeedSyncItem>(reg.registry->get_utility());
    item->op = op;
    item->path = path;
    item->new_path = new_path;
    queue.push_item(item);
  };
  push(NsiOp::remove, "a/b.txt", "");
  push(NsiOp::rename, "a/old.txt", "a/\xC3\xA4.txt");
  // Both paths are empty, the shortest item the queue can be given.
  push(NsiOp::create_or_modify, "", "");
  seed("need_sync_queue", "answer", queue.answer_queue_request(queue.make_queue_request(7)));
  // Nothing is pushed between this request and the last one, which has already been answered with
  // the three items. Swapping the two lines would swap what the seeds hold.
  seed("need_sync_queue", "empty", queue.answer_queue_request(queue.make_queue_request(7)));
}

void hdb_files() {
  auto& reg = vorn::fuzz::registry();
  reg.registry->load_plugin("taskcrew");
  reg.registry->set_printvault(std::make_shared<CPrintvaultImpl>(reg.registry));
  auto policy = std::make_shared<CMonitorPLCImpl>(reg.registry, 4);
  policy->settings().plc_name = "fuzz";
  policy->settings().dir = vorn::fuzz::root();
  auto hdb = std::make_shared<CHashDBImpl>(reg.registry, 4, vorn::fuzz::root() + L".hdb", policy);
  // Takes the place of the database file: what save_hdb() writes is read back from bytes. It has
  // to be set before the first save.
  auto files = std::make_shared<vorn::fuzz::MemoryFiles>();
  hdb->set_file_seam(files);
  hdb->save_hdb();
  // Taken before any node is made, so this is the database of an empty tree. The same object is
  // then filled and saved again for the "tree" seed.
  seed("hdb_file", "root_only", files->bytes.data(), files->bytes.size());
  // The first four include their own parents, "d" and the two-character directory. The last one's
  // parent is not in the list, so its node is asked for without the parent being named first.
  const wchar_t* names[] = {L"d", L"d/a)bcdefghijklmnopqrstu", L"\u7AD9\u70B9",
                            L"\u7AD9\u70B9/st\u00E4ge.html", L"\u041A\u0438\u0440/f"};
  for (const wchar_t* name : names) {
    hdb->get_or_create_node(name, [&](CHashNode& n) {
      // A name without a slash becomes a directory, which holds for the first and third. The other
      // three are files and get a hash and a size; time and security text are set for all five.
      n.is_dir = std::wstring(name).find(L'/') == std::wstring::npos &&
                 std::wstring(name) != L"\u041A\u0438\u0440/f";
      if (!n.is_dir) {
        n.file_hash.assign("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        n.size = 3;
      }
      n.modify_time = 0x01DBFAFBFCFD0000;
      n.security_data = "mode=0644";
    });
  }
  hdb->save_hdb();
  seed("hdb_file", "tree", files->bytes.data(), files->bytes.size());
}

// What the kernel reports for names made, written, renamed and removed.
void inotify_events() {
  vorn::testing::TempDir dir;
  // Non-blocking, so that the read below returns at once with an error if nothing was queued,
  // where a blocking one would hang the run.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The watch must stand before the first file is touched, since inotify reports only what happens
  // after it is added.
  if (fd < 0 || ::inotify_add_watch(fd, dir.path().c_str(), IN_ALL_EVENTS) < 0) fail("no inotify");
  // The stream is a temporary and closes at the end of the statement, so its create, write and
  // close events are queued before those of the rename.
  std::ofstream(dir / "st\xC3\xA4ge.html") << "x";
  fs::rename(dir / "st\xC3\xA4ge.html", dir / "\xE7\xAB\x99\xE7\x82\xB9");
  fs::create_directory(dir / "\xD0\x9A\xD0\xB8\xD1\x80");
  fs::remove(dir / "\xE7\xAB\x99\xE7\x82\xB9");
  fs::remove(dir / "\xD0\x9A\xD0\xB8\xD1\x80");
  // The kernel writes inotify_event structures into this buffer, hence the alignment. One read
  // returns as many whole events as fit, each with its name behind it.
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) fail("no inotify events read");
  seed("inotify_events", "tree", buf, static_cast<std::size_t>(n));
}

void tcp_tables() {
  // What this machine has open right now, so these two seeds differ from run to run. The fixed
  // tables below are there in any case.
  seed_file("tcp_table", "proc_tcp", "/proc/net/tcp");
  seed_file("tcp_table", "proc_tcp6", "/proc/net/tcp6");
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 "
      "0 0 10 0\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4 "
      "30 10 -1\n";
  // Four words, each with its bytes reversed: the first row listens on ::1, the second joins two
  // mapped addresses, ::ffff:127.0.0.1. These rows end after the queue columns, shorter than those
  // of the first table.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue "
      "rx_queue\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000\n"
      "   1: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:1F90 01 "
      "00000000:00000000\n";
  seed("tcp_table", "v4", v4.data(), v4.size());
  seed("tcp_table", "v6", v6.data(), v6.size());
}

void utmp_files() {
  std::vector<utmp> records(4);
  std::memset(records.data(), 0, records.size() * sizeof(utmp));
  // strncpy fills the rest of a field with zeros but adds none when the text is as long as the
  // field, as utmp allows. All texts below are shorter than their fields.
  auto fill = [](utmp& u, short type, pid_t pid, const char* line, const char* user, const char* host) {
    u.ut_type = type;
    u.ut_pid = pid;
    std::strncpy(u.ut_line, line, sizeof u.ut_line);
    std::strncpy(u.ut_user, user, sizeof u.ut_user);
    std::strncpy(u.ut_host, host, sizeof u.ut_host);
  };
  fill(records[0], BOOT_TIME, 0, "~", "reboot", "6.1.0");
  fill(records[1], USER_PROCESS, 812, "tty1", "root", "");
  fill(records[2], USER_PROCESS, 4711, "pts/0", "st\xC3\xA4ge", "10.0.0.5");
  records[2].ut_addr_v6[0] = htonl(0x0A000005);
  fill(records[3], USER_PROCESS, 4712, "pts/1", "web", "fe80::1");
  // fe80::1 in four words: the first is 0xFE800000, the last 1, and the two between stay zero from
  // the memset.
  records[3].ut_addr_v6[0] = htonl(0xFE800000);
  records[3].ut_addr_v6[3] = htonl(1);
  seed("utmp", "logins", records.data(), records.size() * sizeof(utmp));
}

void service_records() {
  vorn::testing::TempDir state;
  // The state directory is a setting of the whole process: the service records and the registry
  // values below both go under it. It is set back at the end, before state goes out of scope.
  winsys::set_state_dir(state.path());
  winsys::ServiceRecord r;
  r.name = L"QEL_VORN";
  r.executable = L"/opt/\u7AD9\u70B9-st\u00E4ge/vorn_svc";
  // The second argument holds an equals sign, a percent sign, a line break and a letter beyond
  // ASCII: characters that a text format of lines and keys has to escape.
  r.arguments = {L"start_svc", L"a=b%c\nd"};
  r.state = 4;
  r.pid = 4711;
  r.pid_start = 123456;
  r.controls_accepted = 5;
  if (!winsys::records::store(r)) fail("service record not stored");
  seed_file("service_record", "running", winsys::records::file_of(r.name));
  // The other kind of record: it names a unit and the time its start was asked for, and leaves the
  // executable, arguments and process fields at their defaults.
  winsys::ServiceRecord unit;
  unit.name = L"vorn-unit";
  unit.unit = L"vorn.service";
  unit.start_requested = 1700000000;
  if (!winsys::records::store(unit)) fail("service record not stored");
  seed_file("service_record", "unit", winsys::records::file_of(unit.name));

  using namespace winsys;
  using namespace std::string_literals;
  const std::uint32_t dword = 30000;
  // 1099511627776, a value that is lost if only 32 bits are kept.
  const std::uint64_t qword = 1ull << 40;
  // The s suffix keeps the zero, so size() is 8: seven characters and the terminator that a REG_SZ
  // value stores.
  const std::string text = "C:\\site\0"s;
  // A REG_MULTI_SZ list: each string ends in a zero and one more zero ends the list. Here that is
  // two strings in 10 bytes.
  const std::string multi = "a\0st\xC3\xA4ge\0\0"s;
  auto set = [](const std::wstring& name, std::uint32_t type, const void* data, std::size_t size) {
    if (RegSetValueEx(HKEY_LOCAL_MACHINE, name, type, static_cast<const std::uint8_t*>(data),
                      static_cast<std::uint32_t>(size)) != 0)
      fail("registry value not set");
  };
  set(L"", REG_SZ, text.data(), text.size());
  set(L"Start", REG_DWORD, &dword, sizeof dword);
  set(L"Big", REG_QWORD, &qword, sizeof qword);
  set(L"\u7AD9\u70B9", REG_MULTI_SZ, multi.data(), multi.size());
  // All four values lie in this one file. It is the path the registry target writes its input to,
  // so the seed is read there as it was stored.
  seed_file("registry_values", "key", state / "registry" / "HKLM" / "values");
  winsys::set_state_dir({});
}

void tunables_files() {
  // The source tree's path is compiled in, so the program can run from any directory but needs
  // that tree to be there; a file not found is left out without a word.
  const fs::path source = VORN_SOURCE_DIR;
  seed_file("tunables_xml", "template", source / "cfg" / "tunables.xml");
  seed_file("tunables_xml", "demo_a", source / "demo" / "a_tunables.xml");
  seed_file("tunables_xml", "demo_b", source / "demo" / "b_tunables.xml");
}

// A CA and a signer written where the target finds them, and the signer's
// signature of the target's fixed text.
void pkcs7_signatures() {
  // Must come before fuzz_pki() is called, so that no key or certificate of an earlier run is in
  // the directory by then.
  fs::remove_all(VORN_FUZZ_PKI_DIR);
  const fs::path pki_dir = vorn::fuzz::fuzz_pki();
  auto crypto = vorn::fuzz::registry().registry->get_crypto();
  const fs::path data = pki_dir / "signed.txt";
  // Closed at the end of the statement, so the signer below reads the text complete from the file.
  std::ofstream(data, std::ios::binary) << vorn::fuzz::kSignedText;
  crypto
      ->crypto_make_signer(vorn::from_fs_path(pki_dir / "cert.pem"), vorn::from_fs_path(pki_dir / "key.pem"),
                           "")
      ->signer_sign_file(vorn::from_fs_path(data), vorn::from_fs_path(pki_dir / "signed.p7s"), 4, 0);
  std::ifstream in(pki_dir / "signed.p7s", std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function and not a vector.
  const std::vector<std::uint8_t> sig((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text = vorn::fuzz::kSignedText;
  auto verifier = crypto->crypto_make_hdb_verifier(vorn::from_fs_path(pki_dir / "cert.pem"),
                                                   vorn::from_fs_path(pki_dir / "ca.pem"));
  // Checks the signature with the certificate and CA just made before it is seeded. A signature
  // that is refused would take the target only along its failure path, so the run ends here.
  if (!verifier->pkcs7_verify_data(text.data(), text.size(), vorn::fuzz::buf_of(sig.data(), sig.size())))
    fail("the seed signature does not verify");
  seed("pkcs7", "signature", sig.data(), sig.size());
}

// An update list with entries for every prefix form, and a package.
void update_files() {
  // The first entry's fields carry a system's prefix, the second's all_os. Odd values are mixed
  // in: a comment before the entries, a backslash in sub_dir, an empty download hash, an entry
  // element not called file and a name that leads out of its directory.
  const std::string list =
      "<?xml version=\"1.0\"?>\n<product><update_list><!-- c -->"
      "<file><name>crypto.so</name><sub_dir>bin\\x</sub_dir><linuxdebian_12_x86_64_hash>AB</linuxdebian_12_x86_64_hash>"
      "<linuxdebian_12_x86_64_download>(%CURRENT%)c.bin</linuxdebian_12_x86_64_download>"
      "<linuxdebian_12_x86_64_download_hash></linuxdebian_12_x86_64_download_hash>"
      "<linuxdebian_12_x86_64_size>12</linuxdebian_12_x86_64_size></file>"
      "<f2><name>../x</name><all_os_hash>h</all_os_hash><all_os_download>d</all_os_download>"
      "<all_os_download_hash>dh</all_os_download_hash></f2></update_list></product>\n";
  seed("update_list", "list", list.data(), list.size());
  // Patterns the nesting target repeats into deep documents, and a real list.
  const std::vector<std::pair<std::string, std::string>> patterns = {
      {"xml_open", "<a>"}, {"xml_attr", "<a x='>'>"}, {"json_arrays", "["}, {"json_objects", "{\"k\":["}, {"list", list}};
  for (const auto& [name, text] : patterns) seed("nesting", name, text.data(), text.size());
  // The plugin has to be loaded before get_compress() is asked for, as its result is used without
  // a check.
  vorn::fuzz::registry().registry->load_plugin("compress");
  auto compress = vorn::fuzz::registry().registry->get_compress();
  const fs::path dir = vorn::fuzz::registry().dir.path();
  // The list is written twice in a row, so the packer has a long repetition to work with. The
  // stream closes before the file is packed.
  std::ofstream(dir / "package-source", std::ios::binary) << list << list;
  compress->compress_pack_file(vorn::from_fs_path(dir / "package-source"), vorn::from_fs_path(dir / "package.bin"));
  seed_file("update_package", "package", dir / "package.bin");
  // Transfer blocks: a kind byte (even zlib, odd zstd), then the packed bytes.
  for (const auto& [name, choice, kind] : {std::tuple{"zlib", 0, 2u}, std::tuple{"zstd", 1, 6u}}) {
    const CBufPtr packed = compress->compress_buf(std::make_shared<vorn::CVectorBuf>(list + list), kind, 1);
    // Braces make a vector of one byte with the value of choice. With parentheses it would be
    // choice zero bytes, none at all for zlib.
    std::vector<std::uint8_t> block{static_cast<std::uint8_t>(choice)};
    block.insert(block.end(), packed->cbuf_data(), packed->cbuf_data() + packed->cbuf_size());
    seed("compress_block", name, block.data(), block.size());
  }
}

// Event-log files made by the stand-in's own writer, and a message module.
void event_log_files() {
  vorn::testing::TempDir state;
  // Sends the log to a directory of this step's own; the seed is copied out and the setting undone
  // before state goes out of scope.
  winsys::set_state_dir(state.path());
  winsys::eventlog::RecordInput in;
  in.time_generated = 1551949501;
  in.event_id = 7036;
  in.source = L"Service Control Manager";
  in.computer = L"host";
  in.strings = {L"Print Spooler", L"running"};
  // The same input three times, so the file holds several records in a row whose given fields are
  // all alike.
  for (int i = 0; i < 3; ++i)
    if (!winsys::eventlog::append_record(L"System", in)) fail("event record not written");
  seed_file("event_log_file", "three_records", state / "eventlog" / "System.evt");
  // Matches the records above by the number 7036, and its inserts %1 and %2 stand for their two
  // strings: "The Print Spooler service entered the running state." A line with a single dot ends
  // the message.
  const std::string module = "; a module\nMessageId=7036\nThe %1 service entered the %2 state.%n%0\n.\n";
  seed("event_log_file", "message_module", module.data(), module.size());
  winsys::set_state_dir({});
}

void helper_messages() {
  using namespace vorn::helper;
  auto put = [](const char* name, const Bytes& b) { seed("helper_messages", name, b.data(), b.size()); };
  put("os_info_hello", encode_os_info_hello({42, 1u << 30, 8}));
  // Only master is set; the other fields go out with their defaults.
  OsInfoConfig c;
  c.master = 1;
  put("os_info_config", encode_os_info_config(c));
  OsInfoReport r;
  r.drives.push_back({"/", 100, 200});
  put("os_info_report", encode_os_info_report(r));
  put("master_info", encode_master_info({true, "/vorn/vorn_svc"}));
  put("os_event", encode_os_event({50, 0, 3, "session opened"}));
  // Scan requests and findings come from another encoder than the messages above but are seeded
  // for the same target.
  const auto request = vorn::shellsift::encode_scan_request("/www/x.php");
  seed("helper_messages", "scan_request", request.data(), request.size());
  vorn::shellsift::ScanFinding f;
  f.percent = 100;
  f.kind = 3;
  f.path = "/www/x.php";
  const auto finding = vorn::shellsift::encode_scan_finding(f);
  seed("helper_messages", "scan_finding", finding.data(), finding.size());
}

// A notice batch of a start and an exit, as the driver sends host A.
void port_messages() {
  using namespace vorn::drv;
  NoticeBatch b;
  b.stream = NOTICE_STREAM_PROCESS;
  b.sequence = 1;
  // Both codes are converted to the same type in the list, since the loop needs a list of one
  // element type.
  for (std::uint32_t code : {std::uint32_t{DRV_EVT_PROCESS_CREATE}, std::uint32_t{DRV_EVT_PROCESS_EXIT}}) {
    EventMessage m;
    m.header.event_code = code;
    // The first field is 1 for the exit and 0 for the start; the other four are the same in both,
    // so the two events concern the same process.
    put_process_area(m.header, ProcessArea{code == DRV_EVT_PROCESS_EXIT ? std::uint8_t{1} : std::uint8_t{0}, 42, 1, 1, 1});
    m.name1 = u"/usr/bin/true";
    b.events.push_back(encode_event(m));
  }
  const Bytes batch = encode_notice_batch(b);
  seed("port_messages", "batch", batch.data(), batch.size());
  // The first event again, by itself and without the batch around it, for reading a single event.
  seed("port_messages", "event", b.events[0].data(), b.events[0].size());
}

// Streams from the driver's port, each with a plan of how reads cut it (see
// port_stream_fuzz.cpp): frames from empty to larger than a read takes, and
// streams that end in a truncated frame or a bad header.
void port_streams() {
  using namespace fltport;
  // Builds a frame whose whole buffer is first filled with the low byte of its id; the header is
  // then written over the front. Each body byte thus tells its frame: those of frame 2 are all
  // 0x02.
  auto frame = [](std::uint32_t kind, std::uint64_t id, std::uint32_t status, std::uint32_t reply,
                  std::size_t size) {
    FrameHeader h;
    h.kind = kind;
    h.message_id = id;
    h.status = status;
    h.reply_length = reply;
    h.body_length = static_cast<std::uint32_t>(size);
    Bytes out(kFrameHeaderSize + size, static_cast<std::uint8_t>(id));
    encode_frame_header(h, out.data());
    return out;
  };
  // Lays an input out as frames, then plan, then one byte with the plan's length, so the plan is
  // found from the end. That byte limits a plan to 255 steps; {5, 0, 27, 0x80, 3} ends in 5.
  auto put = [](const std::string& name, const std::vector<Bytes>& frames, const Bytes& plan) {
    Bytes in;
    for (const Bytes& f : frames) in.insert(in.end(), f.begin(), f.end());
    in.insert(in.end(), plan.begin(), plan.end());
    in.push_back(static_cast<std::uint8_t>(plan.size()));
    seed("port_stream", name, in.data(), in.size());
  };
  // Bodies of 300, 16, 0 and 0 bytes. The last is a command result with an error status and no
  // body, so an empty frame also ends the stream.
  const std::vector<Bytes> events{frame(FRAME_EVENT, 1, 0, 4096, 300),
                                  frame(FRAME_COMMAND_RESULT, 2, 0, 16, 16), frame(FRAME_EVENT, 3, 0, 0, 0),
                                  frame(FRAME_COMMAND_RESULT, 4, 0xC0000001, 0, 0)};
  put("whole", events, {});
  put("bytewise", events, {1});
  put("mixed", events, {5, 0, 27, 0x80, 3});
  // A body of 204800 bytes between two small ones: the small frame after it is found only if the
  // large one is taken to its exact end.
  put("large",
      {frame(FRAME_EVENT, 1, 0, 0, 40), frame(FRAME_EVENT, 2, 0, 0, 200 * 1024),
       frame(FRAME_EVENT, 3, 0, 0, 9)},
      {0x8F, 100, 0x80});
  Bytes truncated = frame(FRAME_EVENT, 2, 0, 0, 500);
  // The header still announces 500 bytes while 499 follow, so the stream ends one byte before the
  // frame does.
  truncated.resize(truncated.size() - 1);
  put("truncated", {events[0], truncated}, {0x80});
  FrameHeader above;
  above.kind = FRAME_EVENT;
  // One byte above the limit, and just 8 body bytes follow, so the size can be judged from the
  // header alone, not from what arrives.
  above.body_length = kMaxFrameBody + 1;
  Bytes oversized(kFrameHeaderSize + 8, 2);
  encode_frame_header(above, oversized.data());
  put("oversized", {events[0], oversized}, {7});
  Bytes bad_magic = frame(FRAME_EVENT, 2, 0, 0, 8);
  // Flips the lowest bit of the first header byte. A good frame goes before it, as in the two
  // streams above, so there is something to deliver before the stream goes bad.
  bad_magic[0] ^= 1;
  put("bad_magic", {events[0], bad_magic}, {0x80});
}

// Listen rules as host A builds them: a policy with every condition, and one
// left to host A.
void listen_rules() {
  using namespace vorn::drv;
  ListenRule full;
  full.kind = LISTEN_RULE_UNLESS;
  // Each of the first three flags has its list filled below: pids, uids and programs. The fourth
  // has no list of its own.
  full.conditions = LISTEN_COND_PIDS | LISTEN_COND_UIDS | LISTEN_COND_PROGRAMS | LISTEN_COND_PROGRAM_UNSEEN;
  full.ports = {{80, 80}, {8000, 8080}};
  full.ipv4 = {0x0100007F};
  full.ipv6 = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  full.pids = {{1, 100}};
  full.uids = {33};
  // The first number is a device as the kernel packs it, the major number above 20 bits of minor:
  // 8 and 1 give 8388609.
  full.programs = {{(8ull << 20) | 1, 4242}};
  ListenRule ask;
  ask.kind = LISTEN_RULE_ASK;
  ask.ports = {{22, 22}};
  for (const auto& [name, rule] : {std::pair{"full", full}, std::pair{"ask", ask}}) {
    // Every record has the same fixed size, however many ports or addresses its rule holds; the
    // encoder writes into the buffer it is given.
    Bytes record(kListenRuleSize);
    encode_listen_rule(rule, record.data());
    seed("listen_rules", name, record.data(), record.size());
  }
}

// An Add File request with a small file inside it, one without, one whose
// hash follows the data, and the message that brings that hash.
void transfer_messages() {
  using namespace vorn::bytebarge;
  TransferMessage m;
  m.op = 11;
  m.transfer_id = 7;
  m.file_size = 5;
  m.policy_name = "web1";
  m.rel_path = "sub/page.html";
  m.file_hash = "ba7816bf8f01cfea414140de5dae2223";
  // Encoded before inline_block is set, so this request has no data in it. The same message then
  // gets its block and is encoded again; the order makes the difference between the two seeds.
  auto plain = encode_transfer_message(m);
  seed("transfer_message", "add_file", plain.data(), plain.size());
  BlockHeader h;
  h.transfer_id = 7;
  // Raw and payload length are both 5, as is the request's file size: "hello" travels as it is,
  // and the block covers the whole file.
  h.raw_length = 5;
  h.payload_length = 5;
  const std::uint8_t payload[5] = {'h', 'e', 'l', 'l', 'o'};
  m.inline_block = encode_block_message(h, payload);
  auto whole = encode_transfer_message(m);
  seed("transfer_message", "add_file_whole", whole.data(), whole.size());
  // A large file's request whose hash follows the data, and that hash.
  TransferMessage later;
  later.op = NFT_OP_ADD_FILE;
  later.transfer_id = 8;
  later.file_size = 16u << 20;
  later.policy_name = "web1";
  later.rel_path = "big.bin";
  // Set in place of a file_hash, which stays empty here. The size is 16u << 20, 16777216 bytes.
  later.hash_later = true;
  auto marked = encode_transfer_message(later);
  seed("transfer_message", "add_file_hash_later", marked.data(), marked.size());
  TransferMessage hash;
  hash.op = NFT_OP_FILE_HASH;
  // The same id as the request above, which is what ties the hash to its transfer.
  hash.transfer_id = 8;
  hash.file_hash = "ba7816bf8f01cfea414140de5dae2223";
  auto follows = encode_transfer_message(hash);
  seed("transfer_message", "file_hash", follows.data(), follows.size());
}

// One datagram of the kernel's process connector: a fork, an exec and an exit.
void proc_connector() {
  std::vector<char> out;
  for (auto what : {proc_event::PROC_EVENT_FORK, proc_event::PROC_EVENT_EXEC, proc_event::PROC_EVENT_EXIT}) {
    // NLMSG_SPACE counts the padding up to the next aligned header, NLMSG_LENGTH below does not.
    // The buffer takes the padded size, so the messages can be put one after another and each
    // header starts aligned, while nlmsg_len states the true length.
    std::vector<char> msg(NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_event)));
    auto* nl = reinterpret_cast<nlmsghdr*>(msg.data());
    nl->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event));
    nl->nlmsg_type = NLMSG_DONE;
    auto* cn = static_cast<cn_msg*>(NLMSG_DATA(nl));
    cn->id.idx = CN_IDX_PROC;
    cn->id.val = CN_VAL_PROC;
    cn->len = sizeof(proc_event);
    // Built as a local and copied in: the data starts 16 + 20 = 36 bytes into the message, which
    // is not a multiple of 8, so a proc_event must not be accessed there directly.
    proc_event ev{};
    ev.what = what;
    if (what == proc_event::PROC_EVENT_FORK) {
      ev.event_data.fork.parent_pid = ev.event_data.fork.parent_tgid = 41;
      ev.event_data.fork.child_pid = ev.event_data.fork.child_tgid = 42;
    } else {
      // Serves the exit as well: in the union, exec and exit both begin with the process's pid and
      // tgid, so 42 lands in the right fields for either.
      ev.event_data.exec.process_pid = ev.event_data.exec.process_tgid = 42;
    }
    std::memcpy(cn->data, &ev, sizeof ev);
    out.insert(out.end(), msg.begin(), msg.end());
  }
  seed("proc_connector", "fork_exec_exit", out.data(), out.size());
}

// This machine's own mount table and one with binds, escapes and optional fields.
void mountinfo_tables() {
  // Depends on the machine the program runs on; the fixed table after it does not.
  seed_file("mountinfo", "self", "/proc/self/mountinfo");
  // The file holds \040, the kernel's octal escape for a blank, so the mount point is "/srv/my
  // site". Before the lone dash the rows have one, two and no optional fields, so the file system
  // type is in no fixed column. The third row is mounted on the second and shows /tmp/x of the
  // first row's device.
  const std::string table =
      "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "40 22 7:3 / /srv/my\\040site rw shared:7 master:2 - ext4 /dev/loop3 rw\n"
      "41 40 254:0 /tmp/x /srv/my\\040site/www rw - ext4 /dev/vda rw\n";
  seed("mountinfo", "binds", table.data(), table.size());
}

// URLs for the shipped rules (first byte 0): the quote and empty comments
// that held a backtracking matcher, 8 KB of quotes and blanks, lines of the
// rules test's corpora; and rules of their own before a URL (first byte 1).
void url_rules() {
  auto put = [](const std::string& name, char mode, const std::string& bytes) {
    const std::string input = std::string(1, mode) + bytes;
    seed("url_rules", name, input.data(), input.size());
  };
  // Grown to 24 empty comments, 96 bytes, and to 2048 copies of "%27+", exactly 8192 bytes.
  std::string comments, quotes;
  for (int i = 0; i < 24; ++i) comments += "/**/";
  while (quotes.size() < 8192) quotes += "%27+";
  put("quote_comments", 0, "/index.php?id=%27" + comments);
  put("quote_blank_comments", 0, "/index.php?id=%27+" + comments + "x");
  put("quotes", 0, "/index.php?q=" + quotes);
  const fs::path corpora = fs::path(VORN_SOURCE_DIR) / "webcontainer" / "webmoat" / "tests" / "sqli";
  for (const char* file : {"attacks.txt", "scanner_attacks.txt", "benign.txt", "site_urls.txt"}) {
    std::ifstream in(corpora / file);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      // The counter moves only for lines that are neither empty nor comments, as the tests before
      // it stop the expression. Every 40th such line is kept: the first, the 41st, the 81st.
      if (line.empty() || line[0] == '#' || n++ % 40 != 0) continue;
      // By now n is one past the tested value, so the seeds are called attacks1, attacks41 and so
      // on. A line that is no path becomes the value of a query parameter.
      put(std::string(file).substr(0, std::string(file).find('.')) + std::to_string(n), 0,
          line[0] == '/' ? line : "/item.php?q=" + line);
    }
  }
  // One rule on each line. The third, (a+)+$, is the classic case of runaway backtracking: the
  // 2000 letters a and the final b of the next seed can be split in countless ways and never
  // match.
  const std::string own = "(?i)union\\s+select\nt:DROP\n(a+)+$\n(?<=x)y\n(?:/\\*.*?\\*/)*z\n";
  put("own_rules", 1, own + std::string(1, '\0') + "/x.php?" + std::string(2000, 'a') + "b");
  // A zero byte ends the rules and the URL follows. This one satisfies the first rule through
  // mixed case and two blanks, and also contains the second rule's word.
  put("own_rules_match", 1, own + std::string(1, '\0') + "/x.php?id=1 UNION  select 2&q=DROP");
}

// The master's answers as host A's pipe handler encodes them, after the
// target's first byte (odd: the question's number is written in).
void access_replies() {
  // The question's number, 7, as four big-endian bytes.
  const std::uint8_t seq[4] = {0, 0, 0, 7};
  auto put = [](const std::string& name, char first, std::vector<std::uint8_t> bytes) {
    bytes.insert(bytes.begin(), static_cast<std::uint8_t>(first));
    seed("access_reply", name, bytes.data(), bytes.size());
  };
  put("refuse", 1, vorn::pipehand::encode_access_reply(seq, 0));
  put("serve", 1, vorn::pipehand::encode_access_reply(seq, 1));
  // The same answer as "refuse". Only the first byte differs, so the number 7 stays as it is here
  // and is not replaced by that of the question asked.
  put("refuse_other_question", 0, vorn::pipehand::encode_access_reply(seq, 0));
  auto longer = vorn::pipehand::encode_access_reply(seq, 0);
  longer.insert(longer.end(), {1, 2, 3});
  put("refuse_longer", 1, longer);
  // Written by hand, as the encoder makes only whole answers: the number and two bytes more.
  put("short", 1, {0, 0, 0, 7, 0, 0});
}

// Alert bodies as alert_body.md lays them out (the management side sends
// them; the product only reads them).
void alert_bodies() {
  // Three big-endian numbers of four bytes, then the text. The length is a parameter of its own,
  // so that a body can claim more text than it has.
  auto body = [](std::uint32_t event_id, std::uint32_t methods, const std::string& text, std::uint32_t length) {
    std::string b(12, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(b.data());
    vorn::write_be(p, event_id, 4);
    vorn::write_be(p + 4, methods, 4);
    vorn::write_be(p + 8, length, 4);
    return b + text;
  };
  auto put = [](const std::string& name, const std::string& b) { seed("alert_body", name, b.data(), b.size()); };
  const std::string text = "index.html tampered on web1";
  put("sound_and_window", body(17, 3, text, static_cast<std::uint32_t>(text.size())));
  // The count is given because the text has a zero inside: six bytes for the word, the zero and
  // three letters make 10, the same as the stated length.
  put("text_with_zero", body(4, 1, std::string("st\xC3\xA4ge\0rest", 10), 10));
  // States 28 bytes where 27 follow.
  put("text_past_the_end", body(4, 1, text, static_cast<std::uint32_t>(text.size() + 1)));
}

// Break points made and marked as a receiving transfer does, each after the
// range the target marks.
void break_points() {
  auto& reg = vorn::fuzz::registry();
  // Taken from the configuration, so the sizes and ranges below move with it and keep their place
  // relative to the blocks.
  const std::uint32_t unit = reg.registry->get_cfg()->cfg_get_transfer_cfg().resume_unit;
  auto put = [](const std::string& name, std::uint64_t offset, std::uint64_t size,
                vorn::bytebarge::CResumeFromBreakPointFile& bp) {
    // The range comes first, offset and size as eight big-endian bytes each, so the break point's
    // own data begins at byte 16.
    std::vector<std::uint8_t> bytes(16);
    vorn::write_be(bytes.data(), offset, 8);
    vorn::write_be(bytes.data() + 8, size, 8);
    const CBufPtr data = bp.get_data();
    bytes.insert(bytes.end(), data->cbuf_data(), data->cbuf_data() + data->cbuf_size());
    seed("break_point", name, bytes.data(), bytes.size());
  };
  // Ten full units and 5 bytes, so the last block is a partial one. The multiplication is done in
  // 64 bits, as a 32-bit unit times ten could overflow.
  vorn::bytebarge::CResumeFromBreakPointFile fresh(reg.registry, std::uint64_t{10} * unit + 5);
  fresh.set_transfer_id(7);
  fresh.set_hash_alg(4);
  fresh.set_hash_text("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  put("fresh_first_unit", 0, unit, fresh);
  // Marks the first three units. The seed before it was already written from the unmarked state,
  // so one object gives both.
  fresh.update_blocks(0, std::uint64_t{3} * unit);
  // The range starts behind the ten full units and covers just the 5 bytes left.
  put("three_marked_last_unit", std::uint64_t{10} * unit, 5, fresh);
  // A size of zero, so the file has no data to mark, and the range is empty too.
  vorn::bytebarge::CResumeFromBreakPointFile empty(reg.registry, std::uint64_t{0});
  put("empty_file", 0, 0, empty);
}

// Scanner databases made by the product's own maker: the starter database,
// and a small one with line signatures.
void avd_files() {
  vorn::testing::TempDir dir;
  auto make = [&](const fs::path& rules, const std::string& name) {
    const fs::path out = dir.path() / (name + ".avd");
    // These strings own the text that argv points into, so they have to live until the maker has
    // been started.
    const std::string maker = VORN_AVD_MAKER, in = rules.string(), to = out.string();
    char* argv[] = {const_cast<char*>(maker.c_str()), const_cast<char*>(in.c_str()), const_cast<char*>(to.c_str()),
                    nullptr};
    pid_t pid = -1;
    int status = 0;
    // posix_spawn returns an error number and not -1, hence the test against 0. If it fails,
    // waitpid is not reached; the exit status is looked at only once WIFEXITED says there is one,
    // so a maker killed by a signal also counts as failed.
    if (posix_spawn(&pid, maker.c_str(), nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("avd_maker failed on " + in);
    seed_file("avd", name, out);
  };
  make(fs::path(VORN_SOURCE_DIR) / "programs" / "shellsift" / "starter" / "rules.txt", "starter");
  const fs::path small = dir.path() / "small.txt";
  std::ofstream(small) << "# a keyword, an expression and a group of two lines\n"
                          "kw 3 i eval($_post\n"
                          "re 2 c .*base64_decode\\(.*\n"
                          "sig 1 <?php\n"
                          "sig 1 system($_GET[\"cmd\"]);\n";
  make(small, "small");
}

// tunnelrun.xml files: items of both roles, limits, a bad item beside a good one, a nesting pattern.
void tunnelrun_files() {
  // Shared by the three files, so each one is complete XML and only what stands inside the element
  // differs.
  const std::string head = "<?xml version=\"1.0\"?>\n<product><net_data_redirect>";
  const std::string tail = "</net_data_redirect></product>\n";
  const std::string files[] = {
      head +
          "<limits><max_users>64</max_users><max_handshakes>16</max_handshakes><login_timeout>5</login_timeout></limits>"
          "<server><active>1</active><cfg_group><item><name>web</name><front_bind_ip>0.0.0.0</front_bind_ip>"
          "<front_bind_port>44313</front_bind_port><front_ipc><active>1</active><magic_words>phrase one</magic_words>"
          "<encrypt_comm>1</encrypt_comm></front_ipc><back_bind_ip>127.0.0.1</back_bind_ip>"
          "<back_bind_port>44314</back_bind_port></item></cfg_group></server>" +
          tail,
      head +
          "<client><active>1</active><cfg_group><item><name>web</name><front_ip>192.0.2.1</front_ip>"
          "<front_port>44313</front_port><front_ipc><active>1</active><magic_words>phrase one</magic_words>"
          "</front_ipc><back_ip>127.0.0.1</back_ip><back_port>80</back_port></item>"
          "<item><name>WEB</name><front_ip>192.0.2.2</front_ip></item>"
          "<item><name></name><front_ip>192.0.2.3</front_ip></item>"
          "<item><name>off</name><active>0</active></item></cfg_group></client>" +
          tail,
      head + "<limits><max_users>0</max_users></limits>" + tail,
  };
  int n = 0;
  // The second file's client items include two names that differ only in case, an empty name and
  // an inactive item. The third has just a limit of 0.
  for (const auto& f : files) seed("tunnelrun_xml", "file" + std::to_string(n++), f.data(), f.size());
  // Repeated by the target into a deep nesting.
  seed("tunnelrun_xml", "nesting", "<a>", 3);
}

// Logins as the relay's client sends them (the pass phrase in its field),
// the first byte picking the login (odd: the master's).
void relay_logins() {
  auto utility = vorn::fuzz::registry().registry->get_utility();
  // The field's size is a parameter, as one login below is sent with a shorter field.
  auto put = [&](const std::string& name, char kind, const std::string& phrase, std::size_t field) {
    const CBufPtr b = utility->util_make_buf(field);
    utility->util_put_fixed_text(b->cbuf_data(), b->cbuf_size(), phrase);
    std::string bytes(1, kind);
    bytes.append(reinterpret_cast<const char*>(b->cbuf_data()), b->cbuf_size());
    seed("relay_login", name, bytes.data(), bytes.size());
  };
  put("login", 0, "fuzz pass phrase", 128);
  put("master_login", 1, "fuzz pass phrase", 128);
  // Differs from the right phrase only in the case of its last letter, so a comparison that
  // ignores case would let it in.
  put("wrong_phrase", 0, "fuzz pass phrasE", 128);
  // The phrase is 16 bytes long and fills this field completely, leaving no room for a zero byte
  // after it.
  put("short_field", 0, "fuzz pass phrase", 16);
}

// The hash that follows a receive's data, as the sender encodes it, for the
// content the target receives (bit 3 of the first byte: the transfer's id is
// written in; the low bits: the blocks before it).
void late_hashes() {
  using namespace vorn::bytebarge;
  std::vector<std::uint8_t> content(4 * 4096);
  // Has to give the same bytes as the target's content, or the "right" hash is wrong. The cast
  // keeps the low eight bits: at 300 the sum is 2100 + 60 = 2160, stored as 112.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
  const std::string right =
      vorn::fuzz::registry().registry->get_crypto()->crypto_hash_data(content.data(), content.size(), 4);
  auto put = [](const std::string& name, std::uint8_t first, std::vector<std::uint8_t> bytes) {
    bytes.insert(bytes.begin(), first);
    seed("late_hash", name, bytes.data(), bytes.size());
  };
  auto hash = [](const std::string& text) {
    TransferMessage h;
    h.op = NFT_OP_FILE_HASH;
    h.transfer_id = 8;
    h.hash_alg = 4;
    h.file_hash = text;
    return encode_transfer_message(h);
  };
  std::string upper = right;
  // toupper needs the cast, being undefined for a negative char. Digits stay as they are, so just
  // the letters of the hash change.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 8 | 4 is 12: the id is written in and four blocks come before the hash, which is the whole
  // content of four times 4096 bytes.
  put("right_after_the_data", 8 | 4, hash(right));
  put("right_before_the_data", 8 | 0, hash(right));
  put("right_in_capitals_between", 8 | 2, hash(upper));
  // As long as a hash of 32 bytes in hex and made of valid digits, so only comparing it with the
  // content can show that it is wrong.
  put("wrong_after_the_data", 8 | 4, hash(std::string(64, 'a')));
  put("empty", 8 | 4, hash(""));
  put("longer_than_a_break_point_holds_after_the_data", 8 | 4, hash(std::string(200, 'b')));
  put("longer_than_a_break_point_holds_before_the_data", 8 | 0, hash(std::string(200, 'b')));
  // Without bit 3 the message keeps the id 8 it was encoded with, though the hash itself is right.
  put("another_transfer", 4, hash(right));
  // Not a hash at all but a control message, which comes after one block. The next seed does the
  // same with a transfer result after all four.
  put("cancel", 8 | 1, encode_control_message(NFT_OP_CANCEL_TRANSFER, 8, 0));
  put("result", 8 | 4, encode_control_message(NFT_OP_TRANSFER_RESULT, 8, NFT_RESULT_PEER_GOT_IT));
}

}  // namespace

// Ends with 2 for a wrong call, with 1 through fail() when a step cannot make its seed, and with 0
// after all steps. The corpus directory must be stored before the first step runs.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seed_maker <corpus directory>\n";
    return 2;
  }
  out_dir = argv[1];
  net_frames();
  ipc_frames();
  pipehand_messages();
  change_records();
  uevents();
  file_obj_records();
  restore_requests();
  host_records();
  need_sync_queue();
  hdb_files();
  inotify_events();
  tcp_tables();
  utmp_files();
  service_records();
  tunables_files();
  pkcs7_signatures();
  update_files();
  event_log_files();
  helper_messages();
  port_messages();
  port_streams();
  listen_rules();
  transfer_messages();
  proc_connector();
  mountinfo_tables();
  url_rules();
  access_replies();
  alert_bodies();
  break_points();
  avd_files();
  tunnelrun_files();
  relay_logins();
  late_hashes();
  return 0;
}
