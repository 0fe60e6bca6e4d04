// The file-system browsing commands: where the product keeps its data, the
// path separator and the network cards (26-28, 41, 43, 63); directory lists
// and file heads on a worker each (24, 25, 29-31, 42); the log's tail (87).
// Received paths are checked and resolved before anything is tested or
// opened: a list under a base directory stays under it after its links are
// resolved, and so does a browse while the browse-off marker exists.
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "host_cmds.h"
#include "twinhand.h"
#include "vorn/cfg.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/tunables.h"

namespace fs = std::filesystem;
namespace lvl = vorn::log_level;
using vorn::log_id::TWINHAND;
using vorn::twinhand::Accepted;

namespace {
// Limits on one reply: entries in a directory list, then bytes of file content (512 KiB) and of
// log tail (500 KiB).
constexpr std::size_t kMaxListItems = 4096;
constexpr std::size_t kMaxFileContent = 524288;
constexpr std::size_t kMaxLogTail = 512000;

// Decides how run_browse_request reads the path: relative to a base for these four, absolute for
// the other commands. A new list command with a base needs an entry here as well as in the label
// and base selections there, whose last branch is the HDB directory.
bool lists_under_base(std::uint32_t cmd) {
  return cmd == UADC_LIST_LOG_DIR || cmd == UADC_LIST_EVIDENCE_DIR || cmd == UADC_LIST_SYNC_BACKUP_DIR ||
         cmd == UADC_LIST_HDB_DIR;
}
}  // namespace

void CNetProactorActionOnAskDataImpl::register_browse_commands() {
  // One handler serves all six ids, so the command id is passed on for it to choose the answer.
  for (std::uint32_t id : {UADC_GET_LOG_DIR, UADC_GET_EVIDENCE_DIR, UADC_GET_SYNC_BACKUP_DIR, UADC_GET_HDB_DIR,
                           UADC_GET_PATH_SEPARATOR, UADC_GET_NIC_NAMES})
    register_command(id, Accepted::any,
                     [](CNetProactorActionOnAskDataImpl& self, std::uint32_t cmd, std::uint32_t no, const CBufPtr&,
                        const CNetLinkPtr& link) { self.on_get_product_info(cmd, no, link); });
  // These touch directories and files of unknown size, so each request gets its own thread and the
  // dispatching call returns at once.
  for (std::uint32_t id : {UADC_GET_FILE_LIST, UADC_GET_FILE_CONTENT, UADC_LIST_LOG_DIR, UADC_LIST_EVIDENCE_DIR,
                           UADC_LIST_SYNC_BACKUP_DIR, UADC_LIST_HDB_DIR})
    register_command(id, Accepted::any,
                     [](CNetProactorActionOnAskDataImpl& self, std::uint32_t cmd, std::uint32_t no,
                        const CBufPtr& body, const CNetLinkPtr& link) { self.start_browse_worker(cmd, no, body, link); });
  register_command(UADC_GET_LOG_TAIL, Accepted::server,
                   [](CNetProactorActionOnAskDataImpl& self, std::uint32_t, std::uint32_t no, const CBufPtr&,
                      const CNetLinkPtr& link) { self.on_get_log_tail(no, link); });
}

void CNetProactorActionOnAskDataImpl::on_get_product_info(std::uint32_t cmd, std::uint32_t request_no,
                                                          const CNetLinkPtr& link) {
  std::string name;
  std::string text;
  // An unset directory is sent as an empty text, without going through the conversion.
  auto wide = [this](const std::wstring& w) { return w.empty() ? std::string() : utility_->util_wide_to_utf8(w); };
  switch (cmd) {
    case UADC_GET_LOG_DIR:
      name = "log dir";
      text = wide(cfg_->cfg_get_log_dir());
      break;
    case UADC_GET_EVIDENCE_DIR:
      name = "evidence dir";
      text = wide(tunables_->get_evidence_dir());
      break;
    case UADC_GET_SYNC_BACKUP_DIR:
      name = "sync overwrite backup dir";
      text = wide(tunables_->get_sync_overwrite_backup_dir());
      break;
    case UADC_GET_HDB_DIR:
      name = "HDB dir";
      text = wide(tunables_->get_hdb_dir());
      break;
    case UADC_GET_PATH_SEPARATOR:
      name = "path separator";
      // Only the first character is sent; an empty separator stays empty, since substr(0, 1)
      // accepts it.
      text = utility_->util_path_separator().substr(0, 1);
      break;
    case UADC_GET_NIC_NAMES: {
      name = "all network card name";
      // The separator goes in front of every name but the first, so eth0 and lo become eth0@@@lo.
      for (const auto& n : utility_->util_list_nic_names(1)) text += (text.empty() ? "" : "@@@") + n;
      break;
    }
    default:
      // Reached only if an id is registered for this handler without a case above; throwing keeps
      // an empty text from being sent as its answer.
      throw std::runtime_error("Unhandled command id!");
  }
  log_peer_line(link, translate("Get ") + name + " ...", lvl::NOTICE, TWINHAND);
  link->net_link_reply(request_no, vorn::twinhand::text_buf(*utility_, text, true), false);
  log_peer_line(link, translate("Send ") + name + translate(" finished.[Result]=") + text, lvl::NOTICE, TWINHAND);
}

