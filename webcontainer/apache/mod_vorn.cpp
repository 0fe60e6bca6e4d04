// mod_vorn: the Apache httpd module (2.4, and 2.2 from the same source) that
// loads the web-container engine from its own directory (wcm_install) and, in the
// fixups phase of every request, answers a refused one with the deny page (a
// refused index page through the main request's handler). An allowed file is
// sent from a copy taken after the question, and only while the file is still
// as it was when asked about.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "httpd.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "mpm_common.h"
#include "ap_mmn.h"
#include "apr_buckets.h"
#include "apr_dso.h"
#include "apr_portable.h"
#include "apr_strings.h"
#include "util_filter.h"

#include "rate_limited.h"
#include "vorn/text.h"
#include "vorn/webmoat.h"
#include "vorn/write_all.h"

// 2.4 keeps the client's address in the request (useragent_ip); 2.2 in the
// connection (remote_ip), and writes with ap_rputs.
#if AP_MODULE_MAGIC_AT_LEAST(20111130, 0)
#define VORN_HTTPD_2_4 1
#else
#define VORN_HTTPD_2_4 0
#endif

extern "C" __attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA vorn_module;

namespace {

using vorn::escape_controls;

constexpr std::uint32_t kPageBufferSize = 256;
constexpr const char* kLogFile = "wcm_apache.log";
constexpr const char* kEngineFile = "webmoat.so";

struct ModuleState {
  std::mutex mutex;
  std::shared_ptr<CWebmoat> engine;
  bool config_pending = false;
  // The engine is loaded and configured: never changes back, and engine is
  // then read without the mutex (every request of every thread reads it).
  std::atomic<bool> ready{false};
  char page[kPageBufferSize] = {};
  vorn::webcontainer::RateLimitedLines failure_lines;
  vorn::webcontainer::RateLimitedLines engine_lines;
};

// The engine is never released: it lives as long as the process, threads and
// all, also while the process ends.
ModuleState& state() {
  static ModuleState* s = new ModuleState;
  return *s;
}

// The parent unloads the module and loads it again whenever it reads its
// configuration anew: the log descriptor goes with the module.
struct LogFile {
  int fd = -1;
  std::string path;
  ~LogFile() {
    if (fd >= 0) ::close(fd);
  }
};
LogFile log_file;

// The log is kept as the product's logs are: product.log.max_size_mb (20)
// and product.log.keep (5) of the installed a_cfg.xml beside the engine. Its
// workers write through the descriptor they inherited, opened for appending,
// so the parent rotates it by copying it to .1 and truncating it: the
// workers' next lines start the file afresh. Lines written during the copy
// itself can be lost.
struct Rotation {
  off_t max_bytes = off_t{20} << 20;  // 0: never rotated
  int keep = 5;
};
Rotation g_rotation;

Rotation read_rotation(const std::string& cfg_file) {
  namespace pt = boost::property_tree;
  Rotation r;
  pt::ptree tree;
  try {
    pt::read_xml(cfg_file, tree, pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace);
  } catch (...) {
    return r;
  }
  auto number = [&](const char* key, long long& out) {
    const std::string text = tree.get<std::string>(key, "");
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoll(text);
    return true;
  };
  long long v = 0;
  if (number("product.log.max_size_mb", v)) r.max_bytes = static_cast<off_t>(v) << 20;
  if (number("product.log.keep", v)) r.keep = static_cast<int>(std::min(v, 100LL));
  return r;
}

std::string quoted(const std::string& text) {
  std::ostringstream os;
  os << std::quoted(text, '"', '&');
  return os.str();
}

// "<ctime> <text>\r\n" in one write, so lines of several processes and
// threads do not mix.
void log_line(const std::string& text) {
  const int fd = log_file.fd;
  if (fd < 0) return;
  std::time_t now = std::time(nullptr);
  char stamp[64] = {};
  ::ctime_r(&now, stamp);
  std::string line(stamp, ::strnlen(stamp, sizeof stamp));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  line += " " + text + "\r\n";
  vorn::write_all(fd, line.data(), line.size());
}

// Failures that let a request through are told at once, then at most once a
// minute per text.
void log_limited(vorn::webcontainer::RateLimitedLines& limiter, const std::string& text) {
  if (auto line = limiter.note(std::chrono::steady_clock::now(), text)) log_line(*line);
}

std::string field(const char* value) { return value ? std::string(value) : std::string(); }

// The directory hookfitter installed the module, its engine and their
// settings into: the one the module was loaded from, which need not lie under
// ServerRoot (Debian's modules are in /usr/lib/apache2/modules, its
// ServerRoot /etc/apache2); else <ServerRoot>/modules/wcm_install.
std::string install_dir(apr_pool_t* pool) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&install_dir), &info) != 0 && info.dli_fname && info.dli_fname[0] == '/') {
    const std::string self = info.dli_fname;
    return self.substr(0, self.find_last_of('/'));
  }
  const char* modules = ap_server_root_relative(pool, "modules");
  return std::string(modules ? modules : "modules") + "/wcm_install";
}

