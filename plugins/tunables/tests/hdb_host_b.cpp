// Host B of the two-process HDB exchange: a Timing-Sync B policy "web1" over
// the given directory, scanned whole into a signed HDB, served over TLS.
//   hdb_host_b <program dir> <site dir> <HDB dir> <ca> <cert> <key>
// Prints "rdm <n>" and "port <n>", then a line per log line and per ended
// send ("sent: <error or nothing>"), and serves until it is killed.
#include <filesystem>
#include <iostream>

#include "core.h"
#include "file_obj_info_impl.h"
#include "hdb_exchange_peers.h"
#include "host_context.h"
#include "manager.h"
#include "printvault_impl.h"
#include "server.h"
#include "vorn/registry.h"
#include "vorn/text.h"

using namespace vorn::testing;
namespace fs = std::filesystem;

namespace {

std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << line << std::endl;
}

class PrintingLog : public FakeLog {
 public:
  void log_at(std::uint32_t, std::uint32_t, const std::string& text) override { say("log: " + text); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: hdb_host_b <program dir> <site dir> <HDB dir> <ca> <cert> <key>\n";
    return 2;
  }
  try {
    auto registry = create_global_object();
    registry->get_program_dir() = vorn::from_fs_path(fs::path(argv[1]));
    publish_all(registry);
    registry->set_log(std::make_shared<PrintingLog>());
    auto locale = std::make_shared<FakeLocale>();
    locale->prefix = "";
    registry->set_locale(locale);
    for (const char* name : {"utility", "cfg", "crypto", "taskcrew", "compress", "deedbook"})
      registry->load_plugin(name);
    auto tunables = std::dynamic_pointer_cast<FakeTunables>(registry->get_tunables());
    tunables->dir = vorn::from_fs_path(fs::path(argv[3]));
    tunables->file_obj_maker = [registry](const std::wstring& root) {
      return vorn::tunables::make_file_obj_info(registry, root);
    };
    // The scan hands every object to the tree, as the actions plug-in does on host B.
    auto deedhand = std::make_shared<FakeDeedhand>();
    deedhand->on_judge = [](const std::shared_ptr<CMonitorPLC>& policy, const CARPPtr& record) {
      if (policy->is_b_policy() && policy->on_b_obj_changed(record, true)) policy->update_tree(record, true);
    };
    registry->set_deedhand(deedhand);
    auto vault = std::make_shared<CPrintvaultImpl>(registry);
    registry->set_printvault(vault);
    auto manager = std::make_shared<vorn::bytebarge::CBytebargeTransferMgmtImpl>(registry);
    manager->start();
    registry->set_bytebarge(manager);

    auto b = std::make_shared<CMonitorPLCImpl>(registry, 4);
    b->settings().plc_name = "web1";
    b->settings().dir = vorn::from_fs_path(fs::path(argv[2]));
    b->settings().ab_flag = 2;
    b->settings().dir_update_method = 2;
    b->settings().evidence_active = false;
    CHashDBPtr fresh;
    vault->create_hash_db(fresh, b);
    b->set_hash_db(fresh);
    std::atomic<bool> stop{false};
    if (!b->scan_or_load_hdb(b->settings().dir, stop)) throw std::runtime_error("the scan did not complete");
    vault->save_sed_file("web1");
    say("rdm " + std::to_string(fresh->get_rdm()));

    auto handler = std::make_shared<HostBHandler>();
    handler->policy = b;
    handler->on_send_end = [](const std::string& error) { say("sent: " + error); };
    manager->set_ask_data_handler(handler);
    auto real = registry->get_utility()->util_clock();
    auto core = std::make_shared<vorn::net::Core>([real] { return real; }, std::make_shared<PrintingLog>(),
                                                  vorn::net::Settings{});
    core->set_handler(handler);
    core->set_transfer_manager(manager);
    auto context = vorn::ssl::make_host_context(true, {argv[4], argv[5], argv[6], ""});
    auto server =
        std::make_shared<vorn::net::CNetServerImpl>(core, "127.0.0.1", 0, [context] { return context; });
    say("port " + std::to_string(server->net_server_port()));
    server->net_server_run();
    return 0;
  } catch (const std::exception& e) {
    say(std::string("failed: ") + e.what());
    return 1;
  }
}
