// One HTTP(S) GET from the update server. The body lands at a temporary name
// beside its target and takes the target's place only once it is whole (and,
// for the callers that know one, its digest or signature has been checked).
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/URI.h>

#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "update_impl.h"
#include "vorn/text.h"

namespace {
constexpr std::size_t kCopyBuffer = 8192;
// Holds a download to the run's deadline: once it passes, the connection is
// shut down under whatever read is waiting, so that a server sending a byte
// now and then cannot keep the run (and its lock) for ever.
class DeadlineWatch {
 public:
  // The wait ends early with true once done_ is set; at the deadline it returns false with the
  // mutex held. If no socket is known by then, only expired_ is set, and watch() throws when the
  // socket arrives, so either order is caught.
  explicit DeadlineWatch(std::chrono::steady_clock::time_point deadline)
      : thread_([this, deadline] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
          expired_ = true;
          // shutdown wakes a blocked read but leaves the descriptor open, since the session still
          // owns it and will close it.
          if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }) {}
  // Once done_ is set the thread returns without touching the socket, even if the deadline passes
  // at that moment. The join makes sure it no longer uses this object or a descriptor number the
  // session may be about to release.
  ~DeadlineWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      fd_ = -1;
    }
    cv_.notify_all();
    thread_.join();
  }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // The connected socket; throws when the deadline passed already.
  void watch(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (expired_) throw_expired();
    fd_ = fd;
  }
  void check() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (expired_) throw_expired();
  }

 private:
  [[noreturn]] static void throw_expired() {
    throw Poco::TimeoutException("the update run's deadline passed before the download was whole");
  }

  // Guards done_, expired_ and fd_, which the watching thread shares with the downloading one.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  int fd_ = -1;
  std::thread thread_;  // last: it starts once the state above is made
};

}  // namespace

// An empty path means there is nothing to remove. The error_code form keeps a failed removal from
// throwing out of a destructor, which would end the process if another exception were in flight.
TempDownload::~TempDownload() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(vorn::to_fs_path(path_), ec);
}

// A listed size of 0 counts as unknown and falls back to the configured maximum, as does a null
// entry.
std::uint64_t CUpdateImpl::unpack_limit(const CXMLVal* entry) {
  if (entry && entry->size) return entry->size;
  return cfg_->cfg_get_update_max_file_size();
}

// Sets the deadline that fetch and http_get only read, so it has to be set before download_file is
// used. Each call starts the time anew.
bool CUpdateImpl::download(const std::string& url, const std::wstring& path, bool decompress) {
  run_deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(cfg_->cfg_get_update_run_deadline_s());
  auto temp = fetch(url, path, decompress, unpack_limit(nullptr));
  return temp && install(*temp, path, url);
}

// Returns the temporary file, which the caller must then install or remove. A refused scheme or a
// bad answer gives nullopt; a passed deadline or a connection error while sending the request is
// thrown.
std::optional<std::wstring> CUpdateImpl::fetch(const std::string& url, const std::wstring& path, bool decompress,
                                                std::uint64_t limit) {
  if (std::chrono::steady_clock::now() >= run_deadline_)
    throw Poco::TimeoutException("the update run's deadline passed before " + url);
  Poco::URI uri(url);
  // Timespan counts microseconds: 5000 ms becomes 5000000. The cast comes first so that the
  // product is computed in 64 bits; 3000000 ms would already overflow a 32-bit int.
  const Poco::Timespan connect(static_cast<Poco::Timespan::TimeDiff>(cfg_->cfg_get_update_connect_timeout_ms()) *
                               1000);
  const Poco::Timespan receive(static_cast<Poco::Timespan::TimeDiff>(cfg_->cfg_get_update_receive_timeout_ms()) *
                               1000);
  if (utility_->util_iequals(uri.getScheme(), "https")) {
    Poco::Net::Context::Ptr context;
    ssl_->ssl_get_client_context(context, 0);
    Poco::Net::HTTPSClientSession session(uri.getHost(), uri.getPort(), context);
    session.setTimeout(connect, receive, receive);
    return http_get(session, uri, path, decompress, limit);
  }
  if (utility_->util_iequals(uri.getScheme(), "http")) {
    if (!cfg_->cfg_is_update_use_http()) {
      log(translate("[Unsupported Protocol] Plain HTTP is not allowed by the configuration, URL=") + url, 2);
      return std::nullopt;
    }
    Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
    session.setTimeout(connect, receive, receive);
    return http_get(session, uri, path, decompress, limit);
  }
  log(translate("[Unsupported Protocol] URL=") + url, 2);
  return std::nullopt;
}

