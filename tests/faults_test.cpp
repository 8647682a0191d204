// Faults met by the real executable in host mode: a browser that goes away in the middle of a
// reply, a long session of good and bad requests, a frame beyond a capped address space, CUPS
// tools that hang, crash, fail or flood their output, and folders that cannot be written, are
// links or belong to someone else. The
// CUPS tools are small shell scripts put first on PATH: a real print system cannot be made to
// misbehave on demand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cups_testutil.h"
#include "live_host.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using livehost::kPNG;
using livehost::LiveHost;
using testutil::frame;
using testutil::readFile;
using testutil::TempDir;

const std::string kBadRequest = R"({"code":"bad_request","error":"bad request","ok":false})";
const std::string kTooLarge = R"({"code":"too_large","error":"response too large","ok":false})";

// Makes a file immutable, which binds root too (the tests run as root in CI, where plain modes
// do not stop a write). False when the file system or the process's rights do not allow it.
bool setImmutable(const std::string& path, bool on) {
#ifndef FS_IOC_SETFLAGS
  (void)path, (void)on;
  return false;
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
#endif
}

// Each test: a home folder, a temporary folder (TMPDIR), a folder of fake CUPS tools first on
// PATH, and the host's log.
class HostFaults : public testing::Test {
 protected:
  TempDir home, tmp;
  cupstest::FakeTools tools;

  // A fake tool: a /bin/sh script.
  void tool(const std::string& name, const std::string& body) { tools.add(name, body); }

  testutil::RunOptions options(
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    testutil::RunOptions o = livehost::hostOptions(home, tmp, tools.dir());
    // Under AddressSanitizer freed memory waits in a quarantine before reuse; a small one keeps
    // resident memory a measure of what the host holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8");
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
  }

  std::string log() { return readFile(home / "state/LabelHelper/helper.log"); }

  // The log's messages without their date and time.
  std::vector<std::string> logMessages() { return testutil::logMessages(log()); }
};

std::string has(std::string_view body, std::string_view part) {
  return body.find(part) == std::string_view::npos
             ? "reply " + std::string(body.substr(0, 300)) + " lacks " + std::string(part)
             : "";
}

}  // namespace

// The browser closes its end while a reply larger than the pipe is being written: the host
// takes the write error (no SIGPIPE death), logs it and stops with status 0.
TEST_F(HostFaults, ReaderGoneInTheMiddleOfAReply) {
  // The reply quotes the 900,000 bytes that lp says when it fails, far more than a pipe holds.
  tool("lp", "head -c 900000 /dev/zero | tr '\\0' 'x'; exit 1");
  LiveHost host(options(), tmp / "stderr");
  std::string request = R"({"id":"1","cmd":"print","mode":"raw","printer":"Q","data":"QQ=="})";
  std::string input = frame(request);
  host.exchange(input, 0);
  std::string start = host.readBytes(4 + 1000);
  ASSERT_EQ(1004u, start.size());
  EXPECT_TRUE(start.substr(4).starts_with(R"({"code":"refused","error":"lp: xxx)")) << start;
  host.closeOutput();
  EXPECT_EQ(0, host.finish());
  EXPECT_EQ(0, host.signal());
  EXPECT_EQ((std::vector<std::string>{testutil::kStartedLine, "serve: write: Broken pipe",
                                      "helper stopped"}),
            logMessages());
  EXPECT_EQ("", readFile(tmp / "stderr"));
}

// Thousands of requests of every kind, good and bad, with failing tools among them: every one
// is answered in order, and resident memory, open descriptors and child processes stay where
// they were once the session had warmed up.
TEST_F(HostFaults, LongMixedSessionStaysFlat) {
  tool("lpstat", R"(case "$*" in
  "-e") echo Zebra ;;
  "-d") echo "system default destination: Zebra" ;;
  "-l -p") printf 'printer Zebra is idle.  enabled since now\n\tAlerts: none\n' ;;
  "-l -p Crash") kill -SEGV $$ ;;
  "-l -p "*) printf 'printer %s is idle.  enabled since now\n' "$3" ;;
  "-W not-completed -o "*) echo "$4-1 root 1024 now" ;;
