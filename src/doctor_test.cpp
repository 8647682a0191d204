#include "doctor.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "caller.h"
#include "gtest/gtest.h"
#include "install.h"
#include "platform.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testutil::RunResult;
using testutil::TempDir;

namespace {

const std::string kID1(allowedExtensionIDs[0]);
const std::string kID2(allowedExtensionIDs[1]);
const std::string kNoBrowsers =
    "Chromium: no manifest\nEdge: no manifest\nBrave: no manifest\nVivaldi: no manifest\n"
    "Firefox: no manifest\n";

std::string realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string s = r ? r : "";
  std::free(r);
  return s;
}

// Every path below root, so a test can tell that a run changed nothing.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(root)) paths.insert(e.path());
  return paths;
}

// The real executable in a scratch home (no XDG folders), with a fake lpstat alone on PATH: a
// scheduler that runs with two queues and Zebra the default, unless a test writes another.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The screens below show no system-wide manifest; a machine with the helper's package
    // installed has one.
    for (const Browser& b : knownBrowsers()) {
      for (const std::string& dir : browserSystemHostDirs(b.name)) {
        if (fs::exists(manifestPath(dir, hostName))) {
          GTEST_SKIP() << "a system-wide manifest is installed: " << manifestPath(dir, hostName);
        }
      }
    }
    fakeLpstat(
        "case \"$1\" in\n"
        "  -r) echo 'scheduler is running';;\n"
        "  -e) printf 'Zebra\\nBrother_QL\\n';;\n"
        "  -d) echo 'system default destination: Zebra';;\n"
        "esac");
  }

  void fakeLpstat(const std::string& body) { testutil::writeScript(tools / "lpstat", body); }

  RunResult helper(std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) {
    testutil::RunOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", home.path()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_STATE_HOME", std::nullopt},
             {"PATH", tools.path()}};
    o.env.insert(o.env.end(), more.begin(), more.end());
    o.cwd = home.path();
    return testutil::run(o);
  }

  std::string chromeManifest() const {
    return home / ".config/google-chrome/NativeMessagingHosts/com.brivel.helper.json";
  }

  // This executable's manifest with white space before its closing brace, size bytes in all.
  std::string padded(size_t size) const {
    std::string m = *manifestJSON(exe, {kID1, kID2});
    m.insert(m.size() - 1, size - m.size(), ' ');
    return m;
  }

  // Writes Chrome's manifest for this path and these origins.
  void writeChromeManifest(const std::string& path, const std::vector<std::string>& ids) {
    fs::create_directories(fs::path(chromeManifest()).parent_path());
    testutil::writeFile(chromeManifest(), *manifestJSON(path, ids));
  }

  // The screen's lines from the executable's line through the blank line after the browsers.
  std::string head(const std::string& chromeBlock) const {
    return "helper " + testutil::kVersionText + ": " + exe + " (in a build folder)\n" +
           "The host admits " + kID1 + ", " + kID2 +
           ", label-helper@brivel.com and the IDs registered for this user; LABEL_HELPER_DEV is "
           "not "
           "set\n\n" +
           chromeBlock + kNoBrowsers + "\n";
  }
  std::string tail() const {
    return "Log: " + home.path() +
           "/.local/state/LabelHelper/helper.log (none yet: no browser has started the helper "
           "for this user)\n"
           "Test printer: off\n"
           "CUPS: scheduler is running; 2 queues; default Zebra\n\n";
  }

  TempDir home;
  TempDir tools;
  const std::string exe = realPath(HELPER_EXE);
};

