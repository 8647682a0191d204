// The test printer through the real executable, as a user meets it: the `test-printer`
// subcommand, a whole host session of the add-on with the test printer on, and hosts that start
// while the marker in a shared temporary folder is planted or replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "caller.h"
#include "child_process.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::TempDir;

// The file names in a folder, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The subcommand through the real executable.
TEST(TestPrinterCommand, PrintsItsConfirmations) {
  TempDir home;
  std::vector<std::pair<std::string, std::optional<std::string>>> env{
      {"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}};
  std::string marker = home / ".config/LabelHelper/test-printer.txt";

  auto on = testutil::runHelper({"test-printer", "on", "extra"}, env);
  EXPECT_EQ(0, on.status);
  EXPECT_EQ("Test printer ON: pick \"Test_Label_Printer\" in the add-on; labels are saved to " +
                home / "Desktop/Test labels\n",
            on.out);
  EXPECT_EQ("", on.err);
  EXPECT_EQ(home / "Desktop/Test labels", readFile(marker));

  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"test-printer", "off"},
                                             {"test-printer"},
                                             {"test-printer", "ON"},
                                             {"test-printer", "yes"},
                                             {"test-printer", "on "}}) {
    ASSERT_TRUE(testutil::runHelper({"test-printer", "on"}, env).status == 0);
    auto off = testutil::runHelper(args, env);
    EXPECT_EQ(0, off.status) << args.size();
    EXPECT_EQ("Test printer OFF.\n", off.out) << args.back();
    EXPECT_FALSE(fs::exists(marker)) << args.back();
  }
  // Its failure, status 1 with the reason: HostFaults.ConfigurationFolderThatCannotBeWritten.
}

using testutil::base64;