// The log lives under httpd's log directory: beside the main server's error
// log when that is a file, else in <ServerRoot>/logs. Opened by the parent
// (as root, before the children take their user), never through a link.
int vorn_post_config(apr_pool_t* pconf, apr_pool_t*, apr_pool_t*, server_rec* s) {
  if (log_file.fd >= 0) return OK;
  std::string dir;
  if (s && s->error_fname && s->error_fname[0] != '|' && std::strncmp(s->error_fname, "syslog", 6) != 0) {
    const char* error_log = ap_server_root_relative(pconf, s->error_fname);
    if (error_log) {
      dir = error_log;
      const auto slash = dir.find_last_of('/');
      dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
    }
  }
  if (dir.empty()) {
    const char* logs = ap_server_root_relative(pconf, "logs");
    dir = logs ? logs : "";
  }
  const std::string path = dir + "/" + kLogFile;
  log_file.path = path;
  g_rotation = read_rotation(install_dir(pconf) + "/a_cfg.xml");
  // Readable too: the rotation copies it through this descriptor.
  log_file.fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (log_file.fd < 0) {
    // Apache's standard error goes to its error log.
    std::fprintf(stderr, "[mwrh,STDE] info=Open log file failed! path=%s (%s)\n", quoted(path).c_str(),
                 std::strerror(errno));
    std::fflush(stderr);
  }
  return OK;
}

