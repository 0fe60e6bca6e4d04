/*
 * Runs one command per start, chosen by a chain of tests on the given options. The chain is tried
 * from top to bottom; the first test that holds runs its branch and returns, so the order of the
 * tests decides when several commands are given at once. A branch reads its further options and
 * hands them to a worker object, usually built from the shared registry. The commands sent to the
 * master take address and port from two common helpers with fixed defaults. When no test holds,
 * the option list is printed.
 */
#include "dispatch.h"

#include <iostream>

#include "backup_and_restore_dir.h"
#include "dir_reports.h"
#include "dsrr.h"
#include "enable_cloud_comm.h"
#include "installation_settings.h"
#include "listen_and_connect.h"
#include "own_actions.h"
#include "send_cmd_to_master.h"
#include "show_create_file_para.h"
#include "test_data.h"
#include "upload_file_to_cloud.h"
#include "utf8_no_bom.h"
#include "vorn/compress.h"
#include "vorn/crypto.h"
#include "vorn/text.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

namespace {
// Used when a command's own address option is missing, so master commands stay on the local
// machine unless told otherwise.
constexpr const char* kDefaultMasterAddress = "127.0.0.1";
constexpr std::uint16_t kDefaultMasterPort = 44311;
constexpr std::uint16_t kDefaultNetTestPort = 44380;
const std::string kDashes(52, '-');

// The IPC command codes the tool sends to the master.
constexpr std::uint32_t IPC_CMD_FORCE_ALL_LOG_LEVELS = 4122;
constexpr std::uint32_t IPC_CMD_CANCEL_ALL_LOG_LEVELS = 4123;
constexpr std::uint32_t IPC_CMD_UPDATE_PRODUCT = 4124;
}  // namespace

// The options, the line printer and the run condition are kept as references, so the caller's
// objects must outlive this one. The three services are fetched here, before any command is
// chosen, so a problem with one of them shows up whatever the command is.
CFixwrightDispatch::CFixwrightDispatch(const CGlobalClsPtr& registry, const FixwrightOptions& options,
                                       const boost::program_options::variables_map& vm,
                                       const CPrintLine& print_line, const CRunCondition& condition)
    : registry_(registry),
      options_(options),
      values_(vm),
      print_line_(print_line),
      condition_(condition),
      utility_(vorn::required(registry->get_utility(), "bad util init!")),
      winchore_(vorn::required(registry->get_winchore(), "bad winchore init!")),
      crypto_(vorn::required(registry->get_crypto(), "bad crypto init!")) {}

// Each master command passes the name of its own option, such as nc_rma or update_rma, so one
// default and one notice serve them all.
std::string CFixwrightDispatch::master_address(const char* option) const {
  if (values_.given(option)) {
    const std::string v = values_.text(option);
    std::cout << "Remote address: " << v << std::endl;
    return v;
  }
  std::cout << "Use default remote address: " << kDefaultMasterAddress << std::endl;
  return kDefaultMasterAddress;
}

// Works like master_address; callers ask for the address first, which fixes the order of the two
// notices.
std::uint16_t CFixwrightDispatch::master_port(const char* option) const {
  if (values_.given(option)) {
    const std::uint16_t v = values_.port(option);
    std::cout << "Remote port: " << v << std::endl;
    return v;
  }
  std::cout << "Use default remote port: " << kDefaultMasterPort << std::endl;
  return kDefaultMasterPort;
}

void CFixwrightDispatch::net_test() {
  auto test = std::make_shared<CListenAndConnect>(registry_);
  // Only listen decides the role, so with both listen and conn given the test listens.
  const bool listen = values_.given("listen");
  std::string address;
  if (values_.given("addr")) {
    address = values_.text("addr");
    std::cout << "Net address: " << address << std::endl;
  } else {
    // A listener without an address binds to all IPv4 interfaces, while a connecting side without
    // one tries the local machine.
    address = listen ? "0.0.0.0" : "127.0.0.1";
    std::cout << "Use default net address: " << address << std::endl;
  }
  std::uint16_t port = kDefaultNetTestPort;
  if (values_.given("port")) {
    port = values_.port("port");
    std::cout << "Net port: " << port << std::endl;
  } else {
    std::cout << "Use default net port: " << port << std::endl;
  }
  test->run(listen, address, port);
}

