/*
 * Samples the system about once a second on a thread of its own and sends what was due to the
 * master as one report. Messages from the master set the intervals and the network card; the
 * sampling thread reads both, so config_mutex_ guards them together with the network counters.
 * Sampling waits until the kernel is linked, which the configuration message brings about.
 */
#include "sysglean_kernel.h"

#include <sys/statvfs.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <thread>

#include "drive_roots.h"
#include "vorn/exc_text.h"

using namespace std::chrono_literals;
using vorn::helper::IpcCode;

namespace vorn::sysglean {

namespace {
constexpr std::uint64_t kMiB = 1048576;
// Counted in passes of sample_loop, each of which sleeps one second.
constexpr std::uint64_t kRenewEvery = 60;
// Indexes into the intervals, so the order must be that of the configuration message.
enum Interval { kCpu, kMemory, kDrives, kNetwork };
}  // namespace

vorn::helper::HelperProfile CSysglean_Kernel::profile() {
  vorn::helper::HelperProfile p;
  p.caption = "OS Information Gather and Report Program Options";
  p.log_file = "sysglean.log";
  p.lock_prefix = "sygl_";
  p.lock_message = "[sysglean]Only one instance can be run at a time. We must exit.[mtx]=";
  p.start_tag = "sysgleank,s";
  p.plugin_tag = "sysgleank,pgc";
  p.bad_ipc_text = "[sysgleank,dw]bad ipc init!";
  p.exit_text = "We should exit now...";
  p.name_status_texts("OS information gather and report program");
  p.status_to_stdout = true;
  p.hello = IpcCode::hello_os_info;
  p.connect_watchdog = true;
  return p;
}

// profile() runs before the base is built, so it must not use any member of the object.
CSysglean_Kernel::CSysglean_Kernel() : CHelperKernel(profile()) {}

// Reads the figures that make_hello sends, so it has to run before the hello is made. Memory that
// cannot be read is given as 0.
void CSysglean_Kernel::prepare() {
  CQELSigar sigar;
  cpu_count_ = sigar.cpu_count();
  auto mem = sigar.memory();
  total_memory_ = mem ? mem->first : 0;
}

void CSysglean_Kernel::start_own_threads() {
  auto self = std::static_pointer_cast<CSysglean_Kernel>(shared_from_this());
  // The thread is detached; its copy of self keeps the object alive until sample_loop returns.
  std::thread([self] { self->sample_loop(); }).detach();
  status_line(profile_.working_text);
  start_watchdog();
}

CBufPtr CSysglean_Kernel::make_hello() {
  const auto bytes = vorn::helper::encode_os_info_hello({utility()->util_current_pid(), total_memory_, cpu_count_});
  auto buf = make_buf(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf->cbuf_data());
  return buf;
}

void CSysglean_Kernel::on_disconnected() {
  std::lock_guard<std::mutex> lock(config_mutex_);
  // The intervals the last master set are dropped, while the chosen card and its counters stay.
  config_ = Config{};
}

void CSysglean_Kernel::on_message(std::uint32_t code, const CBufPtr& payload) {
  if (code == vorn::helper::code_of(IpcCode::os_info_config)) {
    on_os_info_config(payload);
  } else if (code == vorn::helper::code_of(IpcCode::monitor_nic)) {
    on_nic_choice(payload);
  }
}

void CSysglean_Kernel::on_os_info_config(const CBufPtr& payload) {
  // A payload too short for its 32 bytes counts as none.
  if (!payload) return;
  auto c = vorn::helper::decode_os_info_config(payload->cbuf_data(), payload->cbuf_size());
  if (!c) return;
  std::lock_guard<std::mutex> lock(config_mutex_);
  config_.master = static_cast<std::int64_t>(c->master);
  for (int i = 0; i < 6; ++i)
    if (c->intervals[i]) config_.intervals[i] = c->intervals[i];
  // Set after the intervals are stored, so that a pass let through by it samples with the new
  // ones.
  set_linked(true);
}

void CSysglean_Kernel::on_nic_choice(const CBufPtr& payload) {
  if (!payload) return;
  auto mac = vorn::helper::decode_monitor_nic(payload->cbuf_data(), payload->cbuf_size());
  if (!mac) return;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    chosen_card_ = *mac;
    // The old card's totals must not be the base for the new card's differences.
    sent_total_ = received_total_ = sent_since_ = received_since_ = 0;
  }
  status_line(mac->empty() ? "Do NOT monitor network card now." : "Monitor network card: " + *mac);
}