void rotate_log_when_full() {
  const int fd = log_file.fd;
  const Rotation r = g_rotation;
  struct stat st {};
  if (fd < 0 || log_file.path.empty() || r.max_bytes == 0 || ::fstat(fd, &st) != 0 || st.st_size < r.max_bytes)
    return;
  const std::string& base = log_file.path;
  if (r.keep == 0) {
    if (::ftruncate(fd, 0) != 0) return;
    return;
  }
  ::unlink((base + "." + std::to_string(r.keep)).c_str());
  for (int i = r.keep; i > 1; --i)
    ::rename((base + "." + std::to_string(i - 1)).c_str(), (base + "." + std::to_string(i)).c_str());
  const int copy = ::open((base + ".1").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (copy >= 0) {
    char buf[1 << 16];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
      if (!vorn::write_all(copy, buf, static_cast<std::size_t>(n))) break;
    ::close(copy);
  }
  if (::ftruncate(fd, 0) != 0) return;
}

// Run by httpd's parent about once a second.
#if VORN_HTTPD_2_4
int vorn_monitor(apr_pool_t*, server_rec*) {
#else
int vorn_monitor(apr_pool_t*) {
#endif
  rotate_log_when_full();
  return DECLINED;
}

// Under the module's mutex, while configuration is pending.
void load_configuration(ModuleState& st) {
  try {
    if (st.engine->load_config(st.page, kPageBufferSize)) {
      log_line("Reload configuration ok.");
      st.config_pending = false;
      st.ready.store(true, std::memory_order_release);
    } else {
      log_limited(st.failure_lines,
                  "Configuration NOT loaded; requests are served unchecked until it is (the engine's line says why).");
    }
  } catch (const std::exception& e) {
    log_limited(st.failure_lines,
                std::string("[msswwo,STDE] info=") + e.what() + " The request was served unchecked.");
  } catch (...) {
    log_limited(st.failure_lines, "[msswwo,OTHE] The request was served unchecked.");
  }
}

std::string apr_status_text(apr_status_t rv) {
  char buf[256] = {};
  apr_strerror(rv, buf, sizeof buf - 1);
  return "[apr status code]=" + std::to_string(rv) + ",[apr status info]=" + buf;
}

std::shared_ptr<CWebmoat> load_engine(request_rec* r) {
  auto& st = state();
  if (st.ready.load(std::memory_order_acquire)) return st.engine;
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.engine) {
    if (st.config_pending) load_configuration(st);
    return st.engine;
  }
  st.config_pending = true;
  const std::string path = install_dir(r->pool) + "/" + kEngineFile;
  log_limited(st.failure_lines, "Loading DSO: " + path);
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) throw std::runtime_error("DSO NOT exist! [obj]=" + path);
  if (!r->server) throw std::runtime_error("[msswao] bad para-1!");
  if (!r->server->process) throw std::runtime_error("[msswao] bad para-2!");

  // Into the process pool: the engine stays loaded as long as the process.
  apr_dso_handle_t* handle = nullptr;
  apr_status_t rv = apr_dso_load(&handle, path.c_str(), r->server->process->pool);
  if (rv != APR_SUCCESS) throw std::runtime_error("Load dso failed: " + quoted(path) + ",[error]=" + apr_status_text(rv));
  if (!handle) throw std::runtime_error("Get resource handle failed!");
  apr_dso_handle_sym_t sym = nullptr;
  rv = apr_dso_sym(&sym, handle, "init");
  if (rv != APR_SUCCESS) throw std::runtime_error("Get dso sym failed: " + quoted(path) + ",[error]=" + apr_status_text(rv));
  if (!sym) throw std::runtime_error("Get dynamic module init function address failed!");

  std::shared_ptr<CWebmoat> engine;
  reinterpret_cast<webmoat_init_fn>(sym)(vorn::from_utf8(path), engine);
  if (!engine) throw std::runtime_error("Dynamic module init function execute failed!");
  engine->set_local_log([](const std::string& line) { log_limited(state().engine_lines, "[webmoat] " + line); });
  if (!engine->init()) throw std::runtime_error("[mssmwo] init failed!");
  st.engine = engine;
  log_line("WCM VORN is ready.");
  load_configuration(st);
  return st.engine;
}

// The deny page as the answer to r, in one copy (length and body alike).
void send_deny_page(request_rec* r, CWebmoat& engine) {
  const std::string page = engine.copy_deny_page();
  ap_set_content_type(r, "text/html");
  ap_set_content_length(r, static_cast<apr_off_t>(page.size()));
  if (!r->header_only && !page.empty()) {
#if VORN_HTTPD_2_4
    ap_rwrite(page.data(), static_cast<int>(page.size()), r);
#else
    ap_rputs(page.c_str(), r);
#endif
  }
}

// What tells a changed file from the one that was asked about. A write moves
// the change time past any the file showed before (file systems with fine
// change times give a new one to the first change after each look), so a
// file read between two equal looks was read as it was at the first.
struct FileLook {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  timespec ctime;
};

bool same_look(const FileLook& a, const FileLook& b) {
  auto same_time = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && same_time(a.mtime, b.mtime) &&
         same_time(a.ctime, b.ctime);
}

