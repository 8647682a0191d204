#include "framing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using testutil::TempFile;

std::string le32(uint32_t n) {
  return {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
          static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
}

std::string describe(const Result<Frame>& r) {
  if (!r) return "error " + r.error().message;
  switch (r->outcome) {
    case ReadOutcome::kBody:
      return "body " + r->body;
    case ReadOutcome::kEnd:
      return "end";
    case ReadOutcome::kTruncated:
      return "truncated";
  }
  return "?";
}

Result<Frame> readOne(int fd) { return FrameReader(fd).readMessage(); }

// Every frame one reader takes from fd, described, up to and including the first outcome that is
// not a body.
std::vector<std::string> readAll(int fd) {
  FrameReader reader(fd);
  std::vector<std::string> out;
  for (int i = 0; i < 100000; ++i) {
    Result<Frame> r = reader.readMessage();
    out.push_back(describe(r));
    if (!r || r->outcome != ReadOutcome::kBody) break;
  }
  return out;
}

// A socket pair that keeps the boundary of every send: each read at the reading end returns
// exactly one of the packets (when it asks for at least that much), so a test decides where
// the input is cut. Packets must not be empty: an empty one reads as the end of the input.
class Packets {
 public:
  explicit Packets(const std::vector<std::string>& packets, bool closeInput = true) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0) throw std::runtime_error("socketpair");
    for (const std::string& p : packets) {
      if (send(fds_[1], p.data(), p.size(), 0) != static_cast<ssize_t>(p.size())) {
        throw std::runtime_error("send");
      }
    }
    if (closeInput) shutdown(fds_[1], SHUT_WR);
  }
  ~Packets() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Packets(const Packets&) = delete;
  Packets& operator=(const Packets&) = delete;

  int fd() const { return fds_[0]; }
  // Whatever is still waiting to be read, without blocking.
  std::string unread() const {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fds_[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) s.append(buf, n);
    return s;
  }

 private:
  int fds_[2];
};

// A pipe whose writing end a thread feeds in pieces of the given sizes, in turn, while the test
// reads: the reader meets the input cut wherever the pipe happens to cut it.
class FedPipe {
 public:
  FedPipe(std::string input, std::vector<size_t> pieces) {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    signal(SIGPIPE, SIG_IGN);  // a test that stops reading early ends the writer with EPIPE
    writer_ = std::thread([this, input = std::move(input), pieces = std::move(pieces)] {
      size_t at = 0;
      for (size_t i = 0; at < input.size(); ++i) {
        size_t n = std::min(pieces[i % pieces.size()], input.size() - at);
        if (write(fds_[1], input.data() + at, n) != static_cast<ssize_t>(n)) break;
        at += n;
      }
      close(fds_[1]);
    });
  }
  ~FedPipe() {
    close(fds_[0]);
    writer_.join();
  }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;

  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::thread writer_;
};

std::string pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

}  // namespace

TEST(FrameReader, Outcomes) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "end"},
      {le32(0), "body "},
      {le32(5) + "hello", "body hello"},
      {le32(5) + "hello+more", "body hello"},
      {std::string("\x05", 1), "truncated"},
      {std::string("\x05\x00\x00", 3), "truncated"},
      {le32(5), "end"},  // the input ends before the first body byte
      {le32(5) + "hel", "truncated"},
      {le32(200000), "end"},  // the same for a body longer than the buffer
      {le32(200000) + std::string(70000, 'x'), "truncated"},
      {le32(64 * 1024 * 1024 + 1) + "{}", "error message too large"},
      {le32(0xffffffff), "error message too large"},
  };
  for (const Case& c : cases) {
    TempFile in(c.input);
    EXPECT_EQ(c.want, describe(readOne(in.fd()))) << testing::PrintToString(c.input.substr(0, 20));
  }
}

TEST(FrameReader, FramesFollowOneAnother) {
  TempFile in(le32(2) + "{}" + le32(0) + le32(4) + "null");
  const std::vector<std::string> want = {"body {}", "body ", "body null", "end"};
  EXPECT_EQ(want, readAll(in.fd()));
}

// The same frames, whichever way the input is cut into reads: in two at every offset, and one
// byte per read.
TEST(FrameReader, FramesCutAtEveryOffset) {
  const std::string input = le32(5) + "hello" + le32(0) + le32(2) + "{}" + le32(4) + "null";
  const std::vector<std::string> want = {"body hello", "body ", "body {}", "body null", "end"};
  for (size_t cut = 1; cut < input.size(); ++cut) {
    Packets in({input.substr(0, cut), input.substr(cut)});
    EXPECT_EQ(want, readAll(in.fd())) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : input) bytes.emplace_back(1, c);
  Packets in(bytes);
  EXPECT_EQ(want, readAll(in.fd()));
}

