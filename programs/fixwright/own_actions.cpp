/*
 * Each command method hands its paths, in the wide form the plug-ins take, to one or more plug-in
 * calls and prints or stores the outcome. The constructor fetches the utility, crypto and winchore
 * plug-ins once, while compress and decompress ask the registry for theirs when they run. The
 * signing password and some forms of the wicket password pass through secret_value first. No
 * method changes a member, so a command leaves nothing in the object for the next one. Exceptions
 * from the plug-ins are not caught here and reach the caller.
 */
#include "own_actions.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "options.h"
#include "vorn/compress.h"
#include "vorn/crypto.h"
#include "vorn/text.h"
#include "vorn/utility.h"
#include "vorn/winchore.h"

namespace fs = std::filesystem;

namespace vorn::fixwright {

// Built on the first call and kept until exit, so a caller may hold the reference. When the whole
// table goes to digests, its order is the order of the printed lines.
const std::vector<DigestId>& digest_ids() {
  // The id is the number crypto_hash_file receives, so it must agree with the plug-in. The label
  // carries its own colon and space because digests prints it unchanged.
  static const std::vector<DigestId> kIds = {
      {0, "md2", "MD2: "},       {1, "md4", "MD4: "},       {2, "md5", "MD5: "},       {3, "sha1", "SHA1: "},
      {4, "sha256", "SHA256: "}, {5, "sha384", "SHA384: "}, {6, "sha512", "SHA512: "}, {7, "sm3", "SM3: "}};
  return kIds;
}

namespace {

// Takes one byte per read so that nothing after the newline is consumed; what follows stays in the
// descriptor for a later reader. At the end of input or on an error the text read so far is
// returned, which may be empty.
std::string first_line_of_fd(int fd) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    // A signal may interrupt the read before a byte arrives; that is not the end of the line, so
    // the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  // A line ended by CR LF leaves the CR behind, which would otherwise become part of the secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// The forms are tested from top to bottom, and the rest is taken literally. A secret that is
// itself "?" or begins with "file:" or "fd:" therefore needs "pass:" before it: "pass:?" gives
// "?".
std::string secret_value(CUtility& utility, const std::string& value, const std::string& prompt) {
  if (value == "?") return utility.util_read_password(prompt, true);
  // A search with rfind from position 0 can match only at the start, so "myfile:x" is not taken
  // for a file.
  if (value.rfind("file:", 0) == 0) {
    std::ifstream in(value.substr(5), std::ios::binary);
    // A file that cannot be opened is an error, while one that opens but is empty gives an empty
    // secret.
    if (!in) throw std::runtime_error("Cannot read the password file! [path]=" + value.substr(5));
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (value.rfind("fd:", 0) == 0) {
    // The number names a descriptor that must already be open when the tool starts; it is read
    // here but not closed.
    const int fd = static_cast<int>(utility.util_text_to_u32(value.substr(3), 0));
    return first_line_of_fd(fd);
  }
  // Written to standard error, apart from the results that the commands print on standard output.
  std::cerr << "[Warning] A password on the command line can be seen by other users of this machine; give '?' "
               "to be asked for it, or file:<path> or fd:<n>."
            << std::endl;
  return value.rfind("pass:", 0) == 0 ? value.substr(5) : value;
}

// The registry is kept as well, because compress and decompress still fetch their plug-in from it
// later.
CToolActions::CToolActions(const CGlobalClsPtr& registry)
    : registry_(registry),
      utility_(vorn::required(registry->get_utility(), "bad util init!")),
      crypto_(vorn::required(registry->get_crypto(), "bad crypto init!")),
      winchore_(vorn::required(registry->get_winchore(), "bad winchore init!")) {}

// The plug-in is asked once per id, and a line goes out as soon as its digest is known. A failure
// at a later id therefore leaves the earlier lines printed.
void CToolActions::digests(const fs::path& file, const std::vector<DigestId>& ids) {
  const std::wstring path = vorn::from_fs_path(file);
  for (const auto& d : ids) {
    const std::string digest = crypto_->crypto_hash_file(path, d.id);
    std::cout << d.label << digest << std::endl;
  }
}

// The suffix is appended, not put in place of the old extension: "a.txt" becomes "a.txt.bin", from
// which decompress gets the name back.
void CToolActions::compress(const fs::path& source) {
  const fs::path destination = source.string() + ".bin";
  auto compressor = vorn::required(registry_->get_compress(), "bad compress init!");
  compressor->compress_file(vorn::from_fs_path(source), vorn::from_fs_path(destination));
  std::cout << "[compress out]=" << quoted(destination) << std::endl;
}

// Dropping the last extension turns "a.txt.bin" into "a.txt". A name without an extension stays as
// it is, so the source then meets the check below as its own destination and is left alone.
void CToolActions::decompress(const fs::path& source) {
  fs::path destination = source;
  destination.replace_extension();
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone also counts as an
  // existing destination.
  if (fs::exists(fs::symlink_status(destination, ec))) {
    std::cout << "[Warning]Decompress destination path already has a file! You must delete it first! [Dst]="
              << destination.string() << std::endl;
    return;
  }
  auto compressor = vorn::required(registry_->get_compress(), "bad compress init!");
  compressor->decompress_file(vorn::from_fs_path(source), vorn::from_fs_path(destination));
  std::cout << "[decompress out]=" << quoted(destination) << std::endl;
}

// An empty password value skips secret_value: nothing is asked, no warning appears, and the signer
// is made with an empty password.
void CToolActions::sign(const fs::path& target, const fs::path& cert, const fs::path& key,
                        const std::string& password_value) {
  std::string password;
  if (!password_value.empty()) password = secret_value(*utility_, password_value, "Please input password:");
  auto signer = crypto_->crypto_make_signer(vorn::from_fs_path(cert), vorn::from_fs_path(key), password);
  // The password serves only to make the signer, so this copy is overwritten before the signing
  // starts.
  std::fill(password.begin(), password.end(), '\0');
  signer->signer_sign_file(vorn::from_fs_path(target), L"", 4, 0);
}

// A changed file and a root that did not issue the signer give the same failure line; an exception
// is not turned into an answer here.
void CToolActions::verify(const fs::path& target, const fs::path& signer_cert, const fs::path& root_ca) {
  auto verifier = crypto_->crypto_make_hdb_verifier(vorn::from_fs_path(signer_cert), vorn::from_fs_path(root_ca));
  std::cout << (verifier->pkcs7_verify_file(vorn::from_fs_path(target), L"") ? "Verification successful!"
                                                                                : "Verification failed!")
            << std::endl;
}

// A wrong password is an ordinary answer with its own line, while a failed read of the password
// leaves by exception before the key is tried.
void CToolActions::test_private_key(const fs::path& key) {
  // The password is read without echo.
  std::string password = utility_->util_read_password("Please input password:", true);
  const bool opens = crypto_->crypto_test_key_password(vorn::from_fs_path(key), password);
  std::fill(password.begin(), password.end(), '\0');
  std::cout << (opens ? "[OK] Password is correct." : "[Error] Password is incorrect!") << std::endl;
}

// For a file only the encoded text is printed, without labels, so the output can be used as it
// stands; a text value is echoed beside its result.
void CToolActions::base64_encode(const std::string& value, bool is_file, const fs::path& file) {
  if (is_file) {
    CBufPtr bytes = utility_->util_read_file_buffer(vorn::from_fs_path(file), 0);
    std::cout << utility_->util_base64_encode(bytes->cbuf_data(), bytes->cbuf_size(), false, false) << std::endl;
    return;
  }
  std::cout << "Base64 Encode: " << value << std::endl;
  std::cout << "Base64 Encode Result: " << utility_->util_base64_encode(value.data(), value.size(), false, false)
            << std::endl;
}

// The file's bytes reach the decoder untrimmed, a trailing newline included.
void CToolActions::base64_decode(const std::string& value, bool is_file, const fs::path& file) {
  if (is_file) {
    CBufPtr bytes = utility_->util_read_file_buffer(vorn::from_fs_path(file), 0);
    const std::string text(reinterpret_cast<const char*>(bytes->cbuf_data()), bytes->cbuf_size());
    std::cout << utility_->util_base64_decode(text, 0) << std::endl;
    return;
  }
  std::cout << "Base64 Decode: " << value << std::endl;
  std::cout << "Base64 Decode Result: " << utility_->util_base64_decode(value, 0) << std::endl;
}

// The password is used as a file name below the root. Only "?", "file:" and "fd:" go through
// secret_value; other text, even with "pass:" in front, is the name itself and brings no warning.
void CToolActions::trigger_wicket(const fs::path& root, const std::string& password_value) {
  std::cout << "Wicket root dir=" << quoted(root) << std::endl;
  std::wstring password = utility_->util_utf8_to_wide(password_value);
  if (password == L"?" || password_value.rfind("file:", 0) == 0 || password_value.rfind("fd:", 0) == 0)
    password = vorn::from_utf8(secret_value(*utility_, password_value, "Please input wicket password"));
  std::cout << "Try trigger wicket..." << std::endl;
  // The attempt to open this name below a monitored root is the signal; its
  // outcome does not matter. It stays below the root, follows no link and
  // does not wait (on a FIFO, say).
  if (const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    const std::string name = vorn::to_fs_path(password).string();
    // Zeroed as a whole, since openat2 refuses a nonzero mode when no file is to be created.
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    // O_NOFOLLOW covers just the last element of a name; these flags refuse links in the elements
    // before it too, and names that leave the root through ".." or a leading slash.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how));
    // Older kernels answer ENOSYS. Plain openat cannot check the elements in between, so it stands
    // in only for a name without a slash, which has a single element.
    if (fd < 0 && errno == ENOSYS && name.find('/') == std::string::npos)
      fd = ::openat(dir, name.c_str(), static_cast<int>(how.flags));
    if (fd >= 0) ::close(fd);
    ::close(dir);
  }
  std::fill(password.begin(), password.end(), L'\0');
  // Printed whatever came of the attempt, even if the root could not be opened, so the line does
  // not report success.
  std::cout << "Wicket triggered." << std::endl;
}

// Outside Windows the command ends silently. On XP/2003 the user is told to reboot and the switch
// is not called.
void CToolActions::stop_driver(const std::string& name) {
  if (!utility_->util_is_windows()) return;
  if (winchore_->winchore_is_xp2003()) {
    std::cout << "***The driver can NOT unload under XP/2003!***" << std::endl;
    std::cout << "Please reboot XP/2003 OS if you want to load the latest driver." << std::endl;
    return;
  }
  winchore_->winchore_switch_kernel_driver(true, name);
}

// Without a destination the source's description is just shown. Otherwise it is applied, read back
// from the destination and compared, so the result line tells what the destination now holds, not
// what was requested.
void CToolActions::copy_security(const std::string& source_value, const fs::path& source_path, bool source_is_text,
                                 const fs::path& destination, bool protect) {
  // op161 / op162: the security description of a file object, read and applied.
  const std::string source = source_is_text
                                 ? source_value
                                 : utility_->util_get_security_data(vorn::from_fs_path(source_path), false);
  std::cout << "[src security]=" << source << std::endl;
  if (destination.empty()) return;
  std::cout << "Now copy to another one, protect=" << (protect ? 1 : 0) << std::endl;
  const std::wstring dst = vorn::from_fs_path(destination);
  utility_->util_set_security_info(dst, source, false, protect);
  const std::string now = utility_->util_get_security_data(dst, false);
  std::cout << "[dst security]=" << now << std::endl;
  std::cout << (utility_->util_same_security(source, now) ? "[Result] dst same with source now."
                                                          : "[Result] dst NOT same with source now.")
            << std::endl;
}

}  // namespace vorn::fixwright
