#pragma once
// The policy of a directory walk: the program that asks the utility plug-in's
// enumerator (util_walk_tree) for a walk tells it through this interface where to
// start, and receives every object found.
//
// The enumerator calls start once; then, when the root is a directory, for
// each directory below it, parents before children: on_dir (1 ends the walk,
// 2 skips the directory and all below it), on_object(directory, true), its
// entries in name order (files through on_object(file, false); directories
// the same way when is_recursive), then after_dir (1 ends the walk). A root
// that is not a directory is handed to on_object alone; the root directory
// itself is not. The root is taken as given, a link there included; below it
// symbolic links are not followed unless follow_directory_links says so: when
// skip_symbolic_links is true they are not handed over either, otherwise each
// is handed over as one object (is_dir when it leads to a directory). An exception from the policy ends the
// walk and becomes one of its error texts; wait_done ends every walk.
#include <cstdint>
#include <string>

#include "vorn/api.h"

class VORN_API CEnumObjectPLC {
 public:
  static constexpr std::uint32_t ACTION_STOP = 1;
  static constexpr std::uint32_t ACTION_SKIP_DIR = 2;
  static constexpr std::uint32_t ACTION_GO_ON = 3;

  virtual ~CEnumObjectPLC() = default;
  virtual const std::wstring& get_root_dir() = 0;
  virtual bool is_recursive() = 0;
  virtual void start() = 0;
  virtual void wait_done() = 0;
  virtual std::uint32_t on_dir(const std::wstring& dir) = 0;
  virtual std::uint32_t on_object(const std::wstring& path, bool is_dir) = 0;
  virtual std::uint32_t after_dir(const std::wstring& dir) = 0;
  virtual bool skip_symbolic_links() = 0;
  // Links to directories below the root are entered as directories (never a
  // directory the walk is already inside); they are then not handed over as
  // links. No policy asks for it unless it says so.
  virtual bool follow_directory_links() { return false; }
};
