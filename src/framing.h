// Message frames of the host protocol: a 4-byte little-endian length, then that many bytes of
// JSON. FrameReader takes one request frame at a time from the input; FrameWriter sends one reply
// frame at a time, whole, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "error.h"
#include "json.h"

// The largest request body accepted, and the largest reply body written.
inline constexpr uint32_t kMaxRequestBody = 64 << 20;
inline constexpr size_t kMaxReplyBody = 1 << 20;

// How a read ended when it did not fail.
enum class ReadOutcome {
  kBody,       // a whole frame; its body (possibly empty) is in Frame::body
  kEnd,        // the input ended before the first byte of a frame
  kTruncated,  // the input ended inside a frame
};

struct Frame {
  ReadOutcome outcome = ReadOutcome::kEnd;
  std::string body;
};

// The size of FrameReader's buffer.
inline constexpr size_t kReadBuffer = 64 << 10;

// The request reader of one request loop. Each read asks for as much as the buffer holds and
// frames are cut from what arrived, so requests that the add-on sends without waiting cost one
// read per buffer rather than two per frame. A body longer than the buffer takes what is buffered
// and reads the rest straight into its own string.
class FrameReader {
 public:
  explicit FrameReader(int fd);

  // Reads one frame. Fails with "message too large" (the body is not read, though what one read
  // brought in beyond the length is gone), with "read: cannot allocate memory" when the body's
  // buffer cannot be had, or with the system's read error.
  [[nodiscard]] Result<Frame> readMessage();

 private:
  enum class Fill { kFull, kEnd, kError };
  // Reads until at least n bytes (at most kReadBuffer) are buffered.
  Fill fill(size_t n);
  size_t buffered() const { return end_ - begin_; }

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;  // the first byte not yet taken
  size_t end_ = 0;    // one past the last byte read
};

// The reply writer of one request loop.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}

  // Encodes the reply and writes it as one frame: the length in one write, the body in the next,
  // under the lock. A body over kMaxReplyBody is replaced by {"code":"too_large","error":"response
  // too large", "ok":false}. Nothing is written when the encoding fails.
  [[nodiscard]] Done send(const json::Reply& reply);
  // Writes an encoded reply as one frame, the same way.
  [[nodiscard]] Done sendEncoded(std::string_view body);

 private:
  std::mutex mu_;
  int fd_;
};