// A whole host session through the real executable, as a new user would meet it: switch the
// test printer on, let the add-on use it, switch it off again.
TEST(TestPrinterSession, AddOnUsesTheTestPrinterThroughTheExecutable) {
  TempDir home;
  fs::create_directory(home / "tmp");
  const std::vector<std::pair<std::string, std::optional<std::string>>> env{
      {"HOME", home.path()},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"XDG_STATE_HOME", std::nullopt},
      {"TMPDIR", home / "tmp"}};
  const std::string origin = "chrome-extension://" + std::string(allowedExtensionIDs[0]) + "/";
  const std::string folder = home / "Desktop/Test labels";

  auto on = testutil::runHelper({"test-printer", "on"}, env);
  ASSERT_EQ(0, on.status) << on.err;
  EXPECT_EQ("Test printer ON: pick \"Test_Label_Printer\" in the add-on; labels are saved to " +
                folder + "\n",
            on.out);

  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 300; ++i) png.push_back(static_cast<char>(i * 7));
  std::string png64 = base64(png);
  png64.insert(76, "\\r\\n");  // line breaks in the Base64 text are skipped
  const std::string raw = "^XA^FO20,20^FDhello^FS^XZ";
  const std::string tp = R"("printer":"Test_Label_Printer")";

  std::vector<std::string> requests = {
      R"({"id":"l","cmd":"list_printers"})",
      R"({"id":"s","cmd":"printer_status",)" + tp + "}",
      R"({"id":"m","cmd":"media",)" + tp + "}",
      R"({"id":"i","cmd":"print",)" + tp + R"(,"data":")" + png64 +
          R"(","wMm":62,"hMm":29,"copies":3,"title":"Shipping label","key":"img"})",
      R"({"id":"r","cmd":"print",)" + tp + R"(,"mode":"raw","data":")" + base64(raw) +
          R"(","title":"../../x","key":"raw"})",
      R"({"id":"d","cmd":"print",)" + tp + R"(,"key":"img"})",
      R"({"id":"j","cmd":"job_status",)" + tp + R"(,"jobId":"test-1"})",
      R"({"id":"c","cmd":"cancel_all",)" + tp + "}",
      R"({"id":"big","cmd":"print",)" + tp + R"(,"data":"aGVsbG8=","wMm":301,"hMm":29})",
  };
  for (int k = 1; k <= 2001; ++k) {
    requests.push_back(R"({"id":"k","cmd":"print",)" + tp +
                       R"(,"mode":"raw","data":"eA==","key":"k)" + std::to_string(k) + R"("})");
  }
  // k1 has been forgotten, k2 not yet; printing k1 again forgets k2.
  for (const char* k : {"k2", "k1", "k2"}) {
    requests.push_back(R"({"id":"again","cmd":"print",)" + tp +
                       R"(,"mode":"raw","data":"eA==","key":")" + k + R"("})");
  }
  std::string input;
  for (const auto& r : requests) input += testutil::frame(r);

  testutil::RunOptions o;
  o.args = {origin};
  o.env = env;
  o.input = input;
  auto session = testutil::run(o);
  ASSERT_EQ(0, session.status) << session.err;
  auto replies = testutil::unframe(session.out);
  ASSERT_EQ(requests.size(), replies.size());

  EXPECT_TRUE(replies[0].starts_with(
      R"({"id":"l","ok":true,"printers":[{"name":"Test_Label_Printer","isDefault":false,)"
      R"("status":"idle","detail":"Saves labels to )" +
      folder + "\"}"))
      << replies[0];
  EXPECT_EQ(
      R"({"id":"s","ok":true,"printer":{"name":"Test_Label_Printer","isDefault":false,"status":"idle"}})",
      replies[1]);
  EXPECT_EQ(R"({"id":"m","ok":true,"sizes":[{"name":"w288h432","wMm":101.6,"hMm":152.4},)"
            R"({"name":"w144h72","wMm":50.8,"hMm":25.4}]})",
            replies[2]);
  EXPECT_EQ(R"({"id":"i","jobId":"test-1","ok":true})", replies[3]);
  EXPECT_EQ(R"({"id":"r","jobId":"test-2","ok":true})", replies[4]);
  EXPECT_EQ(R"({"duplicate":true,"id":"d","jobId":"test-1","ok":true})", replies[5]);
  EXPECT_EQ(R"({"detail":"","id":"j","ok":true,"state":"done"})", replies[6]);
  EXPECT_EQ(R"({"cancelled":0,"id":"c","ok":true})", replies[7]);
  EXPECT_EQ(
      "{\"code\":\"bad_request\",\"error\":\"label size 301.0\u00d729.0 mm out of "
      "range\",\"id\":\"big\",\"ok\":false}",
      replies[8]);
  for (int k = 1; k <= 2001; ++k) {
    ASSERT_EQ(R"({"id":"k","jobId":"test-)" + std::to_string(k + 2) + R"(","ok":true})",
              replies[8 + k]);
  }
  EXPECT_EQ(R"({"duplicate":true,"id":"again","jobId":"test-4","ok":true})", replies[2010]);
  EXPECT_EQ(R"({"id":"again","jobId":"test-2004","ok":true})", replies[2011]);
  EXPECT_EQ(R"({"id":"again","jobId":"test-2005","ok":true})", replies[2012]);

  // One file per job that printed, every one inside the test folder.
  std::vector<std::string> files = names(folder);
  ASSERT_EQ(2005u, files.size());
  std::string image, rawFile;
  for (const auto& f : files) {
    ASSERT_TRUE(std::all_of(f.begin(), f.begin() + 6, ::isdigit)) << f;
    if (f.substr(6) == "-001-Shipping_label-62x29mm.png") image = f;
    if (f.substr(6) == "-002-x.bin") rawFile = f;
  }
  ASSERT_FALSE(image.empty());
  ASSERT_FALSE(rawFile.empty());
  EXPECT_EQ(png, readFile(folder + "/" + image));
  EXPECT_EQ(raw, readFile(folder + "/" + rawFile));
  EXPECT_EQ((std::vector<std::string>{"Test labels"}), names(home / "Desktop"));
  EXPECT_FALSE(fs::exists(home / "x"));

  auto off = testutil::runHelper({"test-printer", "off"}, env);
  ASSERT_EQ(0, off.status) << off.err;
  EXPECT_EQ("Test printer OFF.\n", off.out);

  // The next host no longer has the test printer; the saved labels stay.
  o.input = testutil::frame(R"({"id":"l","cmd":"list_printers"})");
  auto after = testutil::run(o);
  ASSERT_EQ(0, after.status) << after.err;
  auto list = testutil::unframe(after.out);
  ASSERT_EQ(1u, list.size());
  EXPECT_TRUE(list[0].starts_with(R"({"id":"l","ok":true,"printers":[)")) << list[0];
  EXPECT_EQ(std::string::npos, list[0].find("Test_Label_Printer")) << list[0];
  EXPECT_EQ(2005u, names(folder).size());
}

// Without a home folder the marker lies in the temporary folder itself, which other users share.
// A scratch folder with /tmp's mode stands in for it; the hosts run in a folder of their own
// (the default test folder is then relative) with no CUPS tool on PATH.
class SharedTempMarker : public ::testing::Test {
 protected:
  TempDir root;
  std::string tmp = root / "tmp";
  std::string marker = tmp + "/test-printer.txt";

  void SetUp() override {
    for (const char* d : {"tmp", "state", "cwd", "tools"}) fs::create_directory(root / d);
    fs::permissions(tmp, static_cast<fs::perms>(01777));
  }

