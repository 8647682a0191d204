#include "install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "caller.h"
#include "gtest/gtest.h"
#include "platform.h"
#include "testutil.h"
#include "text.h"

namespace fs = std::filesystem;
using testutil::RunResult;
using testutil::TempDir;

namespace {

const std::string kID1(allowedExtensionIDs[0]);
const std::string kID2(allowedExtensionIDs[1]);
const std::string kAddon(allowedAddonIDs[0]);
// IDs of a sample add-on loaded unpacked: Chromium's, and Firefox's.
const std::string kOwnID = "abcdefghijklmnopabcdefghijklmnop";
const std::string kOwnID2 = "ponmlkjihgfedcbaponmlkjihgfedcba";
const std::string kOwnAddon = "sample@example.org";

// The per-user folder of each browser below a home folder on this system.
std::string hostDir(const std::string& home, const std::string& browser);

TEST(ManifestJSON, ExactBytes) {
  struct Case {
    std::string path;
    std::vector<std::string> ids;
    std::string want;
  };
  const Case cases[] = {
      {"/opt/helper",
       {kID1, kID2},
       "{\n"
       "  \"name\": \"com.brivel.helper\",\n"
       "  \"description\": \"Brivel print helper\",\n"
       "  \"path\": \"/opt/helper\",\n"
       "  \"type\": \"stdio\",\n"
       "  \"allowed_origins\": [\n"
       "    \"chrome-extension://oklnpbdgaifmhcejkpobnlgafcdmhiej/\",\n"
       "    \"chrome-extension://cegikmoabdfhjlnpacegikmobdfhjlnp/\"\n"
       "  ]\n"
       "}"},
      // HTML-safe escapes in the path; an empty extra ID still gives an origin.
      {"/Apps/Tom & Jerry <1>/helper",
       {kID1, ""},
       "{\n"
       "  \"name\": \"com.brivel.helper\",\n"
       "  \"description\": \"Brivel print helper\",\n"
       "  \"path\": \"/Apps/Tom \\u0026 Jerry \\u003c1\\u003e/helper\",\n"
       "  \"type\": \"stdio\",\n"
       "  \"allowed_origins\": [\n"
       "    \"chrome-extension://oklnpbdgaifmhcejkpobnlgafcdmhiej/\",\n"
       "    \"chrome-extension:///\"\n"
       "  ]\n"
       "}"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = manifestJSON(c.path, c.ids);
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(c.want, *got) << c.path;
  }
  // Firefox's manifest: the add-on IDs as they stand, and no allowed_origins, which it refuses.
  EXPECT_EQ(
      "{\n"
      "  \"name\": \"com.brivel.helper\",\n"
      "  \"description\": \"Brivel print helper\",\n"
      "  \"path\": \"/opt/helper\",\n"
      "  \"type\": \"stdio\",\n"
      "  \"allowed_extensions\": [\n"
      "    \"label-helper@brivel.com\",\n"
      "    \"x@y.example\"\n"
      "  ]\n"
      "}",
      manifestJSON("/opt/helper", {"label-helper@brivel.com", "x@y.example"},
                   BrowserFamily::firefox)
          .value_or("error"));
}

std::string realExe(const std::string& path = HELPER_EXE) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string s = r ? r : "";
  std::free(r);
  return s;
}

mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

mode_t permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs the real executable with a scratch HOME (and no XDG_CONFIG_HOME to lead it elsewhere).
class InstallTest : public ::testing::Test {
 protected:
  RunResult helper(std::vector<std::string> args, std::string program = HELPER_EXE) {
    testutil::RunOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.env = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}};
    o.cwd = home.path();
    return testutil::run(o);
  }

  // The manifest's path, from the second line of install's confirmation.
  static std::string manifestFrom(const std::string& out) {
    size_t at = out.find("\nManifest: ");
    if (at == std::string::npos) return "";
    at += 11;
    return out.substr(at, out.find('\n', at) - at);
  }

  static std::string confirmation(const std::string& exe, const std::string& manifest,
                                  const std::string& ids) {
    return "Installed. Chrome will start " + exe + "\nManifest: " + manifest +
           "\nAllowed extensions: " + ids + "\n";
  }

  // A copy of the executable outside the build tree, as an installed helper lies: install prints
  // nothing about build folders for it.
  const std::string& installedCopy() {
    if (copy.empty()) {
      copy = bin / "helper";
      fs::copy_file(HELPER_EXE, copy);
      copy = realExe(copy);
    }
    return copy;
  }

  TempDir home;
  TempDir bin;
  std::string copy;
};

