/*
 * Prints the names of the Windows flags contained in a number that is given as text. Both methods
 * show the text between banners, convert it and then walk constant tables. show_access goes
 * through groups of masks, while show_options splits the word and looks up one part by index and
 * the other bit by bit. Bits without a table entry are passed over silently, so the output need
 * not account for the whole number.
 */
#include "show_create_file_para.h"

#include <cstdint>
#include <iostream>
#include <vector>

#include "vorn/utility.h"

namespace vorn::fixwright {

namespace {

// The widths of the banner and the rules are part of the output, which the tests compare character
// by character.
const std::string kBanner(46, '=');
const std::string kGroupRule(25, '-');
const std::string kInnerRule = "\t" + std::string(25, '-');

// A row of the access table: a flag, or an inner rule (no name); a row that
// ends its group stops the group once it is printed.
struct AccessRow {
  const char* name;
  // May hold several bits; the row matches when they are all set in the value.
  std::uint32_t mask;
  bool ends_group;
};

// Rows are printed in table order, so a combined mask that ends its group must stand before the
// single flags it replaces.
struct AccessGroup {
  const char* title;
  std::vector<AccessRow> rows;
};

// Some masks appear under several names because Windows names the bit differently for files,
// directories and pipes: 0x0001 prints both FILE_READ_DATA and FILE_LIST_DIRECTORY.
// [SPECIFIC_RIGHTS_ALL] stands before the row that ends group 3, so 0x001FFFFF prints it and
// [FILE_ALL_ACCESS].
const std::vector<AccessGroup>& access_table() {
  static const std::vector<AccessGroup> kTable = {
      {"[1] Generic Access",
       {{"GENERIC_READ", 0x80000000, false},
        {"GENERIC_WRITE", 0x40000000, false},
        {"GENERIC_EXECUTE", 0x20000000, false},
        {"GENERIC_ALL", 0x10000000, false},
        {"ACCESS_SYSTEM_SECURITY", 0x01000000, false},
        {"MAXIMUM_ALLOWED", 0x02000000, false}}},
      {"[2] Standard Access",
       {{"[STANDARD_RIGHTS_ALL]: ", 0x001F0000, true},
        {"[STANDARD_RIGHTS_REQUIRED]", 0x000F0000, false},
        {"DELETE", 0x00010000, false},
        {"READ_CONTROL", 0x00020000, false},
        {"WRITE_DAC", 0x00040000, false},
        {"WRITE_OWNER", 0x00080000, false},
        {"SYNCHRONIZE", 0x00100000, false}}},
      {"[3] Specific Access",
       {{"[SPECIFIC_RIGHTS_ALL]", 0x0000FFFF, false},
        {"[FILE_ALL_ACCESS]", 0x001F01FF, true},
        {"[FILE_GENERIC_READ]", 0x00120089, false},
        {"[FILE_GENERIC_WRITE]", 0x00120116, false},
        {"[FILE_GENERIC_EXECUTE]", 0x001200A0, false},
        {nullptr, 0, false},
        {"FILE_READ_DATA", 0x0001, false},
        {"FILE_LIST_DIRECTORY", 0x0001, false},
        {"FILE_READ_EA", 0x0008, false},
        {"FILE_EXECUTE", 0x0020, false},
        {"FILE_TRAVERSE", 0x0020, false},
        {"FILE_READ_ATTRIBUTES", 0x0080, false},
        {nullptr, 0, false},
        {"FILE_WRITE_DATA", 0x0002, false},
        {"FILE_ADD_FILE", 0x0002, false},
        {"FILE_APPEND_DATA", 0x0004, false},
        {"FILE_ADD_SUBDIRECTORY", 0x0004, false},
        {"FILE_CREATE_PIPE_INSTANCE", 0x0004, false},
        {"FILE_WRITE_EA", 0x0010, false},
        {"FILE_DELETE_CHILD", 0x0040, false},
        {"FILE_WRITE_ATTRIBUTES", 0x0100, false}}},
  };
  return kTable;
}

// Indexed directly by the top byte, 0 for FILE_SUPERSEDE up to 5 for FILE_OVERWRITE_IF, so the
// order carries the meaning.
const char* const kDispositions[] = {"FILE_SUPERSEDE",  "FILE_OPEN",      "FILE_CREATE",
                                     "FILE_OPEN_IF",    "FILE_OVERWRITE", "FILE_OVERWRITE_IF"};

// Holds exactly one bit per name, which is why show_options can test for nonzero where show_access
// must compare the whole mask.
struct OptionBit {
  const char* name;
  std::uint32_t bit;
};

// Bit 0x080000 has no name.
const OptionBit kOptions[] = {{"FILE_DIRECTORY_FILE", 0x000001},
                              {"FILE_WRITE_THROUGH", 0x000002},
                              {"FILE_SEQUENTIAL_ONLY", 0x000004},
                              {"FILE_NO_INTERMEDIATE_BUFFERING", 0x000008},
                              {"FILE_SYNCHRONOUS_IO_ALERT", 0x000010},
                              {"FILE_SYNCHRONOUS_IO_NONALERT", 0x000020},
                              {"FILE_NON_DIRECTORY_FILE", 0x000040},
                              {"FILE_CREATE_TREE_CONNECTION", 0x000080},
                              {"FILE_COMPLETE_IF_OPLOCKED", 0x000100},
                              {"FILE_NO_EA_KNOWLEDGE", 0x000200},
                              {"FILE_OPEN_REMOTE_INSTANCE", 0x000400},
                              {"FILE_RANDOM_ACCESS", 0x000800},
                              {"FILE_DELETE_ON_CLOSE", 0x001000},
                              {"FILE_OPEN_BY_FILE_ID", 0x002000},
                              {"FILE_OPEN_FOR_BACKUP_INTENT", 0x004000},
                              {"FILE_NO_COMPRESSION", 0x008000},
                              {"FILE_OPEN_REQUIRING_OPLOCK", 0x010000},
                              {"FILE_DISALLOW_EXCLUSIVE", 0x020000},
                              {"FILE_SESSION_AWARE", 0x040000},
                              {"FILE_RESERVE_OPFILTER", 0x100000},
                              {"FILE_OPEN_REPARSE_POINT", 0x200000},
                              {"FILE_OPEN_NO_RECALL", 0x400000},
                              {"FILE_OPEN_FOR_FREE_SPACE_QUERY", 0x800000}};

// Printed for a group before its rows are tested, so the title appears even when no flag follows.
void header(const std::string& title) {
  std::cout << kGroupRule << "\n" << title << "\n" << kGroupRule << std::endl;
}

}  // namespace

CShowCreateFilePara::CShowCreateFilePara(const CGlobalClsPtr& registry)
    : utility_(vorn::required(registry->get_utility(), "bad util init!")) {}

void CShowCreateFilePara::show_access(const std::string& text) {
  std::cout << kBanner << "\n" << text << "\n" << kBanner << std::endl;
  // Converted after the banner is out, so the banner shows the text as it was typed, not the
  // number made from it.
  const std::uint32_t value = utility_->util_text_to_u32(text, 1);
  for (const auto& group : access_table()) {
    header(group.title);
    for (const auto& row : group.rows) {
      // An inner rule has mask 0, which the mask test would accept for any value; it must be
      // caught first, or a null name would be printed.
      if (!row.name) {
        std::cout << kInnerRule << std::endl;
        continue;
      }
      // A nonzero result is not enough for a combined mask. With 0x00120196, the mask 0x00120089
      // leaves 0x00120080, so [FILE_GENERIC_READ] is not named, while 0x00120116 is contained
      // whole and [FILE_GENERIC_WRITE] is.
      if ((value & row.mask) != row.mask) continue;
      std::cout << "\t" << row.name << std::endl;
      // Leaves this group only; the next one is still printed. For 0x001F0000, group 2 shows
      // [STANDARD_RIGHTS_ALL] without the five single rights it consists of.
      if (row.ends_group) break;
    }
  }
}

void CShowCreateFilePara::show_options(const std::string& text) {
  std::cout << kBanner << "\n" << text << "\n" << kBanner << std::endl;
  const std::uint32_t value = utility_->util_text_to_u32(text, 1);
  // The value 0x05000060 splits into disposition 5, FILE_OVERWRITE_IF, and options 0x000060, which
  // are the bits 0x20 and 0x40.
  const std::uint32_t disposition = value >> 24;
  const std::uint32_t options = value & 0x00FFFFFF;
  header("CreateDisposition");
  // The top byte can reach 255 but the table ends at index 5; a higher value leaves the title
  // without a name below it.
  if (disposition < std::size(kDispositions)) std::cout << "\t" << kDispositions[disposition] << std::endl;
  header("CreateOptions");
  for (const auto& o : kOptions)
    if (options & o.bit) std::cout << "\t" << o.name << std::endl;
}

}  // namespace vorn::fixwright
