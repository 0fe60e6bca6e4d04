#pragma once
// Byte layouts of the transfer's messages (transfer_message_format.md):
// transfer and control messages, data blocks and replies to an Add File.
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::bytebarge {

constexpr std::size_t kMessageMin = 131;
constexpr std::size_t kHeaderFixed = 128;
constexpr std::size_t kPolicyNameField = 64;
constexpr std::size_t kBlockHeader = 32;
// The reserved field of an Add File request marks a small file's data that
// follows the strings, laid out as a data block (its header, then the
// payload): the magic, then the block's length. A receiver that knows nothing
// of it reads past both and asks for the data as ever.
constexpr std::size_t kInlineMarkAt = 120;
constexpr std::uint32_t kInlineMagic = 0x494E4C42;  // "INLB"
// Or, for a large file, that its hash follows the data (op 13) once the
// receiver answers 15: the magic, then zero. The hash string then holds a
// stand-in no digest equals, so a receiver that knows nothing of the mark
// never puts the file in place on it.
constexpr std::uint32_t kHashLaterMagic = 0x484C4154;  // "HLAT"
inline constexpr char kHashLaterStandIn[] = "-";

struct TransferMessage {
  std::uint32_t op = 0;
  std::uint32_t attributes = 0;
  std::uint64_t transfer_id = 0;
  std::uint64_t create_time = 0;
  std::uint64_t modify_time = 0;
  std::uint64_t file_size = 0;
  std::uint32_t hash_alg = 0;
  std::uint32_t result_code = 0;
  bool sender_is_windows = false;
  std::string policy_name;
  std::vector<std::uint8_t> attached;
  std::string rel_path;
  std::string new_rel_path;
  std::string file_hash;
  // Add File only: the whole file as one data block, header and payload.
  std::vector<std::uint8_t> inline_block;
  // Add File only, without an inline block: the hash follows the data. Sent
  // with the stand-in as the hash; read back with the hash empty.
  bool hash_later = false;
};

// A policy name longer than its field is cut to 64 bytes.
std::vector<std::uint8_t> encode_transfer_message(const TransferMessage& m);
// Throws "Incorrect format." for a message shorter than 131 bytes, or whose
// attached data or strings run past its end. The last byte is read as 0. A
// marked inline block is taken off the end first; a mark whose length does
// not fit is ignored, as an older receiver does.
TransferMessage decode_transfer_message_bytes(std::vector<std::uint8_t> bytes);
// 131 zero bytes with the op, the id and (for op 12) the result.
std::vector<std::uint8_t> encode_control_message(std::uint32_t op, std::uint64_t transfer_id,
                                                 std::uint32_t result);

struct BlockHeader {
  std::uint64_t transfer_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t raw_length = 0;
  std::uint32_t codec = 0;
  std::uint32_t payload_length = 0;
};
std::vector<std::uint8_t> encode_block_message(const BlockHeader& h, const std::uint8_t* payload);
// The 32 header bytes of a data block.
void write_block_header(std::uint8_t* out, const BlockHeader& h);
// Reads the header of a message of at least 32 bytes; throws otherwise.
BlockHeader decode_block_header(const std::uint8_t* bytes, std::size_t size);

// Codec kinds as bits (1 << kind). What every receiver decodes: stored and
// the zlib and bzip2 kinds; a receiver that decodes more says so after its
// reply to an Add File, which a sender that knows nothing of it reads past.
// Kinds 1 to 5, and here zstd too; the mark is "CDCS".
constexpr std::uint32_t kCodecsOfEveryPeer = 0x3E;
constexpr std::uint32_t kCodecsDecodedHere = kCodecsOfEveryPeer | 1u << 6;
constexpr std::uint32_t kCodecsMagic = 0x43444353;
// The kind a received block was encoded with: one decoded here, else stored.
std::uint32_t received_codec(std::uint32_t wire_kind);

struct Reply {
  std::uint32_t code = 0;
  std::vector<std::uint8_t> break_point;  // only with code 12
  // The codec kinds the receiver decodes (kCodecsOfEveryPeer when it did not say).
  std::uint32_t codecs = kCodecsOfEveryPeer;
};
// Says after the reply which kinds this host decodes.
std::vector<std::uint8_t> encode_reply(std::uint32_t code, const std::vector<std::uint8_t>& break_point);
// Throws on a reply shorter than 8 bytes, a content length past its end, or
// a content too short to hold a break-point header.
Reply decode_reply(const std::uint8_t* bytes, std::size_t size);

}  // namespace vorn::bytebarge
