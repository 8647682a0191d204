#include "remote_ppd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cups_testutil.h"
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

// A queue that exists only on the private scheduler: its PPD comes from the scheduler, and the
// temporary copy the library writes is gone afterwards, as it is when there is no such queue.
TEST(RemotePPD, QueueOfTheScheduler) {
  SKIP_WITHOUT_CUPS();
  if (!remotePPDBuilt()) GTEST_SKIP() << "this build fetches no PPD";
  cupstest::Queue q;
  testutil::TempDir tmp;
  testutil::ScopedEnv env{{"TMPDIR", tmp.path()}};

  Result<std::string> ppd = remotePPD(q.name(), 10s);
  ASSERT_TRUE(ppd.has_value()) << ppd.error().message;
  EXPECT_NE(std::string::npos, ppd->find("*PaperDimension 62x29mm/62 x 29 mm: \"175.75 82.2\"\n"))
      << *ppd;
  EXPECT_NE(std::string::npos, ppd->find("*PaperDimension 62x100mm/62 x 100 mm:")) << *ppd;
  EXPECT_EQ(0, entries(tmp.path()));

  Result<std::string> none = remotePPD("lh_test_no_such_queue", 10s);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message.starts_with("get ppd: ")) << none.error().message;
  EXPECT_EQ(0, entries(tmp.path()));
}

// A server that takes the connection and never answers costs the caller its time limit, not the
// library's own (30 s and more).
TEST(RemotePPD, SilentServerTimesOut) {
  if (!remotePPDBuilt()) GTEST_SKIP() << "this build fetches no PPD";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(fd, 8));  // connections wait in the backlog, never accepted
  ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
  testutil::ScopedEnv env{{"CUPS_SERVER", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}};

  Result<std::string> ppd = remotePPD("Zebra", 300ms);
  ASSERT_FALSE(ppd.has_value());
  EXPECT_EQ("get ppd: timed out", ppd.error().message);
  ::close(fd);  // the waiting connection is reset, and the fetch ends
}

// A build without the library says so instead of fetching.
TEST(RemotePPD, StaticBuildHasNone) {
  if (remotePPDBuilt()) GTEST_SKIP() << "this build fetches PPDs";
  Result<std::string> ppd = remotePPD("Zebra", 10s);
  ASSERT_FALSE(ppd.has_value());
  EXPECT_EQ("libcups: not available in this build", ppd.error().message);
}

// The library is loaded when a PPD is fetched, never when the executable starts.
TEST(RemotePPD, NotLoadedAtStart) {
  testutil::RunResult r = testutil::runHelper({"version"}, {{"LD_DEBUG", "libs"}});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("libcups.so")) << r.err;
}

}  // namespace
