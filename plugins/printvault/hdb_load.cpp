// Signature check and load of an HDB file: the header is checked here, the
// node area is cut at record starts and restored by tasks on the read pool.
#include <algorithm>
#include <atomic>
#include <boost/interprocess/streams/bufferstream.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "hash_db_impl.h"
#include "hdb_format.h"
#include "vorn/log_ids.h"
#include "vorn/printvault.h"

using namespace vorn::hdb;
using vorn::log_id::PRINTVAULT;

// Shared by the restore tasks of one load; they may outlive it.
struct CHdbLoadState {
  // Records that restore_one_node took without an error. A file it passes over because it is not
  // on disk counts as well, so this can be higher than the number of nodes filed.
  std::atomic<std::uint64_t> restored{0};
  // Records refused for an illegal name.
  std::atomic<std::uint64_t> skipped{0};
  // Set by a task that stopped on an error. The other slices do not look at it and run on to their
  // own end; restore_leaves reads it after the last wait.
  std::atomic<bool> failed{false};
  // Set when the load has ended: tasks still running leave the tree alone.
  std::atomic<bool> abort{false};
};

// One slice of the node area, from one record start to the next slice.
class CRestoreLeavesHelper {
 public:
  // length is worked out from the parameters, not from the members start and end, because it is
  // declared before them and so is initialised first.
  CRestoreLeavesHelper(std::uint8_t* exit, const std::uint8_t* slice_start, const std::uint8_t* slice_end,
                       std::shared_ptr<const std::wstring> hdb_path,
                       std::shared_ptr<CHdbLoadState> load_state, CBufPtr bytes, CClock::steady_point now)
      : exit_flag(exit),
        length(slice_end > slice_start ? static_cast<std::uint64_t>(slice_end - slice_start) : 0),
        start(slice_start),
        end(slice_end),
        path(std::move(hdb_path)),
        load(std::move(load_state)),
        data(std::move(bytes)),
        start_time(now) {
    if (end <= start) throw std::runtime_error("[rlh]Bad pos!");
  }

  // The policy's exit byte, or null when there is none to watch. Nothing here keeps it alive, so
  // it has to outlast the tasks.
  std::uint8_t* exit_flag;
  std::uint64_t length;
  const std::uint8_t* start;
  const std::uint8_t* end;
  std::shared_ptr<const std::wstring> path;
  std::shared_ptr<CHdbLoadState> load;
  // Keeps the bytes of the slice alive for as long as the task runs.
  CBufPtr data;
  // Guards done. The task sets done and notifies under this mutex, so the waiting loader cannot
  // miss the signal between its test and its sleep.
  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
  // Taken when the slice is cut, before the task is submitted, so time spent queued in the pool
  // counts against the restore timeout.
  CClock::steady_point start_time;
};

namespace {

// Reads exactly n bytes of a record; a record that runs past its slice is refused.
void read_part(std::istream& in, void* out, std::size_t n, std::uint64_t& consumed, const std::string& path) {
  // consumed grows by what was really read, even on a short read, so it stays in step with the
  // stream position.
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
  auto got = static_cast<std::size_t>(in.gcount());
  consumed += got;
  if (got != n) throw std::runtime_error("[HDBI,rlnk]HDB file corrupted-9.File=\"" + path + "\"");
}

std::string read_text(std::istream& in, std::size_t n, std::uint64_t& consumed, const std::string& path) {
  std::string text(n, '\0');
  if (n) read_part(in, text.data(), n, consumed, path);
  return text;
}

}  // namespace

void CHashDBImpl::log_line(std::uint32_t level, const std::string& text) {
  log_->log_at(level, PRINTVAULT, text);
}