TEST_F(DoctorTest, GoodRegistration) {
  ASSERT_EQ(0, helper({"install"}).status);
  std::set<std::string> before = tree(home.path());
  RunResult r = helper({"doctor"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(head("Chrome:\n  per-user manifest " + chromeManifest() + "\n    starts " + exe +
                 ": this executable (in a build folder)\n    allows " + kID1 + " (admitted), " +
                 kID2 + " (admitted)\n") +
                tail() + "Everything needed for printing is in place.\n",
            r.out);
  EXPECT_EQ(before, tree(home.path())) << "doctor changed the home folder";
}

// Registrations the browser cannot use, each named with what to do.
TEST_F(DoctorTest, BrokenRegistrations) {
  // A program that a manifest names is never run by the doctor: this one would leave a file.
  testutil::writeScript(home / "old-helper", "touch '" + home / "it-ran" + "'; echo 0.2.0");
  testutil::writeFile(home / "not-executable", "");
  fs::copy_file(HELPER_EXE, home / "copy-of-helper");
  const std::string fix = ": run helper install to write it again";
  struct Case {
    std::string name;
    std::string manifest;  // empty: a manifest naming path with the built-in IDs
    std::string path;
    std::string detail;   // the lines below the manifest's
    std::string problem;  // empty: none
  };
  const Case cases[] = {
      {"missing executable", "", home / "gone/helper",
       "    starts " + home / "gone/helper" + "\n    allows " + kID1 + " (admitted), " + kID2 +
           " (admitted)\n    it starts " + home / "gone/helper" + ", which does not exist\n",
       "it starts " + home / "gone/helper" + ", which does not exist"},
      {"not executable", "", home / "not-executable",
       "    starts " + home / "not-executable" + "\n    allows " + kID1 + " (admitted), " + kID2 +
           " (admitted)\n    it starts " + home / "not-executable" +
           ", which is not an executable file\n",
       "it starts " + home / "not-executable" + ", which is not an executable file"},
      {"another program", "", home / "old-helper",
       "    starts " + home / "old-helper" + "\n    allows " + kID1 + " (admitted), " + kID2 +
           " (admitted)\n    it starts " + home / "old-helper" +
           ", which is another program, not this helper " + testutil::kVersionText + "\n",
       "it starts " + home / "old-helper" + ", which is another program, not this helper " +
           testutil::kVersionText},
      {"a copy of this executable", "", home / "copy-of-helper",
       "    starts " + home / "copy-of-helper" + ": a copy of this executable\n    allows " + kID1 +
           " (admitted), " + kID2 + " (admitted)\n",
       ""},
      // A C1 control (CSI) and a right-to-left override reach the terminal escaped.
      {"controls in the path", "",
       home / "x\xc2\x9b"
              "2J\xe2\x80\xaegpj.sh",
       "    starts " + home / "x\\u009b2J\\u202egpj.sh" + "\n    allows " + kID1 + " (admitted), " +
           kID2 + " (admitted)\n    it starts " + home / "x\\u009b2J\\u202egpj.sh" +
           ", which does not exist\n",
       "it starts " + home / "x\\u009b2J\\u202egpj.sh" + ", which does not exist"},
      // A manifest of 16 KiB is read; one byte more, or a gigabyte, is not.
      {"16 KiB", padded(16 * 1024), "",
       "    starts " + realPath(HELPER_EXE) + ": this executable (in a build folder)\n    allows " +
           kID1 + " (admitted), " + kID2 + " (admitted)\n",
       ""},
      {"one byte over 16 KiB", padded(16 * 1024 + 1), "",
       "    it is larger than 16 KiB, which no manifest is\n",
       "it is larger than 16 KiB, which no manifest is"},
      {"1 GiB", "1 GiB", "", "    it is larger than 16 KiB, which no manifest is\n",
       "it is larger than 16 KiB, which no manifest is"},
      // An extension of the user's own registration is admitted; an origin whose ID is not of
      // an extension's shape is not.
      {"the user's own extension",
       "{\"name\": \"com.brivel.helper\", \"path\": \"" + realPath(HELPER_EXE) +
           "\", \"type\": \"stdio\", \"allowed_origins\": [\"chrome-extension://"
           "dpkflnocbiacimgbfnaifialnofjaomc/\", \"https://example.org/\"]}",
       "",
       "    starts " + realPath(HELPER_EXE) +
           ": this executable (in a build folder)\n    allows dpkflnocbiacimgbfnaifialnofjaomc "
           "(registered for this user), https://example.org/ (not an extension origin)\n",
       ""},
      {"foreign extensions only",
       "{\"name\": \"com.brivel.helper\", \"path\": \"" + realPath(HELPER_EXE) +
           "\", \"type\": \"stdio\", \"allowed_origins\": [\"chrome-extension://"
           "DPKFLNOCBIACIMGBFNAIFIALNOFJAOMC/\", \"https://example.org/\"]}",
       "",
       "    starts " + realPath(HELPER_EXE) +
           ": this executable (in a build folder)\n    allows DPKFLNOCBIACIMGBFNAIFIALNOFJAOMC "
           "(admitted only with LABEL_HELPER_DEV), https://example.org/ (not an extension "
           "origin)\n    it allows no extension that the host admits\n",
       "it allows no extension that the host admits"},
      {"not JSON", "{\"name\": ", "", "    it is not a JSON object\n", "it is not a JSON object"},
      {"another host's name", "{\"name\": \"com.other\"}", "",
       "    it names the host \"com.other\", not com.brivel.helper\n",
       "it names the host \"com.other\", not com.brivel.helper"},
  };
  for (const Case& c : cases) {
    if (c.manifest.empty()) {
      writeChromeManifest(c.path, {kID1, kID2});
    } else if (c.manifest == "1 GiB") {
      // Sparse: a gigabyte that costs the disk nothing.
      testutil::writeFile(chromeManifest(), "{");
      fs::resize_file(chromeManifest(), 1ull << 30);
    } else {
      testutil::writeFile(chromeManifest(), c.manifest);
    }
    RunResult r = helper({"doctor"});
    std::string want =
        head("Chrome:\n  per-user manifest " + chromeManifest() + "\n" + c.detail) + tail();
    if (c.problem.empty()) {
      EXPECT_EQ(0, r.status) << c.name << r.out;
      EXPECT_EQ("", r.err) << c.name;
      want += "Everything needed for printing is in place.\n";
    } else {
      EXPECT_EQ(1, r.status) << c.name << r.out;
      EXPECT_EQ("Error: 1 problem found\n", r.err) << c.name;
      want += "Problems:\n- Chrome: " + chromeManifest() + ": " + c.problem + fix + "\n";
    }
    EXPECT_EQ(want, r.out) << c.name;
  }
  EXPECT_FALSE(fs::exists(home / "it-ran")) << "the doctor ran the program a manifest names";
  // A folder where the manifest belongs.
  fs::remove(chromeManifest());
  fs::create_directory(chromeManifest());
  RunResult r = helper({"doctor"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(head("Chrome:\n  per-user manifest " + chromeManifest() + "\n    it is not a file\n") +
                tail() + "Problems:\n- Chrome: " + chromeManifest() + ": it is not a file" + fix +
                "\n",
            r.out);
}

TEST_F(DoctorTest, MissingRegistrationAndNowhereToPrint) {
  // An Edge profile without a manifest gets a hint, and so does a Firefox profile where Firefox
  // 153 makes a new one (~/.config/mozilla); no scheduler and the test printer off.
  fs::create_directories(home / ".config/microsoft-edge");
  fs::create_directories(home / ".config/mozilla/firefox");
  fakeLpstat("echo 'lpstat: Bad file descriptor'; exit 1");
  std::set<std::string> before = tree(home.path());
  RunResult r = helper({"doctor"});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_EQ("Error: 2 problems found\n", r.err);
  EXPECT_NE(std::string::npos, r.out.find("\nChrome: no manifest\nChromium: no manifest\n"
                                          "Edge: no manifest (to use the add-on in Edge: helper "
                                          "install --browser edge)\n"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nFirefox: no manifest (to use the add-on in Firefox: "
                                          "helper install --browser firefox)\n"))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("\nCUPS: no scheduler answers (lpstat: Bad file descriptor)\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "Problems:\n"
      "- no browser has the host registered: run helper install (Chrome) or helper install "
      "--browser NAME\n"
      "- no CUPS scheduler answers: start CUPS, or try the add-on with the test printer: helper "
      "test-printer on\n"))
      << r.out;
  EXPECT_EQ(before, tree(home.path()));

  // No lpstat at all, and a scheduler without queues, are problems only while the test printer
  // is off; with it on they are not, and its folder is not made by the doctor.
  ASSERT_EQ(0, helper({"install", "--browser", "edge"}).status);
  for (std::string lpstat : {std::string(), std::string("case \"$1\" in -r) echo 'scheduler is "
                                                        "running';; esac")}) {
    if (lpstat.empty()) {
      fs::remove(tools / "lpstat");
    } else {
      fakeLpstat(lpstat);
    }
    RunResult off = helper({"doctor"});
    EXPECT_EQ(1, off.status) << off.out;
    RunResult on = helper({"doctor"}, {{"LABEL_HELPER_TEST_DIR", home / "labels"}});
    EXPECT_EQ(0, on.status) << on.out;
    EXPECT_NE(std::string::npos,
              on.out.find("\nTest printer: on (LABEL_HELPER_TEST_DIR), saves to " +
                          home / "labels" + "\n"))
        << on.out;
    EXPECT_FALSE(fs::exists(home / "labels"));
  }
  RunResult none = helper({"doctor"});
  EXPECT_NE(std::string::npos,
            none.out.find("\nCUPS: scheduler is running; 0 queues; default none\n"))
      << none.out;
  EXPECT_TRUE(
      none.out.ends_with("- CUPS has no printer: add the label printer to CUPS, or try "
                         "the add-on with the test printer: helper test-printer on\n"))
      << none.out;
}

// Installed, the command is label-helper: every piece of advice names it so.
TEST_F(DoctorTest, AdviceNamesTheCommandAsTheUserRanIt) {
  fs::create_directories(home / ".config/microsoft-edge");
  fakeLpstat("echo 'lpstat: Bad file descriptor'; exit 1");
  std::string installed = tools / "label-helper";
  ASSERT_EQ(0, ::symlink(HELPER_EXE, installed.c_str()));
  testutil::RunOptions o;
  o.program = installed;
  o.args = {"doctor"};
  o.env = {{"HOME", home.path()},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"XDG_STATE_HOME", std::nullopt},
           {"PATH", tools.path()}};
  o.cwd = home.path();
  RunResult r = testutil::run(o);
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nEdge: no manifest (to use the add-on in Edge: "
                                          "label-helper install --browser edge)\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "Problems:\n"
      "- no browser has the host registered: run label-helper install (Chrome) or label-helper "
      "install --browser NAME\n"
      "- no CUPS scheduler answers: start CUPS, or try the add-on with the test printer: "
      "label-helper test-printer on\n"))
      << r.out;

  // A manifest that needs writing again says which command writes it.
  o.args = {"install", "--browser", "edge"};
  ASSERT_EQ(0, testutil::run(o).status);
  testutil::writeFile(home / ".config/microsoft-edge/NativeMessagingHosts/com.brivel.helper.json",
                      "{");
  o.args = {"doctor"};
  r = testutil::run(o);
  EXPECT_NE(std::string::npos,
            r.out.find(": it is not a JSON object: run label-helper install --browser edge to "
                       "write it again\n"))
      << r.out;
}

TEST_F(DoctorTest, TestPrinterAndLog) {
  ASSERT_EQ(0, helper({"install"}).status);
  // The marker names a file, not a folder: the test printer cannot save there.
  ASSERT_EQ(0, helper({"test-printer", "on"}).status);
  testutil::writeFile(home / "Desktop", "");
  // Seven log lines, one with an escape sequence that must not reach the terminal.
  fs::create_directories(home / ".local/state/LabelHelper");
  testutil::writeFile(home / ".local/state/LabelHelper/helper.log",
                      "l1\nl2\nl3\nl4\nl5 \x1b[2J\nl6\nl7\n");
  RunResult r = helper({"doctor"});
  EXPECT_EQ(1, r.status) << r.out;
  EXPECT_NE(
      std::string::npos,
      r.out.find("\nLog: " + home.path() +
                 "/.local/state/LabelHelper/helper.log\n  l3\n  l4\n  l5 \\x1b[2J\n  l6\n  "
                 "l7\nTest printer: on (" +
                 home.path() + "/.config/LabelHelper/test-printer.txt), saves to " + home.path() +
                 "/Desktop/Test labels: it cannot be made in " + home.path() + "/Desktop\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Problems:\n- the test printer cannot save to " + home.path() +
                              "/Desktop/Test labels: it cannot be made in " + home.path() +
                              "/Desktop: make it a writable folder, or switch the test printer "
                              "off with helper test-printer off\n"))
      << r.out;
}

// Just after a host start moved the log aside, its last lines come from both files. Without a
// home folder the host keeps no log, and the doctor says so.
TEST_F(DoctorTest, LogMovedAsideOrNone) {
  fs::create_directories(home / ".local/state/LabelHelper");
  testutil::writeFile(home / ".local/state/LabelHelper/helper.log.1", "o1\no2\no3\no4\n");
  testutil::writeFile(home / ".local/state/LabelHelper/helper.log", "n1\nn2\n");
  RunResult r = helper({"doctor"});
  EXPECT_NE(std::string::npos,
            r.out.find("\nLog: " + home.path() +
                       "/.local/state/LabelHelper/helper.log\n  o2\n  o3\n  o4\n  n1\n  n2\n"
                       "Test printer: off\n"))
      << r.out;

  RunResult none = helper({"doctor"}, {{"HOME", std::nullopt}, {"TMPDIR", home.path()}});
  EXPECT_NE(std::string::npos,
            none.out.find("\nLog: none (HOME is unset or relative: the host keeps no log)\n"))
      << none.out;
}

// The last print records, found further back than the log's last lines: the last five of the
// log's last 64 KiB, and of the log moved aside before it when the log holds fewer.
TEST_F(DoctorTest, LastPrints) {
  const std::string dir = home / ".local/state/LabelHelper";
  fs::create_directories(dir);
  auto record = [](int n) {
    return "2026/01/31 14:05:0" + std::to_string(n % 10) + " printed on \"Zebra\": job Zebra-" +
           std::to_string(n) + ", 62.0x29.0 mm, no key\n";
  };
  auto filler = [](size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += "2026/01/31 14:05:09 helper 0.3.0 started\n";
    return out;
  };
  struct Case {
    std::string name;
    std::string moved;  // helper.log.1; none when empty
    std::string log;
    std::string want;  // the section; none when empty
  };
  const std::string after = "\nTest printer: off\n";
  const Case cases[] = {
      {"none", "", filler(100), ""},
      // A forged record in a refused caller's arguments is no record.
      {"forged", "", "2026/01/31 14:05:09 refusing caller [printed on \"Zebra\"]\n", ""},
      {"the last five, far back", "",
       record(1) + record(2) + record(3) + record(4) + record(5) + record(6) + filler(30000),
       record(2) + record(3) + record(4) + record(5) + record(6)},
      {"beyond 64 KiB", "", record(1) + filler(64 * 1024), ""},
      {"the moved log's before the log's", record(1) + record(2) + record(3) + filler(100),
       record(4) + filler(100) + record(5) + filler(100),
       record(1) + record(2) + record(3) + record(4) + record(5)},
      {"the log's five alone", record(1) + filler(100),
       record(2) + record(3) + record(4) + record(5) + record(6) + record(7),
       record(3) + record(4) + record(5) + record(6) + record(7)},
  };
  for (const Case& c : cases) {
    fs::remove(dir + "/helper.log.1");
    if (!c.moved.empty()) testutil::writeFile(dir + "/helper.log.1", c.moved);
    testutil::writeFile(dir + "/helper.log", c.log);
    RunResult r = helper({"doctor"});
    std::string section;
    if (!c.want.empty()) {
      section = "\nLast prints:\n";
      std::string_view rest = c.want;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        section += "  " + std::string(rest.substr(0, nl + 1));
        rest.remove_prefix(nl + 1);
      }
      section += "Test printer: off\n";
    }
    size_t at = r.out.find("\nLast prints:");
    EXPECT_EQ(c.want.empty(), at == std::string::npos) << c.name << r.out;
    if (!c.want.empty()) {
      EXPECT_NE(std::string::npos, r.out.find(section)) << c.name << r.out;
    }
    EXPECT_NE(std::string::npos, r.out.find(after)) << c.name;
  }
}

}  // namespace