// Every branch must end in a return: without it the run would go on to the later tests and could
// carry out a second command or print the option list. A new command's place in the chain also
// sets which command it yields to.
void CFixwrightDispatch::dispatch() {
  const auto& v = values_;
  CToolActions actions(registry_);

  if (v.given("stop_prdt")) {
    condition_.check_run_condition(false);
    auto master = std::make_shared<CSendCmdToMaster>(registry_);
    print_line_("Request stopping product...");
    // The p7 file is required and checked for existence before the address is read and the request
    // is sent, so a missing file ends the command with a clear message.
    if (!v.given("stop_prdt_p7_file")) throw std::runtime_error("Lost para: --stop_prdt_p7_file");
    const fs::path p7 = v.path("stop_prdt_p7_file");
    std::error_code ec;
    // With the error code overload a path that cannot be examined also counts as not existing, and
    // the same exception is thrown.
    if (!fs::exists(p7, ec)) throw std::runtime_error("p7 file NOT exist! [p7 file path]=" + quoted(p7));
    std::cout << "P7 file=" << quoted(p7) << std::endl;
    const std::string address = master_address("stop_prdt_rma");
    const std::uint16_t port = master_port("stop_prdt_rmp");
    master->stop_product(address, port, p7);
    return;
  }
  if (v.given("www_backup")) {
    auto backup = std::make_shared<CBackupAndRestoreDir>(registry_);
    auto lines = backup->backup(v.path("www_backup"), v.path_or_empty("www_backup_save"),
                                v.given("www_backup_encrypt"));
    if (lines) print_line_(*lines);
    return;
  }
  // A restore names the backup to restore from with the save option.
  if (v.given("www_restore") && v.given("www_backup_save")) {
    auto backup = std::make_shared<CBackupAndRestoreDir>(registry_);
    auto lines = backup->restore(v.path("www_restore"), v.path("www_backup_save"));
    if (lines) print_line_(*lines);
    return;
  }
  if (v.given("drv_win_stop")) {
    condition_.check_run_condition(false);
    actions.stop_driver(v.text("drv_win_stop"));
    return;
  }
  if (v.given("uftc_src")) {
    const InstallationSettings settings(registry_);
    const bool http_only = v.given("uftc_http_only");
    // Without uftc_rt_ca the path falls back to rc.dat in the program directory. Both ways end in
    // UTF-8 text, the form the uploader is given.
    const std::string ca = v.given("uftc_rt_ca")
                               ? utility_->util_wide_to_utf8(vorn::from_fs_path(v.path("uftc_rt_ca")))
                               : utility_->util_wide_to_utf8(registry_->get_program_dir() + L"/rc.dat");
    // Host and token come from the installation settings, but only the host can be replaced on the
    // command line.
    const std::string address = v.given("uftc_wa") ? v.text("uftc_wa") : settings.upload_host();
    const std::uint64_t unit = v.given("uftc_mbpu") ? utility_->util_text_to_u64(v.text("uftc_mbpu"), 0) : 65536;
    auto upload = std::make_shared<CUploadFileToCloud>(registry_, http_only, ca, address, unit,
                                                       settings.upload_token());
    upload->upload(v.path("uftc_src"));
    return;
  }
  if (v.given("test_pri")) {
    actions.test_private_key(v.path("test_pri"));
    return;
  }
  if (v.given("stse_src")) {
    const fs::path source = v.path("stse_src");
    auto show = std::make_shared<CShowTopSizeAndExts>();
    const std::uint64_t top = v.count("stse_top_x", 100);
    // A null pointer tells show that a list is not wanted. Each list is created only if its option
    // is given, and the same pointers decide below what is printed. With neither option only the
    // total number of files appears.
    std::shared_ptr<std::vector<fs::path>> extensions;
    std::shared_ptr<std::vector<CShowTopSizeAndExts::Entry>> sizes;
    if (v.given("stse_ext")) extensions = std::make_shared<std::vector<fs::path>>();
    if (v.given("stse_top")) sizes = std::make_shared<std::vector<CShowTopSizeAndExts::Entry>>();
    show->show(source, top, extensions, sizes, v.given("stse_nrds"));
    if (extensions) {
      std::cout << kDashes << "\nFile Extensions List\n" << kDashes << std::endl;
      for (std::size_t i = 0; i < extensions->size(); ++i)
        std::cout << "[" << i << "] " << quoted((*extensions)[i]) << std::endl;
    }
    if (sizes) {
      // The heading shows the number of entries returned, not the number asked for: with the
      // default of 100 and 7 files it says 7.
      std::cout << kDashes << "\nFile Size Top " << sizes->size() << " List\n" << kDashes << std::endl;
      for (std::size_t i = 0; i < sizes->size(); ++i)
        std::cout << "[" << i << "] " << utility_->util_size_text((*sizes)[i].size)
                  << ",path=" << quoted((*sizes)[i].path) << std::endl;
    }
    return;
  }
  if (v.given("dc_1") || v.given("dc_1_hdb")) {
    // The comparison reads its inputs and performs nothing yet.
    auto compare = std::make_shared<CDirCompare>(registry_);
    (void)v.path("dc_1");
    (void)v.path("dc_1_hdb");
    (void)v.path("dc_2");
    (void)v.path("dc_2_hdb");
    std::uint32_t flags = (v.given("dc_sp") ? 1u : 0u) | (v.given("dc_p") ? 2u : 0u) |
                          (v.given("dc_ct") ? 4u : 0u) | (v.given("dc_mt") ? 8u : 0u);
    (void)flags;
    return;
  }
  if (v.given("hash")) {
    actions.digests(v.path("hash"), digest_ids());
    return;
  }
  // Several digest options in one run yield a single digest, the first one in the order of
  // digest_ids(). The hash option, tested earlier, passes the whole list instead.
  for (const auto& d : digest_ids()) {
    if (v.given(d.option)) {
      actions.digests(v.path(d.option), {d});
      return;
    }
  }
  if (v.given("utf8_no_bom")) {
    auto converter = CUTF8NoBOM::make(registry_);
    converter->convert(v.path("utf8_no_bom"), v.given("utf8_no_bom_nrds"));
    return;
  }
  if (v.given("compress")) {
    actions.compress(v.path("compress"));
    return;
  }
  if (v.given("decompress")) {
    actions.decompress(v.path("decompress"));
    return;
  }
  if (v.given("sign")) {
    actions.sign(v.path("sign"), v.path_or_empty("sign_x509"), v.path_or_empty("sign_pri"),
                 v.given("sign_passwd") ? v.text("sign_passwd") : std::string());
    return;
  }
  if (v.given("verify_sign")) {
    actions.verify(v.path("verify_sign"), v.path_or_empty("verify_signer_cer"), v.path_or_empty("verify_root_ca"));
    return;
  }
  if (v.given("dsrr_src")) {
    // The run condition is checked before the record is made, so a refused run leaves no record
    // file behind. As this test stands before the one for dsrr_dst, a run with both options
    // records and does not restore.
    condition_.check_run_condition(true);
    const fs::path source = v.path("dsrr_src");
    // The default is a relative path and so depends on the current directory. The restore branch
    // uses the same default, so a record made without dsrr_log is found again from the same
    // directory.
    const fs::path record = v.given("dsrr_log") ? v.path("dsrr_log") : fs::path("log") / "dsrr.log";
    {
      // The inner block ends the object's life before compression starts, so its closing banner is
      // printed right after the recording.
      auto dsrr = std::make_shared<CDSRR>(registry_);
      dsrr->record(source, record, v.given("dsrr_nrds"));
    }
    auto compressor = vorn::required(registry_->get_compress(), "bad compress init!");
    // Runs only after record has returned, when the file is complete under its final name. The
    // compressed copy goes beside it: log/dsrr.log gives log/dsrr.log.bin.
    compressor->compress_file(vorn::from_fs_path(record), vorn::from_fs_path(record.string() + ".bin"));
    return;
  }
  if (v.given("dsrr_dst")) {
    // The restore writes into the monitored tree: root only, from wherever
    // the tool lies.
    condition_.require_admin();
    const fs::path destination = v.path("dsrr_dst");
    const fs::path record = v.given("dsrr_log") ? v.path("dsrr_log") : fs::path("log") / "dsrr.log";
    // Without the option the limit is the largest 64-bit value, which leaves the recorded sizes as
    // they are when restore takes them modulo this number.
    const std::uint64_t largest = v.count("dsrr_max_file_size", ~0ull);
    auto dsrr = std::make_shared<CDSRR>(registry_);
    dsrr->restore(destination, record, largest, v.given("dsrr_overwrite"));
    return;
  }
  // Both options are needed; with just one of them the run goes on to the later tests.
  if (v.given("wk_r") && v.given("wk_p")) {
    actions.trigger_wicket(v.path("wk_r"), v.text("wk_p"));
    return;
  }
  if (v.given("nc_cancel") || v.given("nc_some") || v.given("nc_da")) {
    condition_.check_run_condition(false);
    auto master = std::make_shared<CSendCmdToMaster>(registry_);
    print_line_("Try net control...");
    // If several of the three options are given, nc_cancel wins over nc_some, and nc_some over
    // nc_da; mode 3 therefore means that only nc_da was given.
    const std::uint32_t mode = v.given("nc_cancel") ? 1 : v.given("nc_some") ? 2 : 3;
    const std::string address = master_address("nc_rma");
    const std::uint16_t port = master_port("nc_rmp");
    master->net_control(address, port, mode);
    return;
  }
  if (v.given("fos_src")) {
    condition_.check_run_condition(true);
    // The same option holds either literal text or a path. When it is text, the path argument
    // stays empty, so the text is not read as a path.
    const bool is_text = v.given("fos_src_is_str");
    actions.copy_security(v.text("fos_src"), is_text ? fs::path() : v.path("fos_src"), is_text,
                          v.path_or_empty("fos_dst"), v.given("fos_protect"));
    return;
  }
  if (v.given("enable_cloud_comm")) {
    // The lambda holds a reference to the caller's printer and not to this object, so that printer
    // must live as long as the lambda may be called.
    const CPrintLine& print = print_line_;
    auto enable = std::make_shared<CEnableCloudComm>(
        registry_, std::make_shared<CEnableCloudComm::Printer>([&print](const std::string& t) { print(t); }));
    enable->enable();
    return;
  }
  if (v.given("b64_enc")) {
    // One switch, b64_f, serves both directions: it makes the value a file path for encoding and
    // decoding alike, and without it the value itself is the input.
    const bool is_file = v.given("b64_f");
    actions.base64_encode(v.text("b64_enc"), is_file, is_file ? v.path("b64_enc") : fs::path());
    return;
  }
  if (v.given("b64_dec")) {
    const bool is_file = v.given("b64_f");
    actions.base64_decode(v.text("b64_dec"), is_file, is_file ? v.path("b64_dec") : fs::path());
    return;
  }
  if (v.given("fwall") || v.given("cfwall")) {
    condition_.check_run_condition(false);
    auto master = std::make_shared<CSendCmdToMaster>(registry_);
    // With both options given, fwall wins and the levels are forced. The two commands share the
    // fwall_rma and fwall_rmp options.
    const bool force = v.given("fwall");
    print_line_(force ? "Force write all level logs..." : "Cancel force write all level logs...");
    const std::string address = master_address("fwall_rma");
    const std::uint16_t port = master_port("fwall_rmp");
    master->send_plain(address, port, force ? IPC_CMD_FORCE_ALL_LOG_LEVELS : IPC_CMD_CANCEL_ALL_LOG_LEVELS);
    return;
  }
  if (v.given("update")) {
    condition_.check_run_condition(false);
    auto master = std::make_shared<CSendCmdToMaster>(registry_);
    print_line_("Do update product...");
    const std::string address = master_address("update_rma");
    const std::uint16_t port = master_port("update_rmp");
    master->send_plain(address, port, IPC_CMD_UPDATE_PRODUCT);
    return;
  }
  if (v.given("grf")) {
    auto generator = std::make_shared<CGenerateRandomFile>(registry_);
    print_line_("Generate Random File...");
    generator->generate(v.path("grf"), v.count("grf_size", 4096));
    return;
  }
  if (v.given("bth_src")) {
    auto converter = std::make_shared<CBinToHex>(registry_);
    print_line_("Convert Binary File To Hex String File...");
    const fs::path destination = v.path_or_empty("bth_dst");
    converter->convert(v.path("bth_src"), destination);
    return;
  }
  if (v.given("cf_da") || v.given("cf_opt")) {
    auto show = std::make_shared<CShowCreateFilePara>(registry_);
    // Unlike the other branches, this one can answer two options in the same run, the access value
    // first.
    if (v.given("cf_da")) show->show_access(v.text("cf_da"));
    if (v.given("cf_opt")) show->show_options(v.text("cf_opt"));
    return;
  }
  if (v.given("f_sym")) {
    auto finder = std::make_shared<CFindAllSymlink>(registry_);
    finder->find(v.path("f_sym"));
    return;
  }
  if (v.given("listen") || v.given("conn")) {
    net_test();
    return;
  }
  // Reached when no command matched, which includes incomplete pairs such as www_restore without
  // www_backup_save.
  std::cout << options_.all() << std::endl;
}

}  // namespace vorn::fixwright