esac)");
  tool("lpoptions", R"(echo "lpoptions: Unknown printer or class." >&2; exit 1)");
  tool("lp", R"sh(case "$2" in
  Flood) head -c 1100000 /dev/zero | tr '\0' 'y'; exit 1 ;;
  *) echo "request id is $2-7 (1 file(s))" ;;
esac)sh");
  tool("cancel", "exit 0");
  LiveHost host(options({{"LABEL_HELPER_TEST_DIR", home / "labels"}}), tmp / "stderr");

  // One round: the request and a check of its reply (empty when the reply is right).
  struct Exchange {
    std::string body;
    std::function<std::string(const std::string&)> check;
  };
  uint32_t noise = 12345;
  auto round = [&](int r) {
    std::vector<Exchange> x;
    auto id = [&](int k) { return std::to_string(r) + "." + std::to_string(k); };
    auto withId = [](std::string want, std::string part) {
      return [want, part](const std::string& body) {
        std::string e = has(body, R"("id":")" + want + "\"");
        return e.empty() ? has(body, part) : e;
      };
    };
    auto exactly = [](std::string want) {
      return [want](const std::string& body) {
        return body == want ? "" : "reply " + body.substr(0, 300) + " is not " + want;
      };
    };
    x.push_back({R"({"id":")" + id(0) + R"(","cmd":"ping"})",
                 withId(id(0), R"("version":")" + testutil::kVersionText + R"(")")});
    x.push_back({R"({"id":")" + id(1) + R"(","cmd":)", exactly(kBadRequest)});
    std::string garbage = "\x01";
    for (uint32_t i = 0, n = noise % 300; i < n; ++i) {
      noise = noise * 1103515245 + 12345;
      garbage += static_cast<char>(noise >> 16);
    }
    x.push_back({garbage, exactly(kBadRequest)});
    x.push_back({R"({"id":7,"cmd":"ping"})", exactly(kBadRequest)});
    x.push_back({R"({"id":")" + id(4) + R"(","cmd":"list_printers"})",
                 withId(id(4), R"("name":"Test_Label_Printer")")});
    x.push_back({R"({"id":")" + id(5) + R"(","cmd":"printer_status","printer":"Crash"})",
                 withId(id(5), R"("status":"unknown")")});
    x.push_back({R"({"id":")" + id(6) + R"(","cmd":"media","printer":"Fail"})",
                 withId(id(6), R"("error":"lpoptions: lpoptions: Unknown printer or class.")")});
    x.push_back({R"({"id":")" + id(7) +
                     R"(","cmd":"print","printer":"Test_Label_Printer","data":")" +
                     std::string(kPNG) + R"(","wMm":62,"hMm":29,"key":"k)" +
                     std::to_string(r % 50) + R"("})",
                 withId(id(7), R"("jobId":"test-)")});
    x.push_back(
        {R"({"id":")" + id(8) + R"(","cmd":"job_status","printer":"Zebra","jobId":"Zebra-1"})",
         withId(id(8), R"("state":"pending")")});
    x.push_back({R"({"id":")" + id(9) + R"(","cmd":"nope","extra":[1,{"a":null}]})",
                 withId(id(9), R"(unknown command \"nope\")")});
    x.push_back({R"({"id":")" + id(10) + R"(","cmd":"media","printer":"../etc"})",
                 withId(id(10), R"("error":"invalid printer name")")});
    x.push_back({R"({"id":")" + id(11) + R"(","cmd":"cancel_all","printer":"Zebra"})",
                 withId(id(11), R"("cancelled":1)")});
    if (r % 10 == 0) {
      // Raw data through lp: each such job keeps one removal task waiting for 120 s.
      x.push_back({R"({"id":")" + id(12) +
                       R"(","cmd":"print","mode":"raw","printer":"Zebra","data":"XlhBXlha"})",
                   withId(id(12), R"("jobId":"Zebra-7")")});
      // Oversized members: label data over 2 MiB, and a command of 1.1 MB, refused at its
      // bound; a failure of lp whose quoted message passes the 1 MiB reply limit.
      x.push_back({R"({"id":")" + id(13) + R"(","cmd":"print","printer":"Zebra","data":")" +
                       std::string(2'900'000, 'A') + R"("})",
                   withId(id(13), R"("error":"label data too large (2175000 bytes))")});
      x.push_back(
          {R"({"cmd":")" + std::string(1'100'000, 'c') + R"("})",
           exactly(R"({"code":"bad_request","error":"cmd: longer than 4096 bytes","ok":false})")});
      x.push_back({R"({"id":")" + id(14) +
                       R"(","cmd":"print","mode":"raw","printer":"Flood","data":"XlhBXlha"})",
                   exactly(kTooLarge)});
    }
    return x;
  };

  long warmRSS = 0;
  size_t warmFds = 0;
  constexpr int kRounds = 300, kWarm = 30, kBatch = 10;
  size_t requests = 0;
  for (int r = 0; r < kRounds; r += kBatch) {
    std::vector<Exchange> batch;
    for (int i = r; i < r + kBatch; ++i) {
      for (Exchange& e : round(i)) batch.push_back(std::move(e));
    }
    std::string input;
    for (const Exchange& e : batch) input += frame(e.body);
    std::vector<std::string> replies = host.exchange(input, batch.size());
    ASSERT_EQ(batch.size(), replies.size()) << "round " << r;
    for (size_t i = 0; i < batch.size(); ++i) {
      std::string wrong = batch[i].check(replies[i]);
      ASSERT_EQ("", wrong) << "round " << r << ", request " << batch[i].body.substr(0, 200);
    }
    requests += batch.size();

    // Every tool run has been reaped by the time its reply arrived.
    EXPECT_EQ(std::vector<pid_t>{}, host.children()) << "round " << r;
    if (r + kBatch == kWarm) {
      warmRSS = host.residentKiB();
      warmFds = host.openDescriptors();
    } else if (r + kBatch > kWarm && (r + kBatch) % 100 == 0) {
      long rss = host.residentKiB();
      EXPECT_LE(rss, warmRSS + 32 * 1024) << "after " << requests << " requests, KiB";
      EXPECT_EQ(warmFds, host.openDescriptors()) << "after " << requests << " requests";
      std::cout << "after " << requests << " requests: resident " << rss << " KiB (warm " << warmRSS
                << " KiB), " << host.openDescriptors() << " descriptors\n";
    }
  }
  EXPECT_GE(requests, 3000u);
  EXPECT_EQ(0, host.finish());
  EXPECT_EQ("", readFile(tmp / "stderr"));
  // Each print leaves its record; nothing else is logged between the start and the stop.
  std::vector<std::string> messages = logMessages();
  std::erase_if(messages, [](const std::string& m) { return m.starts_with("printed on "); });
  EXPECT_EQ((std::vector<std::string>{testutil::kStartedLine, "helper stopped"}), messages);
}