// Firefox's manifest is judged by its own list, allowed_extensions, and one that carries
// allowed_origins (which Firefox refuses) is a problem.
TEST_F(DoctorTest, FirefoxManifest) {
  const std::string manifest = home / ".mozilla/native-messaging-hosts/com.brivel.helper.json";
  const std::string chromeBlocks = "Chrome: no manifest\n";
  const std::string others =
      "Chromium: no manifest\nEdge: no manifest\nBrave: no manifest\nVivaldi: no manifest\n";
  auto screen = [&](const std::string& firefoxBlock) {
    return "helper " + testutil::kVersionText + ": " + exe +
           " (in a build folder)\nThe host admits " + kID1 + ", " + kID2 +
           ", label-helper@brivel.com and the IDs registered for this user; LABEL_HELPER_DEV is "
           "not "
           "set\n\n" +
           chromeBlocks + others + "Firefox:\n  per-user manifest " + manifest + "\n    starts " +
           exe + ": this executable (in a build folder)\n" + firefoxBlock + "\n" + tail();
  };

  ASSERT_EQ(0, helper({"install", "--browser", "firefox", "--extension-id", "x@y.example"}).status);
  RunResult good = helper({"doctor"});
  EXPECT_EQ(0, good.status) << good.out;
  EXPECT_EQ(screen("    allows label-helper@brivel.com (admitted), x@y.example (registered for "
                   "this user)\n") +
                "Everything needed for printing is in place.\n",
            good.out);

  // A Chromium manifest in Firefox's folder.
  testutil::writeFile(manifest, *manifestJSON(exe, {kID1}));
  RunResult chromium = helper({"doctor"});
  EXPECT_EQ(1, chromium.status) << chromium.out;
  const std::string problem =
      "it has an allowed_origins list, which Firefox refuses: run helper install --browser "
      "firefox to write it again";
  EXPECT_EQ(screen("    it has an allowed_origins list, which Firefox refuses\n") +
                "Problems:\n- Firefox: " + manifest + ": " + problem + "\n",
            chromium.out);

  // Only the user's own add-on: registered, so admitted.
  testutil::writeFile(manifest, *manifestJSON(exe, {"x@y.example"}, BrowserFamily::firefox));
  RunResult own = helper({"doctor"});
  EXPECT_EQ(0, own.status) << own.out;
  EXPECT_NE(std::string::npos, own.out.find("\n    allows x@y.example (registered for this "
                                            "user)\n\n"))
      << own.out;

  // The same in a manifest that others may write: the host does not take it as the user's
  // registration, and the browser would start a helper that refuses the add-on.
  ASSERT_EQ(0, ::chmod(manifest.c_str(), 0666));
  RunResult foreign = helper({"doctor"});
  EXPECT_EQ(1, foreign.status) << foreign.out;
  EXPECT_EQ(screen("    allows x@y.example (admitted only with LABEL_HELPER_DEV)\n    it allows "
                   "no add-on that the host admits\n") +
                "Problems:\n- Firefox: " + manifest +
                ": it allows no add-on that the host admits: run helper install --browser "
                "firefox to write it again\n",
            foreign.out);
}