TEST_F(InstallTest, ExtensionIDArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ids;
    std::string err;
  };
  const Case cases[] = {
      {{"install"}, {kID1, kID2}, ""},
      {{"install", "--extension-id"}, {kID1, kID2}, ""},
      {{"install", "--extension-id", kOwnID}, {kID1, kID2, kOwnID}, ""},
      // Repeatable, each ID once, a built-in one not again.
      {{"install", "--extension-id", kOwnID, "--extension-id", kOwnID2},
       {kID1, kID2, kOwnID, kOwnID2},
       ""},
      {{"install", "--extension-id", kOwnID2, "--extension-id", kID1, "--extension-id", kOwnID2},
       {kID1, kID2, kOwnID2},
       ""},
      // Reading stops at an argument that is no option, as ever.
      {{"install", "--extension-id", kOwnID, "def"}, {kID1, kID2, kOwnID}, ""},
      // A Firefox add-on ID goes into no Chromium manifest, and install says so.
      {{"install", "--extension-id", kOwnAddon},
       {kID1, kID2},
       "Note: the ID " + kOwnAddon +
           ", a Firefox add-on ID, is registered with no browser: no manifest of its kind was "
           "written (add --browser firefox).\n"},
  };
  const std::string exe = installedCopy();
  // An option that install does not take is wrong usage, and nothing is written.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"install", "--extension-id=abc"},
           {"install", "--extension", "abc"},
           {"install", "--extension", "x", "--browser", "edge"}}) {
    RunResult r = helper(args, exe);
    EXPECT_EQ(2, r.status) << testing::PrintToString(args);
    EXPECT_EQ("", r.out) << testing::PrintToString(args);
  }
  // So is an ID of neither kind, wherever it stands: the error, then the usage.
  struct Wrong {
    std::vector<std::string> args;
    std::string id;
  };
  const Wrong wrong[] = {
      {{"install", "--extension-id", "abc"}, "abc"},
      {{"install", "--extension-id", ""}, ""},
      {{"install", "--extension-id", "--browser", "edge"}, "--browser"},
      {{"install", "--extension-id", kOwnID, "--extension-id", "abc"}, "abc"},
      {{"install", "--browser", "firefox", "--extension-id", "abc"}, "abc"},
      {{"install", "--extension-id", "abcdefghijklmnopabcdefghijklmnoq"},
       "abcdefghijklmnopabcdefghijklmnoq"},
      {{"install", "--extension-id", kOwnID.substr(1)}, kOwnID.substr(1)},
      {{"install", "--extension-id", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"},
       "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"},
      {{"install", "--extension-id", "chrome-extension:" + kOwnID}, "chrome-extension:" + kOwnID},
      {{"install", "--extension-id", "sample@"}, "sample@"},
      {{"install", "--extension-id", "sam ple@example.org"}, "sam ple@example.org"},
      {{"install", "--extension-id", "01234567-89ab-cdef-0123-456789abcdef"},
       "01234567-89ab-cdef-0123-456789abcdef"},
      {{"install", "--extension-id", "{01234567-89ab-cdef-0123-456789abcdeg}"},
       "{01234567-89ab-cdef-0123-456789abcdeg}"},
  };
  for (const Wrong& w : wrong) {
    std::string input = testing::PrintToString(w.args);
    RunResult r = helper(w.args, exe);
    EXPECT_EQ(2, r.status) << input;
    EXPECT_EQ("", r.out) << input;
    EXPECT_TRUE(r.err.starts_with("Error: --extension-id " + quote(w.id) +
                                  ": neither a Chromium extension ID (32 letters a to p) nor a "
                                  "Firefox add-on ID (name@domain or {UUID})\nLabel printer "
                                  "helper "))
        << input << r.err;
  }
  EXPECT_FALSE(fs::exists(home / ".config")) << "a refused install wrote something";
  EXPECT_FALSE(fs::exists(home / ".mozilla")) << "a refused install wrote something";
  for (const Case& c : cases) {
    std::string input = testing::PrintToString(c.args);
    RunResult r = helper(c.args, exe);
    ASSERT_EQ(0, r.status) << input << r.err;
    EXPECT_EQ(c.err, r.err) << input;
    std::string manifest = manifestFrom(r.out);
    EXPECT_TRUE(manifest.starts_with(home.path() + "/")) << input << manifest;
    EXPECT_TRUE(manifest.ends_with("/NativeMessagingHosts/com.brivel.helper.json")) << manifest;

    std::string joined;
    for (size_t i = 0; i < c.ids.size(); ++i) joined += (i ? ", " : "") + c.ids[i];
    EXPECT_EQ(confirmation(exe, manifest, joined), r.out) << input;
    EXPECT_EQ(*manifestJSON(exe, c.ids), testutil::readFile(manifest)) << input;
  }
}