// Returns false, with a critical log line, for missing buffers, a file shorter than the header, an
// empty signature or a signature that does not match. It changes nothing in the tree, so a refusal
// leaves the HDB as it was.
bool CHashDBImpl::verify_hdb_file(const std::string& path_text, const CBufPtr& hdb_data,
                                  const CBufPtr& sig_data) {
  const std::string where = translate(" [HDB]=") + path_text;
  if (!hdb_data || !sig_data) {
    log_->log_critical(PRINTVAULT, translate("[hdbi,hpv] Bad logic!") + where);
    return false;
  }
  if (hdb_data->cbuf_size() < HDB_HEADER_SIZE) {
    log_->log_critical(PRINTVAULT, translate("HDB file size NOT correct,current=") +
                                       std::to_string(hdb_data->cbuf_size()) + translate(",expected=") +
                                       std::to_string(HDB_HEADER_SIZE) + where);
    return false;
  }
  if (sig_data->cbuf_size() == 0) {
    log_->log_critical(PRINTVAULT, translate("HDB PKCS#7 digital signature file size NOT correct,current=") +
                                       std::to_string(sig_data->cbuf_size()) + where);
    return false;
  }
  // good stays false when making the verifier or checking the data throws, and a null verifier
  // leaves it false too. A throw is logged with its own text and then falls into the common
  // refusal below.
  bool good = false;
  try {
    auto verifier = crypto_->crypto_make_hdb_verifier(L"", L"");
    good = verifier && verifier->pkcs7_verify_data(hdb_data->cbuf_data(), hdb_data->cbuf_size(), sig_data);
  } catch (...) {
    // No trust anchor to check against: the file cannot be taken.
    log_->log_critical(PRINTVAULT, vorn::failure_text(*utility_, "hdbi,hpv") + where);
  }
  if (!good) {
    log_->log_critical(
        PRINTVAULT, translate("HDB file PKCS#7 digital signature verify failure! HDB file damaged!") + where);
    return false;
  }
  log_->log_notice(PRINTVAULT, translate("HDB file PKCS#7 digital signature verify passed.") + where);
  return true;
}

void CHashDBImpl::warn_large_node_count(std::uint64_t count) {
  // Only logs and never stops a load. The limit itself is still quiet: 900000 nodes give no
  // warning, 900001 can.
  if (!utility_->util_flag12() || count <= HDB_LARGE_NODE_COUNT) return;
  log_->log_error(PRINTVAULT,
                  translate("[Attention] It is strongly recommend than you should use 64-bit version(current "
                            "product) because nodes need to restore/write ") +
                      std::to_string(count) + translate(" is larger than ") +
                      std::to_string(HDB_LARGE_NODE_COUNT) + ",[HDB path]=" + hdb_path_utf8_);
}