std::optional<FileLook> look_at(const char* path) {
  struct stat st {};
  if (!path || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileLook{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Copies of small pages this process sent, each with the look and host A's
// epoch it was read under (the epoch read after that look). While the file
// still looks so, the epoch stands still and the engine allows the request,
// the copy is sent again and httpd does not open the file: a change after
// the copy was taken shows in the look, or was judged by host A and moved
// the epoch on.
#if VORN_HTTPD_2_4
constexpr apr_off_t kKeptPageBytes = apr_off_t{256} << 10;
constexpr std::size_t kKeptPagesBytes = std::size_t{16} << 20;

struct KeptPage {
  FileLook look;
  std::uint64_t epoch;
  std::shared_ptr<const std::string> bytes;
};

struct KeptPages {
  std::shared_mutex mutex;
  std::unordered_map<std::string, KeptPage> pages;
  std::size_t bytes = 0;
};

KeptPages& kept_pages() {
  static KeptPages* k = new KeptPages;
  return *k;
}

std::shared_ptr<const std::string> kept_page(const std::string& file, const FileLook& look, std::uint64_t epoch) {
  auto& k = kept_pages();
  std::shared_lock<std::shared_mutex> lock(k.mutex);
  auto it = k.pages.find(file);
  if (it == k.pages.end() || it->second.epoch != epoch || !same_look(it->second.look, look)) return nullptr;
  return it->second.bytes;
}

void keep_page(const std::string& file, const FileLook& look, std::uint64_t epoch, std::string bytes) {
  auto& k = kept_pages();
  auto copy = std::make_shared<const std::string>(std::move(bytes));
  std::unique_lock<std::shared_mutex> lock(k.mutex);
  if (auto it = k.pages.find(file); it != k.pages.end()) {
    k.bytes -= it->second.bytes->size();
    k.pages.erase(it);
  }
  if (k.bytes + copy->size() > kKeptPagesBytes) {
    k.pages.clear();
    k.bytes = 0;
  }
  k.bytes += copy->size();
  k.pages.emplace(file, KeptPage{look, epoch, std::move(copy)});
}

// The request's copy, in its pool until the request ends.
struct KeptHold {
  std::shared_ptr<const std::string> bytes;
};

apr_status_t release_hold(void* data) {
  static_cast<KeptHold*>(data)->~KeptHold();
  return APR_SUCCESS;
}

void hold_for_handler(request_rec* r, std::shared_ptr<const std::string> bytes) {
  auto* hold = new (apr_palloc(r->pool, sizeof(KeptHold))) KeptHold{std::move(bytes)};
  apr_pool_cleanup_register(r->pool, hold, release_hold, apr_pool_cleanup_null);
  ap_set_module_config(r->request_config, &vorn_module, hold);
}

// What httpd's own handler answers for a file, from the copy.
int send_kept_page(request_rec* r, const std::string& bytes) {
  ap_update_mtime(r, r->finfo.mtime);
  ap_set_last_modified(r);
  ap_set_etag(r);
  ap_set_accept_ranges(r);
  ap_set_content_length(r, static_cast<apr_off_t>(bytes.size()));
  if (const int status = ap_meets_conditions(r); status != OK) return status;
  if (r->header_only) return OK;
  apr_bucket_brigade* bb = apr_brigade_create(r->pool, r->connection->bucket_alloc);
  APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(bytes.data(), bytes.size(), nullptr, r->connection->bucket_alloc));
  APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(r->connection->bucket_alloc));
  return ap_pass_brigade(r->output_filters, bb) == APR_SUCCESS ? OK : AP_FILTER_ERROR;
}

// A page httpd's own handler would send as it is: a plain GET (or HEAD) of a
// small regular file that no other handler takes.
bool plain_page(const request_rec* r, const FileLook& look) {
  return !r->main && r->method_number == M_GET && (!r->handler || std::strcmp(r->handler, "default-handler") == 0) &&
         (!r->path_info || !*r->path_info) && look.size <= kKeptPageBytes;
}
#endif

// A file's answer is held in memory up to this size and sent once the file is
// found unchanged; a bigger one goes out in parts of this size, each after the
// same check, and is cut short (the connection dropped) when the file changes
// after its first part left.
constexpr apr_size_t kHeldBytes = apr_size_t{1} << 20;
constexpr const char* kRecheckFilterName = "VORN_RECHECK";
ap_filter_rec_t* g_recheck_filter = nullptr;

// In the request's pool: plain data only.
struct Recheck {
  FileLook asked;  // taken before the question
  const char* path;
  apr_bucket_brigade* held;
  apr_size_t held_bytes;
  bool cut;        // a read came short: the file shrank under it
  bool streaming;  // a part has left already
  bool done;       // passed through from here on
  bool keep;       // a whole plain page: kept when it leaves unchanged
  std::uint64_t epoch;
};

std::shared_ptr<CWebmoat> current_engine() {
  auto& st = state();
  if (st.ready.load(std::memory_order_acquire)) return st.engine;
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.engine;
}

// The bytes of a file bucket, read now into a heap bucket in its place (never
// mapped: a mapping would show later writes, and a shrinking file would fault
// under the copy). Longer buckets are read in parts of at most kHeldBytes.
apr_status_t read_file_bucket(apr_bucket* b, Recheck& ctx) {
  if (b->length > kHeldBytes) apr_bucket_split(b, kHeldBytes);
  auto* file = static_cast<apr_bucket_file*>(b->data);
  apr_os_file_t fd = -1;
  if (apr_os_file_get(&fd, file->fd) != APR_SUCCESS || fd < 0) return APR_EGENERAL;
  const apr_size_t want = b->length;
  char* buf = static_cast<char*>(std::malloc(want ? want : 1));
  if (!buf) return APR_ENOMEM;
  apr_size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(b->start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<apr_size_t>(n);
  }
  if (got < want) ctx.cut = true;
  apr_bucket* copy = apr_bucket_heap_create(buf, got, std::free, b->list);
  APR_BUCKET_INSERT_BEFORE(b, copy);
  apr_bucket_delete(b);
  return APR_SUCCESS;
}

// Any other data bucket, read and kept beyond this call (a mapping copied).
apr_status_t read_other_bucket(apr_bucket* b, request_rec* r) {
  const char* data = nullptr;
  apr_size_t len = 0;
  if (apr_status_t rv = apr_bucket_read(b, &data, &len, APR_BLOCK_READ); rv != APR_SUCCESS) return rv;
  if (APR_BUCKET_IS_MMAP(b)) {
    apr_bucket* copy = apr_bucket_heap_create(data, len, nullptr, b->list);
    APR_BUCKET_INSERT_BEFORE(b, copy);
    apr_bucket_delete(b);
    return APR_SUCCESS;
  }
  return apr_bucket_setaside(b, r->pool);
}

bool still_as_asked(const Recheck& ctx) {
  if (ctx.cut) return false;
  const auto now = look_at(ctx.path);
  return now && same_look(*now, ctx.asked);
}

// The file changed after it was allowed: the deny page instead of what was
// read, or, once a part has left, the connection dropped so that the client
// gets an answer cut short rather than a whole mixed one.
apr_status_t refuse_changed(ap_filter_t* f, Recheck& ctx, apr_bucket_brigade* bb) {
  request_rec* r = f->r;
  ctx.done = true;
  apr_brigade_cleanup(ctx.held);
  apr_brigade_cleanup(bb);
  log_line("[Intercept]: " + escape_controls(field(r->method)) + " " + escape_controls(field(r->hostname)) + " " +
           escape_controls(field(r->unparsed_uri)) + " " + quoted(escape_controls(field(ctx.path))) +
           " changed after it was allowed" + (ctx.streaming ? "; the answer was cut short." : "."));
  if (ctx.streaming) {
    f->c->aborted = 1;
    return APR_ECONNABORTED;
  }
  std::string page;
  try {
    if (auto engine = current_engine()) page = engine->copy_deny_page();
  } catch (...) {
  }
  ap_set_content_type(r, "text/html");
  ap_set_content_length(r, static_cast<apr_off_t>(page.size()));
  apr_table_unset(r->headers_out, "ETag");
  apr_table_unset(r->headers_out, "Last-Modified");
  if (!r->header_only && !page.empty())
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(page.data(), page.size(), nullptr, f->c->bucket_alloc));
  APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(f->c->bucket_alloc));
  return ap_pass_brigade(f->next, bb);
}