// With the address space capped (as a container or `ulimit -v` does), a frame the host cannot
// allocate ends the loop like a read error: logged, pending job files removed, status 0.
TEST_F(HostFaults, FrameBeyondTheAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process itself when memory runs out";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator ends the process itself when memory runs out";
#endif
#endif
  tool("lp", "echo 'request id is Q-1'");
  LiveHost host(options(), tmp / "stderr");
  // A raw print leaves a job file waiting for its removal; the ping after it gives a host at rest.
  std::string print = R"({"cmd":"print","mode":"raw","data":"QQ==","printer":"Q"})";
  ASSERT_EQ(2u, host.exchange(frame(print) + frame(R"({"cmd":"ping"})"), 2).size());
  ASSERT_EQ(1, std::distance(fs::directory_iterator(tmp / "label-helper"), {}));

  // Room for 16 MiB more than the host holds, then a frame that announces 64 MiB.
  rlim_t cap = static_cast<rlim_t>(host.addressSpaceKiB() + (16 << 10)) * 1024;
  rlimit limit{cap, cap};
  ASSERT_EQ(0, ::prlimit(host.pid(), RLIMIT_AS, &limit, nullptr)) << std::strerror(errno);
  host.exchange(std::string("\0\0\0\x04", 4), 0);

  EXPECT_EQ(0, host.finish());
  EXPECT_EQ(0, host.signal());
  EXPECT_EQ((std::vector<std::string>{testutil::kStartedLine,
                                      "printed on \"Q\": job Q-1, 1 bytes, no key",
                                      "serve: read: cannot allocate memory", "helper stopped"}),
            logMessages());
  EXPECT_EQ(0, std::distance(fs::directory_iterator(tmp / "label-helper"), {}));
}

