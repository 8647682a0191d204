#include "server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_backend.h"
#include "framing.h"
#include "json_read.h"
#include "testutil.h"

namespace {

using testutil::FakeBackend;

// A backend whose List throws, a standard exception or another value.
class ThrowingBackend : public FakeBackend {
 public:
  explicit ThrowingBackend(bool nonStd) : nonStd_(nonStd) {}
  Result<PrinterList> List() override {
    if (nonStd_) throw 42;
    throw std::runtime_error("boom");
  }

 private:
  bool nonStd_;
};

using testutil::TempFile;

// One run of serve over files: the request bodies in, the reply bodies out.
struct Session {
  std::vector<std::string> replies;
  std::string log;
  Done result;
};

Session serveBodies(Backend& backend, const std::vector<std::string>& bodies,
                    std::string tail = "") {
  std::string input;
  for (const auto& b : bodies) input += testutil::frame(b);
  input += tail;
  TempFile in(input), out, logFile;
  Logger log(logFile.fd());
  Session s;
  s.result = serve(in.fd(), out.fd(), backend, log);
  s.replies = testutil::unframe(out.content());
  s.log = logFile.content();
  return s;
}

using testutil::pingReply;
const std::string kPing = pingReply("7");

}  // namespace

TEST(Serve, RepliesInOrderWithTheirIDs) {
  FakeBackend backend;
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"id":"7","cmd":"ping"})", kPing},
      {R"({"ID":"7","CMD":"ping"})", kPing},
      {R"( {"cmd":"list","id":"7","cmd":"ping","other":[1,{"a":null}]} )", kPing},
      {R"({"cmd":"ping","id":"7","copies":3})", kPing},
      {R"({"cmd":"ping"})", pingReply("")},
      {R"({"id":"8","cmd":"PING"})",
       R"({"code":"unknown_command","error":"unknown command \"PING\"","id":"8","ok":false})"},
      {R"({"id":"9"})",
       R"({"code":"unknown_command","error":"unknown command \"\"","id":"9","ok":false})"},
      {"null", R"({"code":"unknown_command","error":"unknown command \"\"","id":"","ok":false})"},
      {R"({"cmd":"a\"b\\c\n\u0001"})",
       R"({"code":"unknown_command","error":"unknown command \"a\\\"b\\\\c\\n\\x01\"","id":"","ok":false})"},
      {R"({"id":7,"cmd":"ping"})", R"({"code":"bad_request","error":"bad request","ok":false})"},
      {R"({"cmd":"ping","copies":1.5})",
       R"({"code":"bad_request","error":"bad request","ok":false})"},
      {"[]", R"({"code":"bad_request","error":"bad request","ok":false})"},
      {R"("ping")", R"({"code":"bad_request","error":"bad request","ok":false})"},
      {"", R"({"code":"bad_request","error":"bad request","ok":false})"},
      {R"({"cmd":"ping"} {})", R"({"code":"bad_request","error":"bad request","ok":false})"},
  };
  std::vector<std::string> bodies;
  for (const Case& c : cases) bodies.push_back(c.request);
  Session s = serveBodies(backend, bodies);
  ASSERT_TRUE(s.result) << s.result.error().message;
  ASSERT_EQ(std::size(cases), s.replies.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].reply, s.replies[i]) << cases[i].request;
  }
  EXPECT_TRUE(backend.calls.empty());  // neither ping nor unknown commands touch the backend
  EXPECT_EQ("", s.log);
}