// The input ending at every offset, arriving one byte per read: the frames before the end are
// read whole, then the end of input when it falls between frames (or right after a length, before
// a body's first byte), else truncated input.
TEST(FrameReader, InputEndingAtEveryOffset) {
  const std::string input = le32(5) + "hello" + le32(0) + le32(2) + "{}";
  const std::vector<std::string> bodies = {"body hello", "body ", "body {}"};
  const size_t frameEnds[] = {9, 13, 19};
  for (size_t end = 0; end <= input.size(); ++end) {
    std::vector<std::string> bytes;
    for (char c : input.substr(0, end)) bytes.emplace_back(1, c);
    std::vector<std::string> want;
    size_t start = 0;
    for (size_t i = 0; i < std::size(frameEnds) && frameEnds[i] <= end; ++i) {
      want.push_back(bodies[i]);
      start = frameEnds[i];
    }
    if (end == input.size()) {
      want.push_back("end");
    } else {
      bool beforeBody = end == start + 4 && frameEnds[want.size()] > start + 4;
      want.push_back(end == start || beforeBody ? "end" : "truncated");
    }
    Packets in(bytes);
    EXPECT_EQ(want, readAll(in.fd())) << end;
  }
}

// Frames that arrive together are cut from one read: with nothing more to come, a further read
// would fail at once on this non-blocking socket, so the three frames needed exactly one.
TEST(FrameReader, SeveralFramesFromOneRead) {
  Packets in({le32(2) + "{}" + le32(0) + le32(4) + "null"}, /*closeInput=*/false);
  ASSERT_EQ(0, fcntl(in.fd(), F_SETFL, O_NONBLOCK));
  const std::vector<std::string> want = {"body {}", "body ", "body null",
                                         "error read: Resource temporarily unavailable"};
  EXPECT_EQ(want, readAll(in.fd()));
}

// A read that fills the whole buffer and ends inside a frame: that part moves to the front and
// the frame is completed by the next read. The first read brings exactly kReadBuffer bytes, a
// filler frame and `over` bytes of the next one (inside its length for 1 and 3).
TEST(FrameReader, FrameCutAtTheEndOfTheBuffer) {
  for (size_t over : {0, 1, 3, 4, 5, 50}) {
    const std::string filler = pattern(kReadBuffer - over - 4, over);
    const std::string next = pattern(100, 1), last = "{}";
    const std::string input =
        le32(filler.size()) + filler + le32(next.size()) + next + le32(last.size()) + last;
    Packets in({input.substr(0, kReadBuffer), input.substr(kReadBuffer)});
    const std::vector<std::string> want = {"body " + filler, "body " + next, "body {}", "end"};
    EXPECT_EQ(want, readAll(in.fd())) << over;
  }
}

// Bodies longer than the buffer take what was buffered and read the rest straight into their
// own string; the frames after them are read as usual.
TEST(FrameReader, BodiesLongerThanTheBuffer) {
  std::string input;
  std::vector<std::string> want;
  size_t seed = 0;
  for (size_t n : {kReadBuffer - 4, kReadBuffer, kReadBuffer + 1, 3 * kReadBuffer + 17, size_t{0},
                   size_t{200000}}) {
    seed += 2;
    std::string small = pattern(seed % 50, seed);
    std::string big = pattern(n, seed + 1);
    input += le32(small.size()) + small + le32(big.size()) + big;
    want.push_back("body " + small);
    want.push_back("body " + big);
  }
  want.push_back("end");
  for (const std::vector<size_t>& pieces :
       {std::vector<size_t>{1 << 20}, {4093}, {7, 65536, 3, 100000}}) {
    FedPipe in(input, pieces);
    std::vector<std::string> got = readAll(in.fd());
    ASSERT_EQ(want.size(), got.size()) << pieces.size();
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(want[i] == got[i]) << i;
  }
}

// The length says the body is too large: the reader stops there and reads nothing more of it.
// What the same read brought in after the length is gone with the reader; the loop ends on this
// error and the host exits.
TEST(FrameReader, OversizedLengthReadsNoFurther) {
  Packets in({le32(64 * 1024 * 1024 + 1) + "rest", "more"});
  EXPECT_EQ("error message too large", describe(readOne(in.fd())));
  EXPECT_EQ("more", in.unread());
}