// CUPS tools that hang, die of a signal, fail with a message or print megabytes: every request
// gets its answer, the host goes on, and no tool is left running.
TEST_F(HostFaults, MisbehavingCupsTools) {
  tool("lpstat",
       "case \"$*\" in\n"
       "  \"-l -p Hang\") echo 'printer Hang is idle.'; echo $$ > '" +
           tmp / "hang.pid" +
           "'; exec sleep 600 ;;\n"
           "  \"-e\") head -c 20000000 /dev/zero | tr '\\0' 'x' ;;\n"
           "  \"-l -p\") i=0; while [ $i -lt 40000 ]; do echo \"printer p$i is idle.\"; "
           "i=$((i+1)); done ;;\n"
           "esac");
  tool("lp",
       "case \"$2\" in\n"
       "  Crash) echo 'lp: printer on fire'; kill -SEGV $$ ;;\n"
       "  Flood) head -c 3000000 /dev/zero | tr '\\0' 'y'; exit 1 ;;\n"
       "  *) echo 'lp: The printer or class does not exist.' >&2; exit 1 ;;\n"
       "esac");
  LiveHost host(options(), tmp / "stderr");
  auto ask = [&](const std::string& body) {
    std::vector<std::string> r = host.exchange(frame(body), 1, 90);
    return r.empty() ? std::string("(no reply)") : r[0];
  };
  auto raw = [](std::string printer) {
    return R"({"id":"r","cmd":"print","mode":"raw","printer":")" + printer +
           R"(","data":"XlhBXlha"})";
  };

  // Hangs past its 10 s: the printer's state is unknown, and the tool is gone.
  std::string hang = ask(R"({"id":"h","cmd":"printer_status","printer":"Hang"})");
  EXPECT_EQ("", has(hang, R"({"id":"h","ok":true,"printer":{"name":"Hang","isDefault":false,)"
                          R"("status":"unknown")"));
  pid_t hung = std::atoi(readFile(tmp / "hang.pid").c_str());
  ASSERT_GT(hung, 0);
  for (int i = 0; i < 100 && ::kill(hung, 0) == 0; ++i) ::usleep(20'000);
  std::string state = readFile("/proc/" + std::to_string(hung) + "/stat");
  EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << state;

  EXPECT_EQ(R"({"code":"refused","error":"lp: lp: printer on fire","id":"r","ok":false})",
            ask(raw("Crash")));
  EXPECT_EQ(
      R"({"code":"unknown_printer","error":"lp: lp: The printer or class does not exist.","id":"r","ok":false})",
      ask(raw("Missing")));
  // Megabytes of output: the failure's message would pass the reply limit.
  EXPECT_EQ(kTooLarge, ask(raw("Flood")));
  // Megabytes of listing: 20 MB that name no printer, then 40,000 printers, more than one reply
  // can carry.
  EXPECT_EQ(kTooLarge, ask(R"({"id":"l","cmd":"list_printers"})"));

  std::vector<std::string> last = host.exchange(frame(R"({"id":"z","cmd":"ping"})"), 1);
  ASSERT_EQ(1u, last.size());
  EXPECT_NE(std::string::npos, last[0].find(R"("id":"z")"));
  EXPECT_EQ(std::vector<pid_t>{}, host.children());
  EXPECT_EQ(0, host.finish());
  EXPECT_EQ("", readFile(tmp / "stderr"));
}

