#include "cups_library.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "cups_testutil.h"
#include "live_host.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// The files left in a folder.
int entries(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

#define SKIP_WITHOUT_LIBRARY()                                                         \
  do {                                                                                 \
    if (!newSystemCupsLibrary()->Built()) GTEST_SKIP() << "this build has no libcups"; \
  } while (0)

// A queue that exists only on the private scheduler: its PPD comes from the scheduler, into
// memory; no file is written, as when there is no such queue.
TEST(CupsLibrary, PPDOfAQueueOfTheScheduler) {
  SKIP_WITHOUT_CUPS();
  SKIP_WITHOUT_LIBRARY();
  cupstest::Queue q;
  testutil::TempDir tmp;
  testutil::ScopedEnv env{{"TMPDIR", tmp.path()}};
  auto cups = newSystemCupsLibrary();

  Result<std::string> ppd = cups->QueuePPD(q.name(), 10s);
  ASSERT_TRUE(ppd.has_value()) << ppd.error().message;
  EXPECT_NE(std::string::npos, ppd->find("*PaperDimension 62x29mm/62 x 29 mm: \"175.75 82.2\"\n"))
      << *ppd;
  EXPECT_NE(std::string::npos, ppd->find("*PaperDimension 62x100mm/62 x 100 mm:")) << *ppd;

  Result<std::string> none = cups->QueuePPD("lh_test_no_such_queue", 10s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ("get ppd: Not Found", none.error().message);
  // The same connection serves the next request.
  EXPECT_TRUE(cups->QueuePPD(q.name(), 10s).has_value());
  EXPECT_EQ(0, entries(tmp.path()));
}

// A job's state as the scheduler keeps it, also after it left the queue.
TEST(CupsLibrary, StateOfACancelledJob) {
  SKIP_WITHOUT_CUPS();
  SKIP_WITHOUT_LIBRARY();
  cupstest::Queue q;
  q.pause();
  testutil::TempDir tmp;
  testutil::writeFile(tmp / "label.txt", "label");
  RunOutput lp = run(30s, "lp", {"-d", q.name(), tmp / "label.txt"});
  ASSERT_TRUE(lp.ok()) << lp.output;
  std::string id = lp.output.substr(lp.output.find(q.name() + "-") + q.name().size() + 1);
  int64_t number = std::stoll(id);
  auto cups = newSystemCupsLibrary();
  Result<CupsJob> held = cups->Job(number, 10s);
  ASSERT_TRUE(held.has_value()) << held.error().message;
  EXPECT_EQ(3, held->state);
  cupstest::admin("cancel", {"-a", q.name()});
  Result<CupsJob> cancelled = cups->Job(number, 10s);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message;
  EXPECT_EQ(7, cancelled->state);
  Result<CupsJob> none = cups->Job(99999999, 10s);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message.starts_with("get job: ")) << none.error().message;
}

// A print server on a loopback port for one connection: it reads the request's head, then
// answers as the test says, until the client goes away or `limit` passes. `closed` tells
// whether the client had closed the connection when the server stopped.
class FakeServer {
 public:
  enum Kind { kHuge, kEndless, kDrip, kSilent };

  explicit FakeServer(Kind kind, std::chrono::seconds limit = 30s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(fd_, 8));
    EXPECT_EQ(0, ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len));
    port_ = ntohs(addr.sin_port);
    if (kind == kSilent) return;  // connections wait in the backlog, never accepted
    done_ = std::async(std::launch::async, [this, kind, limit] { return serve(kind, limit); });
  }
  ~FakeServer() {
    stop_ = true;
    if (done_.valid()) done_.wait();
    ::close(fd_);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether the client closed the connection (rather than the server giving up).
  bool clientClosed() { return done_.get(); }

 private:
  bool serve(Kind kind, std::chrono::seconds limit) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    timeval tv{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char b[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      head.append(b, static_cast<size_t>(n));
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    if (kind == kHuge) answer += "Content-Length: 1073741824\r\n\r\n";
    if (kind == kEndless) answer += "Transfer-Encoding: chunked\r\n\r\n";
    if (kind == kDrip) answer += "Content-Length: 100000\r\n\r\n";
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    std::string chunk(65536, '*');
    if (kind == kEndless) chunk = "10000\r\n" + chunk + "\r\n";
    auto end = std::chrono::steady_clock::now() + limit;
    bool closed = false;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      ssize_t n = kind == kDrip ? ::send(c, "*", 1, MSG_NOSIGNAL)
                                : ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n < 0) {
        closed = true;
        break;
      }
      if (kind == kDrip) std::this_thread::sleep_for(200ms);
    }
    ::close(c);
    return closed;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::future<bool> done_;
};

