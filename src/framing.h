// Message frames of the host protocol: a 4-byte little-endian length, then that many bytes of
// JSON. readMessage takes one request frame from the input; Writer sends one reply frame at a
// time, whole, from any thread.
#pragma once

#include <cstdint>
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

// Reads one frame from fd. Fails with "message too large" (the body is then left unread), with
// "read: cannot allocate memory" when the body's buffer cannot be had, or with the system's read
// error.
[[nodiscard]] Result<Frame> readMessage(int fd);

// The reply writer of one request loop.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}

  // Encodes the reply and writes it as one frame: the length in one write, the body in the next,
  // under the lock. A body over kMaxReplyBody is replaced by {"error":"response too large",
  // "ok":false}. Nothing is written when the encoding fails.
  [[nodiscard]] Done send(const json::Reply& reply);

 private:
  std::mutex mu_;
  int fd_;
};