// A launcher that starts the host with SIGCHLD ignored (some process managers do): the host puts
// it back, so a failed `lp` still reads as failed, a print with a key is not remembered, and a
// retry prints again instead of being answered "duplicate".
TEST_F(HostFaults, StartedWithChildSignalIgnored) {
  tool("lp", "if [ -e '" + tmp / "lp.works" +
                 "' ]; then echo 'request id is Zebra-7 (1 file(s))'; exit 0; fi\n"
                 "echo 'lp: The printer or class is not shared.' >&2; exit 1");
  testutil::RunOptions o = options();
  o.program = "env";
  if (testutil::RunResult r =
          testutil::run({.args = {"--ignore-signal=CHLD", "true"}, .program = "env"});
      r.status != 0) {
    GTEST_SKIP() << "this env cannot start a program with SIGCHLD ignored: " << r.err;
  }
  o.args.insert(o.args.begin(), {"--ignore-signal=CHLD", HELPER_EXE});
  LiveHost host(o, tmp / "stderr");
  const std::string print =
      R"({"id":"p","cmd":"print","mode":"raw","printer":"Zebra","data":"XlhBXlha","key":"k1"})";
  const std::string failed =
      R"({"code":"refused","error":"lp: lp: The printer or class is not shared.","id":"p","ok":false})";
  EXPECT_EQ(std::vector<std::string>{failed}, host.exchange(frame(print), 1));
  EXPECT_EQ(std::vector<std::string>{failed}, host.exchange(frame(print), 1));
  testutil::writeFile(tmp / "lp.works", "");
  EXPECT_EQ(std::vector<std::string>{R"({"id":"p","jobId":"Zebra-7","ok":true})"},
            host.exchange(frame(print), 1));
  EXPECT_EQ(std::vector<std::string>{R"({"duplicate":true,"id":"p","jobId":"Zebra-7","ok":true})"},
            host.exchange(frame(print), 1));
  EXPECT_EQ(0, host.finish());
  EXPECT_EQ("", readFile(tmp / "stderr"));
}

// A test folder that cannot be written: the test printer still shows, and a label sent to it
// fails with the system's reason, request after request.
TEST_F(HostFaults, TestFolderThatCannotBeWritten) {
  testutil::writeFile(tmp / "file", "");
  std::string print = R"({"id":"p","cmd":"print","printer":"Test_Label_Printer","wMm":62,)"
                      R"("hMm":29,"title":"t","data":")" +
                      std::string(kPNG) + R"("})";
  // Below a regular file: no folder can be made there, not even by root.
  {
    LiveHost host(options({{"LABEL_HELPER_TEST_DIR", tmp / "file/labels"}}), tmp / "stderr");
    std::vector<std::string> r = host.exchange(
        frame(R"({"id":"l","cmd":"list_printers"})") + frame(print) + frame(print), 3);
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ("", has(r[0], R"("name":"Test_Label_Printer")"));
    for (int i : {1, 2}) {
      EXPECT_EQ("", has(r[i], R"("error":"open )" + tmp / "file/labels/"));
      EXPECT_EQ("", has(r[i], R"(: Not a directory","id":"p","ok":false})"));
    }
    EXPECT_EQ(0, host.finish());
  }
  // An immutable folder, which root cannot write either.
  fs::create_directory(tmp / "frozen");
  if (!setImmutable(tmp / "frozen", true)) {
    GTEST_SKIP() << "this file system does not make folders immutable";
  }
  LiveHost host(options({{"LABEL_HELPER_TEST_DIR", tmp / "frozen"}}), tmp / "stderr");
  std::vector<std::string> r = host.exchange(frame(print), 1);
  setImmutable(tmp / "frozen", false);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("", has(r[0], R"(: Operation not permitted","id":"p","ok":false})"));
  EXPECT_TRUE(fs::is_empty(tmp / "frozen"));
  EXPECT_EQ(0, host.finish());
}

// A configuration folder that cannot be written: switching the test printer on fails with the
// reason and status 1; a marker that cannot be read leaves it off in host mode.
TEST_F(HostFaults, ConfigurationFolderThatCannotBeWritten) {
  testutil::writeFile(home / "config", "");
  testutil::RunOptions o = options();
  o.args = {"test-printer", "on"};
  testutil::RunResult on = testutil::run(o);
  EXPECT_EQ(1, on.status);
  EXPECT_EQ("Error: mkdir " + home / "config/LabelHelper" + ": Not a directory\n", on.err);
  EXPECT_EQ("", on.out);

  fs::remove(home / "config");
  fs::create_directories(home / "config/LabelHelper/test-printer.txt");  // a folder, not a file
  LiveHost host(options(), tmp / "stderr");
  std::vector<std::string> r = host.exchange(frame(R"({"id":"l","cmd":"list_printers"})"), 1);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(std::string::npos, r[0].find("Test_Label_Printer")) << r[0];
  EXPECT_EQ(0, host.finish());
}