// A text member past its bound is answered like a bad request (no id: the request was not read
// to its end), with the member named; nothing reaches the backend or the duplicate-print memory,
// and the loop goes on. A key of 256 bytes is remembered as any key is.
TEST(Serve, TextsOverTheirBoundAreRefusedWithoutID) {
  FakeBackend backend;
  auto print = [](const std::string& member, const std::string& value) {
    return R"({"id":"p","cmd":"print","mode":"raw","printer":"Zebra","data":"XlhBXlha",")" +
           member + R"(":")" + value + R"("})";
  };
  const std::string key(json::kMaxKeyBytes, 'k');
  struct Case {
    std::string request, reply;
  };
  const Case cases[] = {
      {print("key", key), R"({"id":"p","jobId":"42","ok":true})"},
      {print("key", key), R"({"duplicate":true,"id":"p","jobId":"42","ok":true})"},
      {print("key", key + "k"),
       R"({"code":"bad_request","error":"key: longer than 256 bytes","ok":false})"},
      {print("key", std::string(1 << 20, 'k')),
       R"({"code":"bad_request","error":"key: longer than 256 bytes","ok":false})"},
      {print("title", std::string(json::kMaxTextBytes + 1, 't')),
       R"({"code":"bad_request","error":"title: longer than 4096 bytes","ok":false})"},
      {print("printer", std::string(json::kMaxTextBytes + 1, 'p')),
       R"({"code":"bad_request","error":"printer: longer than 4096 bytes","ok":false})"},
      {R"({"cmd":"ping","id":")" + std::string(json::kMaxTextBytes + 1, '7') + R"("})",
       R"({"code":"bad_request","error":"id: longer than 4096 bytes","ok":false})"},
      {R"({"id":"7","cmd":"ping"})", kPing},
  };
  std::vector<std::string> bodies;
  for (const Case& c : cases) bodies.push_back(c.request);
  Session s = serveBodies(backend, bodies);
  ASSERT_TRUE(s.result) << s.result.error().message;
  ASSERT_EQ(std::size(cases), s.replies.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].reply, s.replies[i]) << cases[i].request.substr(0, 100);
  }
  EXPECT_EQ(1u, backend.calls.size());
  EXPECT_EQ("", s.log);
}

TEST(Serve, PrinterCommandsReachTheBackend) {
  FakeBackend backend;
  backend.listResult = PrinterList{{{"Zebra", true, "idle", ""}}};
  Session s = serveBodies(backend, {R"({"id":"1","cmd":"list_printers"})"});
  ASSERT_EQ(1u, s.replies.size());
  EXPECT_EQ(
      R"({"id":"1","ok":true,"printers":[{"name":"Zebra","isDefault":true,"status":"idle"}]})",
      s.replies[0]);
  EXPECT_EQ(1u, backend.calls.size());
}

// A repeated key is answered from the memory of its session (one host process, one connection
// of the add-on); another session starts with a memory of its own.
TEST(Serve, EachSessionHasItsOwnDuplicatePrintMemory) {
  FakeBackend backend;
  const std::string print =
      R"({"id":"p","cmd":"print","mode":"raw","printer":"Zebra","data":"XlhBXlha","key":"serve-k"})";
  const std::string printed = R"({"id":"p","jobId":"42","ok":true})";
  const std::string duplicate = R"({"duplicate":true,"id":"p","jobId":"42","ok":true})";
  Session first = serveBodies(backend, {print, print});
  EXPECT_EQ((std::vector<std::string>{printed, duplicate}), first.replies);
  Session second = serveBodies(backend, {print, print});
  EXPECT_EQ((std::vector<std::string>{printed, duplicate}), second.replies);
  EXPECT_EQ(2u, backend.calls.size());
}

TEST(Serve, FaultIsLoggedAndAnsweredAndTheLoopGoesOn) {
  for (bool nonStd : {false, true}) {
    ThrowingBackend backend(nonStd);
    Session s =
        serveBodies(backend, {R"({"id":"3","cmd":"list_printers"})", R"({"id":"4","cmd":"ping"})"});
    ASSERT_TRUE(s.result);
    ASSERT_EQ(2u, s.replies.size());
    EXPECT_EQ(R"({"code":"internal","error":"internal error","id":"3","ok":false})", s.replies[0]);
    EXPECT_EQ(pingReply("4"), s.replies[1]);
    std::string want =
        nonStd ? "panic in list_printers: unknown exception\n" : "panic in list_printers: boom\n";
    // One line: the date and time, then the message.
    EXPECT_EQ(20 + want.size(), s.log.size()) << s.log;
    EXPECT_TRUE(s.log.ends_with(" " + want)) << s.log;
  }
}

