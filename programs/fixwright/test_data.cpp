/*
 * Makes two kinds of files, and both ways first empty the destination and then append to it.
 * CGenerateRandomFile appends one block of random bytes, while CBinToHex reads its source whole
 * and appends the text in pieces. A failure after the first step thus leaves an empty or partial
 * destination, not the old content.
 */
#include "test_data.h"

#include <stdexcept>

#include "vorn/crypto.h"
#include "vorn/text.h"
#include "vorn/utility.h"
#include "vorn/vector_buf.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

namespace {
// A full line has 16 * 5 + 2 = 82 characters, so a piece goes out after 800 lines, at 65600
// characters.
constexpr std::size_t kPendingLimit = 64 * 1024;
}

CGenerateRandomFile::CGenerateRandomFile(const CGlobalClsPtr& registry)
    : utility_(vorn::required(registry->get_utility(), "bad util init!")) {}

void CGenerateRandomFile::generate(const fs::path& path, std::uint64_t size) {
  const std::wstring file = vorn::from_fs_path(path);
  utility_->util_write_empty_file(file);  // op91
  // The file has just been emptied, which is already the result for size 0.
  if (size == 0) return;
  utility_->util_append_file(file, utility_->util_random_bytes(static_cast<std::size_t>(size)));
}

CBinToHex::CBinToHex(const CGlobalClsPtr& registry)
    : utility_(vorn::required(registry->get_utility(), "bad util init!")),
      crypto_(vorn::required(registry->get_crypto(), "bad crypto init!")) {}

void CBinToHex::convert(const fs::path& source, fs::path destination) {
  if (destination.empty()) destination = source.string() + ".txt";
  const std::wstring out = vorn::from_fs_path(destination);
  utility_->util_write_empty_file(out);  // op91
  std::error_code ec;
  // A size that cannot be read is not an error here; the read below then decides.
  const auto size = fs::file_size(source, ec);
  // A source beyond the limit would be converted only in part.
  if (!ec && size > kSourceLimit)
    throw std::runtime_error("Source file is larger than " + std::to_string(kSourceLimit) +
                             " bytes! [path]=" + source.string());
  CBufPtr bytes;
  try {
    bytes = utility_->util_read_file_buffer(vorn::from_fs_path(source), kSourceLimit);
  } catch (const std::exception&) {
    return;  // nothing to convert: the destination stays empty
  }
  if (!bytes || bytes->cbuf_size() == 0) return;
  std::string pending, line;
  const std::uint8_t* p = bytes->cbuf_data();
  for (std::size_t i = 0; i < bytes->cbuf_size(); ++i) {
    line += "0x" + crypto_->crypto_hash_bytes_to_text(p + i, 1) + ",";  // crypto_value_8
    if ((i + 1) % 16 == 0) {
      pending += line + "\r\n";
      line.clear();
      // A little text is held besides the source, and written in large pieces.
      if (pending.size() >= kPendingLimit) {
        utility_->util_append_file(out, std::make_shared<vorn::CVectorBuf>(pending));
        pending.clear();
      }
    }
  }
  // A last line of fewer than sixteen bytes gets no CR LF: 17 bytes give one full line and a
  // single literal.
  pending += line;
  if (!pending.empty()) utility_->util_append_file(out, std::make_shared<vorn::CVectorBuf>(pending));
}

}  // namespace vorn::fixwright