void CNetProactorActionOnAskDataImpl::start_browse_worker(std::uint32_t cmd, std::uint32_t request_no,
                                                          const CBufPtr& body, const CNetLinkPtr& link) {
  // The thread holds only a weak reference until it starts work, so a waiting request does not
  // keep the handler alive. If the handler is gone by then, the request ends without a reply. Once
  // locked, the handler lives until the request is finished. The body and the link are captured as
  // shared pointers, so they outlast the caller.
  std::weak_ptr<CNetProactorActionOnAskDataImpl> self = weak_from_this();
  std::thread([self, cmd, request_no, body, link] {
    if (auto handler = self.lock()) handler->run_browse_request(cmd, request_no, body, link);
  }).detach();
}

void CNetProactorActionOnAskDataImpl::run_browse_request(std::uint32_t cmd, std::uint32_t request_no,
                                                         const CBufPtr& body, const CNetLinkPtr& link) {
  // Declared outside the try block because the code after it needs all three: the answer to send,
  // the path for the log line and the failure text that decides between them.
  CBufPtr answer;
  std::string path;
  std::string failure;
  try {
    path = utility_->util_normal_received_path(vorn::twinhand::buf_to_string(body));
    const char* label = cmd == UADC_GET_FILE_CONTENT     ? "Get file content.[path]="
                        : cmd == UADC_GET_FILE_LIST      ? "Get file list.[path]="
                        : cmd == UADC_LIST_LOG_DIR       ? "Get log dir file list.[path]="
                        : cmd == UADC_LIST_EVIDENCE_DIR  ? "Get evidence dir file list.[path]="
                        : cmd == UADC_LIST_SYNC_BACKUP_DIR ? "Get sync overwrite backup dir file list.[path]="
                                                         : "Get HDB dir file list.[path]=";
    log_peer_line(link, translate(label) + path, lvl::NOTICE, TWINHAND);
    const bool under_base = lists_under_base(cmd);
    const std::wstring request = utility_->util_utf8_to_wide(path);
    // A list under a base takes a path relative to it (or none); the others an absolute one.
    const bool refused = (under_base ? !path.empty() && !vorn::twinhand::path_fault(path, false).empty()
                                     : !vorn::twinhand::path_fault(path, true).empty());
    if (refused || utility_->util_is_illegal_path(request)) throw std::runtime_error("Illegal path!");

    std::wstring target;
    if (under_base) {
      const std::wstring& base = cmd == UADC_LIST_LOG_DIR        ? cfg_->cfg_get_log_dir()
                                 : cmd == UADC_LIST_EVIDENCE_DIR ? tunables_->get_evidence_dir()
                                 : cmd == UADC_LIST_SYNC_BACKUP_DIR ? tunables_->get_sync_overwrite_backup_dir()
                                                                    : tunables_->get_hdb_dir();
      // Both sides of the comparison are resolved. If the base /var/a is a link to /data/a, the
      // request "x" resolves to /data/a/x, which is under /data/a but not under /var/a. Comparing
      // with the unresolved base would refuse it, and comparing an unresolved target would miss a
      // link that leads out.
      const std::wstring real_base = vorn::twinhand::canonical_path(base);
      target = vorn::twinhand::canonical_path(path.empty() ? base : utility_->util_join_path(base, request));
      if (!cfg_->cfg_is_path_under(real_base, target)) throw std::runtime_error("Illegal path!");
    } else {
      target = vorn::twinhand::canonical_path(request);
    }
    // While the marker exists, only the configuration directory may be browsed.
    if (!path.empty() && utility_->util_path_exists(cfg_->cfg_get_browse_off_file(), 1)) {
      const std::wstring config_dir = vorn::twinhand::canonical_path(cfg_->cfg_get_config_dir());
      if (under_base || !cfg_->cfg_is_path_under(config_dir, target))
        throw std::runtime_error("Browse file system from cloud is disabled by user!");
    }

    CSingleOpGuard guard(shared_from_this());
    std::wstring normal;
    // From here on the file system is reached through this form of the checked target; the
    // received text is used only in log lines.
    utility_->util_table_path_form(normal, target);
    const std::string normal_text = utility_->util_wide_to_utf8(normal);
    // Kept apart from the count so that the closing log line can tell an empty directory, logged
    // with 0 items, from a path that was not listed at all.
    bool listed_items = false;
    std::size_t count = 0;
    if (cmd == UADC_GET_FILE_CONTENT) {
      answer = utility_->util_read_file_buffer(normal, kMaxFileContent);
    } else {
      // A missing path is not a failure: it is logged, no list is built, and the peer gets an
      // empty buffer. A list request for something that is not a directory ends the same way.
      if (!utility_->util_path_exists(normal, 1))
        log_peer_line(link, translate("Obj path NOT exist! [path]=") + normal_text, lvl::NOTICE, TWINHAND);
      if (utility_->util_is_directory(normal)) {
        auto list = cfg_->cfg_make_file_list();
        if (!list) throw std::runtime_error("bad file list!");
        std::vector<CFileItemPtr> items;
        std::error_code ec;
        fs::directory_iterator it(vorn::to_fs_path(normal), ec);
        // The error_code overload does not throw when the directory cannot be opened, so the error
        // is raised here; otherwise it would look like an empty directory.
        if (ec) throw fs::filesystem_error("cannot list the directory", vorn::to_fs_path(normal), ec);
        for (; it != fs::directory_iterator(); ) {
          const fs::directory_entry& entry = *it;
          const std::wstring entry_path = vorn::from_fs_path(entry.path());
          auto item = list->file_list_new_item();
          // A field that cannot be worked out keeps its initial value.
          auto field = [](auto&& set) {
            try {
              set();
            } catch (...) {
            }
          };
          field([&] { item->file_item_set_name(entry.path().filename().string()); });
          field([&] {
            // A directory has no size of its own here and is marked with all 64 bits set.
            item->file_item_set_size(utility_->util_is_directory(entry_path) ? ~0ull
                                                                             : fs::file_size(entry.path()));
          });
          field([&] { item->file_item_set_text1(utility_->util_obj_text1(entry_path)); });
          field([&] { item->file_item_set_text2(utility_->util_obj_text2(entry_path)); });
          field([&] { item->file_item_set_text3(utility_->util_obj_text3(entry_path)); });
          items.push_back(item);
          // The list is cut without a notice: a directory of 5000 entries yields 4096 items. The
          // test comes before the step, so no further entry is read once the list is full.
          if (items.size() >= kMaxListItems) break;
          it.increment(ec);
          // A failed step ends the listing but keeps the items gathered so far, which are still
          // sent.
          if (ec) {
            std::string line = "[npaoadi,-3]" + ec.message() + " [obj]=" + entry.path().string();
            if (it != fs::directory_iterator()) line += " [post-increment path]=" + it->path().string();
            log_peer_line(link, line, lvl::NOTICE, TWINHAND);
            break;
          }
        }
        answer = list->file_list_to_buf(items);
        listed_items = true;
        count = items.size();
      }
    }
    log_peer_line(link,
                  "[Finished]" + (listed_items ? "[file list item(s)]=" + std::to_string(count) : std::string()) +
                      "[path]=" + path,
                  lvl::NOTICE, TWINHAND);
  } catch (const std::exception& e) {
    failure = std::string("[ab,aoad-2,STDE] info=") + e.what();
  } catch (...) {
    failure = "[ab,aoad-2,OTHE]";
  }
  // The answer may already be built when something throws, for example in the closing log line.
  // Dropping it makes every caught failure look the same to the peer: an empty buffer, with the
  // reason in the log alone.
  if (!failure.empty()) {
    answer.reset();
    log_peer_line(link, failure + " [path]=" + path, lvl::CRITICAL, TWINHAND);
  }
  // Sent after success and caught failure alike, so the peer is not left waiting for a request
  // that was refused.
  reply_to_peer(request_no, answer ? answer : utility_->util_make_buf(0), link, false);
}

void CNetProactorActionOnAskDataImpl::on_get_log_tail(std::uint32_t request_no, const CNetLinkPtr& link) {
  log_peer_line(link, translate("Client get log file last x line content..."), lvl::DEBUG, TWINHAND);
  // Runs before the log file is read. The file comes from the configuration, not from the request,
  // so there is no path to check here.
  check_cs_ready();
  reply_to_peer(request_no, utility_->util_read_file_tail(cfg_->cfg_get_log_file(), kMaxLogTail), link, true);
}
