// The helper as a normal user against the private scheduler, whose policy for cancelling is
// CUPS's default: only the scheduler's administrators may cancel every job of a queue at once
// (Cancel-Jobs), and a user may cancel their own jobs one by one (Cancel-Job). The user reaches
// the scheduler through its local socket, where the scheduler knows the user by the socket's
// peer, as the scheduler of a desktop does. The tests run the helper as the user nobody, which
// takes root; run as anyone else they skip.
#include <gtest/gtest.h>
#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cups_backend.h"
#include "cups_testutil.h"
#include "live_host.h"
#include "testutil.h"

namespace {

using cupstest::Queue;
using testutil::TempDir;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kUser = "nobody";

// The private scheduler's local socket (script/cupsd).
std::string schedulerSocket() {
  const char* socket = std::getenv("TEST_CUPSD_SOCKET");
  return socket ? socket : "";
}

// The command line that runs a program as the user nobody, in its group and no other.
std::vector<std::string> asUser() {
  const passwd* pw = ::getpwnam(kUser);
  return {"--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
          "--clear-groups"};
}

// Why the helper cannot be run as nobody here; empty when it can.
std::string withoutOtherUser() {
  if (::geteuid() != 0) {
    return "runs the helper as the user nobody, which takes root (this test runs as user " +
           std::to_string(::geteuid()) + ")";
  }
  if (!::getpwnam(kUser)) return "the system has no user nobody";
  if (::access(kSetpriv, X_OK) != 0) return std::string(kSetpriv) + " (util-linux) is missing";
  struct stat st {};
  if (schedulerSocket().empty() || ::stat(schedulerSocket().c_str(), &st) != 0) {
    return "the private scheduler has no local socket (TEST_CUPSD_SOCKET, script/cupsd)";
  }
  testutil::RunOptions o;
  o.program = kSetpriv;
  o.args = asUser();
  o.args.insert(o.args.end(), {HELPER_EXE, "--version"});
  if (testutil::RunResult r = testutil::run(o); r.status != 0) {
    return "the user nobody cannot run " + std::string(HELPER_EXE) + ": " + r.err;
  }
  return "";
}

#define SKIP_WITHOUT_OTHER_USER()                                                \
  do {                                                                           \
    if (std::string why = withoutOtherUser(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// A folder that the user nobody owns.
class UserDir : public TempDir {
 public:
  UserDir() {
    const passwd* pw = ::getpwnam(kUser);
    EXPECT_EQ(0, ::chown(path().c_str(), pw->pw_uid, pw->pw_gid)) << path();
  }
};

// The helper as nobody starts it for the add-on, its CUPS tools reaching the scheduler through
// its socket.
class UserHost {
 public:
  UserHost() : host_(options(), logs_ / "stderr") {}

  // The reply to one request.
  std::string request(const std::string& body) {
    std::vector<std::string> r = host_.exchange(testutil::frame(body), 1);
    return r.size() == 1 ? r[0] : "no reply (see " + host_.errPath() + ")";
  }

  // Prints a raw label on the printer and returns its job ID; empty when the print failed.
  std::string print(const std::string& printer) {
    std::string reply = request(R"({"id":"p","cmd":"print","mode":"raw","printer":")" + printer +
                                R"(","data":"XlhBXlha"})");
    std::string job;
    EXPECT_TRUE(RE2::FullMatch(reply, R"re(\{"id":"p","jobId":"([^"]+)","ok":true\})re", &job))
        << reply;
    return job;
  }

  int finish() { return host_.finish(); }

 private:
  testutil::RunOptions options() {
    testutil::RunOptions o = livehost::hostOptions(home_, tmp_, home_.path());
    o.program = kSetpriv;
    o.args = asUser();
    o.args.insert(o.args.end(), {HELPER_EXE, livehost::kOrigin});
    o.env.push_back({"CUPS_SERVER", schedulerSocket()});
    return o;
  }

  UserDir home_, tmp_;
  TempDir logs_;
  livehost::LiveHost host_;
};

// The root's side of the tests: the private scheduler through its port, as the other tests use
// it. Its temporary folder, where the user's folders are made too, is open for the user to pass.
class CupsUser : public testing::Test {
 protected:
  CupsUser() { ::chmod(tmp_.path().c_str(), 0711); }
  TempDir tmp_;
  testutil::ScopedEnv env_{{"TMPDIR", tmp_.path()}};
};

// Two users' jobs wait in a paused queue: cancel_all of the one cancels that user's jobs (CUPS
// refuses `cancel -a` to them) and leaves the other's, and says so.
TEST_F(CupsUser, CancelAllCancelsTheUsersOwnJobsAndLeavesOthers) {
  SKIP_WITHOUT_CUPS();
  SKIP_WITHOUT_OTHER_USER();
  Queue q;
  q.pause();
  CupsBackend root;
  Result<std::string> others = root.PrintRaw(q.name(), "raw", "Root's label");
  ASSERT_TRUE(others.has_value()) << others.error().message;

  UserHost user;
  std::vector<std::string> own = {user.print(q.name()), user.print(q.name())};
  const std::string cancelAll = R"({"id":"c","cmd":"cancel_all","printer":")" + q.name() + R"("})";
  EXPECT_EQ(R"({"cancelled":2,"id":"c","ok":true,"othersLeft":1})", user.request(cancelAll));
  EXPECT_EQ("pending", root.JobStatus(q.name(), *others)->State);
  for (const std::string& job : own) {
    EXPECT_NE("pending", root.JobStatus(q.name(), job)->State) << job;
  }
  // Nothing of the user's is left; the other's job still is.
  EXPECT_EQ(R"({"cancelled":0,"id":"c","ok":true,"othersLeft":1})", user.request(cancelAll));
  EXPECT_EQ("pending", root.JobStatus(q.name(), *others)->State);
  EXPECT_EQ(0, user.finish());

  // The administrator cancels every job at once, as before.
  Result<CancelledJobs> all = root.CancelAll(q.name());
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(1, all->Cancelled);
  EXPECT_EQ(std::nullopt, all->OthersLeft);
  root.Finish();
}

// cancel_job cancels one waiting job of the user's; another user's job is CUPS's to refuse.
TEST_F(CupsUser, CancelJobCancelsOneWaitingJob) {
  SKIP_WITHOUT_CUPS();
  SKIP_WITHOUT_OTHER_USER();
  Queue q, other;
  q.pause();
  other.pause();
  CupsBackend root;
  Result<std::string> others = root.PrintRaw(q.name(), "raw", "Root's label");
  ASSERT_TRUE(others.has_value()) << others.error().message;

  UserHost user;
  const std::string job = user.print(q.name()), elsewhere = user.print(other.name());
  auto cancel = [&](const std::string& printer, const std::string& id) {
    return user.request(R"({"id":"j","cmd":"cancel_job","printer":")" + printer + R"(","jobId":")" +
                        id + R"("})");
  };
  EXPECT_EQ(R"({"cancelled":true,"id":"j","ok":true})", cancel(q.name(), job));
  EXPECT_NE("pending", root.JobStatus(q.name(), job)->State);
  // No longer waiting: nothing to cancel.
  EXPECT_EQ(R"({"cancelled":false,"id":"j","ok":true})", cancel(q.name(), job));
  EXPECT_EQ(
      R"({"code":"forbidden","error":"cancel: cancel: cancel-job failed: Forbidden","id":"j","ok":false})",
      cancel(q.name(), *others));
  EXPECT_EQ("pending", root.JobStatus(q.name(), *others)->State);
  // The number of a job of another queue under this queue's name: not this queue's job, and
  // left alone.
  const std::string number = elsewhere.substr(elsewhere.rfind('-') + 1);
  EXPECT_EQ(R"({"cancelled":false,"id":"j","ok":true})", cancel(q.name(), q.name() + "-" + number));
  EXPECT_EQ("pending", root.JobStatus(other.name(), elsewhere)->State);
  EXPECT_EQ(R"({"code":"bad_request","error":"invalid job ID","id":"j","ok":false})",
            cancel(q.name(), elsewhere));
  EXPECT_EQ(0, user.finish());
  root.Finish();
}

}  // namespace