// Loads the tree once. Bad data mostly comes back as false, but a second call after a successful
// load, a node area without a record start and a restore timeout throw, so callers need to handle
// both. loaded_ turns true only at the very end.
bool CHashDBImpl::read_hdb_file(std::uint8_t* policy_exit, bool verify, const std::string& path_text,
                                const CBufPtr& hdb_data, const CBufPtr& sig_data) {
  auto stopwatch = utility_->util_make_stopwatch();
  // Held exclusively for the whole load, including the wait for the restore tasks. Those tasks
  // change the tree under this hold and must not take tree_lock_ themselves, or they would block
  // until the wait times out.
  std::unique_lock<std::shared_mutex> lock(tree_lock_);
  if (loaded_) throw std::runtime_error(translate("[hdbi,rmhdfd]Can NOT call more than once!"));
  if (verify && !verify_hdb_file(path_text, hdb_data, sig_data)) return false;
  const std::string where = translate(" [HDB]=") + path_text;
  if (!hdb_data || hdb_data->cbuf_size() == 0) {
    log_->log_critical(PRINTVAULT, translate("[hdbi,rmhdfd] Bad hdb data!") + where);
    return false;
  }
  if (!sig_data || sig_data->cbuf_size() == 0) {
    log_->log_critical(PRINTVAULT, translate("[hdbi,rmhdfd] Bad sig data!") + where);
    return false;
  }

  CBufPtr head = utility_->util_make_buf(HDB_HEADER_SIZE);
  boost::interprocess::ibufferstream in(reinterpret_cast<const char*>(hdb_data->cbuf_data()),
                                        hdb_data->cbuf_size());
  in.read(reinterpret_cast<char*>(head->cbuf_data()), HDB_HEADER_SIZE);
  const Header header = decode_header(head->cbuf_data());
  auto refuse = [&](const std::string& text) {
    log_->log_critical(PRINTVAULT, text);
    return false;
  };
  // The magic comes first, since no other field means anything without it, and the version second,
  // since it decides how the rest is read.
  if (header.magic != HDB_MAGIC)
    return refuse(translate("[HDBI,rmhdfd]HDB file corrupted-0.[HDB]=") + path_text);
  if (header.version != HDB_VERSION)
    return refuse(translate("[HDBI,rmhdfd]HDB file version is ") +
                  translate(header.version < HDB_VERSION ? "older" : "newer") +
                  translate(" than program.File = ") + path_text);
  if (header.header_size > HDB_HEADER_SIZE)
    return refuse(translate("[HDBI,rmhdfd]HDB file corrupted-1.[HDB]=") + path_text);
  // Hashes made with another algorithm could never match what this policy computes, so the file's
  // algorithm has to be the one this object was built with.
  if (header.hash_algorithm != hash_algorithm_)
    return refuse(translate("[HDBI,rmhdfd]HDB file corrupted-2.[HDB]=") + path_text);
  if (header.hash_alg_info != hash_alg_info_)
    return refuse(translate("[HDBI,rmhdfd]HDB file corrupted-3.[HDB]=") + path_text);

  // Has to be set before the restore tasks start: they use it to convert paths and to decide
  // whether attributes are taken over.
  file_is_windows_ = header.is_windows != 0;
  file_platform_flag2_ = header.platform_flag2 != 0;
  if (!utility_->util_is_current_platform(file_is_windows_))
    log_->log_error(PRINTVAULT,
                    translate("[Attention] Attributes and security attributes are both ignored because of "
                              "current HDB file is generate from different OS Platform.[HDB]=") +
                        path_text);
  // All ones is what rdm_ holds before a load, so a file with that value could not be told from no
  // HDB at all.
  if (header.rdm == ~0ull) return refuse(translate("[HDBI,rmhdfd]HDB file corrupted-6.[HDB]=") + path_text);
  // Slice offsets are 32-bit counts.
  if (hdb_data->cbuf_size() - HDB_HEADER_SIZE > std::numeric_limits<std::uint32_t>::max())
    return refuse(translate("[HDBI,rmhdfd]HDB file node area of 4 GiB or more is NOT supported.[HDB]=") +
                  path_text);
  rdm_.store(header.rdm);

  // The root, the index and the change counter start afresh together, so nothing left from an
  // earlier refused load mixes with the new nodes.
  make_root_node();
  index_->clear();
  change_counter_.store(~0ull);

  auto load = std::make_shared<CHdbLoadState>();
  // With a count of zero the node area is not looked at, and the load succeeds with the root
  // alone.
  if (header.node_count != 0) {
    log_->log_notice(PRINTVAULT, translate("Loading HDB.Nodes need to restore=") +
                                     std::to_string(header.node_count) + where);
    warn_large_node_count(header.node_count);
    const bool whole = restore_leaves(policy_exit, hdb_data, utility_->util_utf8_to_wide(path_text), load);
    // Records with an illegal name count as seen, so they do not refuse the file. With 100 nodes
    // expected, 98 restored and 2 skipped make 100 and the load goes on, ending in the error-level
    // message below; 97 and 2 make 99 and it is refused.
    const std::uint64_t seen = load->restored + load->skipped;
    if (!whole || seen < header.node_count) {
      // A tree with records missing is never handed out as the policy's HDB.
      log_->log_critical(PRINTVAULT,
                         translate("[HDBI,rmhdfd]HDB file NOT loaded, records missing or damaged.Restore "
                                   "nodes=") +
                             std::to_string(load->restored.load()) + translate(",nodes need to restore=") +
                             std::to_string(header.node_count) + where);
      return false;
    }
  }
  loaded_ = true;
  const std::uint64_t restored = load->restored;
  std::string speed;
  stopwatch->stopwatch_speed_text(speed, restored);
  speed = " [time]=" + stopwatch->stopwatch_elapsed_text() + " [speed]=" + speed;
  const std::string tail = speed + where + " [RDM]=" + utility_->util_u64_to_text(rdm_.load());
  if (restored == header.node_count)
    log_->log_notice(PRINTVAULT, translate("HDB loaded.Restore nodes=") + std::to_string(restored) + tail);
  else
    log_->log_error(PRINTVAULT, translate("HDB loaded.But restore nodes=") + std::to_string(restored) +
                                    translate(",nodes need to restore=") + std::to_string(header.node_count) +
                                    tail);
  return true;
}