std::shared_ptr<CDriveInfoList> CSysglean_Kernel::scan_drives() {
  auto out = std::make_shared<CDriveInfoList>();
  for (const auto& root : drive_roots()) {
    // Kept per drive, so that one that fails is reported and the others are still listed.
    std::string failure;
    try {
      struct statvfs st {};
      if (::statvfs(root.c_str(), &st) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "statvfs");
      const std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
      // Counts all free blocks, those reserved for the superuser included.
      const std::uint64_t free = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
      if (total == 0) throw std::runtime_error("bad capacity!");
      auto drive = std::make_shared<CDriveRecordImpl>();
      drive->set_name(root);
      // Whole MiB, rounded down: 262144 blocks of 4096 bytes are 1024 MiB.
      drive->set_free_mib(free / kMiB);
      drive->set_total_mib(total / kMiB);
      out->push_back(drive);
    } catch (const boost::system::system_error& e) {
      // A drive that cannot be asked at all (not permitted) is passed over quietly.
      if (e.code().value() != 1) failure = vorn::failure_text(*utility(), "sysgleank,gads");
    } catch (...) {
      failure = vorn::failure_text(*utility(), "sysgleank,gads");
    }
    if (!failure.empty()) status_line(failure + ", drive=" + root);
  }
  return out;
}

void CSysglean_Kernel::sample_loop() {
  std::unique_ptr<CQELSigar> sigar;
  auto c = clock();
  for (std::uint64_t pass = 0; !exit_requested(); ++pass) {
    std::string failure;
    try {
      // A fresh object finds cards added since the last one and starts a new CPU baseline. It is
      // made before the sleep, so that the first CPU figure spans about a second.
      if (pass % kRenewEvery == 0 || !sigar) sigar = std::make_unique<CQELSigar>();
      c->sleep_for(1s);
      if (is_linked()) sample_pass(pass, *sigar);
    } catch (...) {
      // Caught here because an exception leaving the thread would end the whole process.
      failure = vorn::failure_text(*utility(), "sysgleank,tmsi");
    }
    if (!failure.empty()) status_line(failure);
  }
}

void CSysglean_Kernel::sample_pass(std::uint64_t pass, CQELSigar& sigar) {
  vorn::helper::OsInfoReport report;
  bool sampled = false;
  {
    // Held for the whole sampling, the drive scan included, so a message that changes the set-up
    // waits until the pass is done.
    std::lock_guard<std::mutex> lock(config_mutex_);
    // An interval of 5 is due at passes 0, 5, 10 and so on. Passes are counted while not linked
    // too, so the first sample after a link may come later than the next pass.
    auto due = [&](Interval i) { return pass % config_.intervals[i] == 0; };
    if (due(kCpu)) {
      auto percent = sigar.cpu_percent();
      // The fraction is cut off: 25.9 is sent as 25. A figure that was due but could not be read
      // is sent as 0, while one not due keeps its 255.
      report.cpu_percent = percent ? static_cast<std::uint8_t>(*percent) : 0;
      sampled = true;
    }
    if (due(kMemory)) {
      auto mem = sigar.memory();
      report.mem_percent = mem ? static_cast<std::uint8_t>(mem->second) : 0;
      sampled = true;
    }
    if (due(kDrives)) {
      const auto drives = scan_drives();  // held: a range over *scan_drives() would outlive the list
      for (const auto& d : *drives) report.drives.push_back({d->get_name(), d->get_free_mib(), d->get_total_mib()});
      sampled = true;
    }
    if (due(kNetwork)) {
      if (!chosen_card_.empty()) {
        const auto [received, sent] = sigar.nic_bytes(chosen_card_);
        // A difference needs an earlier reading and a counter that has grown. Readings of 1000,
        // 1500 and 200 give 0, 500 and 0: the first has nothing before it, and the last went back,
        // as after a counter reset.
        received_since_ = received_total_ != 0 && received_total_ < received ? received - received_total_ : 0;
        sent_since_ = sent_total_ != 0 && sent_total_ < sent ? sent - sent_total_ : 0;
        received_total_ = received;
        sent_total_ = sent;
        sampled = true;
      } else {
        // Does not count as a sample, so without a card this alone sends no report.
        sent_total_ = received_total_ = sent_since_ = received_since_ = 0;
      }
    }
    // Copied on each pass, so a report sent between two network samples repeats the last network
    // figures.
    report.sent_total = sent_total_;
    report.received_total = received_total_;
    report.sent_since = sent_since_;
    report.received_since = received_since_;
  }
  if (!sampled) return;
  // Encoded and sent after the lock is released, so a slow send does not hold up the message
  // handlers.
  const auto bytes = vorn::helper::encode_os_info_report(report);
  send(IpcCode::os_info_report, bytes.data(), bytes.size());
}

}  // namespace vorn::sysglean