// Each ID goes to the manifests of its own kind only: Chromium's IDs as origins, Firefox's as
// they stand; a Chromium ID with Firefox alone is noted as registered nowhere.
TEST_F(InstallTest, EachIDToItsFamily) {
  const std::string exe = installedCopy();
  const std::string uuid = "{01234567-89AB-cdef-0123-456789abcdef}";
  RunResult r = helper({"install", "--extension-id", kOwnAddon, "--browser", "chromium",
                        "--extension-id", kOwnID, "--browser", "firefox", "--extension-id", uuid},
                       exe);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  const std::string chromium = hostDir(home.path(), "chromium") + "/com.brivel.helper.json";
  const std::string firefox = hostDir(home.path(), "firefox") + "/com.brivel.helper.json";
  EXPECT_EQ("Installed. Chromium and Firefox will start " + exe + "\nManifest: " + chromium +
                "\nManifest: " + firefox + "\nAllowed extensions: " + kID1 + ", " + kID2 + ", " +
                kOwnID + "\nAllowed add-ons: " + kAddon + ", " + kOwnAddon + ", " + uuid + "\n",
            r.out);
  EXPECT_EQ(*manifestJSON(exe, {kID1, kID2, kOwnID}), testutil::readFile(chromium));
  EXPECT_EQ(*manifestJSON(exe, {kAddon, kOwnAddon, uuid}, BrowserFamily::firefox),
            testutil::readFile(firefox));

  r = helper({"install", "--browser", "firefox", "--extension-id", kOwnID}, exe);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("Note: the ID " + kOwnID +
                ", a Chromium extension ID, is registered with no browser: no manifest of its "
                "kind was written (add --browser chrome).\n",
            r.err);
  EXPECT_EQ(*manifestJSON(exe, {kAddon}, BrowserFamily::firefox), testutil::readFile(firefox));
}

TEST_F(InstallTest, TwiceWritesTheSameBytesAndKeepsPermissions) {
  RunResult first = helper({"install", "--extension-id", kOwnID});
  ASSERT_EQ(0, first.status) << first.err;
  std::string manifest = manifestFrom(first.out);
  std::string bytes = testutil::readFile(manifest);
  EXPECT_EQ(0644 & ~currentUmask(), permissions(manifest));
  EXPECT_EQ(0755 & ~currentUmask(), permissions(fs::path(manifest).parent_path()));
  EXPECT_EQ(0755 & ~currentUmask(), permissions(home / ".config"));

  RunResult second = helper({"install", "--extension-id", kOwnID});
  EXPECT_EQ(0, second.status);
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(bytes, testutil::readFile(manifest));

  // A longer file is emptied before it is rewritten, and its permissions stay as they are.
  testutil::writeFile(manifest, std::string(4000, 'x'));
  ASSERT_EQ(0, ::chmod(manifest.c_str(), 0600));
  ASSERT_EQ(0, helper({"install", "--extension-id", kOwnID}).status);
  EXPECT_EQ(bytes, testutil::readFile(manifest));
  EXPECT_EQ(0600u, permissions(manifest));
}

TEST_F(InstallTest, OldHostManifestRemovedOnlyAfterASuccessfulWrite) {
  std::string dir = manifestFrom(helper({"install"}).out);
  ASSERT_FALSE(dir.empty());
  dir = fs::path(dir).parent_path();
  std::string manifest = dir + "/com.brivel.helper.json";
  std::string old = dir + "/com.morva.helper.json";

  // The write fails (a folder stands where the manifest goes): the old manifest stays.
  ASSERT_TRUE(fs::remove(manifest));
  fs::create_directory(manifest);
  testutil::writeFile(old, "{}");
  RunResult failed = helper({"install"});
  EXPECT_EQ(1, failed.status);
  EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
  EXPECT_EQ("", failed.out);
  EXPECT_TRUE(fs::exists(old));

  fs::remove(manifest);
  ASSERT_EQ(0, helper({"install"}).status);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::is_regular_file(manifest));

  // uninstall removes the manifest, and an old host's manifest too, which it names.
  testutil::writeFile(old, "{}");
  RunResult removed = helper({"uninstall"});
  EXPECT_EQ(0, removed.status);
  EXPECT_EQ("Removed.\nAlso removed: " + old + "\n", removed.out);
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_FALSE(fs::exists(old));

  // Chrome's manifest alone: the one line it always printed.
  ASSERT_EQ(0, helper({"install"}).status);
  removed = helper({"uninstall"});
  EXPECT_EQ(0, removed.status);
  EXPECT_EQ("Removed.\n", removed.out);
  EXPECT_FALSE(fs::exists(manifest));

  // Nothing left to remove is still success.
  RunResult again = helper({"uninstall"});
  EXPECT_EQ(0, again.status);
  EXPECT_EQ("Removed.\n", again.out);
  EXPECT_EQ("", again.err);
}

