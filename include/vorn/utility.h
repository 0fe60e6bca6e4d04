#pragma once
// Interface of the utility plug-in: strings, encodings, files, time, locks,
// log lines. Numbered operations of the callers are noted beside the
// descriptive names.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "vorn/api.h"

// The byte buffer of the IPC layer and of the codecs.
class VORN_API CBuf {
 public:
  virtual ~CBuf() = default;
  virtual std::uint8_t* cbuf_data() = 0;
  virtual const std::uint8_t* cbuf_data() const = 0;
  virtual std::size_t cbuf_size() const = 0;
};
using CBufPtr = std::shared_ptr<CBuf>;

// Lock on a file, held while the object lives (free again when the process ends).
class VORN_API CFileLock {
 public:
  virtual ~CFileLock() = default;
  // True when the lock was taken; false when another process holds it.
  virtual bool file_lock_try(const std::wstring& path) = 0;
};

class VORN_API CStopwatch {
 public:
  virtual ~CStopwatch() = default;
  virtual void stopwatch_restart() = 0;
  // op1: elapsed milliseconds.
  virtual std::uint64_t stopwatch_op1() = 0;
  virtual std::string stopwatch_elapsed_text() = 0;
};

// The clock-and-sleep service: every wait of the product goes through it so
// that tests can drive time instead of sleeping for real.
class VORN_API CClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using steady_point = std::chrono::steady_clock::time_point;
  virtual ~CClock() = default;
  virtual time_point now() = 0;
  virtual steady_point steady_now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // Waits on cv until pred holds or d has passed on this clock; returns pred().
  virtual bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                        std::chrono::milliseconds d, const std::function<bool()>& pred) = 0;
};
using CClockPtr = std::shared_ptr<CClock>;

class VORN_API CUtility {
 public:
  virtual ~CUtility() = default;

  virtual bool util_is_windows() = 0;
  // op147: an alarm-only installation.
  virtual bool util_op147() = 0;

  // slot 27 / 28
  virtual std::string util_wide_to_utf8(const std::wstring& w) = 0;
  virtual std::wstring util_utf8_to_wide(const std::string& s) = 0;

  virtual std::shared_ptr<CFileLock> util_make_file_lock() = 0;
  // slot 30: text of a system error for failure lines.
  virtual std::string util_error_code_text(const boost::system::error_code& ec) = 0;
  virtual std::string util_exit_reason_text(std::uint32_t reason) = 0;
  // slot 144: one product log line from a numbered source.
  virtual void util_log_event(std::uint32_t log_id, const std::string& text, std::uint32_t level) = 0;
  // slot 37
  virtual std::shared_ptr<CStopwatch> util_make_stopwatch() = 0;
  // slot 105: a zero-filled buffer of size bytes.
  virtual CBufPtr util_make_buf(std::size_t size) = 0;
  // slot 86: seconds since 1970 on the product clock.
  virtual std::uint64_t util_now() = 0;

  // op92: afterwards a file of exactly size bytes exists at path.
  virtual void util_op92(const std::wstring& path, std::uint64_t size) = 0;
  // Removes the file or empty directory; false when it could not.
  virtual bool util_remove_path(const std::wstring& path) = 0;

  // The clock-and-sleep service, and the seam through which tests replace it.
  virtual CClockPtr util_clock() = 0;
  virtual void util_set_clock(const CClockPtr& clock) = 0;

  // ---- OS event reports ----
  // op185: the names of the drives in a unit mask (bit 0 = A), each followed by
  // the separator; as_root 1 makes each a root ("E:\\") for a drive-type query.
  virtual std::string util_drive_names_text(std::uint32_t unit_mask, const std::string& separator,
                                            std::uint32_t as_root) = 0;
};
