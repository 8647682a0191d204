#include "framing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "files.h"

namespace {

constexpr std::string_view kTooLargeReply =
    R"({"code":"too_large","error":"response too large","ok":false})";

// Reads exactly n bytes into p. Returns how many arrived before the input ended (n when it did
// not), or -1 with errno holding the reason.
ssize_t readFull(int fd, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

std::unexpected<Error> readError() { return fail(std::string("read: ") + std::strerror(errno)); }

}  // namespace

FrameReader::FrameReader(int fd) : fd_(fd), buf_(new char[kReadBuffer]) {}

FrameReader::Fill FrameReader::fill(size_t n) {
  if (buffered() >= n) return Fill::kFull;
  // What is left of the buffer moves to the front (less than one frame, since it is short of n),
  // so that every read can ask for the rest of the buffer.
  std::memmove(buf_.get(), buf_.get() + begin_, buffered());
  end_ -= begin_;
  begin_ = 0;
  while (end_ < n) {
    ssize_t r = ::read(fd_, buf_.get() + end_, kReadBuffer - end_);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fill::kError;
    }
    if (r == 0) return Fill::kEnd;
    end_ += static_cast<size_t>(r);
  }
  return Fill::kFull;
}

Result<Frame> FrameReader::readMessage() {
  switch (fill(4)) {
    case Fill::kFull:
      break;
    case Fill::kEnd:
      return Frame{buffered() == 0 ? ReadOutcome::kEnd : ReadOutcome::kTruncated, {}};
    case Fill::kError:
      return readError();
  }
  const auto* prefix = reinterpret_cast<const unsigned char*>(buf_.get() + begin_);
  uint32_t length = uint32_t{prefix[0]} | uint32_t{prefix[1]} << 8 | uint32_t{prefix[2]} << 16 |
                    uint32_t{prefix[3]} << 24;
  if (length > kMaxRequestBody) return fail(ErrorKind::kTooLarge, "message too large");
  begin_ += 4;

  Frame frame{ReadOutcome::kBody, {}};
  if (length <= kReadBuffer) {
    switch (fill(length)) {
      case Fill::kFull:
        break;
      case Fill::kEnd:
        return Frame{buffered() == 0 ? ReadOutcome::kEnd : ReadOutcome::kTruncated, {}};
      case Fill::kError:
        return readError();
    }
    frame.body.assign(buf_.get() + begin_, length);
    begin_ += length;
    return frame;
  }

  // The body is allocated once, at the announced length: the buffered part is copied in and the
  // rest is read straight into it.
  const size_t head = buffered();
  // Where the address space is capped, the announced length may be more than the host can have:
  // then the loop ends as on any read error.
  try {
    frame.body.resize(length);
  } catch (const std::bad_alloc&) {
    return fail("read: cannot allocate memory");
  }
  std::memcpy(frame.body.data(), buf_.get() + begin_, head);
  begin_ = end_ = 0;
  ssize_t got = readFull(fd_, frame.body.data() + head, length - head);
  if (got < 0) return readError();
  if (static_cast<size_t>(got) == length - head) return frame;
  return Frame{head + got == 0 ? ReadOutcome::kEnd : ReadOutcome::kTruncated, {}};
}

Done FrameWriter::send(const json::Reply& reply) {
  Result<std::string> encoded = json::encode(reply);
  if (!encoded) return std::unexpected(encoded.error());
  return sendEncoded(*encoded);
}

Done FrameWriter::sendEncoded(std::string_view body) {
  if (body.size() > kMaxReplyBody) body = kTooLargeReply;

  uint32_t n = static_cast<uint32_t>(body.size());
  const char prefix[4] = {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                          static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
  std::lock_guard lock(mu_);
  if (Done d = writeAll(fd_, "", std::string_view(prefix, sizeof prefix)); !d) return d;
  return writeAll(fd_, "", body);
}
