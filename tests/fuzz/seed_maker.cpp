// Writes the seed corpus of every fuzz target into <dir>/<target>/, each
// input made by the product's own encoders.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dirchange/change_records.h"
#include "engine/monitor_plc_impl.h"
#include "file_obj_info_impl.h"
#include "frame.h"
#include "fuzz_registry.h"
#include "hash_db_impl.h"
#include "memory_files.h"
#include "need_sync_items.h"
#include "printvault_impl.h"
#include "wrrf_impl.h"

namespace fs = std::filesystem;

namespace {

fs::path out_dir;

void seed(const std::string& target, const std::string& name, const void* data, std::size_t size) {
  fs::create_directories(out_dir / target);
  std::ofstream(out_dir / target / name, std::ios::binary)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}
void seed(const std::string& target, const std::string& name, const CBufPtr& buf) {
  seed(target, name, buf->cbuf_data(), buf->cbuf_size());
}

void net_frames() {
  using namespace vorn::net;
  const std::string body = "restore d/f\xC3\xA4";
  const auto* b = reinterpret_cast<const std::uint8_t*>(body.data());
  auto put = [](const std::string& name, const std::vector<std::uint8_t>& f) {
    seed("net_frame", name, f.data(), f.size());
  };
  put("request", encode_frame(MsgType::request, false, 12, 7, "web1", b, body.size()));
  put("reply", encode_frame(MsgType::reply, true, 12, 7, "web1", b, body.size()));
  put("hello", encode_frame(MsgType::hello, false, 0, 0, "", nullptr, 0));
  put("send", encode_frame(MsgType::send, false, 3, 1, "\xE7\xAB\x99\xE7\x82\xB9", nullptr, 0));
}

void change_records() {
  using namespace vorn::platform;
  std::vector<std::uint8_t> buffer(4096);
  ChangeRecordWriter w(buffer.data(), buffer.size());
  w.append(FILE_ACTION_ADDED, "a.txt");
  w.append(FILE_ACTION_RENAMED_OLD_NAME, "d/st\xC3\xA4ge");
  w.append(FILE_ACTION_RENAMED_NEW_NAME, "d/\xD0\x9A\xD0\xB8\xD1\x80");
  w.append(FILE_ACTION_MODIFIED, "caf\xE9");  // a name that is not UTF-8
  seed("change_records", "four", buffer.data(), w.used());
  ChangeRecordWriter one(buffer.data(), buffer.size());
  one.append(FILE_ACTION_REMOVED, "\xF0\x9F\x98\x80");
  seed("change_records", "one", buffer.data(), one.used());
}

void uevents() {
  using namespace std::string_literals;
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
    auto r = vorn::tunables::make_file_obj_info(reg.registry, vorn::fuzz::root());
    r->set_flags(item.dir ? FOI_FLAG_DIR : FOI_FLAG_FILE);
    r->set_relative_path(item.path);
    r->set_size(item.dir ? 0 : 3);
    r->set_create_time(1);
    r->set_modify_time(0x01DBFAFBFCFD0000);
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
  seed("restore_request", "file", codec->to_buffer(out, 4, "ba7816bf8f01cfea414140de5dae2223", "sub/f.txt"));
  seed("restore_request", "nonascii", codec->to_buffer(out, 4, "", "sub/\xC3\xA4/\xE7\xAB\x99"));
}

void need_sync_queue() {
  auto& reg = vorn::fuzz::registry();
  CNeedSyncItemsForAB queue(reg.registry);
  seed("need_sync_queue", "request", queue.make_queue_request(0x0102030405060708ull));
  // The first request makes the key's queue; what is pushed after it is answered next.
  queue.answer_queue_request(queue.make_queue_request(7));
  auto push = [&](std::uint32_t op, const std::string& path, const std::string& new_path) {
    auto item = std::make_shared<CNeedSyncItem>(reg.registry->get_utility());
    item->op = op;
    item->path = path;
    item->new_path = new_path;
    queue.push_item(item);
  };
  push(NSI_OP_REMOVE, "a/b.txt", "");
  push(NSI_OP_RENAME, "a/old.txt", "a/\xC3\xA4.txt");
  push(NSI_OP_CREATE_OR_MODIFY, "", "");
  seed("need_sync_queue", "answer", queue.answer_queue_request(queue.make_queue_request(7)));
  seed("need_sync_queue", "empty", queue.answer_queue_request(queue.make_queue_request(7)));
}

void hdb_files() {
  auto& reg = vorn::fuzz::registry();
  reg.registry->load_plugin("taskcrew");
  reg.registry->set_printvault(std::make_shared<CPrintvaultImpl>(reg.registry));
  auto policy = std::make_shared<CMonitorPLCImpl>(reg.registry, 4);
  policy->plc_name = "fuzz";
  policy->dir = vorn::fuzz::root();
  auto hdb = std::make_shared<CHashDBImpl>(reg.registry, 4, vorn::fuzz::root() + L".hdb", policy);
  auto files = std::make_shared<vorn::fuzz::MemoryFiles>();
  hdb->set_file_seam(files);
  hdb->save_hdb();
  seed("hdb_file", "root_only", files->bytes.data(), files->bytes.size());
  const wchar_t* names[] = {L"d", L"d/a)bcdefghijklmnopqrstu", L"\u7AD9\u70B9",
                            L"\u7AD9\u70B9/st\u00E4ge.html", L"\u041A\u0438\u0440/f"};
  for (const wchar_t* name : names) {
    hdb->get_or_create_node(name, [&](CHashNode& n) {
      n.is_dir = std::wstring(name).find(L'/') == std::wstring::npos &&
                 std::wstring(name) != L"\u041A\u0438\u0440/f";
      if (!n.is_dir) {
        n.file_hash =
            std::make_shared<std::string>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        n.size = 3;
      }
      n.modify_time = 0x01DBFAFBFCFD0000;
      n.security_data = "mode=0644";
    });
  }
  hdb->save_hdb();
  seed("hdb_file", "tree", files->bytes.data(), files->bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seed_maker <corpus directory>\n";
    return 2;
  }
  out_dir = argv[1];
  net_frames();
  change_records();
  uevents();
  file_obj_records();
  restore_requests();
  need_sync_queue();
  hdb_files();
  return 0;
}