// A PPD larger than the bound is refused, whether its length is announced or it never ends; no
// file is written, and the connection is closed by the helper, not left to the server.
TEST(CupsLibrary, OversizedPPDIsRefused) {
  SKIP_WITHOUT_LIBRARY();
  for (FakeServer::Kind kind : {FakeServer::kHuge, FakeServer::kEndless}) {
    FakeServer server(kind);
    testutil::TempDir tmp;
    testutil::ScopedEnv env{{"CUPS_SERVER", server.server()}, {"TMPDIR", tmp.path()}};
    Result<std::string> ppd = newSystemCupsLibrary()->QueuePPD("Zebra", 20s);
    ASSERT_FALSE(ppd.has_value());
    EXPECT_EQ("get ppd: larger than 4 MiB", ppd.error().message);
    EXPECT_TRUE(server.clientClosed());
    EXPECT_EQ(0, entries(tmp.path()));
  }
}

// A server that never answers, or drips its answer, costs the caller its time limit and no
// more: the request ends with it, and so does its connection (no thread goes on reading).
TEST(CupsLibrary, SlowServerEndsWithTheTimeLimit) {
  SKIP_WITHOUT_LIBRARY();
  {
    FakeServer server(FakeServer::kSilent);
    testutil::ScopedEnv env{{"CUPS_SERVER", server.server()}};
    Result<std::string> ppd = newSystemCupsLibrary()->QueuePPD("Zebra", 300ms);
    ASSERT_FALSE(ppd.has_value());
    EXPECT_EQ("get ppd: timed out", ppd.error().message);
  }
  FakeServer server(FakeServer::kDrip);
  testutil::ScopedEnv env{{"CUPS_SERVER", server.server()}};
  Result<std::string> ppd = newSystemCupsLibrary()->QueuePPD("Zebra", 1s);
  ASSERT_FALSE(ppd.has_value());
  EXPECT_EQ("get ppd: timed out", ppd.error().message);
  EXPECT_TRUE(server.clientClosed());
}

// Stop, from another thread, ends the request under way at once and refuses later ones.
TEST(CupsLibrary, StopEndsTheRequestUnderWay) {
  SKIP_WITHOUT_LIBRARY();
  FakeServer server(FakeServer::kDrip);
  testutil::ScopedEnv env{{"CUPS_SERVER", server.server()}};
  auto cups = newSystemCupsLibrary();
  auto fetch = std::async(std::launch::async, [&] { return cups->QueuePPD("Zebra", 60s); });
  std::this_thread::sleep_for(500ms);
  cups->Stop();
  ASSERT_EQ(std::future_status::ready, fetch.wait_for(20s)) << "the fetch went on after Stop";
  Result<std::string> ppd = fetch.get();
  ASSERT_FALSE(ppd.has_value());
  EXPECT_EQ("get ppd: stopped", ppd.error().message);
  EXPECT_TRUE(server.clientClosed());
  EXPECT_EQ("get job: stopped", cups->Job(1, 10s).error().message);
}

// The host's stop signal ends a PPD fetch under way at once, rather than after the fetch's own
// limit of 10 s, and leaves no file behind.
TEST(CupsLibrary, HostStopEndsAFetch) {
  SKIP_WITHOUT_LIBRARY();
  FakeServer server(FakeServer::kDrip);
  testutil::TempDir home, tmp, tools;
  // A queue whose size has a name only its PPD measures: the PPD is fetched from the server.
  testutil::writeScript(tools / "lpoptions", "echo 'PageSize/Media Size: *62x29mm w144h72'");
  testutil::RunOptions o = livehost::hostOptions(home, tmp, tools.path());
  o.env.emplace_back("CUPS_SERVER", server.server());
  livehost::LiveHost host(o, tmp / "stderr");
  host.exchange(testutil::frame(R"({"id":"m","cmd":"media","printer":"Zebra"})"), 0);
  std::this_thread::sleep_for(1s);  // the fetch has begun: the server drips its answer
  ASSERT_EQ(0, ::kill(host.pid(), SIGTERM));
  EXPECT_EQ(0, host.finish(5)) << "the stop waited for the fetch";
  EXPECT_TRUE(server.clientClosed());
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
    EXPECT_TRUE(e.is_directory() || e.path() == tmp / "stderr") << e.path();
  }
}

// A build without the library says so instead of asking.
TEST(CupsLibrary, StaticBuildHasNone) {
  auto cups = newSystemCupsLibrary();
  if (cups->Built()) GTEST_SKIP() << "this build loads libcups";
  Result<std::string> ppd = cups->QueuePPD("Zebra", 10s);
  ASSERT_FALSE(ppd.has_value());
  EXPECT_EQ("libcups: not available in this build", ppd.error().message);
}

}  // namespace