// A queue whose sizes overflow to infinity on their way to millimetres (10^308 points) or are
// longer than 10 m: those sizes are left out, the request is answered and so is every later one
// (before: no reply, the session ended with "serve: json: unsupported value: +Inf").
TEST_F(HostFaults, AbsurdSizesOfAQueueLeaveTheSessionGoing) {
  tool("lpoptions", "echo 'PageSize/Media Size: w1" + std::string(308, '0') +
                        "h72 *w144h72 w72h28347 w1" + std::string(400, '0') + "h72'");
  tools.recording("lp", "echo 'request id is Zebra-1 (1 file(s))'");
  LiveHost host(options(), tmp / "stderr");
  std::string media = R"({"id":"m","cmd":"media","printer":"Zebra"})";
  std::string image = R"({"id":"i","cmd":"print","printer":"Zebra","wMm":50.8,"hMm":25.4,)"
                      R"("data":")" +
                      std::string(kPNG) + R"("})";
  std::vector<std::string> r = host.exchange(
      frame(media) + frame(image) + frame(R"({"id":"p","cmd":"ping"})") + frame(media), 4);
  ASSERT_EQ(4u, r.size());
  const std::string sizes =
      R"({"id":"m","ok":true,"sizes":[{"name":"w144h72","wMm":50.8,"hMm":25.4}]})";
  EXPECT_EQ(sizes, r[0]);
  EXPECT_EQ(R"({"id":"i","jobId":"Zebra-1","ok":true})", r[1]);
  EXPECT_EQ("", has(r[2], R"("id":"p","ok":true)"));
  EXPECT_EQ(sizes, r[3]);
  EXPECT_NE(std::string::npos, tools.args("lp").find("\n-o\nmedia=w144h72\n")) << tools.args("lp");
  EXPECT_EQ(0, host.finish());
  EXPECT_EQ((std::vector<std::string>{testutil::kStartedLine,
                                      "printed on \"Zebra\": job Zebra-1, 50.8x25.4 mm, no key",
                                      "helper stopped"}),
            logMessages());
}

// The job folder under TMPDIR must be a private folder of this user: below a file it cannot be
// made, and a link or a folder of someone else or open to others is refused, before lp runs
// and without writing anything there.
TEST_F(HostFaults, JobFolderThatCannotBeUsed) {
  tools.recording("lp", "echo 'request id is Zebra-1'");
  tool("lpoptions", "exit 1");
  TempDir elsewhere;
  std::string raw = R"({"id":"r","cmd":"print","mode":"raw","printer":"Zebra","data":"XlhBXlha"})";
  std::string image = R"({"id":"i","cmd":"print","printer":"Zebra","wMm":62,"hMm":29,"data":")" +
                      std::string(kPNG) + R"("})";
  auto attempt = [&](const std::string& tmpdir) {
    LiveHost host(options({{"TMPDIR", tmpdir}}), tmp / "stderr");
    std::vector<std::string> r = host.exchange(frame(raw) + frame(image), 2);
    EXPECT_EQ(0, host.finish());
    return r;
  };

  testutil::writeFile(tmp / "file", "");
  std::vector<std::string> r = attempt(tmp / "file");
  ASSERT_EQ(2u, r.size());
  for (const std::string& reply : r) {
    EXPECT_EQ("", has(reply, R"("error":"mkdir )" + tmp / "file/label-helper: Not a directory\""));
  }

  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
  };
  std::vector<Case> cases = {
      {"link", [&](const std::string& f) { fs::create_directory_symlink(elsewhere.path(), f); }},
      {"open to others",
       [](const std::string& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0777);
       }},
  };
  if (::geteuid() == 0) {
    // Only root can hand a folder to someone else.
    cases.push_back({"someone else's", [](const std::string& f) {
                       fs::create_directory(f);
                       ::chmod(f.c_str(), 0700);
                       ASSERT_EQ(0, ::chown(f.c_str(), 4321, 4321));
                     }});
  }
  for (const Case& c : cases) {
    TempDir base;
    c.make(base / "label-helper");
    r = attempt(base.path());
    ASSERT_EQ(2u, r.size()) << c.what;
    for (const std::string& reply : r) {
      EXPECT_EQ("", has(reply, R"("error":"job folder )" + base / "label-helper" +
                                   R"( is not a private folder of this user")"))
          << c.what;
    }
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_EQ("", tools.args("lp"));
}
