/*
 * Defines the tool's command line and reads values back out of it. One static table of captions,
 * names, value kinds and help texts drives it: the constructor turns each group into a library
 * description and merges them, parsing matches the wide arguments against the merged set, and the
 * accessors convert a stored value to the type a command asks for. Paths take an extra step, since
 * they may arrive in a quoted form, which unquote undoes and quoted produces. Accessors without a
 * fallback need the option to have been given.
 */
#include "options.h"

#include <boost/program_options/parsers.hpp>

#include "vorn/text.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace vorn::fixwright {

namespace {

// Decides how an option is declared and which type its value is stored as. Path, wide and text are
// all stored as std::wstring and differ only in the accessor that suits them. A new kind needs its
// own case in semantic unless wide text is right for it.
enum class Kind { flag, path, wide, text, port, count };

// One row of the table. The name goes to the library as it stands, and the library would read a
// comma in it as the start of a short name.
struct Option {
  const char* name;
  Kind kind;
  const char* help;
};

// A captioned section of the help. Grouping does not separate the names: they all land in one
// merged set, so a name must be unique over the whole table, or parsing it fails as ambiguous.
struct Group {
  const char* caption;
  std::vector<Option> options;
};

// Hands out the table, built at the first call and shared from then on. The order of the rows is
// their order in the help. A new row is enough for an option to be parsed and listed; acting on it
// is left to the code that reads the values.
const std::vector<Group>& groups() {
  static const std::vector<Group> kGroups = {
      {"General fixwright Help Info", {{"help", Kind::flag, "Show all help info."}}},
      {"Show Top Size And(Or) Extensions Options",
       {{"stse_src", Kind::path, "Target directory-1.\r\n --stse_src=/wwwroot_1"},
        {"stse_top", Kind::flag, "[Optional] Show top size.\r\n"},
        {"stse_top_x", Kind::count, "[Optional] Only show top x.\r\n --stse_top_x=10"},
        {"stse_ext", Kind::flag, "[Optional] Show extensions."},
        {"stse_nrds", Kind::flag, "[Optional] Recursive directory symlinks."}}},
      {"Compare Two Directories Options",
       {{"dc_1", Kind::path, "[Optional] Compare directory-1.\r\n --dc_1=/wwwroot_1"},
        {"dc_1_hdb", Kind::path, "[Optional] Directory-1 HDB file.\r\n --dc_1_hdb=/wwwroot_1.hdb"},
        {"dc_2", Kind::path,
         "[Optional] Compare directory-2.If this para is missed then record operation will be performed.\r\n "
         "--dc_2=/wwwroot_2"},
        {"dc_2_hdb", Kind::path, "[Optional] Directory-2 HDB file.\r\n --dc_2_hdb=/wwwroot_2.hdb"},
        {"dc_p", Kind::flag, "[Optional] Need compare object property info."},
        {"dc_sp", Kind::flag, "[Optional] Need compare object security info."},
        {"dc_ct", Kind::flag, "[Optional] Need compare object create time(Windows,FreeBSD,MacOSX only) info."},
        {"dc_mt", Kind::flag, "[Optional] Need compare object modify time info."},
        {"dc_log", Kind::path, "[Optional] Compare result save path.\r\n --dc_log=/dc.log"}}},
      {"Calculate File Hash Options",
       {{"md2", Kind::path, "Calculate MD2 hash.\r\n --md2=/wwwroot/index.html"},
        {"md4", Kind::path, "Calculate MD4 hash.\r\n --md4=/wwwroot/index.html"},
        {"md5", Kind::path, "Calculate MD5 hash.\r\n --md5=/wwwroot/index.html"},
        {"sha1", Kind::path, "Calculate SHA1 hash.\r\n --sha1=/wwwroot/index.html"},
        {"sha256", Kind::path, "Calculate SHA256 hash.\r\n --sha256=/wwwroot/index.html"},
        {"sha384", Kind::path, "Calculate sha384 hash.\r\n --sha384=/wwwroot/index.html"},
        {"sha512", Kind::path, "Calculate SHA512 hash.\r\n --sha512=/wwwroot/index.html"},
        {"sm3", Kind::path, "Calculate SM3 hash.\r\n --sm3=/wwwroot/index.html"},
        {"hash", Kind::path, "Calculate all support hash.\r\n --hash=/wwwroot/index.html"}}},
      {"Compress and Decompress Options",
       {{"compress", Kind::path, "Compress a file.\r\n --compress=/wwwroot/index.html"},
        {"decompress", Kind::path, "Decompress a file.\r\n --decompress=/wwwroot/index.html.bin"}}},
      {"Convert UTF8+BOM to UTF8 Options",
       {{"utf8_no_bom", Kind::path, "Convert a file/dir from UTF8+BOM to UTF8.\r\n --utf8_no_bom=/wwwroot"},
        {"utf8_no_bom_nrds", Kind::flag, "[Optional] Recursive directory symlinks."}}},
      {"WWW Backup and Restore Options",
       {{"www_backup", Kind::path, "Backup: Backup a directory.\r\n --www_backup=/wwwroot"},
        {"www_backup_encrypt", Kind::flag, "Backup: Encrypt backup file."},
        {"www_backup_full", Kind::flag, "Backup: Perform full backup."},
        {"www_backup_diff", Kind::flag, "Backup: Perform differential backup."},
        {"www_restore", Kind::path, "Restore: Restore a directory.\r\n --www_restore=/wwwroot"},
        {"www_backup_save", Kind::path,
         "Backup/Restore: Backup save path.\r\n --www_backup_save=/backup_dir/A_PLC_1/"
         "2017_05_15_wwwroot_backup.full"}}},
      {"Dir Structure Record or Restore Options",
       {{"dsrr_src", Kind::path, "Record dir structure,source path.\r\n --dsrr_src=/wwwroot"},
        {"dsrr_dst", Kind::path, "Restore dir structure,destination path.\r\n --dsrr_dst=/wwwroot"},
        {"dsrr_max_file_size", Kind::count,
         "Max restore file size allowed when restore structure.\r\n --dsrr_max_file_size=1024"},
        {"dsrr_log", Kind::path, "Dir structure log file path.\r\n --dsrr_log=/dsrr.log"},
        {"dsrr_nrds", Kind::flag, "[Optional] Recursive directory symlinks."},
        {"dsrr_overwrite", Kind::flag,
         "[Optional] Let the restore resize existing files whose size differs from the record."}}},
      {"Test private key password Options",
       {{"test_pri", Kind::path, "Private key path.\r\n --test_pri=/somepath/my.key"}}},
      {"Sign or VerifySign Options",
       {{"sign", Kind::path, "Sign a file or dir.\r\n --sign=/wwwroot/index.html"},
        {"sign_x509", Kind::path, "x509 certificate file path.\r\n --sign_x509=my.pem"},
        {"sign_pri", Kind::path, "private key file path.\r\n --sign_pri=my.key"},
        {"sign_passwd", Kind::text, "private key password.\r\n --sign_passwd=570938"},
        {"verify_sign", Kind::path, "Verify a file's or dir's signature.\r\n --verify_sign=/wwwroot/index.html"},
        {"verify_signer_cer", Kind::path, "[Optional] Signer certificate.\r\n --verify_signer_cer=/signer.pem"},
        {"verify_root_ca", Kind::path, "[Optional] x509 Root CA file.\r\n --verify_root_ca=/root_ca.pem"}}},
      {"Upload file to cloud Options",
       {{"uftc_src", Kind::path, "Upload target.\r\n --uftc_src=/vorn/log/xxx.bin"},
        {"uftc_http_only", Kind::flag, "[Optional] Use http only(Default is https).\r\n"},
        {"uftc_rt_ca", Kind::path, "[Optional] Root CA.\r\n --uftc_rt_ca=/vorn/root_ca.cer"},
        {"uftc_wa", Kind::text, "[Optional] Server address.\r\n --uftc_wa=upload.example.com"},
        {"uftc_mbpu", Kind::text, "[Optional] Max bytes per unit,default is 65536.\r\n --uftc_mbpu=32768"}}},
      {"Driver interact Options",
       {{"drv_win_stop", Kind::wide, "Try stop specified windows driver.\r\n --drv_win_stop=vornshield"}}},
      {"Try Stop Product Options",
       {{"stop_prdt", Kind::flag, "Try stop product."},
        {"stop_prdt_rma", Kind::text,
         "[Optional] Remote host network address(IPv4 or IPv6).\r\n --stop_prdt_rma=127.0.0.1"},
        {"stop_prdt_rmp", Kind::port, "[Optional] Remote host TCP port.\r\n --stop_prdt_rmp=44311"},
        {"stop_prdt_p7_file", Kind::path, "PKCS#7 file.\r\n --stop_prdt_p7_file=/0x1234567812345678.p7"}}},
      {"Wicket Options",
       {{"wk_r", Kind::path, "Wicket monitor root path. Example:\r\n --wk_r=/wwwroot"},
        {"wk_p", Kind::wide,
         "Wicket password. '?' means input by user self. Example:\r\n --wk_p=?\r\n --wk_p=the_open_sesame_now"}}},
      {"Net Control Options",
       {{"nc_cancel", Kind::flag, "Cancel net control if any. Example:\r\n --nc_cancel"},
        {"nc_some", Kind::flag, "Allow user-defined net communication only. Example:\r\n --nc_some"},
        {"nc_da", Kind::flag, "Deny all net communication. Example:\r\n --nc_da"},
        {"nc_rma", Kind::text, "[Optional] Remote host network address(IPv4 or IPv6).\r\n --nc_rma=127.0.0.1"},
        {"nc_rmp", Kind::port, "[Optional] Remote host TCP port.\r\n --nc_rmp=44311"}}},
      {"Copy File Object Security Options",
       {{"fos_src", Kind::wide,
         "Source file object path or security string. Example:\r\n --fos_src=/wwwroot\r\n "
         "--fos_src=O:BAD:AI(A;ID;FA;;;BA)"},
        {"fos_dst", Kind::path, "[Optional] Destination file object path. Example:\r\n --fos_dst=/wwwroot_for_a"},
        {"fos_protect", Kind::flag, "[Optional] Set destination as protected. Example:\r\n --fos_protect"},
        {"fos_src_is_str", Kind::flag,
         "[Optional] The --fos_src para is security string. Example:\r\n --fos_src=O:BAD:AI(A;ID;FA;;;BA) "
         "--fos_src_is_str"}}},
      {"Enable Cloud Communication Options",
       {{"enable_cloud_comm", Kind::flag,
         "Enable cloud communication (It will take effect after restart process). Example:\r\n "
         "--enable_cloud_comm"}}},
      {"Base64 Encode and Decode Options",
       {{"b64_enc", Kind::wide, "Base64 encode. Example: --b64_enc=abcdefg"},
        {"b64_dec", Kind::wide, "Base64 decode. Example: --b64_dec=YWJjZGVmZw=="},
        {"b64_f", Kind::flag, "[Optional] Source input is a file(default is string). Example:\r\n --b64_f"}}},
      {"Force or Cancel Write All Level Logs Options",
       {{"fwall", Kind::flag, "Force Write All Level Logs. Example: --fwall"},
        {"cfwall", Kind::flag, "Cancel Force Write All Level Logs. Example: --cfwall"},
        {"fwall_rma", Kind::text,
         "[Optional] Remote host network address(IPv4 or IPv6). Example: --fwall_rma=127.0.0.1"},
        {"fwall_rmp", Kind::port, "[Optional] Remote host TCP port. Example: --fwall_rmp=44311"}}},
      {"Update Product Options",
       {{"update", Kind::flag, "Do update product operation. Example: --update"},
        {"update_rma", Kind::text,
         "[Optional] Remote host network address(IPv4 or IPv6). Example: --update_rma=127.0.0.1"},
        {"update_rmp", Kind::port, "[Optional] Remote host TCP port. Example: --update_rmp=44311"}}},
      {"Generate Random File Options",
       {{"grf", Kind::path, "Generate random file,save path. Example: --grf=/qel_random.data"},
        {"grf_size", Kind::count, "[Optional] Random file size. Example: --grf_size=4096"}}},
      {"Convert Binary File To Hex String File Options",
       {{"bth_src", Kind::path, "Binary file path. Example: --bth_src=/qel_random.data"},
        {"bth_dst", Kind::path, "[Optional] Hex string file save path. Example: --bth_dst=/qel_random.data.txt"}}},
      {"[For Windows Only] Parse CreateFile API Desired Access or X-Option By Hex String Options",
       {{"cf_da", Kind::text, "CreateFile Desired Access. Example: --cf_da=0x00120196"},
        {"cf_opt", Kind::text, "CreateFile Option. Example: --cf_opt=0x05000060"}}},
      {"Finding All Symlink Object Options",
       {{"f_sym", Kind::path, "Target directory or file path. Example: --f_sym=/www"}}},
      {"Listen or Connect Options",
       {{"listen", Kind::flag, "[Optional] Do listen operation. Example: --listen"},
        {"conn", Kind::flag, "[Optional] Do connect operation. Example: --conn"},
        {"addr", Kind::text,
         "[Optional] Address to listen on or to connect to(IPv4 or IPv6). Example:\r\n --addr=0.0.0.0\r\n "
         "--addr=fe80::4083:8c9e:f7b6:668e"},
        {"port", Kind::port, "[Optional] TCP port to listen on or to connect to. Example:\r\n --port=80"}}},
  };
  return kGroups;
}

// Values keep their wide text; numbers are converted by the library.
const po::value_semantic* semantic(Kind kind) {
  // Each call makes a new object, which the options description takes over and frees, so options
  // must not share one.
  switch (kind) {
    case Kind::port:
      // A number too large for 16 bits, such as 65536, is refused while parsing, before any
      // command starts.
      return po::wvalue<std::uint16_t>();
    case Kind::count:
      return po::wvalue<std::uint64_t>();
    default:
      // Serves path, wide and text. Flags do not come here, because the constructor declares them
      // without a value.
      return po::wvalue<std::wstring>();
  }
}

// The quoted form that programs of the product pass: "text" with & escapes.
std::wstring unquote(const std::wstring& v) {
  // Only a value with a quote at both ends is treated as quoted; the length test keeps a lone
  // quote from counting as both. Other values come back unchanged, with any & in them kept.
  if (v.size() < 2 || v.front() != L'"' || v.back() != L'"') return v;
  std::wstring out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // Skips the & and takes the next character literally: "a&&b" gives a&b, and "a&"b" gives a"b.
    // An & directly before the closing quote has nothing to escape and is kept, so "a&" gives a&.
    if (v[i] == L'&' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

FixwrightOptions::FixwrightOptions() {
  for (const auto& g : groups()) {
    // 256 columns instead of the library's default of 80 keep the long help texts from being
    // wrapped early; the 0 sets no minimum width for the description column.
    auto desc = std::make_shared<po::options_description>(g.caption, 256, 0);
    for (const auto& o : g.options) {
      // Declared without a value semantic, a flag accepts no value, and its presence is what
      // counts. Its entry does not hold a std::wstring, so it must not be read with wide().
      if (o.kind == Kind::flag)
        desc->add_options()(o.name, o.help);
      else
        desc->add_options()(o.name, semantic(o.kind), o.help);
    }
    groups_.push_back(desc);
    // add works on a copy of the group as it is now, so the group has to be filled first; an
    // option added to desc later would be missing from the merged set.
    all_.add(*desc);
  }
}

po::variables_map FixwrightOptions::parse(const std::vector<std::wstring>& args) const {
  po::variables_map vm;
  // The library's default style accepts an unambiguous beginning of a long name: --dsrr_s=/www is
  // taken as dsrr_src, while --nc_rm fits both nc_rma and nc_rmp and is refused. An exact name
  // wins over longer ones, so dc_1 does not clash with dc_1_hdb. Unknown names and an option given
  // twice throw too, and run_fixwright answers these errors with the usage text.
  po::store(po::wcommand_line_parser(args).options(all_).run(), vm);
  po::notify(vm);
  return vm;
}

// Returns the value as typed, without unquoting. For an option that was not given the entry is
// empty and as throws, so check with given first. The reference points into the stored values and
// must not outlive them.
const std::wstring& OptionValues::wide(const char* name) const { return vm_[name].as<std::wstring>(); }

// Makes a path independent of later changes of the working directory by resolving it here.
// Symbolic links are not followed, and a .. inside the path stays.
fs::path OptionValues::path(const char* name) const {
  const std::wstring value = unquote(wide(name));
  // A quoted empty value, "", stays an empty path instead of being resolved against the working
  // directory.
  if (value.empty()) return {};
  fs::path p = fs::absolute(vorn::to_fs_path(value));
  if (p.filename() == ".") p = p.parent_path();
  return p;
}

// For optional paths: an absent option and a quoted empty value both give an empty path, and the
// caller cannot tell them apart.
fs::path OptionValues::path_or_empty(const char* name) const { return given(name) ? path(name) : fs::path(); }

// Converts to UTF-8 but leaves quotes and & escapes in place, unlike path.
std::string OptionValues::text(const char* name) const { return vorn::to_utf8(wide(name)); }

// Has no fallback, so an option that was not given makes as throw.
std::uint16_t OptionValues::port(const char* name) const { return vm_[name].as<std::uint16_t>(); }

std::uint64_t OptionValues::count(const char* name, std::uint64_t fallback) const {
  // The fallback stands in only for an absent option; a 0 given on the command line is returned as
  // 0.
  return given(name) ? vm_[name].as<std::uint64_t>() : fallback;
}

// The counterpart of unquote: a path written by this function and read through OptionValues::path
// yields the same characters again, after which path makes it absolute.
std::string quoted(const fs::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    // The escape character is escaped as well, otherwise unquote would swallow it: a&b becomes
    // "a&&b". Going byte by byte is sound for UTF-8 names, since neither character occurs inside a
    // multi-byte sequence.
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  return out + "\"";
}

}  // namespace vorn::fixwright
