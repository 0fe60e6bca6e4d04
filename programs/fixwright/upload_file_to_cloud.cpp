/*
 * Reads the source in units of bytes_per_unit_ and posts each one, with file name, offset and size
 * in the query, before the next is read. upload() drives the loop, upload_unit() builds the
 * address and picks a plain or TLS session, and post_unit() sends the bytes and throws unless the
 * server accepts them. The first refused piece therefore ends the transfer without a retry, and
 * upload() turns the exception into the printed line.
 */
#include "upload_file_to_cloud.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>

#include "installation_settings.h"
#include "options.h"
#include "vorn/utility.h"

namespace fs = std::filesystem;
using Poco::Net::Context;

namespace vorn::fixwright {

namespace {

// Characters that keep their meaning in a query or a path segment are encoded
// along with every byte outside printable ASCII.
constexpr const char* kReserved = "!#$&'()*+,/:;=?@[]% \"<>\\^`{|}";

// Keeps a name such as a&b.txt one value: it becomes a%26b.txt, so the ampersand cannot start a
// new parameter. The result goes to setRawQuery, which does not encode again; a second pass would
// turn each percent sign into %25.
std::string encoded(const std::string& text) {
  std::string out;
  Poco::URI::encode(text, kReserved, out);
  return out;
}

// Text of nothing but white space has no first position to cut from and gives an empty string;
// without that check substr would get npos and throw.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

CUploadFileToCloud::CUploadFileToCloud(const CGlobalClsPtr& registry, bool http_only,
                                       const std::string& root_ca_file, const std::string& address,
                                       std::uint64_t bytes_per_unit, const std::string& token)
    : utility_(vorn::required(registry->get_utility(), "bad util init!")),
      http_only_(http_only),
      root_ca_file_(root_ca_file),
      address_(address),
      bytes_per_unit_(bytes_per_unit),
      token_(token) {
  // The certificate file matters only for HTTPS, so with http_only its path may be empty. A lookup
  // that fails with an error counts as a missing file.
  if (!http_only_) {
    std::error_code ec;
    if (!fs::exists(root_ca_file_, ec)) throw std::runtime_error("Root CA file NOT exist! [path]=" + root_ca_file_);
  }
  // A unit of 0 bytes would read nothing and never end.
  if (bytes_per_unit_ == 0) throw std::runtime_error("Max bytes per unit MUST be greater than 0!");
  if (address_.empty())
    throw std::runtime_error(std::string("Upload server address NOT set! Give --uftc_wa or set ") +
                             InstallationSettings::kUploadHostKey);
  if (token_.empty())
    throw std::runtime_error(std::string("Upload server credential NOT set! [setting]=") +
                             InstallationSettings::kUploadTokenKey);
}

void CUploadFileToCloud::upload(const fs::path& source) {
  std::string message;
  try {
    std::error_code ec;
    const auto status = fs::status(source, ec);
    if (ec || !fs::exists(status)) throw std::runtime_error("Source file NOT exist!");
    const std::uint64_t size = fs::file_size(source, ec);
    if (ec) throw std::runtime_error("Source file NOT exist!");
    if (size == 0) throw std::runtime_error("Source file is empty! No need to upload!");
    std::ifstream in(source, std::ios::binary);
    if (!in) throw std::runtime_error("Open file failed!");
    const std::string file_name = source.filename().string();
    std::uint64_t total = 0;
    for (;;) {
      std::vector<char> piece(static_cast<std::size_t>(bytes_per_unit_));
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      // The last read usually delivers less than a unit, so the piece is cut to the bytes really
      // read; otherwise the zeros filling the buffer would be sent too.
      const auto n = static_cast<std::uint64_t>(in.gcount());
      piece.resize(static_cast<std::size_t>(n));
      total += n;
      // The stream stays good only after a full unit. With 10 bytes and units of 4, the offsets 0
      // and 4 go out here and the last 2 bytes go out below at offset 8. With 8 bytes the second
      // read is still full, so a third, empty piece follows at offset 8.
      if (in.good()) {
        upload_unit(file_name, piece, total - n, http_only_);
        continue;
      }
      // Compared with the size taken before reading: a file that grew meanwhile passes, one that
      // shrank or broke off falls short and ends in the exception.
      if (total >= size) {
        upload_unit(file_name, piece, total - n, http_only_);
        std::cout << "[OK]All done." << std::endl;
        return;
      }
      throw std::runtime_error("Read file failed, only " + std::to_string(n) +
                               " bytes read(Total read=" + std::to_string(total) + ")");
    }
  } catch (const Poco::Exception& e) {
    // The Poco and Boost exceptions derive from std::exception, so they have to be caught before
    // it, or their codes would be missing from the message.
    message = "[uftc,u,PCE] code=" + std::to_string(e.code()) + ",info=" + e.displayText();
  } catch (const boost::system::system_error& e) {
    message = "[uftc,u,BSTE] code=" + std::string(e.code().category().name()) + ":" +
              std::to_string(e.code().value()) + ",info=" + utility_->util_error_code_text(e.code());
  } catch (const std::exception& e) {
    message = std::string("[uftc,u,STDE] info=") + e.what();
  } catch (...) {
    message = "[uftc,u,OTHE]";
  }
  std::cout << message << " [path]=" << quoted(source) << std::endl;
}

void CUploadFileToCloud::upload_unit(const std::string& file_name, const std::vector<char>& piece,
                                     std::uint64_t offset, bool http_only) {
  Poco::URI uri;
  uri.setScheme(http_only ? "http" : "https");
  // When the address names no port, getPort() below gives the default of the scheme, 80 or 443.
  uri.setAuthority(address_);
  uri.setPath("/" + token_ + "/u.php");
  uri.setRawQuery("file_name=" + encoded(file_name) + "&offset=" + std::to_string(offset) +
                  "&size=" + std::to_string(piece.size()));
  if (utility_->util_iequals(uri.getScheme(), "https")) {
    // Context and session are built anew for each piece, so every HTTPS piece makes its own
    // connection and handshake.
    Context::Ptr context =
        new Context(Context::TLSV1_2_CLIENT_USE, "", "", root_ca_file_, Context::VERIFY_RELAXED, 9, false,
                    "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
    // A certificate that does not check out ends the request; nobody is asked.
    Poco::Net::SSLManager::instance().initializeClient(nullptr, new Poco::Net::RejectCertificateHandler(false),
                                                       context);
    Poco::Net::HTTPSClientSession session(uri.getHost(), uri.getPort(), context);
    post_unit(session, uri, piece);
  } else {
    Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
    post_unit(session, uri, piece);
  }
}

void CUploadFileToCloud::post_unit(Poco::Net::HTTPClientSession& session, const Poco::URI& uri,
                                   const std::vector<char>& piece) {
  Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.toString(),
                                 Poco::Net::HTTPMessage::HTTP_1_1);
  // The length has to be set before sendRequest, which writes the header. An empty last piece is
  // sent with length 0.
  request.setContentLength(static_cast<std::streamsize>(piece.size()));
  request.setContentType("application/octet-stream");
  std::ostream& body = session.sendRequest(request);
  body.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  Poco::Net::HTTPResponse response;
  std::istream& answer = session.receiveResponse(response);
  if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
    throw std::runtime_error("Upload failed, http code=" + std::to_string(response.getStatus()) +
                             ",URL=" + shown(uri));
  // A status of 200 alone is not enough, so the body is read as well. White space around the word,
  // such as a final line break, is tolerated.
  std::string text;
  Poco::StreamCopier::copyToString(answer, text);
  // The server accepts a piece with the answer OK and nothing else.
  if (trimmed(text) != "OK") throw std::runtime_error("Upload failed, receive message=" + text);
}

// The path carries the token, so the text is put together from the other parts and never taken
// from toString().
std::string CUploadFileToCloud::shown(const Poco::URI& uri) const {
  return uri.getScheme() + "://" + uri.getAuthority() + "/***/u.php?" + uri.getRawQuery();
}

}  // namespace vorn::fixwright
