// A process that saves an HDB twice and stops for good in the second save at
// the step named on its command line, so that a test can kill it there.
//   hdb_save_child <program dir> <monitored dir> <HDB file> write|sign
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "engine/monitor_plc_impl.h"
#include "fakes/fakes.h"
#include "hash_db_impl.h"
#include "printvault_impl.h"
#include "test_records.h"
#include "vorn/registry.h"
#include "vorn/text.h"

namespace fs = std::filesystem;
using namespace vorn::testing;

namespace {

// Announces the step and waits there until the process is killed.
[[noreturn]] void stop_here() {
  std::cout << "blocked" << std::endl;
  for (;;) ::pause();
}

class StoppingFiles : public CHdbFileSeam {
 public:
  StoppingFiles(std::shared_ptr<CHdbFileSeam> real, std::string step)
      : real_(std::move(real)), step_(std::move(step)) {}
  std::unique_ptr<std::ostream> open_new(const std::wstring& path) override { return real_->open_new(path); }
  void finish(std::unique_ptr<std::ostream> out, const std::wstring& path) override {
    if (step_ == "write") stop_here();  // every record written, nothing closed or signed
    real_->finish(std::move(out), path);
  }
  void sign(const std::wstring& path) override {
    real_->sign(path);
    if (step_ == "sign") stop_here();  // both temporary files complete, nothing moved
  }
  bool remove(const std::wstring& path) override { return real_->remove(path); }
  bool move(const std::wstring& from, const std::wstring& to) override { return real_->move(from, to); }

 private:
  std::shared_ptr<CHdbFileSeam> real_;
  std::string step_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: hdb_save_child <program dir> <monitored dir> <HDB file> write|sign\n";
    return 2;
  }
  const fs::path root = argv[2], hdb_file = argv[3];
  auto registry = create_global_object();
  registry->get_program_dir() = vorn::from_fs_path(fs::path(argv[1]));
  publish_all(registry);
  auto tunables = std::dynamic_pointer_cast<FakeTunables>(registry->get_tunables());
  tunables->dir = vorn::from_fs_path(hdb_file.parent_path());
  for (const char* name : {"utility", "cfg", "crypto", "taskcrew"}) registry->load_plugin(name);
  registry->set_printvault(std::make_shared<CPrintvaultImpl>(registry));

  auto policy = std::make_shared<CMonitorPLCImpl>(registry, 4);
  policy->settings().plc_name = "web1";
  policy->settings().dir = vorn::from_fs_path(root);
  auto hdb = std::make_shared<CHashDBImpl>(registry, 4, vorn::from_fs_path(hdb_file), policy);
  std::weak_ptr<CHashNode> node;
  std::shared_ptr<void> none;
  for (auto& entry : fs::recursive_directory_iterator(root))
    hdb->insert_obj(node, none, record_of_file(registry, root, fs::relative(entry.path(), root).string()));
  hdb->save_hdb();
  std::cout << "saved " << hdb->get_rdm() << std::endl;

  hdb->set_file_seam(std::make_shared<StoppingFiles>(
      make_hdb_files(registry->get_utility(), registry->get_crypto(), registry->get_cfg()), argv[4]));
  hdb->remove_obj(none,
                  vorn::from_fs_path(root / fs::begin(fs::directory_iterator(root))->path().filename()));
  hdb->save_hdb();
  std::cerr << "the second save was not stopped\n";
  return 1;
}