TEST_F(InstallTest, WithoutHomeNothingChanges) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional(std::string())}) {
    for (const char* command : {"install", "uninstall"}) {
      testutil::RunOptions o;
      o.args = {command};
      o.env = {{"HOME", value}, {"XDG_CONFIG_HOME", std::nullopt}};
      o.cwd = home.path();
      RunResult r = testutil::run(o);
      EXPECT_EQ(1, r.status) << command;
      EXPECT_EQ("Error: $HOME is not defined\n", r.err) << command;
      EXPECT_EQ("", r.out) << command;
      EXPECT_TRUE(fs::is_empty(home.path())) << command;
    }
  }
}

TEST_F(InstallTest, ManifestNamesTheLinkTarget) {
  // Started through a symbolic link: the manifest names the real executable.
  std::string link = home / "link-to-helper";
  fs::create_symlink(HELPER_EXE, link);
  RunResult r = helper({"install"}, link);
  ASSERT_EQ(0, r.status) << r.err;
  std::string manifest = manifestFrom(r.out);
  EXPECT_EQ(confirmation(realExe(), manifest, std::string(kID1) + ", " + kID2), r.out);
  EXPECT_NE(std::string::npos,
            testutil::readFile(manifest).find("\"path\": \"" + realExe() + "\",\n"));

  // A copy in a folder whose name holds "&", reached through a link in another folder.
  fs::create_directory(home / "Tom & Jerry");
  fs::copy_file(HELPER_EXE, home / "Tom & Jerry/helper");
  fs::create_symlink(home / "Tom & Jerry/helper", home / "other-link");
  r = helper({"install"}, home / "other-link");
  ASSERT_EQ(0, r.status) << r.err;
  std::string want = realExe(home / "Tom & Jerry/helper");
  EXPECT_TRUE(r.out.starts_with("Installed. Chrome will start " + want + "\n")) << r.out;
  std::string escaped =
      want.substr(0, want.find('&')) + "\\u0026" + want.substr(want.find('&') + 1);
  EXPECT_NE(std::string::npos,
            testutil::readFile(manifestFrom(r.out)).find("\"path\": \"" + escaped + "\",\n"));
}

// The per-user folder of each browser below a home folder on this system.
std::string hostDir(const std::string& home, const std::string& browser) {
  testutil::ScopedEnv env{{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}};
  Result<std::string> dir = browserHostDir(browser);
  return dir ? *dir : "error " + dir.error().message;
}

