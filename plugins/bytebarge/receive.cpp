// The receiving side: applying a transfer message, preparing an Add File,
// the same-hash local copy and the free-space check.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "manager.h"
#include "raw_buf.h"
#include "texts.h"
#include "vorn/exc_text.h"
#include "vorn/log_ids.h"
#include "vorn/text.h"
#include "vorn/vector_buf.h"
#include "vorn/write_all.h"
#include "vorn/path_confine.h"

namespace vorn::bytebarge {

using vorn::log_id::BYTEBARGE;

namespace {

std::wstring join(const std::wstring& dir, const std::string& rel) {
  std::wstring w = vorn::from_utf8(rel);
  if (dir.empty()) return w;
  return dir.back() == L'/' ? dir + w : dir + L"/" + w;
}

// Copies the local file from into the object to, opened beneath the directory.
void copy_into(const std::wstring& from, const BeneathDir& dir, const std::string& to) {
  UniqueFd in(::open(vorn::to_utf8(from).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0)
    throw std::runtime_error("open " + vorn::to_utf8(from) + " failed: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("open " + vorn::to_utf8(from) + " failed: not a regular file");
  auto out = dir.open_file(to, O_WRONLY | O_CREAT | O_TRUNC, true);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("read " + vorn::to_utf8(from) + " failed: " + std::strerror(errno));
    if (n == 0) break;
    if (!vorn::write_all(out.get(), buf.data(), static_cast<std::size_t>(n)))
      throw std::runtime_error("write " + to + " failed: " + std::strerror(errno));
  }
}

}  // namespace

void CBytebargeTransferMgmtImpl::accept_transfer(const TaskPtr& task, std::uint32_t request_id) {
  std::uint32_t result = NFT_REPLY_FAILED;
  std::string error;
  const std::uint32_t op = task->get_op();
  try {
    // The peer's paths are confined before anything is derived from them.
    auto problem = vorn::relative_path_fault(task->get_rel_path(), vorn::PathForm::portable);
    if (problem.empty() && (op == NFT_OP_RENAME_DIR || op == NFT_OP_FILE_RENAME))
      problem = vorn::relative_path_fault(task->new_rel_path(), vorn::PathForm::portable);
    if (!problem.empty())
      throw std::runtime_error("Refused peer path(" + problem + "),path=" + task->get_rel_path() +
                               (task->new_rel_path().empty() ? "" : ",new path=" + task->new_rel_path()));
    if (task->get_local_dir().empty()) throw std::runtime_error("No local directory for the transfer");
    if (task->get_file_obj_path().empty()) {
      task->set_file_obj_path(join(task->get_local_dir(), task->get_rel_path()));
      if (op == NFT_OP_RENAME_DIR || op == NFT_OP_FILE_RENAME)
        task->set_new_file_obj_path(join(task->get_local_dir(), task->new_rel_path()));
    }
    bool accepted = true;
    if (auto h = task->accept_handler()) accepted = (*h)(task);
    if (!accepted) {
      result = NFT_REPLY_CANCELLED;
    } else {
      log_task_line(task, translate("[Accept One Transfer]"), false);
      auto dir = task->beneath();
      const std::string& rel = task->get_rel_path();
      switch (op) {
        case NFT_OP_CREATE_DIR:
          dir.create_dirs(rel);
          result = 1;
          break;
        case NFT_OP_RENAME_DIR:
        case NFT_OP_FILE_RENAME:
          dir.rename(rel, task->new_rel_path());
          result = 1;
          break;
        case NFT_OP_REMOVE:
        case NFT_OP_REMOVE_FILE:
          dir.remove(rel);
          result = 1;
          break;
        case NFT_OP_ADD_EMPTY_FILE:
          dir.write_empty_file(rel);
          result = 1;
          break;
        case NFT_OP_SET_FILE_CREATE_TIME:
          // No settable birth time here: the object must exist, nothing changes.
          {
            std::uint64_t size = 0;
            if (dir.stat(rel, size) == 0) throw std::runtime_error("No such object,path=" + rel);
          }
          result = 1;
          break;
        case NFT_OP_SET_FILE_MODIFY_TIME:
          dir.set_modify_time(rel, task->get_file_modify_time());
          result = 1;
          break;
        case NFT_OP_SET_FILE_ATTRIBUTE:
          dir.set_mode(rel, task->get_file_attributes());
          result = 1;
          break;
        case NFT_OP_ADD_FILE:
          result = prepare_receive(task);
          break;
        case NFT_OP_CANCEL_TRANSFER:
          throw std::runtime_error("Can NOT trigger here-1!");
        case NFT_OP_TRANSFER_RESULT:
          throw std::runtime_error("Can NOT trigger here-2!");
        default:
          throw std::runtime_error("Unknown op code.");
      }
    }
  } catch (...) {
    error = vorn::current_exception_text("nftmi,att");
  }
  log_summary(task, true, task->whole(), error);
  if (op == NFT_OP_ADD_FILE) {
    answer_request(task, request_id, result);
    if (result == NFT_REPLY_SEND_ALL || result == NFT_REPLY_RESUME || result == NFT_REPLY_SEND_HASH_LATER)
      return;
    finish_task(task, result == NFT_REPLY_OK || result == NFT_REPLY_ALREADY_EXISTS, true, true);
    return;
  }
  send_result_message(task, result == 1 ? NFT_RESULT_PEER_GOT_IT : NFT_RESULT_PEER_NOT_GOT_IT);
  finish_task(task, result == 1, true, true);
}

std::uint32_t CBytebargeTransferMgmtImpl::prepare_receive(const TaskPtr& task) {
  auto dir = task->beneath();
  const std::string& rel = task->get_rel_path();
  const std::uint64_t size = task->get_file_size();
  const std::string& hash = task->get_file_hash();
  const std::uint32_t alg = task->get_hash_algorithm();
  if (size == 0) {
    dir.write_empty_file(rel);
    return NFT_REPLY_OK;
  }
  if (auto found = find_task_by_id(task->get_transfer_id())) {
    log_task_line(
        task,
        translate("[ID Collision Detected]=") + found->describe_file() + translate(" [Current Received]="),
        true);
    return NFT_REPLY_ID_COLLISION;
  }
  if (task->inline_block()) return receive_inline(task, dir);
  {
    // The data waits elsewhere: the target's own place is checked (and made) before any is taken.
    std::string leaf;
    dir.open_parent(rel, true, leaf);
  }
  try {
    std::uint64_t have = 0;
    if (!hash.empty() && settings_.use_file_hash && dir.stat(rel, have) == 1 && have == size) {
      log_task_line(task, translate("[File Already Exist,Calculating File Hash...]"), false);
      auto fd = dir.open_file(rel, O_RDONLY | O_NONBLOCK, false);
      if (utility_->util_iequals(
              crypto_->crypto_hash_fd(fd.get(), alg), hash)) {
        task->mark_done_locally();
        return NFT_REPLY_ALREADY_EXISTS;
      }
    }
  } catch (...) {
    log_task_line(task, vorn::current_exception_text("nftmi,af"), true);
  }
  std::uint64_t wanted = size;
  if (settings_.resume_mode) {
    // A break point is read only from the product's own directory.
    task->prepare_partial_dir(dir);
    const std::uint64_t unit = settings_.resume_unit;
    wanted = size + RFBP_HEADER_SIZE + (size + unit - 1) / unit;
    if (auto old = find_transfer(task->get_file_obj_path())) cancel_transfer(old);
    std::uint64_t cache_size = 0, bp_size = 0;
    if ((!hash.empty() || task->hash_later()) && dir.stat(task->cache_rel(), cache_size) == 1 &&
        dir.stat(task->break_point_rel(), bp_size) == 1 && cache_size == size) {
      task->note_break_point_on_disk();
      std::shared_ptr<CResumeFromBreakPointFile> bp;
      try {
        auto fd = dir.open_file(task->break_point_rel(), O_RDONLY | O_NONBLOCK, false);
        bp = std::make_shared<CResumeFromBreakPointFile>(global_,
                                                         L"/proc/self/fd/" + std::to_wstring(fd.get()));
      } catch (...) {
        bp.reset();  // unreadable or foreign: start afresh
      }
      if (bp && bp->get_header_size() == RFBP_HEADER_SIZE && bp->get_magic() == RFBP_MAGIC &&
          bp->get_file_size() == size && bp->get_hash_alg() == alg &&
          bp->get_unit_size() == settings_.resume_unit &&
          (task->hash_later() ? !bp->get_hash_text().empty()
                              : utility_->util_iequals(bp->get_hash_text(), hash))) {
        // A request without its hash resumes against the hash the break point
        // holds: the sender goes on only when its file has that hash.
        if (task->hash_later()) {
          task->set_file_hash(bp->get_hash_text());
          task->set_hash_later(false);
        }
        if (bp->check_block_count() == bp->get_block_count()) {
          task->finish_receive(false);
          task->mark_done_locally();
          return NFT_REPLY_ALREADY_EXISTS;
        }
        task->set_transfer_id(bp->get_transfer_id());
        task->load_break_point(bp->get_data());
        if (copy_same_hash_local(task)) {
          task->mark_done_locally();
          return NFT_REPLY_ALREADY_EXISTS;
        }
        insert_task(task);
        return NFT_REPLY_RESUME;
      }
    }
  }
  dir.remove(task->break_point_rel());
  if (copy_same_hash_local(task)) {
    task->mark_done_locally();
    return NFT_REPLY_ALREADY_EXISTS;
  }
  {
    auto fd = open_fresh_cache(task, dir);
    if (!has_free_space(task, fd.get(), wanted)) {
      fd = UniqueFd(-1);
      dir.remove(task->cache_rel());
      return NFT_REPLY_NO_SPACE;
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
      throw std::runtime_error("Create cache file failed,error=" + std::string(std::strerror(errno)));
  }
  insert_task(task);
  // Nothing above could use a hash the request did not carry: no file is
  // taken as the same, none resumed.
  return task->hash_later() ? NFT_REPLY_SEND_HASH_LATER : NFT_REPLY_SEND_ALL;
}

// The directories are opened once: the target's, the partial-files
// directory's check, and the cache file's; the file is written, checked and
// renamed across them. Where nothing stands at the target it is written in
// the target's directory alone (receive_unnamed).
std::uint32_t CBytebargeTransferMgmtImpl::receive_inline(const TaskPtr& task, const BeneathDir& dir) {
  const CBufPtr block = task->inline_block();
  task->set_inline_block(nullptr);
  const BlockHeader h = decode_block_header(block->cbuf_data(), block->cbuf_size());
  const std::uint64_t size = task->get_file_size();
  // The same rules as for a block on its own, and it must be the whole file.
  if (h.transfer_id != task->get_transfer_id() || h.offset != 0 || h.raw_length != size ||
      size > task->block_size() || h.payload_length != block->cbuf_size() - kBlockHeader)
    throw std::runtime_error("Bad inline data,offset=" + std::to_string(h.offset) +
                             ",raw length=" + std::to_string(h.raw_length) +
                             ",file size=" + std::to_string(size));
  const std::uint32_t kind = received_codec(h.codec);
  auto raw = decode_block(std::make_shared<SliceBuf>(block, kBlockHeader, h.payload_length), kind, size);
  if (!raw || raw->cbuf_size() != size)
    throw std::runtime_error("Bad inline data size=" + std::to_string(raw ? raw->cbuf_size() : 0) +
                             ",file size=" + std::to_string(size));
  const std::string& rel = task->get_rel_path();
  const std::string& hash = task->get_file_hash();
  std::string leaf;
  auto parent = std::make_shared<UniqueFd>(dir.open_parent(rel, true, leaf));
  bool absent = false;
  try {
    struct stat st {};
    const bool there = ::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    absent = !there && errno == ENOENT;
    if (there && !hash.empty() && settings_.use_file_hash && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == size) {
      UniqueFd fd(::openat(parent->get(), leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() >= 0 &&
          utility_->util_iequals(crypto_->crypto_hash_fd(fd.get(), task->get_hash_algorithm()), hash)) {
        task->mark_done_locally();
        return NFT_REPLY_ALREADY_EXISTS;
      }
    }
  } catch (...) {
    log_task_line(task, vorn::current_exception_text("nftmi,af"), true);
  }
  // A receive of the same object under way gives way, as to a newer request.
  if (auto old = find_transfer(task->get_file_obj_path())) cancel_transfer(old);
  std::lock_guard<std::mutex> lock(
      inline_paths_[std::hash<std::wstring>{}(task->get_file_obj_path()) % std::size(inline_paths_)]);
  if (copy_same_hash_local(task)) {
    task->mark_done_locally();
    return NFT_REPLY_ALREADY_EXISTS;
  }
  // The receive's start, as for one that takes blocks; its end is the accept's summary.
  log_summary(task, true, false, "");
  if (absent) {
    if (auto placed = receive_unnamed(task, dir, raw, parent, leaf)) return *placed;
  }
  task->prepare_partial_dir(dir);
  std::string cache_leaf;
  auto cache_dir = std::make_shared<UniqueFd>(dir.open_parent(task->cache_rel(), true, cache_leaf));
  {
    // Emptied in place when it is a file of its own, else made afresh.
    UniqueFd fd(::openat(cache_dir->get(), cache_leaf.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0)) {
      fd = UniqueFd(-1);
      dir.remove(task->cache_rel());
      fd = UniqueFd(::openat(cache_dir->get(), cache_leaf.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
      if (fd.get() < 0)
        throw std::runtime_error("Create cache file failed,error=" + std::string(std::strerror(errno)) +
                                 ",file=" + task->cache_rel());
    }
    if (!has_free_space(task, fd.get(), size)) {
      fd = UniqueFd(-1);
      ::unlinkat(cache_dir->get(), cache_leaf.c_str(), 0);
      return NFT_REPLY_NO_SPACE;
    }
    if (!vorn::write_all(fd.get(), raw->cbuf_data(), raw->cbuf_size())) {
      const std::string why = std::strerror(errno);
      fd = UniqueFd(-1);
      ::unlinkat(cache_dir->get(), cache_leaf.c_str(), 0);
      throw std::runtime_error("File write failed-1,error=" + why + ",file=" + task->cache_rel());
    }
  }
  // One left by an earlier receive of the object says nothing of this one.
  const std::string& bp = task->break_point_rel();
  ::unlinkat(cache_dir->get(), bp.substr(bp.rfind('/') + 1).c_str(), 0);
  task->finish_whole(raw, [cache_dir, cache_leaf, parent, leaf, rel] {
    if (::renameat(cache_dir->get(), cache_leaf.c_str(), parent->get(), leaf.c_str()) != 0)
      throw std::runtime_error("move failed,error=" + std::string(std::strerror(errno)) + ",path=" + rel);
  });
  if (task->hash_failed()) throw std::runtime_error("[Cache file hash checking NOT passed]");
  return NFT_REPLY_OK;
}

// Nothing stands at the target (a wiped page): the file is written unnamed in
// the target's own directory and linked in once whole and checked, with no
// cache file to make, rename and clear. A name taken meanwhile is replaced
// through the cache file's name, as a page in place is. Nothing (the cache
// file's way) where the file system makes no unnamed file.
std::optional<std::uint32_t> CBytebargeTransferMgmtImpl::receive_unnamed(const TaskPtr& task,
                                                                        const BeneathDir& dir, const CBufPtr& raw,
                                                                        const std::shared_ptr<UniqueFd>& parent,
                                                                        const std::string& leaf) {
  auto fd = std::make_shared<UniqueFd>(::openat(parent->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
  if (fd->get() < 0) return std::nullopt;
  if (!has_free_space(task, fd->get(), raw->cbuf_size())) return NFT_REPLY_NO_SPACE;
  const std::string& rel = task->get_rel_path();
  if (!vorn::write_all(fd->get(), raw->cbuf_data(), raw->cbuf_size()))
    throw std::runtime_error("File write failed-1,error=" + std::string(std::strerror(errno)) + ",file=" + rel);
  // The task holds what places it: its own pointer, not another hold on itself.
  CBytebargeTransferPolicyImpl* const self = task.get();
  task->finish_whole(raw, [self, dir, fd, parent, leaf, rel] {
    // Linked by its descriptor where the kernel lets this process (with
    // CAP_DAC_READ_SEARCH, or from Linux 6.10 as the file's opener): no walk
    // through /proc. Refused, it says ENOENT; the /proc name then links it,
    // or tells the real failure.
    if (::linkat(fd->get(), "", parent->get(), leaf.c_str(), AT_EMPTY_PATH) == 0) return;
    int error = errno;
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd->get());
    if (error == ENOENT) {
      if (::linkat(AT_FDCWD, unnamed.c_str(), parent->get(), leaf.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
      error = errno;
    }
    if (error != EEXIST)
      throw std::runtime_error("link failed,error=" + std::string(std::strerror(error)) + ",path=" + rel);
    self->prepare_partial_dir(dir);
    std::string cache_leaf;
    UniqueFd cache_dir(dir.open_parent(self->cache_rel(), true, cache_leaf));
    ::unlinkat(cache_dir.get(), cache_leaf.c_str(), 0);
    if (::linkat(AT_FDCWD, unnamed.c_str(), cache_dir.get(), cache_leaf.c_str(), AT_SYMLINK_FOLLOW) != 0 ||
        ::renameat(cache_dir.get(), cache_leaf.c_str(), parent->get(), leaf.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      ::unlinkat(cache_dir.get(), cache_leaf.c_str(), 0);
      throw std::runtime_error("move failed,error=" + why + ",path=" + rel);
    }
  });
  if (task->hash_failed()) throw std::runtime_error("[Cache file hash checking NOT passed]");
  return NFT_REPLY_OK;
}

// The task's cache file, empty and its own: one left over is emptied in
// place; anything else in its place (a link, a directory, a file linked
// elsewhere too) is removed first. The partial-files directory is made,
// root-only, when it is missing, and never used when it is anyone else's.
UniqueFd CBytebargeTransferMgmtImpl::open_fresh_cache(const TaskPtr& task, const BeneathDir& dir) {
  task->prepare_partial_dir(dir);
  try {
    auto fd = dir.open_file(task->cache_rel(), O_RDWR | O_CREAT, false);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        (st.st_size == 0 || ::ftruncate(fd.get(), 0) == 0))
      return fd;
  } catch (const std::exception&) {
    // made afresh below
  }
  dir.remove(task->cache_rel());
  return dir.open_file(task->cache_rel(), O_RDWR | O_CREAT | O_TRUNC, true);
}

void CBytebargeTransferMgmtImpl::answer_request(const TaskPtr& task, std::uint32_t request_id,
                                                std::uint32_t code) {
  std::vector<std::uint8_t> content;
  if (code == NFT_REPLY_RESUME)
    if (auto data = task->break_point_data())
      content.assign(data->cbuf_data(), data->cbuf_data() + data->cbuf_size());
  auto link = task->get_peer_connection();
  if (!link) throw std::runtime_error("Net interface not init-2!");
  link->net_link_reply(request_id, std::make_shared<CVectorBuf>(encode_reply(code, content)), false);
}

bool CBytebargeTransferMgmtImpl::copy_same_hash_local(const TaskPtr& task) {
  auto finder = task->local_source_finder();
  if (!finder || task->get_file_hash().empty()) return false;
  std::wstring from = (*finder)(task->get_file_hash());
  if (from.empty() || !utility_->util_path_exists(from, 1) ||
      cfg_->cfg_is_same_path(from, task->get_file_obj_path()))
    return false;
  std::string error;
  try {
    auto dir = task->beneath();
    const std::string& rel = task->get_rel_path();
    std::uint64_t size = 0;
    struct stat st {};
    if (::stat(vorn::to_utf8(from).c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    if (check_free_space(task, rel, task->get_file_size()) && size != 0) {
      copy_into(from, dir, rel);
      std::string got;
      {
        auto fd = dir.open_file(rel, O_RDONLY | O_NONBLOCK, false);
        got = crypto_->crypto_hash_fd(fd.get(), cfg_->cfg_local_hash_alg());
      }
      if (utility_->util_iequals(got, task->get_file_hash())) {
        dir.remove(task->cache_rel());
        dir.remove(task->break_point_rel());
        task->set_local_source_path(from);
        task->mark_done_locally();
        return true;
      }
      dir.write_empty_file(rel);
    }
  } catch (...) {
    error = vorn::current_exception_text("nftmi,af");
  }
  if (!error.empty())
    log_task_line(
        task,
        error +
            translate(
                "[Try copy from local failed(Then we will ask peer to send us file)] [Same Hash File]=") +
            vorn::to_utf8(from),
        true);
  return false;
}

bool CBytebargeTransferMgmtImpl::check_free_space(const TaskPtr& task, const std::string& rel,
                                                  std::uint64_t wanted) {
  std::string leaf;
  auto parent = task->beneath().open_parent(rel, true, leaf);
  return has_free_space(task, parent.get(), wanted);
}

bool CBytebargeTransferMgmtImpl::has_free_space(const TaskPtr& task, int fd, std::uint64_t wanted) {
  struct statvfs vfs {};
  std::uint64_t free_bytes = 0;
  if (::fstatvfs(fd, &vfs) == 0) free_bytes = std::uint64_t(vfs.f_bavail) * vfs.f_frsize;
  if (free_bytes >= wanted) return true;
  log_task_line(task,
                translate("[nftmi,af]No enough space! Free space=") + std::to_string(free_bytes) +
                    ",wanted size=" + std::to_string(wanted) +
                    ",file obj=" + vorn::to_utf8(task->get_file_obj_path()),
                true);
  return false;
}

}  // namespace vorn::bytebarge
