// The records, lists, transfer objects, usage records and wicket of the host
// commands. Every read of a received body is bounds-checked; the layouts are
// in host_objects_format.md.
#include "host_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "vorn/byte_order.h"
#include "vorn/net.h"
#include "vorn/same_secret.h"
#include "vorn/text.h"
#include "vorn/unique_fd.h"

namespace fs = std::filesystem;

namespace vorn::cfg {

namespace {

constexpr std::uint32_t kLoginMagic = 0x564C4752;     // "VLGR"
constexpr std::uint32_t kUserOpReqMagic = 0x56554F52;  // "VUOR"
constexpr std::uint32_t kUserOpAnsMagic = 0x56554F41;  // "VUOA"
constexpr std::uint32_t kDigestMagic = 0x56434447;     // "VCDG"
constexpr std::uint32_t kDataMagic = 0x56434454;       // "VCDT"
constexpr std::uint32_t kFileListMagic = 0x56464C53;   // "VFLS"
constexpr std::uint32_t kBlockMagic = 0x5646424B;      // "VFBK"
constexpr std::uint32_t kDigestFields = 5;
// The most data one block carries.
constexpr std::uint32_t kMaxBlockData = 4u << 20;
// Blocks the sender makes.
constexpr std::size_t kSendBlock = 256u << 10;
constexpr std::uint32_t UADC_FILE_BLOCK = 81;

// Reads a received body front to back; every read checks the bytes left.
class Reader {
 public:
  // A null body is refused here, so the read methods can rely on p_ and size_. The name in what
  // goes into the message of fail and is kept as a bare pointer, so it must outlive the reader;
  // the callers pass literals.
  Reader(const CBufPtr& body, const char* what) : what_(what) {
    if (!body) fail();
    p_ = body->cbuf_data();
    size_ = body->cbuf_size();
  }
  std::uint64_t num(int bytes) {
    need(static_cast<std::size_t>(bytes));
    const std::uint64_t v = vorn::read_be(p_ + at_, bytes);
    at_ += static_cast<std::size_t>(bytes);
    return v;
  }
  // The length prefix is consumed first, then the length is checked against what is left behind
  // it, before any string is allocated. A length of 0 gives an empty string.
  std::string text() {
    const std::size_t n = static_cast<std::size_t>(num(4));
    need(n);
    std::string s(reinterpret_cast<const char*>(p_ + at_), n);
    at_ += n;
    return s;
  }
  // Hands out a pointer into the body itself, not a copy, so it may be used only while the body's
  // buffer lives.
  const std::uint8_t* bytes(std::size_t n) {
    need(n);
    const std::uint8_t* at = p_ + at_;
    at_ += n;
    return at;
  }
  void magic(std::uint32_t want) {
    if (num(4) != want) fail();
  }
  // Called after the last field: a body with bytes left over is refused just like one that is too
  // short.
  void end() {
    if (at_ != size_) fail();
  }
  [[noreturn]] void fail() { throw std::runtime_error(std::string("[cfg,hob] bad ") + what_ + " data!"); }