// A length of exactly 64 MiB passes the limit: the reader takes it and waits for the body, which
// ends early here, so the limit is proved without moving 64 MiB through a file.
TEST(FrameReader, AcceptsALengthOfExactly64MiB) {
  static_assert(kMaxRequestBody == 64 * 1024 * 1024);
  TempFile in(le32(kMaxRequestBody) + "[1]");
  EXPECT_EQ("truncated", describe(readOne(in.fd())));
  TempFile over(le32(kMaxRequestBody + 1) + "[1]");
  EXPECT_EQ("error message too large", describe(readOne(over.fd())));
}

TEST(FrameReader, ReadErrorCarriesTheSystemMessage) {
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  Result<Frame> r = readOne(dir);
  close(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ("read: Is a directory", r.error().message);
}

TEST(FrameWriter, ReplyFrames) {
  const std::string fill(kMaxReplyBody - std::string(R"({"ok":true,"x":""})").size(), 'a');
  struct Case {
    json::Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {{{"ok", true}, {"id", "7"}}, R"({"id":"7","ok":true})"},
      {{{"ok", true}, {"x", fill}}, R"({"ok":true,"x":")" + fill + R"("})"},
      {{{"ok", true}, {"x", fill + "a"}, {"id", "9"}},
       R"({"code":"too_large","error":"response too large","ok":false})"},
  };
  for (const Case& c : cases) {
    TempFile out;
    FrameWriter w(out.fd());
    ASSERT_TRUE(w.send(c.reply));
    std::string got = out.content();
    EXPECT_EQ(le32(c.want.size()) + c.want, got) << c.want.size();
  }
}

TEST(FrameWriter, TooLargeReplacementIs60Bytes) {
  TempFile out;
  FrameWriter w(out.fd());
  ASSERT_TRUE(w.send({{"ok", true}, {"x", std::string(kMaxReplyBody, 'a')}}));
  std::string got = out.content();
  EXPECT_EQ(std::string("\x3c\x00\x00\x00", 4), got.substr(0, 4));
  EXPECT_EQ(64u, got.size());
}

TEST(FrameWriter, EncodingFailureWritesNothing) {
  TempFile out;
  FrameWriter w(out.fd());
  Done d = w.send({{"ok", true}, {"wMm", std::nan("")}});
  EXPECT_FALSE(d);
  EXPECT_EQ("", out.content());
}

TEST(FrameWriter, WriteFailureIsReturned) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  FrameWriter w(p[0]);  // the read end cannot be written
  Done d = w.send({{"ok", true}});
  close(p[0]);
  close(p[1]);
  ASSERT_FALSE(d);
  EXPECT_EQ("write: Bad file descriptor", d.error().message);
}

// A datagram socket keeps the boundaries of each write, so the receiver sees exactly how many
// writes a frame took.
TEST(FrameWriter, LengthAndBodyLeaveInTwoWrites) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
  FrameWriter w(sv[0]);
  ASSERT_TRUE(w.send({{"ok", true}, {"id", "1"}}));
  ASSERT_TRUE(w.send({{"ok", false}, {"error", "x"}}));
  std::vector<std::string> packets;
  char buf[4096];
  ssize_t n;
  while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) packets.emplace_back(buf, n);
  close(sv[0]);
  close(sv[1]);
  const std::string a = R"({"id":"1","ok":true})", b = R"({"error":"x","ok":false})";
  const std::vector<std::string> want = {le32(a.size()), a, le32(b.size()), b};
  EXPECT_EQ(want, packets);
}

TEST(FrameWriter, FramesFromSeveralThreadsStayWhole) {
  TempFile out;
  FrameWriter w(out.fd());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 200; ++i) {
        std::string text(static_cast<size_t>(t * 1000 + i * 37), static_cast<char>('a' + t));
        EXPECT_TRUE(w.send({{"ok", true}, {"t", text}}));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> bodies = testutil::unframe(out.content());
  ASSERT_EQ(800u, bodies.size());
  for (const std::string& b : bodies) {
    ASSERT_TRUE(b.starts_with(R"({"ok":true,"t":")") && b.ends_with(R"("})")) << b.substr(0, 40);
    std::string_view text = std::string_view(b).substr(16, b.size() - 18);
    EXPECT_EQ(std::string::npos, text.find_first_not_of(text.empty() ? 'a' : text[0]));
  }
}
