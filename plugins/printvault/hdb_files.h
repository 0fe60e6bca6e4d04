#pragma once
// The file work of an HDB save, kept behind one seam so that tests can fail
// an open, a signature or a rename, or stop a save half way.
#include <memory>
#include <ostream>
#include <string>

#include "vorn/cfg.h"
#include "vorn/crypto.h"
#include "vorn/utility.h"

class CHdbFileSeam {
 public:
  virtual ~CHdbFileSeam() = default;
  // A new, empty file for writing; empty when it cannot be made.
  virtual std::unique_ptr<std::ostream> open_new(const std::wstring& path) = 0;
  // Closes the stream and brings the file to disk; throws when either fails.
  virtual void finish(std::unique_ptr<std::ostream> out, const std::wstring& path) = 0;
  // Leaves the detached signature of the file at crypto_sig_file_path(path); throws on failure.
  virtual void sign(const std::wstring& path) = 0;
  virtual bool remove(const std::wstring& path) = 0;
  // Replaces to with from; false when it could not.
  virtual bool move(const std::wstring& from, const std::wstring& to) = 0;
};

// The product's files: the utility's removes and moves, the crypto signer
// with the signing settings of the main configuration.
std::shared_ptr<CHdbFileSeam> make_hdb_files(const std::shared_ptr<CUtility>& utility,
                                             const std::shared_ptr<CCrypto>& crypto,
                                             const std::shared_ptr<CCfg>& cfg);