 private:
  void need(std::size_t n) {
    // Because at_ never passes size_, the subtraction cannot wrap, whereas at_ + n could with a
    // huge n. With size_ 10 and at_ 8, a read of 4 fails since 4 > 2.
    if (n > size_ - at_) fail();
  }
  const char* what_;
  const std::uint8_t* p_ = nullptr;
  std::size_t size_ = 0;
  std::size_t at_ = 0;
};

// Counterpart of Reader: appends big-endian numbers and length-prefixed texts to a growing vector,
// and done copies the result once into a buffer from the environment. The order of calls is the
// layout, so each encoder must write its fields in the order its decoder reads them.
class Writer {
 public:
  void num(std::uint64_t v, int bytes) {
    // The old size is remembered as the write position, and out_.data() is taken only after the
    // resize, which may move the storage.
    const std::size_t at = out_.size();
    out_.resize(at + static_cast<std::size_t>(bytes));
    vorn::write_be(out_.data() + at, v, bytes);
  }
  void text(const std::string& s) {
    num(s.size(), 4);
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void raw(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  CBufPtr done(const HostObjectEnv& env) {
    CBufPtr buf = env.make_buf(out_.size());
    if (!out_.empty()) std::memcpy(buf->cbuf_data(), out_.data(), out_.size());
    return buf;
  }

 private:
  std::vector<std::uint8_t> out_;
};

class CLoginRecordImpl : public CLoginRecord {
 public:
  explicit CLoginRecordImpl(HostObjectEnv env) : env_(std::move(env)) {}
  // Decodes into a local record and takes it over only after the end check, so a malformed body
  // throws and leaves the earlier fields as they were.
  void login_decode(const CBufPtr& body) override {
    Reader r(body, "login");
    r.magic(kLoginMagic);
    CLoginFields f;
    f.challenge = r.num(8);
    f.user_name = r.text();
    f.password_answer = r.text();
    r.end();
    fields_ = std::move(f);
  }
  CBufPtr login_encode() override {
    Writer w;
    w.num(kLoginMagic, 4);
    w.num(fields_.challenge, 8);
    w.text(fields_.user_name);
    w.text(fields_.password_answer);
    return w.done(env_);
  }
  CLoginFields& login_fields() override { return fields_; }

 private:
  HostObjectEnv env_;
  CLoginFields fields_;
};

class CUserOpRecordImpl : public CUserOpRecord {
 public:
  explicit CUserOpRecordImpl(HostObjectEnv env) : env_(std::move(env)) {}
  // The whole record is replaced on success, so fields that a request does not carry, such as the
  // login times and names of an answer, fall back to their defaults.
  void user_op_decode_request(const CBufPtr& body) override {
    Reader r(body, "user op");
    r.magic(kUserOpReqMagic);
    CUserOpFields f;
    f.op = static_cast<std::uint32_t>(r.num(4));
    const std::uint64_t query = r.num(1);
    // The flag byte must be 0 or 1; accepting 2 as true would let one request have several
    // encodings.
    if (query > 1) r.fail();
    f.query = query == 1;
    f.op_text = r.text();
    f.user_name = r.text();
    f.new_user_name = r.text();
    f.password = r.text();
    f.new_password = r.text();
    r.end();
    fields_ = std::move(f);
  }
  CBufPtr user_op_encode_request() override {
    Writer w;
    w.num(kUserOpReqMagic, 4);
    w.num(fields_.op, 4);
    w.num(fields_.query ? 1 : 0, 1);
    // These five texts carry no tags. Their order has to stay the one in user_op_decode_request,
    // otherwise a password would be read as a name without any error.
    for (auto* t : {&fields_.op_text, &fields_.user_name, &fields_.new_user_name, &fields_.password,
                    &fields_.new_password})
      w.text(*t);
    return w.done(env_);
  }
  void user_op_decode_answer(const CBufPtr& body) override {
    Reader r(body, "user op answer");
    r.magic(kUserOpAnsMagic);
    CUserOpFields f;
    f.op = static_cast<std::uint32_t>(r.num(4));
    for (auto* t : {&f.user_name, &f.last_login_time, &f.last_login_ip, &f.login_time, &f.login_ip})
      *t = r.text();
    const std::uint64_t count = r.num(4);
    // The count is not used to reserve memory. Each text takes at least its 4 length bytes, so a
    // count larger than the body can hold ends in a failed read: with 8 bytes left and a count of
    // 1000, the third read throws at the latest.
    for (std::uint64_t i = 0; i < count; ++i) f.names.push_back(r.text());
    r.end();
    fields_ = std::move(f);
  }
  CBufPtr user_op_encode_answer() override {
    Writer w;
    w.num(kUserOpAnsMagic, 4);
    w.num(fields_.op, 4);
    for (auto* t : {&fields_.user_name, &fields_.last_login_time, &fields_.last_login_ip, &fields_.login_time,
                    &fields_.login_ip})
      w.text(*t);
    w.num(fields_.names.size(), 4);
    for (auto& n : fields_.names) w.text(n);
    return w.done(env_);
  }
  CUserOpFields& user_op_fields() override { return fields_; }

 private:
  HostObjectEnv env_;
  CUserOpFields fields_;
};

class CCloudDigestReaderImpl : public CCloudDigestReader {
 public:
  explicit CCloudDigestReaderImpl(HostObjectEnv env) : env_(std::move(env)) {}
  // op is the 1-based position of the wanted text: 1 gives the first, 5 the last. It is checked
  // before the body is touched.
  std::string digest_read(std::uint32_t op, const CBufPtr& body) override {
    if (op < 1 || op > kDigestFields) throw std::runtime_error("[cfg,cdr] bad digest op!");
    Reader r(body, "digest");
    r.magic(kDigestMagic);
    if (r.num(4) != kDigestFields) r.fail();
    std::string wanted;
    // The loop goes on after the wanted text is found, since the lengths of the later texts must
    // also hold for the end check to pass. A body damaged behind the wanted text is therefore
    // refused too.
    for (std::uint32_t i = 1; i <= kDigestFields; ++i) {
      std::string t = r.text();
      if (i == op) wanted = std::move(t);
    }
    r.end();
    return wanted;
  }
  CBufPtr digest_encode(const std::vector<std::string>& texts) override {
    Writer w;
    w.num(kDigestMagic, 4);
    w.num(kDigestFields, 4);
    // Exactly kDigestFields texts are written, because digest_read insists on that count: missing
    // ones become empty, surplus ones are dropped.
    for (std::uint32_t i = 0; i < kDigestFields; ++i) w.text(i < texts.size() ? texts[i] : std::string());
    return w.done(env_);
  }

 private:
  HostObjectEnv env_;
};

class CCloudDataCodecImpl : public CCloudDataCodec {
 public:
  explicit CCloudDataCodecImpl(HostObjectEnv env) : env_(std::move(env)) {}
  // Unlike the other decoders, this one reports a malformed body as a null result, not as an
  // exception. An empty content gives null as well, so a caller cannot tell the two apart.
  CBufPtr data_decode(const CBufPtr& answer) override {
    try {
      Reader r(answer, "cloud data");
      r.magic(kDataMagic);
      const std::size_t n = static_cast<std::size_t>(r.num(4));
      const std::uint8_t* p = r.bytes(n);
      r.end();
      if (n == 0) return nullptr;
      CBufPtr out = env_.make_buf(n);
      // p points into the answer, so the content is copied out to give the caller a buffer
      // independent of it.
      std::memcpy(out->cbuf_data(), p, n);
      return out;
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }
  CBufPtr data_encode(const CBufPtr& content) override {
    Writer w;
    w.num(kDataMagic, 4);
    // A null content is encoded like an empty one, with length 0, which data_decode turns back
    // into null.
    const std::size_t n = content ? content->cbuf_size() : 0;
    w.num(n, 4);
    if (n) w.raw(content->cbuf_data(), n);
    return w.done(env_);
  }

 private:
  HostObjectEnv env_;
};

// ---- file lists

class CFileItemImpl : public CFileItem {
 public:
  void file_item_set_name(const std::string& v) override { name = v; }
  void file_item_set_size(std::uint64_t v) override { size = v; }
  void file_item_set_text1(const std::string& v) override { text1 = v; }
  void file_item_set_text2(const std::string& v) override { text2 = v; }
  void file_item_set_text3(const std::string& v) override { text3 = v; }
  std::string name, text1, text2, text3;
  std::uint64_t size = 0;
};

class CFileListImpl : public CFileList {
 public:
  explicit CFileListImpl(HostObjectEnv env) : env_(std::move(env)) {}
  CFileItemPtr file_list_new_item() override { return std::make_shared<CFileItemImpl>(); }
  CBufPtr file_list_to_buf(const std::vector<CFileItemPtr>& items) override {
    Writer w;
    w.num(kFileListMagic, 4);
    w.num(items.size(), 4);
    for (auto& base : items) {
      // The item interface offers only setters, so the values are read from the concrete class. An
      // item not made by file_list_new_item of this implementation, or a null one, ends the call
      // with an exception, and no partial list is returned.
      auto* item = dynamic_cast<CFileItemImpl*>(base.get());
      if (!item) throw std::runtime_error("[cfg,fl] foreign file item!");
      w.text(item->name);
      w.num(item->size, 8);
      w.text(item->text1);
      w.text(item->text2);
      w.text(item->text3);
    }
    return w.done(env_);
  }

 private:
  HostObjectEnv env_;
};

// ---- console transfers

// A target path of a block: absolute, and without NUL, control characters
// or ".." elements.
void check_target_path(const std::string& path) {
  if (path.empty() || path.front() != '/') throw std::runtime_error("[cfg,fbr] block path is not absolute!");
  // The unsigned type matters: with a signed char, the bytes of non-ASCII UTF-8 text would be
  // negative, count as below 0x20 and be refused.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) throw std::runtime_error("[cfg,fbr] block path holds a control character!");
  // Whole path elements are compared, so "/srv/a/../b" is refused while "/srv/a..b" passes.
  for (const auto& element : fs::path(path))
    if (element == "..") throw std::runtime_error("[cfg,fbr] block path holds \"..\"!");
}

class CBlockReceiverImpl : public CBlockReceiver {
 public:
  explicit CBlockReceiverImpl(HostObjectEnv env) : env_(std::move(env)) {}

  // Reads the complete block first and then checks that its values fit together, so that
  // block_apply can write without checking ranges again. Bit 1 of the flags marks a directory, bit
  // 2 a creating block: 3 is a directory as send_dir sends it, 2 the first block of a file, 0 a
  // later one.
  void block_load(const CBufPtr& body) override {
    Reader r(body, "file block");
    r.magic(kBlockMagic);
    const std::uint64_t flags = r.num(1);
    if (flags > 3) r.fail();
    is_dir_ = (flags & 1) != 0;
    creates_ = (flags & 2) != 0;
    total_ = r.num(8);
    offset_ = r.num(8);
    path_ = r.text();
    name_ = r.text();
    const std::size_t n = static_cast<std::size_t>(r.num(4));
    const std::uint8_t* p = r.bytes(n);
    r.end();
    check_target_path(path_);
    if (is_dir_) {
      // A directory has no content, so its size, offset and data must all be zero.
      if (total_ != 0 || offset_ != 0 || n != 0) throw std::runtime_error("[cfg,fbr] a directory block carries data!");
    } else {
      if (n > kMaxBlockData) throw std::runtime_error("[cfg,fbr] block too large! [size]=" + std::to_string(n));
      // The limit applies to the announced size of the whole object, so an oversized upload fails
      // at its first block and not after much of it is on disk. A total equal to the limit passes.
      if (total_ > env_.max_upload_bytes())
        throw std::runtime_error("[cfg,fbr] object too large! [total]=" + std::to_string(total_));
      // The offset is tested first so that total_ - offset_ cannot wrap, and the sum offset_ + n,
      // which could overflow, is avoided. With a total of 100 and an offset of 90, 20 bytes are
      // refused because 20 > 10.
      if (offset_ > total_ || n > total_ - offset_)
        throw std::runtime_error("[cfg,fbr] block lies outside its object! [offset]=" + std::to_string(offset_) +
                                 " [size]=" + std::to_string(n) + " [total]=" + std::to_string(total_));
      // A creating block truncates the file when it is applied, so one starting further in would
      // wipe what earlier blocks wrote and leave a gap at the front.
      if (creates_ && offset_ != 0) throw std::runtime_error("[cfg,fbr] a creating block must start at 0!");
    }
    data_.assign(p, p + n);
    loaded_ = true;
  }

  std::string block_describe() override {
    return "[path]=" + path_ + (is_dir_ ? std::string(" [dir]") : std::string()) +
           " [offset]=" + std::to_string(offset_) + " [size]=" + std::to_string(data_.size()) +
           " [total]=" + std::to_string(total_);
  }
  bool block_creates_obj() override { return creates_; }

  // Writes the loaded block to disk. A directory is created with its missing parents; for a file,
  // the data goes to its offset. Failures throw, and bytes already written stay in place.
  void block_apply() override {
    if (!loaded_) throw std::runtime_error("[cfg,fbr] no block loaded!");
    const fs::path target = vorn::to_fs_path(vorn::from_utf8(path_));
    std::error_code ec;
    if (is_dir_) {
      // The error code is ignored on purpose of the next test: what counts is that a directory is
      // there afterwards, so one that already existed is a success.
      fs::create_directories(target, ec);
      if (!fs::is_directory(target)) throw std::runtime_error("[cfg,fbr] cannot create directory " + path_);
      return;
    }
    // Only the first block of a file makes the parent directories. A failure here is not reported
    // at once but shows when the open below fails.
    if (creates_) fs::create_directories(target.parent_path(), ec);
    // The object itself is written, never what a link standing there leads to.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (creates_ ? O_CREAT | O_TRUNC : 0);
    // Without O_CREAT, a later block needs the file to exist already. If it is gone, the open
    // fails instead of starting a new file with a hole at its front.
    vorn::UniqueFd fd(::open(path_.c_str(), flags, 0644));
    if (fd.get() < 0) throw std::runtime_error("[cfg,fbr] cannot open " + path_ + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < data_.size()) {
      // pwrite may write less than asked, so the loop continues behind the bytes already done. The
      // position is absolute: at offset 262144 with 1000 bytes done, the next write starts at
      // 263144.
      const ssize_t n = ::pwrite(fd.get(), data_.data() + done, data_.size() - done,
                                 static_cast<off_t>(offset_ + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("[cfg,fbr] cannot write " + path_ + ": " + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    // Closed explicitly because some file systems report a failed write only at close; such a
    // block must count as failed.
    if (fd.close() != 0) throw std::runtime_error("[cfg,fbr] cannot write " + path_ + ": " + std::strerror(errno));
  }

  std::wstring block_obj_path() override { return vorn::from_utf8(path_); }
  bool block_is_dir() override { return is_dir_; }
  std::string block_progress_name() override { return name_.empty() ? path_ : name_; }
  std::uint64_t block_total_size() override { return total_; }
  // This is the end position of the loaded block, not a running count: 1000 bytes at offset 262144
  // give 263144. It equals the progress of the transfer only when blocks arrive in order.
  std::uint64_t block_done_size() override { return is_dir_ ? 0 : offset_ + data_.size(); }

 private:
  HostObjectEnv env_;
  bool loaded_ = false;
  bool is_dir_ = false;
  bool creates_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t offset_ = 0;
  std::string path_;
  std::string name_;
  std::vector<std::uint8_t> data_;
};

// Writes the layout that block_load reads; the two must be changed together. data may be null when
// size is 0, as for directories.
CBufPtr make_block(const HostObjectEnv& env, bool is_dir, bool creates, std::uint64_t total,
                   std::uint64_t offset, const std::string& path, const std::string& name,
                   const std::uint8_t* data, std::size_t size) {
  Writer w;
  w.num(kBlockMagic, 4);
  w.num((is_dir ? 1 : 0) | (creates ? 2 : 0), 1);
  w.num(total, 8);
  w.num(offset, 8);
  w.text(path);
  w.text(name);
  w.num(size, 4);
  if (size) w.raw(data, size);
  return w.done(env);
}

class CFileSenderImpl : public CFileSender {
 public:
  explicit CFileSenderImpl(HostObjectEnv env) : env_(std::move(env)) {}
  void sender_set_option(std::uint32_t option) override { option_ = option; }
  void sender_set_local_path(const std::string& path) override { local_ = path; }
  void sender_set_remote_path(const std::string& path) override { remote_ = path; }
  void sender_set_link(const std::shared_ptr<CNetLink>& link) override { link_ = link; }

  // The link and both paths must be set beforehand. The remote path is held to the same rule as in
  // block_load, so a bad one fails before anything is sent. The status is taken without following
  // links, so a local path that is itself a link is refused as nothing to send.
  void sender_run(std::uint32_t) override {
    if (!link_) throw std::runtime_error("[cfg,fs] no link to send on!");
    if (local_.empty() || remote_.empty()) throw std::runtime_error("[cfg,fs] local and remote path needed!");
    check_target_path(remote_);
    const fs::path root = vorn::to_fs_path(vorn::from_utf8(local_));
    const auto status = fs::symlink_status(root);
    if (fs::is_directory(status)) {
      send_dir(root, remote_);
    } else if (fs::is_regular_file(status)) {
      send_file(root, remote_);
    } else {
      throw std::runtime_error("[cfg,fs] nothing to send at " + local_);
    }
  }

 private:
  void send_dir(const fs::path& dir, const std::string& remote) {
    // The directory goes out before its entries, so it exists when they arrive, and an empty
    // directory is transferred too.
    send(make_block(env_, true, true, 0, 0, remote, remote, nullptr, 0));
    std::vector<fs::directory_entry> entries;
    // The entries are collected before any of them is sent, so the directory is closed again
    // before the recursion and deep trees do not pile up open handles.
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e);
    // Directory iteration has no defined order; sorting makes the order of the blocks repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      const std::string child = remote + "/" + e.path().filename().string();
      const auto status = e.symlink_status();
      if (fs::is_directory(status)) {
        send_dir(e.path(), child);
      } else if (fs::is_regular_file(status)) {
        send_file(e.path(), child);
      }
      // Links and special files are not sent.
    }
  }

  // Sends a file as consecutive blocks of up to 256 KiB, each waiting for its answer. A file of
  // 600 KiB becomes blocks of 256, 256 and 88 KiB at the offsets 0, 262144 and 524288, and only
  // the first is a creating one.
  void send_file(const fs::path& file, const std::string& remote) {
    vorn::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) throw std::runtime_error("[cfg,fs] cannot open " + file.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw std::runtime_error("[cfg,fs] cannot read " + file.string());
    // The size is fixed once, since every block announces it as the total. Bytes appended to the
    // file during the transfer are not sent.
    const std::uint64_t total = static_cast<std::uint64_t>(st.st_size);
    std::vector<std::uint8_t> chunk(kSendBlock);
    std::uint64_t offset = 0;
    // The test stands at the end so that an empty file still sends one block, with no data, which
    // creates it at the other side.
    do {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kSendBlock, total - offset));
      std::size_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(fd.get(), chunk.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 means the file became shorter than the size taken above; the transfer
        // stops, as the announced total can no longer be reached.
        if (n <= 0) throw std::runtime_error("[cfg,fs] cannot read " + file.string());
        got += static_cast<std::size_t>(n);
      }
      send(make_block(env_, false, offset == 0, total, offset, remote, remote, chunk.data(), got));
      offset += got;
    } while (offset < total);
  }

  // Each block is a request; the peer answers a u32, 1 when it applied it.
  void send(const CBufPtr& block) {
    CBufPtr answer;
    // The call comes back with the answer before the next block is built, so blocks are applied in
    // the order sent.
    link_->net_link_request(answer, UADC_FILE_BLOCK, block, 60000);
    // The size is tested before the number is read. A missing, short or different answer throws
    // and ends the whole run; blocks accepted before it are not taken back.
    if (!answer || answer->cbuf_size() < 4 || vorn::read_be(answer->cbuf_data(), 4) != 1)
      throw std::runtime_error("[cfg,fs] the peer refused a block of " + remote_);
  }

  HostObjectEnv env_;
  std::uint32_t option_ = 1;
  std::string local_, remote_;
  std::shared_ptr<CNetLink> link_;
};

// State of a transfer shared between the thread that runs it and those that watch it. Each call
// takes the mutex by itself and getters return copies, so single values are consistent, but a name
// and a percentage fetched by two calls may belong to different transfers.
class CTransferProgressImpl : public CTransferProgress {
 public:
  void progress_begin() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Percentage and error are reset for the new transfer, while the old name stays until
    // progress_set_name replaces it.
    ++begun_;
    percent_ = 0;
    error_.clear();
  }
  void progress_set_name(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
  }
  void progress_set_percent(std::uint32_t percent) override {
    std::lock_guard<std::mutex> lock(mutex_);
    percent_ = percent;
  }
  void progress_set_error(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = text;
  }
  std::string progress_name() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
  }
  std::uint32_t progress_percent() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return percent_;
  }
  std::string progress_error() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  // The count grows with each progress_begin, so a watcher that remembers the last value notices a
  // new transfer even when the percentage looks unchanged.
  std::uint64_t progress_begun() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return begun_;
  }

