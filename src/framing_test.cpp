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

}  // namespace

TEST(ReadMessage, Outcomes) {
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
      {le32(64 * 1024 * 1024 + 1) + "{}", "error message too large"},
      {le32(0xffffffff), "error message too large"},
  };
  for (const Case& c : cases) {
    TempFile in(c.input);
    EXPECT_EQ(c.want, describe(readMessage(in.fd()))) << testing::PrintToString(c.input);
  }
}

TEST(ReadMessage, FramesFollowOneAnother) {
  TempFile in(le32(2) + "{}" + le32(0) + le32(4) + "null");
  EXPECT_EQ("body {}", describe(readMessage(in.fd())));
  EXPECT_EQ("body ", describe(readMessage(in.fd())));
  EXPECT_EQ("body null", describe(readMessage(in.fd())));
  EXPECT_EQ("end", describe(readMessage(in.fd())));
}

TEST(ReadMessage, OversizedLengthLeavesTheBodyUnread) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  std::string input = le32(64 * 1024 * 1024 + 1) + "rest";
  ASSERT_EQ(static_cast<ssize_t>(input.size()), write(p[1], input.data(), input.size()));
  close(p[1]);
  EXPECT_EQ("error message too large", describe(readMessage(p[0])));
  char buf[16];
  EXPECT_EQ(4, read(p[0], buf, sizeof buf));
  close(p[0]);
}

TEST(ReadMessage, AcceptsExactly64MiB) {
  const size_t n = 64 * 1024 * 1024;
  std::string body(n, 'x');
  body.front() = '[';
  body.back() = ']';
  TempFile in(le32(n) + body);
  Result<Frame> r = readMessage(in.fd());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ReadOutcome::kBody, r->outcome);
  EXPECT_EQ(n, r->body.size());
  EXPECT_TRUE(r->body == body);
}

TEST(ReadMessage, ReadErrorCarriesTheSystemMessage) {
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  Result<Frame> r = readMessage(dir);
  close(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ("read: Is a directory", r.error().message);
}

TEST(Writer, ReplyFrames) {
  const std::string fill(kMaxReplyBody - std::string(R"({"ok":true,"x":""})").size(), 'a');
  struct Case {
    json::Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {{{"ok", true}, {"id", "7"}}, R"({"id":"7","ok":true})"},
      {{{"ok", true}, {"x", fill}}, R"({"ok":true,"x":")" + fill + R"("})"},
      {{{"ok", true}, {"x", fill + "a"}, {"id", "9"}},
       R"({"error":"response too large","ok":false})"},
  };
  for (const Case& c : cases) {
    TempFile out;
    Writer w(out.fd());
    ASSERT_TRUE(w.send(c.reply));
    std::string got = out.content();
    EXPECT_EQ(le32(c.want.size()) + c.want, got) << c.want.size();
  }
}

TEST(Writer, TooLargeReplacementIs41Bytes) {
  TempFile out;
  Writer w(out.fd());
  ASSERT_TRUE(w.send({{"ok", true}, {"x", std::string(kMaxReplyBody, 'a')}}));
  std::string got = out.content();
  EXPECT_EQ(std::string("\x29\x00\x00\x00", 4), got.substr(0, 4));
  EXPECT_EQ(45u, got.size());
}

TEST(Writer, EncodingFailureWritesNothing) {
  TempFile out;
  Writer w(out.fd());
  Done d = w.send({{"ok", true}, {"wMm", std::nan("")}});
  EXPECT_FALSE(d);
  EXPECT_EQ("", out.content());
}

TEST(Writer, WriteFailureIsReturned) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  Writer w(p[0]);  // the read end cannot be written
  Done d = w.send({{"ok", true}});
  close(p[0]);
  close(p[1]);
  ASSERT_FALSE(d);
  EXPECT_EQ("write: Bad file descriptor", d.error().message);
}

// A datagram socket keeps the boundaries of each write, so the receiver sees exactly how many
// writes a frame took.
TEST(Writer, LengthAndBodyLeaveInTwoWrites) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
  Writer w(sv[0]);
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

TEST(Writer, FramesFromSeveralThreadsStayWhole) {
  TempFile out;
  Writer w(out.fd());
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
