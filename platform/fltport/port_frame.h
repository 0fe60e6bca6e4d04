#pragma once
// Frames of the filter communication port on its Unix stream socket: the
// filter manager's message header (message id, reply length) and a status,
// then the body. See port_socket.md beside this file.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fltport {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFrameMagic = 0x54524F50;  // "PORT"
constexpr std::size_t kFrameHeaderSize = 28;
// No frame body is larger: the largest message of the protocol is 196,764 bytes.
constexpr std::uint32_t kMaxFrameBody = 1u << 20;

enum FrameKind : std::uint32_t {
  FRAME_CONNECT = 1,         // client -> driver: connect context
  FRAME_CONNECT_RESULT = 2,  // driver -> client: status
  FRAME_COMMAND = 3,         // client -> driver: command message; reply length = reply buffer size
  FRAME_COMMAND_RESULT = 4,  // driver -> client: status; reply length and body = reply bytes written
  FRAME_EVENT = 5,           // driver -> client: event message; reply length = reply room (0: notice)
  FRAME_EVENT_REPLY = 6,     // client -> driver: the reply to the event of that message id
};

struct FrameHeader {
  std::uint32_t magic = kFrameMagic;
  std::uint32_t kind = 0;
  std::uint64_t message_id = 0;
  std::uint32_t status = 0;
  std::uint32_t reply_length = 0;
  std::uint32_t body_length = 0;
};

void encode_frame_header(const FrameHeader& h, std::uint8_t* out);
FrameHeader decode_frame_header(const std::uint8_t* p);

// Whole-frame I/O on a blocking socket. read_frame: false on end of stream, a
// read error, a bad magic or a body above kMaxFrameBody.
bool read_frame(int fd, FrameHeader& h, Bytes& body);
// false when the peer is gone.
bool write_frame(int fd, FrameHeader h, const std::uint8_t* body, std::size_t size);
// The same within a limit of real time, for a peer that may stop reading:
// timed_out when nothing of the frame went out, broken when part of it did
// (the stream is then unusable).
enum class WriteOutcome { sent, gone, timed_out, broken };
WriteOutcome write_frame_within(int fd, FrameHeader h, const std::uint8_t* body, std::size_t size,
                                std::chrono::milliseconds limit);

// Frames taken from a stream read ahead into a buffer: one read takes every
// frame that waits, where a frame read by itself took two (its header, its
// body). A header's body length is checked before its body is waited for,
// so the buffer never grows past the largest frame.
class FrameInbox {
 public:
  // What a read asks for at the least.
  static constexpr std::size_t kReadAhead = 64 * 1024;
  // Reads up to size bytes (size is never 0) into p as read(2) does: the count,
  // 0 at the end of the stream, -1 with errno set (EINTR is retried).
  using Read = std::function<ssize_t(std::uint8_t* p, std::size_t size)>;
  enum class Outcome {
    frame,
    ended,  // the stream ended or failed before the next frame was whole
    bad,    // a bad magic or a body above kMaxFrameBody: the stream is unusable
  };
  Outcome next(const Read& read, FrameHeader& h, Bytes& body);
  // Whether next() returns without a read: a whole frame, or a bad header,
  // is buffered.
  bool holds_frame() const;
  // Bytes read ahead of the frames taken: part of a frame, or frames waiting.
  std::size_t buffered() const { return to_ - from_; }
  // What reads go into.
  const Bytes& buffer() const { return buf_; }

 private:
  bool fill(const Read& read, std::size_t n);

  Bytes buf_;
  std::size_t from_ = 0, to_ = 0;
};

// Where the socket of a port lives: <state dir>/ports/<port name without its leading "\">.
std::filesystem::path socket_path(const std::filesystem::path& state_dir, const std::string& port_name);

}  // namespace fltport