 private:
  std::mutex mutex_;
  std::string name_, error_;
  std::uint32_t percent_ = 0;
  std::uint64_t begun_ = 0;
};

// Holds one text only: every setter overwrites what an earlier one left, so each value to report
// needs a record of its own.
class CUsageRecordImpl : public CUsageRecord {
 public:
  // to_string takes the byte as an integer, so 42 becomes "42"; appending the byte to a string
  // directly would add a character.
  void usage_set_cpu(std::uint8_t v) override { text_ = std::to_string(v); }
  void usage_set_mem(std::uint8_t v) override { text_ = std::to_string(v); }
  // "root,free MiB,total MiB" per file system, joined by ";".
  void usage_set_drives(const std::vector<CDriveUse>& drives) override {
    text_.clear();
    for (const auto& d : drives) {
      // The separator goes in front of every entry but the first, so there is none at the end. An
      // empty list leaves an empty text.
      if (!text_.empty()) text_ += ";";
      text_ += d.root + "," + std::to_string(d.free_mib) + "," + std::to_string(d.total_mib);
    }
  }
  void usage_set_recv_rate(std::uint64_t v) override { text_ = std::to_string(v); }
  void usage_set_send_rate(std::uint64_t v) override { text_ = std::to_string(v); }
  void usage_set_process_cpu(std::uint8_t v) override { text_ = std::to_string(v); }
  void usage_set_process_mem(std::uint64_t v) override { text_ = std::to_string(v); }
  std::string usage_text() override { return text_; }