std::optional<std::wstring> CUpdateImpl::http_get(Poco::Net::HTTPClientSession& session, const Poco::URI& uri,
                                                   const std::wstring& path, bool decompress, std::uint64_t limit) {
  // The path alone, encoded: neither query nor fragment is sent.
  Poco::URI target;
  target.setPath(uri.getPath().empty() ? "/" : uri.getPath());
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target.getPathEtc(),
                                 Poco::Net::HTTPMessage::HTTP_1_1);
  // Made after the session, so it is destroyed before the session closes its socket. The socket is
  // known only once sendRequest has connected; until then the session's own timeouts bound the
  // wait.
  DeadlineWatch watch(run_deadline_);
  session.sendRequest(request);
  watch.watch(session.socket().impl()->sockfd());
  Poco::Net::HTTPResponse response;
  std::istream& body = session.receiveResponse(response);
  if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
    log(translate("Download failed, http code=") + std::to_string(static_cast<int>(response.getStatus())) +
            ",download addr=" + uri.toString(),
        2);
    return std::nullopt;
  }
  auto temp = save_download(body, uri.toString(), path, decompress, limit);
  // A connection shut down at the deadline may end a body as if it were whole.
  TempDownload guard(temp ? *temp : std::wstring());
  // If this throws, the guard removes the file that was just saved; with no file its path is empty
  // and it does nothing.
  watch.check();
  guard.keep();
  return temp;
}

std::optional<std::wstring> CUpdateImpl::save_download(std::istream& body, const std::string& url,
                                                        const std::wstring& path, bool decompress,
                                                        std::uint64_t limit) {
  const std::wstring temp = path + L".download";
  TempDownload guard(temp);
  try {
    utility_->util_make_parent_dirs(path);
    if (decompress) {
      compress_->compress_unpack_stream(body, temp, limit);
      utility_->util_set_file_mode(temp, true, kProgramMode);
    } else {
      std::ofstream out(vorn::to_fs_path(temp), std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot create " + utf8(temp));
      char buffer[kCopyBuffer];
      std::uint64_t total = 0;
      // A short last read sets the fail state yet still delivers bytes, hence the gcount test. A
      // body of 10000 bytes comes as 8192, then 1808, then 0, which ends the loop.
      while (body.read(buffer, sizeof buffer) || body.gcount() > 0) {
        total += static_cast<std::uint64_t>(body.gcount());
        // Tested before the write, so the file never grows past the limit. With a limit of 10000,
        // a second full buffer makes 16384 and throws, leaving 8192 bytes written. A limit of 0
        // means none here.
        if (limit && total > limit) throw std::runtime_error("the download is larger than its limit");
        out.write(buffer, body.gcount());
        if (!out) throw std::runtime_error("cannot write " + utf8(temp));
      }
      // A broken connection ends the body as a read error, not as its end.
      if (body.bad()) throw std::runtime_error("the connection failed while the body was read");
      // Closing flushes the last buffered bytes, so a full disk may show only now; the stream is
      // tested once more for that.
      out.close();
      if (!out) throw std::runtime_error("cannot write " + utf8(temp));
    }
    std::error_code ec;
    // The size is only for the log line; if it cannot be read, 0 is logged and the download still
    // counts.
    const auto size = std::filesystem::file_size(vorn::to_fs_path(temp), ec);
    log(translate("Download file successfully.[Size]=") + std::to_string(ec ? 0 : size) +
            translate("(Bytes) [Local Save Path]=") + utf8(path),
        6);
    guard.keep();
    return temp;
  } catch (...) {
    log_save_failure(url);
  }
  return std::nullopt;
}

// Rethrows the exception in flight to learn its type, so it may be called only inside a catch
// block; elsewhere the bare throw would end the process.
void CUpdateImpl::log_save_failure(const std::string& url) {
  try {
    throw;
  } catch (const std::exception& e) {
    log(translate("[update save file, STDE] info=") + e.what() + " [URL]=" + url, 2);
  } catch (...) {
    log(translate("[update save file, OTHE]"), 2);
  }
}

// Takes over the temporary file: it is moved onto the target or removed when the guard goes.
// Failures are logged and returned as false, not thrown. The backup comes first because the move
// then takes the path.
bool CUpdateImpl::install(const std::wstring& temp, const std::wstring& path, const std::string& url) {
  TempDownload guard(temp);
  try {
    utility_->util_backup_file(path, L".old");
    if (!utility_->util_move_path(temp, path, false, true, false))
      throw std::runtime_error("cannot move " + utf8(temp) + " onto " + utf8(path));
    guard.keep();
    return true;
  } catch (...) {
    log_save_failure(url);
  }
  return false;
}
