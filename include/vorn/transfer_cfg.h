#pragma once
// Settings of the network file transfer, read from the main configuration
// (product.program.transfer.*). Each field names the setting number it stands for.
#include <cstdint>
#include <string>

struct CTransferCfg {
  bool source_no_create = false;                // 148: open the sending side's file with the no-create flag
  std::uint32_t result_wait_s = 600;            // 153: seconds a caller waits for a transfer's result
  std::uint32_t pool_threads = 8;               // 154: sending pool "NFTM" threads (0 means 1)
  std::uint32_t queue_max = 100000;             // 155: most tasks queued for sending
  std::uint32_t queue_wait_ms = 30000;          // 156: wait for room in the queue
  bool resume_mode = true;                      // 157: receive with a break-point file
  std::string cache_suffix = ".nftcache";       // 158
  std::string break_point_suffix = ".nftrfbp";  // 159
  std::uint32_t flush_interval_ms = 1000;       // 161: least time between two break-point saves
  bool use_file_hash = true;                    // 162: hash files to skip or verify transfers
  bool hash_check_enabled = true;               // 163: check a received file's hash
  std::uint32_t resume_unit = 65536;            // 166: bytes per break-point counter
  // 168: 1 never, 3 always try, 4 try where it pays (not on a link faster
  // than the codec), else try unless kind is 1
  std::uint32_t compress_mode = 4;
  std::uint32_t compress_kind = 6;              // 169: codec kind (1 stored, 2..6 compress kinds; 6 zstd)
  std::uint32_t compress_level = 1;             // 170: the kind's own level
  std::uint32_t clean_period_ms = 10000;        // 171: period of the expired-task check
  std::uint32_t send_grace_1_ms = 30000;        // 86: added to a sender's expiry
  std::uint32_t send_grace_2_ms = 30000;        // 88: added to a sender's expiry
  std::uint32_t receive_expiry_ms = 120000;     // 172: idle time that ends a receive
  bool log_progress = false;                    // 173: a line per block
  std::uint32_t block_size = 1048576;           // transfer block size, a multiple of resume_unit
};