// Cuts the node area into slices of whole records, gives each to the read pool and waits for them
// one after another. Returns false when a task failed; throws when no record start is found or a
// wait runs out.
bool CHashDBImpl::restore_leaves(std::uint8_t* policy_exit, const CBufPtr& hdb_data, const std::wstring& path,
                                 const std::shared_ptr<CHdbLoadState>& load) {
  auto vault = vorn::required(registry_->get_printvault(), "bad printvault init!");
  CTaskcrewPtr pool = vorn::required(vault->get_read_pool(), "[hdbi,rl] bad read pool!");
  // At least one, because the area length is divided by it to get the slice size.
  const std::uint32_t workers = std::max<std::uint32_t>(1, pool->get_max_threads());
  const std::uint8_t* area = hdb_data->cbuf_data() + HDB_HEADER_SIZE;
  const std::uint8_t* end = hdb_data->cbuf_data() + hdb_data->cbuf_size();
  // The cast loses nothing, since read_hdb_file has refused node areas above 4294967295 bytes.
  const auto length = static_cast<std::uint32_t>(end - area);
  const std::uint32_t slice = length / workers;
  auto shared_path = std::make_shared<const std::wstring>(path);
  const std::string quoted = "\"" + utility_->util_wide_to_utf8(path) + "\"";

  // Bytes before the first record start are skipped. From there the slices are
  // cut by walking the fixed parts and their lengths, so a tag and marker that
  // happen to lie inside a record (a path holding ')' before a record whose
  // time holds FA FB FC FD) never pass for a record start.
  const std::uint8_t* first = find_record_start(area, end);
  if (first == end) throw std::runtime_error("[HDBI,rmhdfd]HDB file corrupted-8.1.File=" + quoted);
  std::vector<std::shared_ptr<CRestoreLeavesHelper>> slices;
  auto add_slice = [&](const std::uint8_t* from, const std::uint8_t* to) {
    slices.push_back(std::make_shared<CRestoreLeavesHelper>(policy_exit, from, to, shared_path, load,
                                                            hdb_data, clock_->steady_now()));
  };
  const std::uint8_t* slice_start = first;
  for (const std::uint8_t* pos = first; pos < end;) {
    // A damaged record stays in the last slice, whose task reports it.
    if (!is_record_start(pos, end)) break;
    const NodeHeader record = decode_node_header(pos);
    // Summed in 64 bits from the four stored lengths: a hash of 32 and a path of 10 bytes with no
    // security text or link give 41 + 32 + 10 = 83.
    const std::uint64_t length = HDB_NODE_HEADER_SIZE + std::uint64_t{record.hash_length} +
                                 record.path_length + record.security_length + record.link_length;
    if (length > static_cast<std::uint64_t>(end - pos)) break;
    pos += length;
    // A slice closes at the first record end at or past the target size. An area of 1000 bytes and
    // 4 workers aim at 250; with records of 100 bytes the cuts fall at 300, 600 and 900, and the
    // last slice holds the remaining 100. No cut is made at end, so the last slice is never empty.
    if (pos < end && static_cast<std::uint64_t>(pos - slice_start) >= slice) {
      add_slice(slice_start, pos);
      slice_start = pos;
    }
  }
  add_slice(slice_start, end);

  // However the wait ends, tasks still running stop before their next record.
  struct Abort {
    CHdbLoadState& load;
    // Runs on a normal return and on a throw alike. The tasks share ownership of the load state,
    // so one that is still running can read the flag after the loader has left.
    ~Abort() { load.abort = true; }
  } abort_after{*load};
  // A weak reference, so a task waiting in the queue does not keep the HDB alive. One that starts
  // after the HDB has gone only marks its slice done.
  std::weak_ptr<CHashDBImpl> weak = weak_from_this();
  for (auto& helper : slices) {
    pool->submit(std::make_shared<std::function<void()>>([weak, helper] {
      if (auto self = weak.lock()) {
        self->restore_leaf_nodes_thread(*helper);
      } else {
        std::lock_guard<std::mutex> lock(helper->mutex);
        helper->done = true;
        helper->condition.notify_all();
      }
    }));
  }
  log_->log_debug(PRINTVAULT, translate("Restore leaves worker thread(s)=") + std::to_string(slices.size()));
  log_->log_debug(PRINTVAULT, translate("Waiting all nodes to be restored,path=") + hdb_path_utf8_);

  // Caps the configured value at about 3.2e12 ms. Without the cap a huge unsigned setting would
  // turn negative in the cast, or overflow when added to the start time.
  constexpr std::int64_t kCentury = 100LL * 366 * 24 * 3600 * 1000;
  const auto timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(restore_timeout_ms_, kCentury)));
  for (auto& helper : slices) {
    std::unique_lock<std::mutex> lock(helper->mutex);
    // What is left of the slice's own time, not a fresh timeout for each wait. With a timeout of
    // 60 s, when the first slice took 50 s the second gets about 10 s more, so the whole wait
    // stays near one timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(helper->start_time + timeout -
                                                                      clock_->steady_now());
    if (!clock_->wait_for(helper->condition, lock, vorn::bounded_wait(left.count()),
                          [&] { return helper->done; })) {
      const std::string text =
          translate("[hdbi,rlne] Please contact product manufacturer for technique support. path=") +
          hdb_path_utf8_ + pool->dump();
      log_->log_fatal(vorn::log_id::PRINTVAULT_RESTORE, text);
      throw std::runtime_error(text);
    }
    log_->log_debug(PRINTVAULT, translate("One restore nodes thread exited,path=") + hdb_path_utf8_);
  }
  // Each task sets failed before it marks its slice done, so after the last wait the flag is
  // final.
  return !load->failed;
}

