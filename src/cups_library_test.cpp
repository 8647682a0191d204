#include "cups_library.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cups_testutil.h"
#include "live_host.h"
#include "media.h"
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

// The sizes of a queue's PPD as the scheduler serves it are those that its `lpoptions -l` lists,
// measured by that PPD: the same names in the same order. For the tests' label PPD and for one
// of the system's print filters, with dozens of sizes and PostScript over several lines.
TEST(CupsLibrary, SizesOfTheServedPPDAreThoseLpoptionsLists) {
  SKIP_WITHOUT_CUPS();
  SKIP_WITHOUT_LIBRARY();
  std::vector<std::string> ppds = {std::string(HELPER_SOURCE_DIR) + "/testdata/label.ppd"};
  if (const char* generic = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";
      ::access(generic, R_OK) == 0) {
    ppds.push_back(generic);
  }
  auto show = [](const MediaList& sizes) {
    std::string out;
    for (const MediaSize& m : sizes.value_or(std::vector<MediaSize>{})) {
      out += m.Name + " " + std::to_string(m.WMm) + "x" + std::to_string(m.HMm) + "\n";
    }
    return out;
  };
  for (const std::string& file : ppds) {
    cupstest::Queue q(file);
    Result<std::string> ppd = newSystemCupsLibrary()->QueuePPD(q.name(), 10s);
    ASSERT_TRUE(ppd.has_value()) << ppd.error().message;
    RunOutput lpoptions = run(10s, "lpoptions", {"-p", q.name(), "-l"});
    ASSERT_TRUE(lpoptions.ok()) << lpoptions.output;
    const std::string listed = show(parseMedia(lpoptions.output, *ppd));
    EXPECT_NE("", listed) << file;
    EXPECT_EQ(listed, show(parsePPDMedia(*ppd))) << file;
  }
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

// A print server or printer on a loopback port. It takes one connection after another; on each
// it reads every request (its head and the body the head announces) and answers it as the test
// says, until the client goes away or `limit` passes. It counts the connections and the
// requests. `clientClosed` tells whether the client closed the first connection (rather than
// the server giving up on it).
class FakeServer {
 public:
  // What the server sends for each request: `head` at once, then `drip` one byte every 200 ms,
  // then `again` over and over.
  struct Answer {
    Answer(std::string head = "", std::string drip = "", std::string again = "")
        : head(std::move(head)), drip(std::move(drip)), again(std::move(again)) {}
    std::string head;
    std::string drip;
    std::string again;
  };
  // kSilent: connections wait in the backlog, never accepted. kFull: the backlog is full, so a
  // connect waits for an answer that never comes.
  enum Kind { kHuge, kEndless, kDrip, kSilent, kFull };

  explicit FakeServer(Kind kind, std::chrono::seconds limit = 30s) {
    listen(kind == kFull ? 0 : 8);
    if (kind == kSilent) return;
    if (kind == kFull) {
      filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
      EXPECT_EQ(0, ::connect(filler_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_));
      return;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    std::string chunk(65536, '*');
    if (kind == kHuge) start({head + "Content-Length: 1073741824\r\n\r\n", "", chunk}, limit);
    if (kind == kEndless) {
      start({head + "Transfer-Encoding: chunked\r\n\r\n", "", "10000\r\n" + chunk + "\r\n"}, limit);
    }
    if (kind == kDrip)
      start({head + "Content-Length: 100000\r\n\r\n", std::string(100000, '*')}, limit);
  }
  explicit FakeServer(Answer answer, std::chrono::seconds limit = 30s) {
    listen(8);
    start(std::move(answer), limit);
  }
  ~FakeServer() {
    stop_ = true;
    if (done_.valid()) done_.wait();
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string uri() const { return "ipp://" + server() + "/ipp/print"; }
  bool clientClosed() {
    std::unique_lock lock(mu_);
    ended_cv_.wait_until(lock, end_, [&] { return !ended_.empty(); });
    return !ended_.empty() && ended_.front();
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  using Clock = std::chrono::steady_clock;

  void listen(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_));
    EXPECT_EQ(0, ::listen(fd_, backlog));
    EXPECT_EQ(0, ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len));
    port_ = ntohs(addr_.sin_port);
  }

  void start(Answer answer, std::chrono::seconds limit) {
    end_ = Clock::now() + limit;
    done_ = std::async(std::launch::async, [this, a = std::move(answer)] { serve(a); });
  }

  bool over() const { return stop_ || Clock::now() >= end_; }

  void serve(const Answer& answer) {
    while (!over()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      bool closed = converse(c, answer);
      ::close(c);
      {
        std::lock_guard lock(mu_);
        ended_.push_back(closed);
      }
      ended_cv_.notify_all();
    }
  }

  // Answers the requests of one connection; whether the client closed it.
  bool converse(int c, const Answer& answer) {
    timeval tv{.tv_sec = 0, .tv_usec = 100000};  // short waits, so that the end is seen
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string in;
    for (;;) {
      size_t head;
      while ((head = in.find("\r\n\r\n")) == std::string::npos) {
        if (int got = receive(c, in); got <= 0) return got == 0;
      }
      size_t want = head + 4 + contentLength(in.substr(0, head));
      while (in.size() < want) {
        if (int got = receive(c, in); got <= 0) return got == 0;
      }
      in.erase(0, want);
      ++requests_;
      if (!sendAll(c, answer.head)) return !over();
      for (char b : answer.drip) {
        if (!sendAll(c, std::string(1, b))) return !over();
        std::this_thread::sleep_for(200ms);
      }
      while (!answer.again.empty()) {
        if (!sendAll(c, answer.again)) return !over();
      }
    }
  }

  // Reads what has come: 1 when something did, 0 when the client closed the connection, -1
  // when the server's time is over.
  int receive(int c, std::string& in) {
    char b[65536];
    for (;;) {
      if (over()) return -1;
      ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n > 0) {
        in.append(b, static_cast<size_t>(n));
        return 1;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return 0;
    }
  }

  // Sends it all; false when the client has gone or the server's time is over.
  bool sendAll(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      if (over()) return false;
      ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  static size_t contentLength(const std::string& head) {
    std::string lower;
    for (char ch : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
  }

  int fd_ = -1;
  int filler_ = -1;
  sockaddr_in addr_{};
  int port_ = 0;
  Clock::time_point end_ = Clock::now();
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable ended_cv_;
  std::vector<bool> ended_;  // guarded by mu_: per connection, whether the client closed it
  std::future<void> done_;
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

// IPP as a printer or a scheduler encodes it: one value of an attribute (the first with the
// attribute's name, each further one with an empty name).
std::string ippValue(char tag, std::string_view name, std::string_view value) {
  std::string out(1, tag);
  for (std::string_view s : {name, value}) {
    out += static_cast<char>(s.size() >> 8);
    out += static_cast<char>(s.size() & 0xff);
    out += s;
  }
  return out;
}

// The start of a successful answer to request 1: version, status, request ID and the operation
// attributes that every answer carries.
std::string ippStart() {
  std::string out("\x02\x00\x00\x00\x00\x00\x00\x01\x01", 9);
  out += ippValue('\x47', "attributes-charset", "utf-8");
  return out + ippValue('\x48', "attributes-natural-language", "en");
}

// A whole successful answer with the attributes given in one group (2 job, 4 printer).
std::string ippAnswer(char group, const std::string& attributes) {
  return ippStart() + group + attributes + '\x03';
}

std::string mediaName(size_t i) { return "oe_label-" + std::to_string(i) + "_62x29mm"; }

// A printer's answer of that many media-supported names, mediaName(0), mediaName(1), ...
std::string mediaAnswer(size_t count) {
  std::string names;
  for (size_t i = 0; i < count; ++i) {
    names += ippValue('\x44', i == 0 ? "media-supported" : "", mediaName(i));
  }
  return ippAnswer('\x04', names);
}

// A scheduler's answer about a completed job.
std::string jobAnswer() {
  return ippAnswer('\x02', ippValue('\x23', "job-state", std::string("\0\0\0\x09", 4)));
}

std::string httpOK(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An answer of that HTTP status, with the fields that such an answer has, and no body.
std::string httpStatus(int status, const FakeServer& server) {
  std::string fields = "Content-Length: 0\r\n";
  if (status >= 300 && status < 400) fields += "Location: " + server.uri() + "\r\n";
  if (status == 401) fields += "WWW-Authenticate: Basic realm=\"labels\"\r\n";
  return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n" + fields + "\r\n";
}

std::string chunk(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

// An answer of HTTP 200 that never ends: a printer's attributes whose media-supported goes on
// and on, as chunks of 64 KiB.
FakeServer::Answer endlessAnswer() {
  std::string value = ippValue('\x44', "", "oe_label_62x29mm");
  std::string values;
  while (values.size() + value.size() <= 65536) values += value;
  return {"HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nTransfer-Encoding: chunked\r\n\r\n" +
              chunk(ippStart() + '\x04' + ippValue('\x44', "media-supported", "oe_62x29mm")),
          "", chunk(values)};
}

// The outcome of f, run on a thread of its own. A request that never ends cannot be waited for:
// when f has not returned within `limit`, the test fails and its program ends.
template <typename T>
T ended(std::future<T> result, std::chrono::seconds limit) {
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the request went on past " << limit.count() << " s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return result.get();
}

template <typename F>
auto within(std::chrono::seconds limit, F f) -> decltype(f()) {
  return ended(std::async(std::launch::async, f), limit);
}

// The two IPP requests, each put to a fake server: the media of a printer (the server as the
// printer at an ipp:// URI) and the state of a job (the server as the scheduler, CUPS_SERVER).
// Each gives its outcome as text: the error's message, or what came.
struct IppRequest {
  std::string what;  // the errors' context
  std::string peer;  // who answers, as the errors name it
  std::string answer;
  std::string (*ask)(CupsLibrary& cups, const FakeServer& server, std::chrono::milliseconds);
};

const IppRequest kIppRequests[] = {
    {"get media", "the printer", mediaAnswer(3),
     [](CupsLibrary& cups, const FakeServer& server, std::chrono::milliseconds timeout) {
       Result<std::vector<std::string>> got = cups.PrinterMedia(server.uri(), timeout);
       return got ? std::to_string(got->size()) + " media" : got.error().message;
     }},
    {"get job", "the server", jobAnswer(),
     [](CupsLibrary& cups, const FakeServer& server, std::chrono::milliseconds timeout) {
       testutil::ScopedEnv env{{"CUPS_SERVER", server.server()}};
       Result<CupsJob> got = cups.Job(1, timeout);
       return got ? "job state " + std::to_string(got->state) : got.error().message;
     }},
};

// A printer or scheduler that answers a redirect, an empty answer, a demand for a password or
// an error gets one request, which fails with the status. (The library on its own sends the
// request again at once, for ever: tens of thousands of connections, and no answer.)
TEST(CupsLibrary, EveryHttpStatusButOKFailsTheOneRequest) {
  SKIP_WITHOUT_LIBRARY();
  for (int status : {301, 302, 303, 307, 308, 304, 204, 401, 500}) {
    for (const IppRequest& r : kIppRequests) {
      FakeServer target(FakeServer::Answer{});  // where a redirect points: never asked
      FakeServer answering(FakeServer::Answer{httpStatus(status, target)});
      auto cups = newSystemCupsLibrary();
      std::string got = within(20s, [&] { return r.ask(*cups, answering, 10s); });
      EXPECT_EQ(r.what + ": " + r.peer + " answered HTTP " + std::to_string(status), got);
      EXPECT_EQ(1, answering.connections()) << got;
      EXPECT_EQ(1, answering.requests()) << got;
      EXPECT_EQ(0, target.connections()) << got;
      EXPECT_TRUE(answering.clientClosed()) << got;
    }
  }
}

// An answer that never ends, and a valid one of 200,000 media names (5 MB), are refused at
// kMaxIppBytes: the helper closes the connection (before: the endless one grew the host by some
// MB a second, for ever, and the names cost 132 MB).
TEST(CupsLibrary, OversizedIppAnswerIsRefused) {
  SKIP_WITHOUT_LIBRARY();
  for (const FakeServer::Answer& answer :
       {endlessAnswer(), FakeServer::Answer{httpOK(mediaAnswer(200000))}}) {
    for (const IppRequest& r : kIppRequests) {
      FakeServer server(answer);
      auto cups = newSystemCupsLibrary();
      EXPECT_EQ(r.what + ": larger than 1 MiB",
                within(30s, [&] { return r.ask(*cups, server, 20s); }));
      EXPECT_TRUE(server.clientClosed()) << r.what;
    }
  }
}

// Of a printer's media-supported, the first kMaxMediaNames names are kept; a shorter list whole.
TEST(CupsLibrary, MediaNamesAreKeptUpToTheBound) {
  SKIP_WITHOUT_LIBRARY();
  for (size_t count : {size_t{3}, kMaxMediaNames, size_t{2000}}) {
    FakeServer server(FakeServer::Answer{httpOK(mediaAnswer(count))});
    Result<std::vector<std::string>> media =
        within(20s, [&] { return newSystemCupsLibrary()->PrinterMedia(server.uri(), 10s); });
    ASSERT_TRUE(media.has_value()) << media.error().message;
    ASSERT_EQ(std::min(count, kMaxMediaNames), media->size()) << count;
    EXPECT_EQ(mediaName(0), media->front());
    EXPECT_EQ(mediaName(media->size() - 1), media->back());
  }
}

// The places where an IPP request can be held up: the connect (the printer's backlog is full,
// so no answer to it ever comes), and the answer, dripped a byte every 200 ms from its first
// byte on, head included, which never lets the library's own wait run out.
struct HeldUp {
  std::string where;
  bool connect;
};
const HeldUp kHeldUp[] = {{"connect", true}, {"dripped answer", false}};

std::unique_ptr<FakeServer> holdingUp(const HeldUp& h, const IppRequest& r) {
  if (h.connect) return std::make_unique<FakeServer>(FakeServer::kFull);
  return std::make_unique<FakeServer>(FakeServer::Answer{"", httpOK(r.answer)});
}

// A request held up ends with its time limit (before: the dripped answer took its 46 s against
// a limit of 2 s, and was taken).
TEST(CupsLibrary, HeldUpIppRequestEndsWithItsTimeLimit) {
  SKIP_WITHOUT_LIBRARY();
  for (const HeldUp& h : kHeldUp) {
    for (const IppRequest& r : kIppRequests) {
      std::unique_ptr<FakeServer> server = holdingUp(h, r);
      auto cups = newSystemCupsLibrary();
      auto begun = std::chrono::steady_clock::now();
      EXPECT_EQ(r.what + ": timed out", within(60s, [&] { return r.ask(*cups, *server, 2s); }))
          << h.where;
      EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << h.where << ", " << r.what;
    }
  }
}

// Stop, from another thread, ends a held-up request at once, whatever its time limit (before:
// the connect went on to its limit, and the dripped answer to its end).
TEST(CupsLibrary, StopEndsAHeldUpIppRequest) {
  SKIP_WITHOUT_LIBRARY();
  for (const HeldUp& h : kHeldUp) {
    for (const IppRequest& r : kIppRequests) {
      std::unique_ptr<FakeServer> server = holdingUp(h, r);
      auto cups = newSystemCupsLibrary();
      auto asked = std::async(std::launch::async, [&] { return r.ask(*cups, *server, 60s); });
      std::this_thread::sleep_for(500ms);
      cups->Stop();
      EXPECT_EQ(r.what + ": stopped", ended(std::move(asked), 10s)) << h.where;
      if (!h.connect) {
        EXPECT_TRUE(server->clientClosed()) << r.what;
      }
    }
  }
}

// Tools for a host that asks for `media` of the queue Zebra, a queue without a PPD whose device
// is the printer at `uri`, and for `job_status` of its job Zebra-42, which has left the queue.
void queueWithoutPPD(const testutil::TempDir& tools, const std::string& uri) {
  testutil::writeScript(tools / "lpoptions",
                        "echo 'lpoptions: Unable to get PPD file for Zebra: Not Found'");
  testutil::writeScript(tools / "lpstat",
                        "case \"$1 $2\" in\n"
                        "  '-v Zebra') echo 'device for Zebra: " +
                            uri +
                            "';;\n"
                            "  '-W completed') echo 'Zebra-42 user 1024 Mon 01 Jan 2024';;\n"
                            "esac");
}

const std::string kMediaRequest = R"({"id":"m","cmd":"media","printer":"Zebra"})";
const std::string kJobRequest =
    R"({"id":"j","cmd":"job_status","printer":"Zebra","jobId":"Zebra-42"})";

// Sends the stop signal to a host and returns the time until it has ended, with status 0. The
// host's stop waits at most 10 s for an operation that does not return, then goes ahead.
std::chrono::steady_clock::duration stopHost(livehost::LiveHost& host) {
  auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(0, ::kill(host.pid(), SIGTERM));
  EXPECT_EQ(0, host.finish(30));
  return std::chrono::steady_clock::now() - sent;
}

// The host answers `media` of a queue of the scheduler without a PPD whose printer redirects,
// and `job_status` of a job whose state the server answers with a redirect: as when the printer
// or server cannot be asked (no sizes; "done"), after one request each (before: no answer,
// ever, and the host ended only by a signal).
TEST(CupsLibrary, HostAnswersWhenThePrinterOrServerRedirects) {
  SKIP_WITHOUT_CUPS();
  SKIP_WITHOUT_LIBRARY();
  {
    FakeServer target(FakeServer::Answer{});
    FakeServer printer(FakeServer::Answer{httpStatus(301, target)});
    cupstest::DeviceQueue q(printer.uri());
    testutil::TempDir home, tmp, tools;
    livehost::LiveHost host(livehost::hostOptions(home, tmp, tools.path()), tmp / "stderr");
    std::vector<std::string> replies = host.exchange(
        testutil::frame(R"({"id":"m","cmd":"media","printer":")" + q.name() + "\"}"), 1, 60);
    ASSERT_EQ(1u, replies.size()) << "no answer to media";
    EXPECT_EQ(R"({"id":"m","ok":true,"sizes":[]})", replies[0]);
    EXPECT_EQ(1, printer.requests());
    EXPECT_EQ(0, host.finish(10));
  }
  FakeServer target(FakeServer::Answer{});
  FakeServer scheduler(FakeServer::Answer{httpStatus(301, target)});
  testutil::TempDir home, tmp, tools;
  queueWithoutPPD(tools, "ipp://127.0.0.1:1/ipp/print");
  testutil::RunOptions o = livehost::hostOptions(home, tmp, tools.path());
  o.env.emplace_back("CUPS_SERVER", scheduler.server());
  livehost::LiveHost host(o, tmp / "stderr");
  std::vector<std::string> replies = host.exchange(testutil::frame(kJobRequest), 1, 60);
  ASSERT_EQ(1u, replies.size()) << "no answer to job_status";
  EXPECT_EQ(R"({"detail":"","id":"j","ok":true,"state":"done"})", replies[0]);
  EXPECT_EQ(1, scheduler.requests());
  EXPECT_EQ(0, host.finish(10));
}

// The host's stop signal ends `media` and `job_status` at once while the printer or server
// drips its answer (before: the stop waited its 10 s for them).
TEST(CupsLibrary, HostStopEndsAnIppRequest) {
  SKIP_WITHOUT_LIBRARY();
  for (const IppRequest& r : kIppRequests) {
    bool media = r.what == "get media";
    FakeServer server(FakeServer::Answer{"", httpOK(r.answer)});
    testutil::TempDir home, tmp, tools;
    queueWithoutPPD(tools, server.uri());
    testutil::RunOptions o = livehost::hostOptions(home, tmp, tools.path());
    o.env.emplace_back("CUPS_SERVER", server.server());
    livehost::LiveHost host(o, tmp / "stderr");
    host.exchange(testutil::frame(media ? kMediaRequest : kJobRequest), 0);
    std::this_thread::sleep_for(1s);  // the request has begun: the answer drips
    ASSERT_EQ(1, server.requests()) << r.what;
    EXPECT_LT(stopHost(host), 5s) << "the stop waited for " << r.what;
    EXPECT_TRUE(server.clientClosed()) << r.what;
  }
}

// A printer whose name's look-up never ends (in a mount namespace of the host's own, where
// /etc/hosts is a FIFO that nobody writes): `media` answers after its time limit, as for a
// printer that cannot be asked, and the stop signal during a second one ends the host at once
// (before: no answer, ever, and the stop waited its 10 s).
TEST(CupsLibrary, HostStopAndTimeLimitEndANameLookUp) {
  SKIP_WITHOUT_LIBRARY();
  if (!run(10s, "unshare", {"-rm", "true"}).ok()) {
    GTEST_SKIP() << "no mount namespace of our own to be had (unshare -rm)";
  }
  testutil::TempDir home, tmp, tools, etc;
  ASSERT_EQ(0, ::mkfifo((etc / "hosts").c_str(), 0644));
  queueWithoutPPD(tools, "ipp://printer.test/ipp/print");
  testutil::RunOptions o = livehost::hostOptions(home, tmp, tools.path());
  o.program = "unshare";
  o.args = {"-rm",
            "sh",
            "-c",
            "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
            etc / "hosts",
            HELPER_EXE,
            livehost::kOrigin};
  livehost::LiveHost host(o, tmp / "stderr");
  std::vector<std::string> replies = host.exchange(testutil::frame(kMediaRequest), 1, 40);
  ASSERT_EQ(1u, replies.size()) << "no answer to media: " << testutil::readFile(tmp / "stderr");
  EXPECT_EQ(R"({"id":"m","ok":true,"sizes":[]})", replies[0]);
  host.exchange(testutil::frame(kMediaRequest), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(stopHost(host), 5s) << "the stop waited for the look-up";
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