TEST_F(InstallTest, BrowsersChosenByName) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> configFolders;  // browsers whose configuration folder exists
    std::string title;                       // the browsers as the first line names them
    std::vector<std::string> written;        // in this order
    std::string extraID;
  };
  const Case cases[] = {
      {{"install", "--browser", "edge"}, {}, "Edge", {"edge"}, ""},
      {{"install", "--browser", "chrome"}, {}, "Chrome", {"chrome"}, ""},
      // The order of knownBrowsers(), each once.
      {{"install", "--browser", "vivaldi", "--browser", "chrome", "--browser", "vivaldi"},
       {},
       "Chrome and Vivaldi",
       {"chrome", "vivaldi"},
       ""},
      // all: the browsers whose configuration folder exists, and those named besides.
      {{"install", "--browser", "all"},
       {"chromium", "brave"},
       "Chromium and Brave",
       {"chromium", "brave"},
       ""},
      {{"install", "--browser", "all", "--browser", "edge"},
       {"chromium", "brave"},
       "Chromium, Edge and Brave",
       {"chromium", "edge", "brave"},
       ""},
      {{"install", "--browser", "all"},
       {"chrome", "chromium", "edge", "brave", "vivaldi", "firefox"},
       "Chrome, Chromium, Edge, Brave, Vivaldi and Firefox",
       {"chrome", "chromium", "edge", "brave", "vivaldi", "firefox"},
       ""},
      // Firefox: its own manifest, with the add-on IDs.
      {{"install", "--browser", "firefox", "--extension-id", "x@y.example"},
       {},
       "Firefox",
       {"firefox"},
       "x@y.example"},
      {{"install", "--browser", "all"}, {"firefox"}, "Firefox", {"firefox"}, ""},
      {{"install", "--browser", "firefox", "--browser", "chromium"},
       {},
       "Chromium and Firefox",
       {"chromium", "firefox"},
       ""},
      // The extra ID before or after the browsers.
      {{"install", "--browser", "edge", "--extension-id", kOwnID}, {}, "Edge", {"edge"}, kOwnID},
      {{"install", "--extension-id", kOwnID, "--browser", "brave"}, {}, "Brave", {"brave"}, kOwnID},
  };
  const std::string exe = installedCopy();
  for (const Case& c : cases) {
    std::string input = testing::PrintToString(c.args);
    TempDir caseHome;
    for (const std::string& b : c.configFolders) {
      fs::create_directories(fs::path(hostDir(caseHome.path(), b)).parent_path());
    }
    testutil::RunOptions o;
    o.program = exe;
    o.args = c.args;
    o.env = {{"HOME", caseHome.path()}, {"XDG_CONFIG_HOME", std::nullopt}};
    RunResult r = testutil::run(o);
    ASSERT_EQ(0, r.status) << input << r.err;
    // With all, each browser left out is named on standard error, with the folders looked at.
    std::string skipped;
    if (std::ranges::find(c.args, "all") != c.args.end()) {
      testutil::ScopedEnv env{{"HOME", caseHome.path()}, {"XDG_CONFIG_HOME", std::nullopt}};
      for (const Browser& b : knownBrowsers()) {
        if (std::ranges::find(c.written, b.name) != c.written.end()) continue;
        skipped += "Skipped " + std::string(b.title) + ": no configuration folder at " +
                   join(browserConfigDirs(b.name).value_or(std::vector<std::string>{}), " or ") +
                   "\n";
      }
    }
    EXPECT_EQ(skipped, r.err) << input;

    std::vector<std::string> ids{kID1, kID2};
    std::vector<std::string> addons{std::string(allowedAddonIDs[0])};
    if (isExtensionID(c.extraID)) ids.push_back(c.extraID);
    if (isAddonID(c.extraID)) addons.push_back(c.extraID);
    std::string want = "Installed. " + c.title + " will start " + exe + "\n";
    for (const std::string& b : c.written) {
      want += "Manifest: " + hostDir(caseHome.path(), b) + "/com.brivel.helper.json\n";
    }
    if (c.written != std::vector<std::string>{"firefox"}) {
      want += "Allowed extensions: " + join(ids, ", ") + "\n";
    }
    if (std::ranges::find(c.written, "firefox") != c.written.end()) {
      want += "Allowed add-ons: " + join(addons, ", ") + "\n";
    }
    EXPECT_EQ(want, r.out) << input;

    for (const Browser& b : knownBrowsers()) {
      std::string manifest =
          hostDir(caseHome.path(), std::string(b.name)) + "/com.brivel.helper.json";
      bool wanted = std::ranges::find(c.written, b.name) != c.written.end();
      EXPECT_EQ(wanted, fs::exists(manifest)) << input << " " << b.name;
      if (wanted) {
        EXPECT_EQ(b.family == BrowserFamily::firefox
                      ? *manifestJSON(exe, addons, BrowserFamily::firefox)
                      : *manifestJSON(exe, ids),
                  testutil::readFile(manifest))
            << input;
      }
    }
  }
}