  testutil::RunOptions options() const {
    testutil::RunOptions o;
    o.env = {{"HOME", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_STATE_HOME", root / "state"},
             {"TMPDIR", tmp},
             {"PATH", root / "tools"}};
    o.cwd = root / "cwd";
    // Only a guard: a host blocked at start-up is killed and shows as timed out.
    o.timeoutSeconds = 30;
    return o;
  }

  // Starts a host, pings it and asks for the test printer's sizes. Returns "on" when the test
  // printer answered, "off" when the request went to CUPS, or what went wrong.
  std::string hostSees() const {
    testutil::RunOptions o = options();
    o.args = {"chrome-extension://" + std::string(allowedExtensionIDs[0]) + "/"};
    o.input = testutil::frame(R"({"id":"p","cmd":"ping"})") +
              testutil::frame(R"({"id":"m","cmd":"media","printer":"Test_Label_Printer"})");
    testutil::RunResult r = testutil::run(o);
    if (r.timedOut) return "host blocked";
    std::vector<std::string> replies = testutil::unframe(r.out);
    if (r.status != 0 || replies.size() != 2 || !replies[0].starts_with(R"({"arch":)")) {
      return "host failed: " + r.out + r.err;
    }
    return replies[1].find("w288h432") != std::string::npos ? "on" : "off";
  }
};

// Only a regular file of this user, reached without a link, switches the test printer on; a FIFO
// (which once held every host at start-up), a link, a folder or a file of another user count as
// no marker at all, and the folder they name is never made.
TEST_F(SharedTempMarker, OnlyARegularFileOfThisUserCounts) {
  const std::string planted = root / "planted labels";
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string want;
  };
  const Case cases[] = {
      {"regular file of this user", [&] { testutil::writeFile(marker, root / "own labels"); },
       "on"},
      {"FIFO", [&] { ASSERT_EQ(0, ::mkfifo(marker.c_str(), 0666)); }, "off"},
      {"link to a marker of this user",
       [&] {
         testutil::writeFile(root / "elsewhere.txt", planted);
         fs::create_symlink(root / "elsewhere.txt", marker);
       },
       "off"},
      {"folder", [&] { fs::create_directory(marker); }, "off"},
      {"file of another user",
       [&] {
         testutil::writeFile(marker, planted);
         ASSERT_EQ(0, ::chown(marker.c_str(), 65534, 65534));
       },
       "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "file of another user" && ::geteuid() != 0) {
      std::printf("skipped \"%s\": only root can give a file to another user\n", c.what.c_str());
      continue;
    }
    fs::remove_all(marker);
    c.plant();
    EXPECT_EQ(c.want, hostSees());
    EXPECT_FALSE(fs::exists(planted));
  }
  EXPECT_TRUE(fs::is_directory(root / "own labels"));
}

// `test-printer on` while hosts start: every host sees the test printer, never a marker caught
// between two states. The writer is a shell loop of `helper test-printer on` that runs until the
// hosts are done (at most 5000 times). Under AddressSanitizer each start of the host and of the
// writer costs some 80 ms, so 60 hosts there (with about as many replacements among them)
// look for what the sanitizer is for, and the race itself is tried with 300 in the plain build.
TEST_F(SharedTempMarker, HostsStartingDuringTestPrinterOnAlwaysSeeIt) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kHosts = 60;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  constexpr int kHosts = 60;
#else
  constexpr int kHosts = 300;
#endif
#else
  constexpr int kHosts = 300;
#endif
  testutil::RunOptions o = options();
  ASSERT_EQ(0, testutil::runHelper({"test-printer", "on"}, o.env).status);
  ASSERT_EQ("on", hostSees());

  const std::string stop = root / "stop", count = root / "count";
  o.program = "/bin/sh";
  o.args = {"-c",
            "n=0; while [ ! -e \"$1\" ] && [ $n -lt 5000 ]; do \"$0\" test-printer on >/dev/null "
            "|| exit 1; n=$((n+1)); done; echo $n > \"$2\"",
            HELPER_EXE, stop, count};
  testutil::ChildOptions loop = testutil::childOptions(o, "/dev/null");
  loop.outFile = "/dev/null";
  testutil::Child writer(std::move(loop));
  writer.closeInput();

  std::map<std::string, int> seen;
  for (int i = 0; i < kHosts; ++i) ++seen[hostSees()];

  testutil::writeFile(stop, "");
  EXPECT_EQ(0, writer.wait());
  EXPECT_EQ((std::map<std::string, int>{{"on", kHosts}}), seen);
  std::printf("test-printer on ran %s times while %d hosts started\n",
              readFile(count).substr(0, readFile(count).find('\n')).c_str(), kHosts);
  // The temporary files of the replacements are all gone.
  EXPECT_EQ(std::vector<std::string>{"test-printer.txt"}, names(tmp));
}

}  // namespace