namespace {

// Whether anything opened the file that the inotify descriptor watches since the last call.
bool opened(int watch) {
  char events[4096];
  bool any = false;
  while (::read(watch, events, sizeof events) > 0) any = true;
  return any;
}

// Run by root with a user's home folder (sudo -E, an administrator's script): the doctor says
// whose home folder it looks at and reads there only regular files of that user, never through a
// link. A log, or the log moved aside, that links to a file only root may read shows nothing of
// it; a manifest that links to a FIFO or a device is not opened (before, the FIFO was opened, and
// the device too, before "it is not a file"); root's manifest reached through a linked ~/.mozilla
// is not read.
TEST_F(DoctorTest, RunByRootWithAUsersHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a home folder to another user";
  constexpr uid_t kUser = 65534;
  TempDir rootOnly;
  const std::string secret = rootOnly / "secret";
  testutil::writeFile(secret, "s3cret line\n");
  ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
  const std::string fifo = rootOnly / "fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);

  // The user's own: a good Chromium manifest, Chrome's and Edge's links, the log folder.
  auto manifestOf = [&](const std::string& browser) {
    testutil::ScopedEnv env{{"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}};
    return manifestPath(*browserHostDir(browser), hostName);
  };
  const std::string chromium = manifestOf("chromium");
  fs::create_directories(fs::path(chromium).parent_path());
  testutil::writeFile(chromium, *manifestJSON(exe, {kID1}));
  fs::create_directories(fs::path(chromeManifest()).parent_path());
  fs::create_symlink(fifo, chromeManifest());
  const std::string edge = manifestOf("edge");
  fs::create_directories(fs::path(edge).parent_path());
  fs::create_symlink("/dev/zero", edge);
  // Root's folder with a manifest of its own, standing in for /usr/lib/mozilla.
  TempDir system;
  fs::create_directories(system / "native-messaging-hosts");
  testutil::writeFile(system / "native-messaging-hosts/com.brivel.helper.json",
                      *manifestJSON(exe, {"label-helper@brivel.com"}, BrowserFamily::firefox));
  fs::create_symlink(system.path(), home / ".mozilla");
  const std::string logs = home / ".local/state/LabelHelper";
  fs::create_directories(logs);
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    ASSERT_EQ(0, ::lchown(e.path().c_str(), kUser, kUser)) << e.path();
  }
  ASSERT_EQ(0, ::chown(home.path().c_str(), kUser, kUser));

  const std::string log = logs + "/helper.log";
  const std::string header =
      "The home folder " + home.path() +
      " belongs to uid 65534, not to uid 0 that runs the doctor: only files of uid 65534 are "
      "read there\n\n";
  const std::string browsers =
      "Chrome:\n  per-user manifest " + chromeManifest() +
      "\n    it is a symbolic link, which the doctor does not follow\n"
      "Chromium:\n  per-user manifest " +
      chromium + "\n    starts " + exe + ": this executable (in a build folder)\n    allows " +
      kID1 +
      " (admitted)\n"
      "Edge:\n  per-user manifest " +
      edge +
      "\n    it is a symbolic link, which the doctor does not follow\n"
      "Brave: no manifest\nVivaldi: no manifest\n"
      "Firefox:\n  per-user manifest " +
      manifestOf("firefox") +
      "\n    it belongs to uid 0, not to the home folder's owner (uid 65534)\n\n";
  struct Case {
    std::string name;
    std::function<void()> setUp;  // the log folder's files
    std::string logLines;         // after "Log: PATH"
  } cases[] = {
      {"the moved log a link",
       [&] {
         testutil::writeFile(log, "n1\n");
         ASSERT_EQ(0, ::chown(log.c_str(), kUser, kUser));
         fs::create_symlink(secret, log + ".1");
         ASSERT_EQ(0, ::lchown((log + ".1").c_str(), kUser, kUser));
       },
       "\n  n1\n"},
      {"the log a link",
       [&] {
         fs::create_symlink(secret, log);
         ASSERT_EQ(0, ::lchown(log.c_str(), kUser, kUser));
       },
       " (a symbolic link: the host keeps no log there)\n"},
      {"the log root's", [&] { fs::copy_file(secret, log); },
       " (a file of another user: the host keeps no log there)\n"},
      {"the log a FIFO",
       [&] {
         ASSERT_EQ(0, ::mkfifo(log.c_str(), 0600));
         ASSERT_EQ(0, ::chown(log.c_str(), kUser, kUser));
       },
       " (not a file: the host keeps no log there)\n"},
  };
  for (const Case& c : cases) {
    for (const auto& e : fs::directory_iterator(logs)) fs::remove(e.path());
    c.setUp();
    RunResult r = helper({"doctor"});
    EXPECT_EQ(1, r.status) << c.name << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("s3cret")) << c.name << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find(header + browsers + "Log: " + log + c.logLines + "Test printer: off\n"))
        << c.name << r.out;
    EXPECT_FALSE(opened(watch)) << c.name << ": the doctor opened the FIFO";
  }
  ::close(watch);
}

}  // namespace