// Firefox 153 makes a new profile in $XDG_CONFIG_HOME/mozilla (~/.config/mozilla) and no
// ~/.mozilla, yet reads its host manifests from ~/.mozilla/native-messaging-hosts alone: either
// folder makes all register Firefox, and the manifest goes where Firefox reads it.
TEST_F(InstallTest, AllFindsFirefoxByEitherFolder) {
  struct Case {
    std::vector<std::string> folders;      // made below the home folder
    std::optional<std::string> xdgConfig;  // below the home folder
    bool firefox;
    std::string skipped;  // the line for Firefox when it is left out, HOME for the home folder
  };
  const Case cases[] = {
      {{".config/mozilla/firefox", ".config/google-chrome"}, std::nullopt, true, ""},
      {{".mozilla/firefox", ".config/google-chrome"}, std::nullopt, true, ""},
      {{"xdg/mozilla/firefox", "xdg/google-chrome"}, "xdg", true, ""},
      // XDG_CONFIG_HOME elsewhere: ~/.config/mozilla is not Firefox's then.
      {{".config/mozilla/firefox", "xdg/google-chrome"},
       "xdg",
       false,
       "Skipped Firefox: no configuration folder at HOME/xdg/mozilla or HOME/.mozilla\n"},
      {{".config/google-chrome"},
       std::nullopt,
       false,
       "Skipped Firefox: no configuration folder at HOME/.config/mozilla or HOME/.mozilla\n"},
  };
  const std::string exe = installedCopy();
  for (const Case& c : cases) {
    std::string input = testing::PrintToString(c.folders);
    TempDir caseHome;
    for (const std::string& f : c.folders) fs::create_directories(caseHome / f);
    testutil::RunOptions o;
    o.program = exe;
    o.args = {"install", "--browser", "all"};
    o.env = {
        {"HOME", caseHome.path()},
        {"XDG_CONFIG_HOME", c.xdgConfig ? std::optional(caseHome / *c.xdgConfig) : std::nullopt}};
    RunResult r = testutil::run(o);
    ASSERT_EQ(0, r.status) << input << r.err;
    const std::string manifest =
        caseHome / ".mozilla/native-messaging-hosts/com.brivel.helper.json";
    EXPECT_EQ(c.firefox, fs::exists(manifest)) << input;
    EXPECT_EQ(c.firefox, r.out.find("Manifest: " + manifest + "\n") != std::string::npos)
        << input << r.out;
    EXPECT_EQ(c.firefox, r.out.starts_with("Installed. Chrome and Firefox will start "))
        << input << r.out;
    // Nothing is written below the folder that holds the profiles.
    EXPECT_FALSE(fs::exists(caseHome / ".config/mozilla/native-messaging-hosts")) << input;
    std::string skipped = c.skipped;
    for (size_t at; (at = skipped.find("HOME")) != std::string::npos;) {
      skipped.replace(at, 4, caseHome.path());
    }
    EXPECT_NE(std::string::npos, r.err.find(skipped)) << input << r.err;
    EXPECT_EQ(c.firefox, r.err.find("Skipped Firefox") == std::string::npos) << input << r.err;
  }
}

TEST_F(InstallTest, BrowserMistakesChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"install", "--browser", "opera"},
       "Error: unknown browser \"opera\": use chrome, chromium, edge, brave, vivaldi, firefox or "
       "all\n"},
      {{"install", "--browser", "Chrome"},
       "Error: unknown browser \"Chrome\": use chrome, chromium, edge, brave, vivaldi, firefox or "
       "all\n"},
      {{"install", "--browser", "edge", "--browser"},
       "Error: --browser needs a name: chrome, chromium, edge, brave, vivaldi, firefox or all\n"},
      // No browser's configuration folder in this home.
      {{"install", "--browser", "all"},
       "Error: --browser all: no browser's configuration folder exists (chrome, chromium, edge, "
       "brave, vivaldi, firefox); name one with --browser\n"},
  };
  for (const Case& c : cases) {
    std::string input = testing::PrintToString(c.args);
    RunResult r = helper(c.args, installedCopy());
    EXPECT_EQ(1, r.status) << input;
    EXPECT_EQ(c.err, r.err) << input;
    EXPECT_EQ("", r.out) << input;
    EXPECT_TRUE(fs::is_empty(home.path())) << input;
  }
}

// From a build tree the registration lasts only as long as the build folder: install says so on
// standard error, and its standard output stays as it is.
TEST_F(InstallTest, BuildTreeNoted) {
  fs::create_directories(home / "src/build/bin");
  testutil::writeFile(home / "src/build/CMakeCache.txt", "");
  fs::copy_file(HELPER_EXE, home / "src/build/helper");
  fs::copy_file(HELPER_EXE, home / "src/build/bin/helper");
  for (std::string exe :
       {std::string(HELPER_EXE), home / "src/build/helper", home / "src/build/bin/helper"}) {
    exe = realExe(exe);
    RunResult r = helper({"install"}, exe);
    ASSERT_EQ(0, r.status) << exe << r.err;
    EXPECT_EQ(confirmation(exe, manifestFrom(r.out), std::string(kID1) + ", " + kID2), r.out);
    EXPECT_EQ("Note: " + exe +
                  " lies in a build folder; the registration breaks when that folder is removed "
                  "or cleaned: install the helper (make install) and register the installed "
                  "one.\n",
              r.err);
  }
  // A CMakeCache.txt two levels up does not count, nor a folder of that name.
  fs::create_directories(home / "tree/a/b");
  testutil::writeFile(home / "tree/CMakeCache.txt", "");
  fs::copy_file(HELPER_EXE, home / "tree/a/b/helper");
  fs::create_directories(home / "odd/CMakeCache.txt");
  fs::copy_file(HELPER_EXE, home / "odd/helper");
  for (std::string exe : {home / "tree/a/b/helper", home / "odd/helper"}) {
    RunResult r = helper({"install"}, exe);
    EXPECT_EQ(0, r.status) << exe;
    EXPECT_EQ("", r.err) << exe;
  }
}