 private:
  std::string text_;
};

class CUsageRecordMakerImpl : public CUsageRecordMaker {
 public:
  std::shared_ptr<CUsageRecord> usage_make() override { return std::make_shared<CUsageRecordImpl>(); }
};

bool same_dir(const std::wstring& a, const std::wstring& b) {
  // Normalizing keeps a trailing slash, so "/srv/a" and "/srv/a/" differ in the first comparison.
  // The second adds a slash to both, and the doubled one collapses. Only the texts are compared;
  // links are not resolved.
  return vorn::to_fs_path(a).lexically_normal() == vorn::to_fs_path(b).lexically_normal() ||
         vorn::to_fs_path(a + L"/").lexically_normal() == vorn::to_fs_path(b + L"/").lexically_normal();
}

}  // namespace

std::shared_ptr<CLoginRecord> make_login_record(const HostObjectEnv& env) {
  return std::make_shared<CLoginRecordImpl>(env);
}
std::shared_ptr<CUserOpRecord> make_user_op_record(const HostObjectEnv& env) {
  return std::make_shared<CUserOpRecordImpl>(env);
}
std::shared_ptr<CCloudDigestReader> make_cloud_digest_reader(const HostObjectEnv& env) {
  return std::make_shared<CCloudDigestReaderImpl>(env);
}
std::shared_ptr<CCloudDataCodec> make_cloud_data_codec(const HostObjectEnv& env) {
  return std::make_shared<CCloudDataCodecImpl>(env);
}
std::shared_ptr<CFileList> make_file_list(const HostObjectEnv& env) { return std::make_shared<CFileListImpl>(env); }
std::shared_ptr<CBlockReceiver> make_block_receiver(const HostObjectEnv& env) {
  return std::make_shared<CBlockReceiverImpl>(env);
}
std::shared_ptr<CFileSender> make_file_sender(const HostObjectEnv& env) {
  return std::make_shared<CFileSenderImpl>(env);
}
std::shared_ptr<CTransferProgress> make_transfer_progress() { return std::make_shared<CTransferProgressImpl>(); }
std::shared_ptr<CUsageRecordMaker> make_usage_record_maker() {
  return std::make_shared<CUsageRecordMakerImpl>();
}

