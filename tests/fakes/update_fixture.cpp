/*
 * Makes what an update client would fetch, and serves it. Release entries become list XML whose
 * digests are worked out from each entry's content and from its gzip package unless the entry
 * gives its own, and two signing routes produce detached signatures, one through the openssl
 * program and one in process with a chosen signing time. The server's tables live in one
 * mutex-guarded state, shared by the object that fills them and the handler that answers from
 * them.
 */
#include "fakes/update_fixture.h"

#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "fakes/program_dir.h"

namespace fs = std::filesystem;

namespace vorn::testing {

// With no gzip header set, zlib writes a zero timestamp, so equal content packs to equal bytes.
// update_list_xml relies on this: it digests a package it compresses itself.
std::string gzip_bytes(const std::string& bytes) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 selects a gzip wrapper instead of a zlib one.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The buffer holds the worst case, so a single deflate call with Z_FINISH can end the stream;
  // any result but Z_STREAM_END is an error.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

void write_text(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // sign_detached starts the program that reads them.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string sign_detached(TestPki& pki, const std::string& bytes, const TestCert& signer) {
  // Numbers the files so that calls do not overwrite each other: the first uses signed-1 and
  // signed-1.p7.
  static int serial = 0;
  const fs::path in = pki.dir() / ("signed-" + std::to_string(++serial));
  const fs::path out = in.string() + ".p7";
  write_text(in, bytes);
  // -binary keeps openssl from turning line ends into CRLF, which would make the signature cover
  // other bytes than those given.
  RunResult r = run_program(openssl_program(), {"smime", "-sign", "-binary", "-in", in.string(), "-signer",
                                                signer.cert, "-inkey", signer.key, "-outform", "DER", "-out",
                                                out.string()});
  if (r.exit_code != 0) throw std::runtime_error("openssl smime -sign failed: " + r.out);
  return read_file(out);
}

std::string sign_detached_at(const std::string& bytes, const TestCert& signer, std::int64_t signing_time) {
  auto read_pem = [](const std::string& file) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "rb"), &BIO_free);
    if (!bio) throw std::runtime_error("cannot read " + file);
    return bio;
  };
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(read_pem(signer.cert).get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(read_pem(signer.key).get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!cert || !key) throw std::runtime_error("cannot read the signer's certificate or key");
  // PKCS7_PARTIAL leaves the structure open after PKCS7_sign, so the time can join the signed
  // attributes before PKCS7_final digests the data and signs.
  const int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_PARTIAL;
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_sign(cert.get(), key.get(), nullptr, nullptr, flags),
                                                  &PKCS7_free);
  if (!p7) throw std::runtime_error("PKCS7_sign");
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
  // ASN1_TIME_set picks UTCTime or GeneralizedTime by the year, hence the attribute takes its type
  // from the value. Once added, the value belongs to the signer info.
  ASN1_TIME* when = ASN1_TIME_set(nullptr, static_cast<time_t>(signing_time));
  // Given here, the time is not replaced by the signing's own.
  if (!when || PKCS7_add_signed_attribute(si, NID_pkcs9_signingTime, when->type, when) != 1)
    throw std::runtime_error("cannot set the signing time");
  std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                 &BIO_free);
  if (PKCS7_final(p7.get(), data.get(), flags) != 1) throw std::runtime_error("PKCS7_final");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PKCS7 allocates the output itself, so it is copied and then released
  // with OPENSSL_free.
  const int n = i2d_PKCS7(p7.get(), &der);
  if (n <= 0) throw std::runtime_error("i2d_PKCS7");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

ReleaseEntry release_entry(const std::string& name, const std::string& sub_dir, const std::string& content) {
  ReleaseEntry e;
  e.name = name;
  e.sub_dir = sub_dir;
  e.content = content;
  // The sub-directory plays no part in the address: entries of the same name share one package
  // path.
  e.download = "(%CURRENT%)bin/" + name + ".bin";
  return e;
}

std::string update_list_xml(const std::vector<ReleaseEntry>& entries) {
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product>\n  <update_list>\n";
  for (const auto& e : entries) {
    // A digest set in the entry goes in unchecked, so a list can disagree with its content on
    // purpose.
    const std::string hash = e.hash.empty() ? sha256_hex(e.content) : e.hash;
    const std::string package_hash = e.download_hash.empty() ? sha256_hex(gzip_bytes(e.content)) : e.download_hash;
    xml << "    <file>\n      <name>" << e.name << "</name>\n";
    if (!e.sub_dir.empty()) xml << "      <sub_dir>" << e.sub_dir << "</sub_dir>\n";
    // The prefix forms the element names, as in all_os_hash. Values are inserted without escaping,
    // so they must already be valid XML text.
    xml << "      <" << e.prefix << "_hash>" << hash << "</" << e.prefix << "_hash>\n";
    xml << "      <" << e.prefix << "_download>" << e.download << "</" << e.prefix << "_download>\n";
    xml << "      <" << e.prefix << "_download_hash>" << package_hash << "</" << e.prefix << "_download_hash>\n";
    xml << e.extra_keys << "    </file>\n";
  }
  xml << "  </update_list>\n</product>\n";
  return xml.str();
}

// ---- the server

struct UpdateServer::State {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> redirects;
  std::map<std::string, bool> stalls;
  std::vector<std::string> requests;

  // The target is matched whole, in the order stall, redirect, file: a path with both a redirect
  // and bytes answers 302. Each request is recorded first, even one that ends in 404.
  StandinAnswer answer(const std::string& target) {
    // A unique_lock, because the wait below must give up the mutex; otherwise release_stalls and
    // other requests would block.
    std::unique_lock<std::mutex> lock(mutex);
    requests.push_back(target);
    if (stalls.count(target)) {
      // Holds the connection without an answer until released (20 s at most).
      released_cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      // Reached on release and on time-out alike; a stalled request never gets the path's bytes.
      return {503, ""};
    }
    if (auto r = redirects.find(target); r != redirects.end())
      return {302, "", "text/plain", {{"Location", r->second}}};
    if (auto f = files.find(target); f != files.end()) return {200, f->second, "application/octet-stream"};
    return {404, "not here", "text/plain"};
  }
};

UpdateServer::UpdateServer(const TestCert* tls)
    : state_(std::make_shared<State>()),
      service_(tls ? std::make_unique<StandinHttpService>(tls->cert, tls->key)
                   : std::make_unique<StandinHttpService>()) {
  // The handler holds its own reference to the state and does not use the server object.
  service_->set_answer([state = state_](const RecordedRequest& r) { return state->answer(r.uri); });
}

// Stalls are released first, so a handler still waiting wakes before the service is destroyed.
UpdateServer::~UpdateServer() {
  release_stalls();
  service_.reset();
}

void UpdateServer::put(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->files[path] = bytes;
}

void UpdateServer::redirect(const std::string& path, const std::string& location) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->redirects[path] = location;
}

void UpdateServer::stall(const std::string& path) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stalls[path] = true;
  // Without this reset, an earlier release would still count and the new stall would end at once.
  state_->released = false;
}

void UpdateServer::release_stalls() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->released = true;
  // Later requests for these paths go by the other tables: with bytes put there, the waiting
  // request gets 503 and the next one 200.
  state_->stalls.clear();
  state_->released_cv.notify_all();
}

void UpdateServer::clear() {
  // Must come before the lock, since release_stalls takes the same non-recursive mutex.
  release_stalls();
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->files.clear();
  state_->redirects.clear();
  state_->requests.clear();
}

std::vector<std::string> UpdateServer::requests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

}  // namespace vorn::testing