// Restores the records of one slice in file order. No error leaves the function from the restore
// loop: it becomes load.failed, and done is set afterwards, so the loader learns of a failure
// without waiting for the timeout.
void CHashDBImpl::restore_leaf_nodes_thread(CRestoreLeavesHelper& slice) {
  CHdbLoadState& load = *slice.load;
  const std::string suffix = " [path]=\"" + utility_->util_wide_to_utf8(*slice.path) + "\"";
  auto event = [&](const std::string& text, std::uint32_t level) {
    utility_->util_log_event(PRINTVAULT, text + suffix, level);
  };
  event("[Thread:Restore Leave Nodes][Create]", vorn::log_level::DEBUG);
  boost::interprocess::ibufferstream in(reinterpret_cast<const char*>(slice.start), slice.length);
  std::uint64_t consumed = 0;
  try {
    while (consumed < slice.length) {
      if (load.abort) throw std::runtime_error("Restore leave nodes aborted because of: HDB load ended.");
      try {
        restore_one_node(in, *slice.path, consumed);
        std::uint64_t restored = ++load.restored;
        // The counter is shared by all slices, and each increment yields a different value, so
        // each multiple of 10000 is logged by one task only.
        if (restored % 10000 == 0)
          event("[Thread:Restore Leave Nodes][Current-Leaves-Counter]=" + std::to_string(restored),
                vorn::log_level::DEBUG);
      } catch (const CBadObjNameError& e) {
        // An illegal name is found by get_or_create_node, after the whole record has been read.
        // The stream already stands at the next record, so the loop can simply go on; other errors
        // end the slice.
        ++load.skipped;
        event(std::string("[HDBI,trln,son,bad obj name exception] info=") + e.what(),
              vorn::log_level::CRITICAL);
      }
      // The policy sets its exit byte from another thread.
      if (slice.exit_flag && std::atomic_ref<std::uint8_t>(*slice.exit_flag).load(std::memory_order_relaxed))
        throw std::runtime_error("Restore leave nodes aborted because of: Policy need exit.");
    }
  } catch (...) {
    load.failed = true;
    event(vorn::failure_text(*utility_, "HDBI,trln"), vorn::log_level::CRITICAL);
  }
  event("[Thread:Restore Leave Nodes][Exit]", vorn::log_level::DEBUG);
  std::lock_guard<std::mutex> lock(slice.mutex);
  slice.done = true;
  slice.condition.notify_all();
}