// ---- the wicket

WicketHub::WicketHub(HostObjectEnv env) : env_(std::move(env)) {}

void WicketHub::add_gate(const std::shared_ptr<void>& gate, const std::wstring& dir, std::uint32_t open_s,
                         const std::string& verifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The hub holds gates weakly and does not keep them alive. Entries of destroyed gates are
  // removed whenever a new one registers, which keeps the list from growing with each reload of
  // gates.
  gates_.erase(std::remove_if(gates_.begin(), gates_.end(), [](const Gate& g) { return g.gate.expired(); }),
               gates_.end());
  std::string v = verifier;
  // The verifier is lower-cased because wicket_trigger compares it as text with a hex digest. The
  // cast is needed since tolower is undefined for negative char values.
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The opening time starts out as the zero point of the clock, so a new gate is closed until a
  // trigger opens it.
  gates_.push_back(Gate{gate, dir, open_s, v, {}});
}

bool WicketHub::is_open(const void* gate) {
  const auto now = env_.clock()->steady_now();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& g : gates_) {
    // A gate is identified by its address. Locking the weak pointer matters, because a new gate
    // could be placed where a destroyed one was, and the stale entry must not answer for it.
    auto alive = g.gate.lock();
    // The end is exclusive: a gate opened at second 100 for 30 seconds is open below 130 and
    // closed at 130. Nothing has to close it; time does.
    if (alive.get() == gate) return now < g.open_until;
  }
  return false;
}