apr_status_t pass_held(ap_filter_t* f, Recheck& ctx) {
  ctx.held_bytes = 0;
  const apr_status_t rv = ap_pass_brigade(f->next, ctx.held);
  apr_brigade_cleanup(ctx.held);
  return rv;
}

// The file's bytes are read here, straight after the handler, and leave only
// after the file is found as it was before the question. An answer that is
// not the file's bytes (a program's output) passes untouched.
apr_status_t vorn_recheck_filter(ap_filter_t* f, apr_bucket_brigade* bb) {
  auto* ctx = static_cast<Recheck*>(f->ctx);
  if (!ctx || ctx->done) return ap_pass_brigade(f->next, bb);
  if (!ctx->held) ctx->held = apr_brigade_create(f->r->pool, f->c->bucket_alloc);
  while (!APR_BRIGADE_EMPTY(bb)) {
    apr_bucket* b = APR_BRIGADE_FIRST(bb);
    if (APR_BUCKET_IS_EOS(b)) {
      if (!still_as_asked(*ctx)) return refuse_changed(f, *ctx, bb);
      ctx->done = true;
#if VORN_HTTPD_2_4
      if (ctx->keep && !ctx->streaming && f->r->status == HTTP_OK &&
          static_cast<apr_off_t>(ctx->held_bytes) == ctx->asked.size) {
        std::string bytes(ctx->held_bytes, '\0');
        apr_size_t len = bytes.size();
        if (apr_brigade_flatten(ctx->held, bytes.data(), &len) == APR_SUCCESS && len == bytes.size())
          keep_page(ctx->path, ctx->asked, ctx->epoch, std::move(bytes));
      }
#endif
      APR_BRIGADE_CONCAT(ctx->held, bb);
      return pass_held(f, *ctx);
    }
    if (APR_BUCKET_IS_FLUSH(b)) {  // everything leaves at the end
      apr_bucket_delete(b);
      continue;
    }
    if (APR_BUCKET_IS_METADATA(b)) {
      APR_BUCKET_REMOVE(b);
      APR_BRIGADE_INSERT_TAIL(ctx->held, b);
      continue;
    }
    const bool file_bytes = APR_BUCKET_IS_FILE(b) || APR_BUCKET_IS_MMAP(b);
    if (!file_bytes && ctx->held_bytes == 0 && !ctx->streaming) {
      ctx->done = true;
      APR_BRIGADE_PREPEND(bb, ctx->held);
      return ap_pass_brigade(f->next, bb);
    }
    if (ctx->held_bytes >= kHeldBytes) {
      if (!still_as_asked(*ctx)) return refuse_changed(f, *ctx, bb);
      ctx->streaming = true;
      if (apr_status_t rv = pass_held(f, *ctx); rv != APR_SUCCESS) return rv;
    }
    if (!file_bytes) ctx->keep = false;
    const apr_status_t rv = APR_BUCKET_IS_FILE(b) ? read_file_bucket(b, *ctx) : read_other_bucket(b, f->r);
    if (rv != APR_SUCCESS) return rv;
    b = APR_BRIGADE_FIRST(bb);  // the copy, in the read bucket's place
    ctx->held_bytes += b->length;
    APR_BUCKET_REMOVE(b);
    APR_BRIGADE_INSERT_TAIL(ctx->held, b);
  }
  return APR_SUCCESS;
}