// Reads the fixed part and then hash, path, security text and link in the order the file stores
// them, and files the result as a node. It runs on several pool threads at once under the loader's
// tree lock.
void CHashDBImpl::restore_one_node(std::istream& in, const std::wstring& path, std::uint64_t& consumed) {
  const std::string quoted = utility_->util_wide_to_utf8(path);
  // Zeroed so that a short read is caught by the checks below: with 40 bytes left in the slice,
  // the last marker byte stays 0 instead of 0xFD and the record is refused.
  std::uint8_t fixed[HDB_NODE_HEADER_SIZE] = {};
  in.read(reinterpret_cast<char*>(fixed), HDB_NODE_HEADER_SIZE);
  consumed += static_cast<std::uint64_t>(in.gcount());
  const NodeHeader record = decode_node_header(fixed);
  if (record.tag != HDB_NODE_TAG)
    throw std::runtime_error("[HDBI,rlnk]HDB file corrupted-7.File=\"" + quoted + "\"");
  if (!record.marker_ok) throw std::runtime_error("[HDBI,rlnk]HDB file corrupted-8.File=\"" + quoted + "\"");

  const bool is_dir = record.is_dir != 0;
  std::string hash_text;
  if (record.hash_length) {
    std::string bytes = read_text(in, record.hash_length, consumed, quoted);
    hash_text = crypto_->crypto_hash_bytes_to_text(bytes.data(), bytes.size());
  }
  std::wstring relative;
  if (record.path_length) {
    std::string local;
    utility_->util_local_path_form(local, read_text(in, record.path_length, consumed, quoted),
                                   file_is_windows_);
    relative = utility_->util_utf8_to_wide(local);
  }
  // Read even when the file comes from another platform and the text is dropped later, because the
  // stream has to move past it to reach the link and the next record.
  std::string security = read_text(in, record.security_length, consumed, quoted);
  std::string link = read_text(in, record.link_length, consumed, quoted);

  // A file record without size, hash or link describes no content yet. When the file is not on
  // disk either, no node is made, and the caller still counts the record as restored.
  if (!is_dir && record.size == 0 && hash_text.empty() && link.empty()) {
    std::wstring full = full_path_of(relative);
    if (!utility_->util_path_exists(full, 1)) {
      log_->log_warning(PRINTVAULT, translate("File is NOT ready,we ignore it currently.File=") +
                                        utility_->util_wide_to_utf8(full));
      return;
    }
  }
  const bool same_platform = utility_->util_is_current_platform(file_is_windows_);
  // The fill runs under the parent's child lock, so two tasks that meet the same path do not write
  // one node together. It moves security and link out, so neither may be used after this call.
  auto node = get_or_create_node(relative, [&](CHashNode& n) {
    n.is_dir = is_dir;
    if (is_dir && hash_text.empty())
      n.file_hash.reset();
    else
      n.file_hash.assign(hash_text);
    n.modify_time = record.modify_time;
    n.size = record.size;
    // Creation time, attributes, security text and link target mean something only on the platform
    // that wrote them. Modify time and size are taken from any file.
    if (same_platform) {
      n.create_time = record.create_time;
      n.attributes = record.attributes;
      n.security_data = std::move(security);
      n.rare.set_symlink_target(std::move(link));
    }
  });
  // Comes after the fill, when the node carries its hash. Nodes without a hash stay out of the
  // index and are found by path only.
  if (!hash_text.empty()) index_->add(node);
}