TEST_F(InstallTest, UninstallRemovesEveryBrowsersManifests) {
  const std::string exe = installedCopy();
  for (const Browser& b : knownBrowsers()) {
    fs::create_directories(fs::path(hostDir(home.path(), std::string(b.name))).parent_path());
  }
  ASSERT_EQ(0, helper({"install", "--browser", "all"}, exe).status);
  // Old manifests in two folders, and a manifest of another host that stays.
  std::string chromium = hostDir(home.path(), "chromium");
  std::string vivaldi = hostDir(home.path(), "vivaldi");
  testutil::writeFile(chromium + "/com.morva.helper.json", "{}");
  testutil::writeFile(vivaldi + "/com.morva.helper.json", "{}");
  testutil::writeFile(vivaldi + "/org.other.host.json", "{}");

  RunResult r = helper({"uninstall"}, exe);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(
      "Removed.\n"
      "Also removed: " +
          chromium +
          "/com.brivel.helper.json\n"
          "Also removed: " +
          chromium +
          "/com.morva.helper.json\n"
          "Also removed: " +
          hostDir(home.path(), "edge") +
          "/com.brivel.helper.json\n"
          "Also removed: " +
          hostDir(home.path(), "brave") +
          "/com.brivel.helper.json\n"
          "Also removed: " +
          vivaldi +
          "/com.brivel.helper.json\n"
          "Also removed: " +
          vivaldi + "/com.morva.helper.json\n" +
          "Also removed: " + hostDir(home.path(), "firefox") + "/com.brivel.helper.json\n",
      r.out);
  for (const Browser& b : knownBrowsers()) {
    EXPECT_TRUE(fs::is_empty(hostDir(home.path(), std::string(b.name))) || b.name == "vivaldi")
        << b.name;
  }
  EXPECT_TRUE(fs::exists(vivaldi + "/org.other.host.json"));

  // A manifest that cannot be removed (a folder stands in its place) is reported; the others go.
  ASSERT_EQ(0, helper({"install", "--browser", "all"}, exe).status);
  std::string stuck = chromium + "/com.brivel.helper.json";
  ASSERT_TRUE(fs::remove(stuck));
  fs::create_directories(stuck + "/inside");
  RunResult failed = helper({"uninstall"}, exe);
  EXPECT_EQ(1, failed.status);
  EXPECT_EQ("Error: remove " + stuck + ": Is a directory\n", failed.err);
  EXPECT_EQ("", failed.out);
  EXPECT_FALSE(fs::exists(hostDir(home.path(), "chrome") + "/com.brivel.helper.json"));
  EXPECT_FALSE(fs::exists(vivaldi + "/com.brivel.helper.json"));
}

}  // namespace

