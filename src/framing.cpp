#include "framing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr std::string_view kTooLargeReply = R"({"error":"response too large","ok":false})";

enum class Fill { kFull, kEmpty, kPartial, kError };

// Reads exactly n bytes into p. kEmpty: the input ended before the first byte; kPartial: after
// it; kError: errno holds the reason.
Fill readFull(int fd, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fill::kError;
    }
    if (r == 0) return got == 0 ? Fill::kEmpty : Fill::kPartial;
    got += static_cast<size_t>(r);
  }
  return Fill::kFull;
}

Done writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

Result<Frame> readMessage(int fd) {
  unsigned char prefix[4];
  switch (readFull(fd, reinterpret_cast<char*>(prefix), 4)) {
    case Fill::kFull:
      break;
    case Fill::kEmpty:
      return Frame{ReadOutcome::kEnd, {}};
    case Fill::kPartial:
      return Frame{ReadOutcome::kTruncated, {}};
    case Fill::kError:
      return fail(std::string("read: ") + std::strerror(errno));
  }
  uint32_t length = uint32_t{prefix[0]} | uint32_t{prefix[1]} << 8 | uint32_t{prefix[2]} << 16 |
                    uint32_t{prefix[3]} << 24;
  if (length > kMaxRequestBody) return fail("message too large");

  Frame frame{ReadOutcome::kBody, {}};
  if (length == 0) return frame;
  // The buffer is allocated once, at the announced length, and filled straight from the input.
  // Where the address space is capped, that may be more than the host can have: then the loop
  // ends as on any read error.
  try {
    frame.body.resize(length);
  } catch (const std::bad_alloc&) {
    return fail("read: cannot allocate memory");
  }
  Fill fill = readFull(fd, frame.body.data(), length);
  switch (fill) {
    case Fill::kFull:
      return frame;
    case Fill::kEmpty:
      return Frame{ReadOutcome::kEnd, {}};
    case Fill::kPartial:
      return Frame{ReadOutcome::kTruncated, {}};
    case Fill::kError:
      break;
  }
  return fail(std::string("read: ") + std::strerror(errno));
}

Done Writer::send(const json::Reply& reply) {
  Result<std::string> encoded = json::encode(reply);
  if (!encoded) return std::unexpected(encoded.error());
  std::string_view body = *encoded;
  if (body.size() > kMaxReplyBody) body = kTooLargeReply;

  uint32_t n = static_cast<uint32_t>(body.size());
  const char prefix[4] = {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                          static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
  std::lock_guard lock(mu_);
  if (Done d = writeAll(fd_, prefix, sizeof prefix); !d) return d;
  return writeAll(fd_, body.data(), body.size());
}