// The request loop answers a ping from text made once; its reply must be byte for byte the one
// that handle's reply with the id added encodes to, whatever the id holds.
TEST(Serve, PingReplyIsTheDispatchedOne) {
  FakeBackend backend;
  // Written as they stand in the request, JSON escapes included.
  const std::string ids[] = {
      "7",
      "",
      R"(<a\"&>)",
      R"(line\u2028break)",
      R"(bad \udc00 surrogate)",
      R"(\u00e9t\u00e9)",
      R"(control \u0001 \n \t)",
      std::string(json::kMaxTextBytes, 'x'),
  };
  std::vector<std::string> bodies;
  for (const std::string& id : ids) bodies.push_back(R"({"cmd":"ping","id":")" + id + R"("})");
  bodies.push_back("{\"cmd\":\"ping\",\"id\":\"invalid \xff byte\"}");
  Session s = serveBodies(backend, bodies);
  ASSERT_TRUE(s.result) << s.result.error().message;
  ASSERT_EQ(bodies.size(), s.replies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    Result<Request> req = json::decodeRequest(bodies[i]);
    ASSERT_TRUE(req) << i;
    TempFile logFile;
    Logger log(logFile.fd());
    PrintedKeys printed;
    json::Reply reply = handle(backend, *req, log, printed);
    reply["id"] = req->ID;
    std::string want = json::encode(reply).value();
    EXPECT_EQ(want, s.replies[i]) << i;
  }
}

TEST(Serve, TooLargeReplyIsReplacedWithoutID) {
  FakeBackend backend;
  std::vector<PrinterInfo> many(30000,
                                PrinterInfo{"A-rather-long-printer-name", false, "idle", ""});
  backend.listResult = many;
  Session s =
      serveBodies(backend, {R"({"id":"1","cmd":"list_printers"})", R"({"id":"7","cmd":"ping"})"});
  ASSERT_TRUE(s.result);
  ASSERT_EQ(2u, s.replies.size());
  EXPECT_EQ(R"({"code":"too_large","error":"response too large","ok":false})", s.replies[0]);
  EXPECT_EQ(kPing, s.replies[1]);
}

TEST(Serve, EndOfInput) {
  struct Case {
    std::string tail;
    std::string want;  // the loop's error, empty for none
  };
  const Case cases[] = {
      {"", ""},
      {std::string("\x10\x00", 2), ""},                   // cut inside a length
      {std::string("\x10\x00\x00\x00{\"cmd\"", 10), ""},  // cut inside a body
      {std::string("\x01\x00\x00\x04", 4) + "{}", "message too large"},
  };
  for (const Case& c : cases) {
    FakeBackend backend;
    Session s = serveBodies(backend, {R"({"id":"7","cmd":"ping"})"}, c.tail);
    EXPECT_EQ(c.want, s.result ? "" : s.result.error().message) << testing::PrintToString(c.tail);
    ASSERT_EQ(1u, s.replies.size());
    EXPECT_EQ(kPing, s.replies[0]);
  }
}

// A reply that JSON cannot carry (the fake reports a media size that is not finite) is answered
// as a fault, with its id, and logged; the requests after it are answered as usual.
TEST(Serve, UnencodableReplyIsAnsweredAndTheLoopGoesOn) {
  struct Case {
    double side;
    std::string logged;
  } cases[] = {
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    FakeBackend backend;
    backend.mediaResult = MediaList{std::vector<MediaSize>{{"w", c.side, 10}}};
    Session s = serveBodies(
        backend, {R"({"id":"1","cmd":"media","printer":"Zebra"})", R"({"id":"7","cmd":"ping"})",
                  R"({"id":"2","cmd":"media","printer":"Zebra"})"});
    ASSERT_TRUE(s.result) << s.result.error().message;
    const std::string failed =
        R"({"code":"internal","error":"internal error","id":"1","ok":false})";
    EXPECT_EQ(
        (std::vector<std::string>{
            failed, kPing, R"({"code":"internal","error":"internal error","id":"2","ok":false})"}),
        s.replies)
        << c.logged;
    const std::string want = "panic in media: encode reply: json: unsupported value: " + c.logged;
    EXPECT_EQ(2 * (20 + want.size() + 1), s.log.size()) << s.log;
    EXPECT_TRUE(s.log.ends_with(" " + want + "\n")) << s.log;
  }
}

TEST(Serve, WriteFailureEndsTheLoop) {
  FakeBackend backend;
  TempFile in(testutil::frame(R"({"cmd":"ping"})") + testutil::frame(R"({"cmd":"ping"})"));
  int p[2];
  ASSERT_EQ(0, pipe(p));
  Logger log;
  Done d = serve(in.fd(), p[0], backend, log);  // the read end of a pipe cannot be written
  close(p[0]);
  close(p[1]);
  ASSERT_FALSE(d);
  EXPECT_EQ("write: Bad file descriptor", d.error().message);
}