// The filter is added once per request, also to a look-up that mod_dir may
// make the request itself.
// epoch: host A's, read after the look; no epoch (has_epoch false): nothing is kept.
void recheck_before_sending(request_rec* r, const FileLook& asked, bool has_epoch, std::uint64_t epoch) {
  if (!g_recheck_filter) return;
  for (ap_filter_t* x = r->output_filters; x && x->r == r; x = x->next)
    if (x->frec == g_recheck_filter) return;
  auto* ctx = static_cast<Recheck*>(apr_pcalloc(r->pool, sizeof(Recheck)));
  ctx->asked = asked;
#if VORN_HTTPD_2_4
  ctx->keep = has_epoch && plain_page(r, asked);
  ctx->epoch = epoch;
#else
  (void)has_epoch;
  (void)epoch;
#endif
  ctx->path = apr_pstrdup(r->pool, r->filename);
  ap_add_output_filter_handle(g_recheck_filter, ctx, r, r->connection);
}

// Set on a main request whose look-up (mod_dir's index page) was refused: the
// main request's file it was made for.
constexpr const char* kRefusedLookupNote = "vorn-refused-lookup";

int vorn_fixups(request_rec* r) {
#if VORN_HTTPD_2_4
  const std::string client = field(r->useragent_ip);
#else
  const std::string client = r->connection ? field(r->connection->remote_ip) : std::string();
#endif
  const std::string method = field(r->method);
  const std::string host = field(r->hostname);
  const std::string uri = field(r->unparsed_uri);
  const std::string file = field(r->filename);
  if (r->prev) return OK;  // an internal redirect: asked about already

  try {
    auto engine = load_engine(r);
    // Looked at before the question: a change judged after the answer is
    // caught before the bytes leave.
    const auto asked = r->finfo.filetype == APR_REG ? look_at(r->filename) : std::nullopt;
    bool has_epoch = false;
    std::uint64_t epoch = 0;
    if (asked) {
      if (const auto now = engine->web_epoch()) {
        has_epoch = true;
        epoch = *now;
      }
    }
    const int result = engine->user_access(client, method, host, uri, vorn::from_utf8(file));
    if (result == static_cast<int>(webmoat_result::allowed)) {
#if VORN_HTTPD_2_4
      if (asked && has_epoch && plain_page(r, *asked)) {
        if (auto copy = kept_page(file, *asked, epoch)) {
          hold_for_handler(r, std::move(copy));
          return OK;
        }
      }
#endif
      if (asked) recheck_before_sending(r, *asked, has_epoch, epoch);
      return OK;
    }

    log_line("[Intercept]: " + escape_controls(client) + " " + escape_controls(method) + " " + escape_controls(host) +
             " " + escape_controls(uri) + " " + quoted(escape_controls(file)));
    if (r->main) {
      // A look-up made for the main request (mod_dir's index page, an
      // include): what it writes reaches no client. To its maker the file is
      // not there, and the main request, should it be left with nothing to
      // serve, answers with the deny page.
      apr_table_set(r->main->notes, kRefusedLookupNote, r->main->filename ? r->main->filename : "");
      return HTTP_NOT_FOUND;
    }
    send_deny_page(r, *engine);
    return DONE;
  } catch (const std::exception& e) {
    log_limited(state().failure_lines, std::string("[mwh,STDE] info=") + e.what() + " The request was served unchecked.");
  } catch (...) {
    log_limited(state().failure_lines, "[mwh,OTHE] The request was served unchecked.");
  }
  return OK;
}