namespace {

// Names in a folder, so that a test can tell that no temporary file stayed.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Links planted at the manifest's place and at its folder lead neither install nor uninstall into
// another file or folder.
TEST_F(InstallTest, NeverWritesOrRemovesThroughALink) {
  const std::string dir = hostDir(home.path(), "chrome");
  const std::string manifest = dir + "/com.brivel.helper.json";
  TempDir elsewhere;
  const std::string victim = elsewhere / "victim.txt";
  testutil::writeFile(victim, "precious");

  // A link at the manifest's place is replaced by the manifest; its target stays as it was.
  fs::create_directories(dir);
  fs::create_symlink(victim, manifest);
  RunResult r = helper({"install"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("precious", testutil::readFile(victim));
  EXPECT_FALSE(fs::is_symlink(manifest));
  EXPECT_EQ(*manifestJSON(realExe(), {kID1, kID2}), testutil::readFile(manifest));
  EXPECT_EQ(std::vector<std::string>{"com.brivel.helper.json"}, namesIn(dir));

  // The folder itself a link to another folder: install and uninstall refuse it and touch
  // nothing there.
  fs::remove_all(dir);
  testutil::writeFile(elsewhere / "com.brivel.helper.json", "theirs");
  testutil::writeFile(elsewhere / "com.morva.helper.json", "theirs too");
  fs::create_symlink(elsewhere.path(), dir);
  for (const char* command : {"install", "uninstall"}) {
    r = helper({command});
    EXPECT_EQ(1, r.status) << command;
    EXPECT_EQ("Error: refusing " + dir + ": it is a symbolic link\n", r.err) << command;
    EXPECT_EQ("", r.out) << command;
    EXPECT_EQ("theirs", testutil::readFile(elsewhere / "com.brivel.helper.json")) << command;
    EXPECT_EQ("theirs too", testutil::readFile(elsewhere / "com.morva.helper.json")) << command;
    EXPECT_EQ(
        (std::vector<std::string>{"com.brivel.helper.json", "com.morva.helper.json", "victim.txt"}),
        namesIn(elsewhere.path()))
        << command;
  }
}

// A manifest folder of another user is refused: what a user's browser reads is that user's own.
TEST_F(InstallTest, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const std::string dir = hostDir(home.path(), "chrome");
  fs::create_directories(dir);
  testutil::writeFile(dir + "/com.brivel.helper.json", "theirs");
  ASSERT_EQ(0, ::chown(dir.c_str(), 65534, 65534));
  for (const char* command : {"install", "uninstall"}) {
    RunResult r = helper({command});
    EXPECT_EQ(1, r.status) << command;
    EXPECT_EQ("Error: refusing " + dir + ": it belongs to another user\n", r.err) << command;
    EXPECT_EQ("theirs", testutil::readFile(dir + "/com.brivel.helper.json")) << command;
  }
}

}  // namespace

namespace {

// Run by root with a user's home folder (sudo -E, an administrator's script): a folder on the way
// down to the manifests that is a link, or a home folder of another user, is refused, so that
// neither install nor uninstall reaches through it into a folder of root's own, here one standing
// in for the system-wide /usr/lib/mozilla. Before, root's uninstall removed the manifest there and
// install wrote into it.
TEST_F(InstallTest, RootNeverFollowsLinksAboveTheManifests) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a home folder to another user";
  struct Case {
    std::string link;  // below the home folder: a link to root's folder
    std::string browser;
    uid_t homeOwner;
    std::string refused;  // the folder refused, below the home folder; empty: the home folder
    std::string why;
  } cases[] = {
      {".mozilla", "firefox", 65534, "", "it belongs to another user"},
      {".mozilla", "firefox", 0, ".mozilla", "it is a symbolic link"},
      {".config", "chrome", 0, ".config", "it is a symbolic link"},
      {".config/google-chrome", "chrome", 0, ".config/google-chrome", "it is a symbolic link"},
  };
  const std::string exe = installedCopy();
  for (const Case& c : cases) {
    std::string input = c.link + " of uid " + std::to_string(c.homeOwner);
    TempDir caseHome;
    TempDir system;  // root's own folder, that the link leads to
    const std::string dir = hostDir(caseHome.path(), c.browser);
    const std::string inSystem = system / dir.substr((caseHome / c.link).size() + 1);
    fs::create_directories(inSystem);
    testutil::writeFile(inSystem + "/com.brivel.helper.json", "the system's");
    testutil::writeFile(inSystem + "/com.morva.helper.json", "the system's too");
    fs::create_directories(fs::path(caseHome / c.link).parent_path());
    fs::create_symlink(system.path(), caseHome / c.link);
    ASSERT_EQ(0, ::chown(caseHome.path().c_str(), c.homeOwner, c.homeOwner));

    const std::string refused = c.refused.empty() ? caseHome.path() : caseHome / c.refused;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"uninstall"}, {"install", "--browser", c.browser}}) {
      testutil::RunOptions o;
      o.program = exe;
      o.args = args;
      o.env = {{"HOME", caseHome.path()}, {"XDG_CONFIG_HOME", std::nullopt}};
      RunResult r = testutil::run(o);
      EXPECT_EQ(1, r.status) << input << " " << args[0];
      EXPECT_EQ("Error: refusing " + refused + ": " + c.why + "\n", r.err) << input << args[0];
      EXPECT_EQ("", r.out) << input << " " << args[0];
      EXPECT_EQ((std::vector<std::string>{"com.brivel.helper.json", "com.morva.helper.json"}),
                namesIn(inSystem))
          << input << " " << args[0];
      EXPECT_EQ("the system's", testutil::readFile(inSystem + "/com.brivel.helper.json"))
          << input << " " << args[0];
    }
  }
}

}  // namespace