// Tries the password on every live gate of the directory, since several may share one. A single
// match is enough for OPENED, REFUSED means gates exist but none matched, and NO_WICKET that the
// directory has none.
std::uint32_t WicketHub::wicket_trigger(const std::string& root, const std::string& password) {
  const std::wstring wanted = vorn::from_utf8(root);
  // The digest of the password is compared, never the password itself, and
  // in constant time; an empty password matches a gate without a verifier.
  const std::string digest = password.empty() ? std::string() : env_.sha256_hex(password);
  const auto now = env_.clock()->steady_now();
  std::lock_guard<std::mutex> lock(mutex_);
  bool found = false, opened = false;
  for (auto& g : gates_) {
    // Gates without a directory are skipped first, because same_dir appends a slash and would
    // otherwise take an empty one for the root directory.
    if (g.gate.expired() || g.dir.empty() || !same_dir(g.dir, wanted)) continue;
    found = true;
    const bool match = vorn::same_secret(g.verifier, digest);
    if (!match) continue;
    // A repeated trigger restarts the period instead of adding to it: a 30 second gate opened at
    // 100 and again at 110 closes at 140, not 160.
    g.open_until = now + std::chrono::seconds(g.open_s);
    opened = true;
  }
  if (opened) return vorn::wicket_result::OPENED;
  return found ? vorn::wicket_result::REFUSED : vorn::wicket_result::NO_WICKET;
}

}  // namespace vorn::cfg