// A main request whose index page was refused and that still stands for the
// same file (no other index page took its place) gets the deny page instead
// of an empty directory answer.
int vorn_handler(request_rec* r) {
  if (r->main) return DECLINED;
#if VORN_HTTPD_2_4
  if (auto* hold = static_cast<KeptHold*>(ap_get_module_config(r->request_config, &vorn_module)))
    return send_kept_page(r, *hold->bytes);
#endif
  const char* refused = apr_table_get(r->notes, kRefusedLookupNote);
  if (!refused || field(r->filename) != refused) return DECLINED;
  try {
    std::shared_ptr<CWebmoat> engine;
    {
      auto& st = state();
      std::lock_guard<std::mutex> lock(st.mutex);
      engine = st.engine;
    }
    if (!engine) return DECLINED;
    send_deny_page(r, *engine);
    return OK;
  } catch (...) {
    log_limited(state().failure_lines, "[mwh,OTHE] The refused index page's request was answered as it stands.");
  }
  return DECLINED;
}

void vorn_register_hooks(apr_pool_t*) {
  ap_hook_post_config(vorn_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_fixups(vorn_fixups, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_monitor(vorn_monitor, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_handler(vorn_handler, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
  // First after the handler: the file's own bytes, before anything reworks them.
  g_recheck_filter = ap_register_output_filter(kRecheckFilterName, vorn_recheck_filter, nullptr,
                                               static_cast<ap_filter_type>(AP_FTYPE_RESOURCE - 1));
}

}  // namespace

// The standard module header (STANDARD20_MODULE_STUFF) under this source's
// own name, whatever name the build gave the copy it compiled.
module AP_MODULE_DECLARE_DATA vorn_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_vorn.cpp",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    nullptr,
    nullptr,  // per-directory configuration
    nullptr,  // merge per-directory
    nullptr,  // per-server configuration
    nullptr,  // merge per-server
    nullptr,  // directives
    vorn_register_hooks,
};
