/*
 * Checks the platform layer's folders, names and executable path by setting environment variables
 * and comparing the strings that come back. The folder tests ask osName first and pick the Linux
 * or macOS expectation by it, so one source serves both builds. The platform functions read the
 * environment anew at each call, so a case has to set its variables before it asks for a folder.
 * The folder functions tested here only join strings, so /h, /s and /c need not exist.
 */
#include "platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

using testutil::ScopedEnv;

// The Linux folders follow the XDG base folders when those are absolute paths; macOS has its own
// Library folders. Each case states both and the test picks the one of the build target.
TEST(Platform, FoldersFollowHomeAndXDG) {
  const bool mac = osName() == "darwin";
  struct Case {
    // nullopt stands for an unset variable, "" for one set to nothing; homeDir and the Linux
    // xdgDir treat the two alike.
    std::optional<std::string> home, xdgState, xdgConfig, tmpdir;
    // wantTest is compared on macOS too, since defaultTestDir is shared code; it therefore has no
    // macOS twin.
    std::string wantLog, wantConfig, wantChrome, wantTest;  // on Linux
    std::string macLog, macConfig, macChrome;
  };
  // The rows are filled by position, so a new field shifts every value after it. The row with
  // HOME=h shows two different rules: logDir wants a leading slash and gives "", while configDir
  // only wants a home that is not empty and gives the relative h/.config/LabelHelper on Linux.
  const Case cases[] = {
      {"/h", std::nullopt, std::nullopt, std::nullopt, "/h/.local/state/LabelHelper",
       "/h/.config/LabelHelper", "/h/.config/google-chrome/NativeMessagingHosts",
       "/h/Desktop/Test labels", "/h/Library/Logs/LabelHelper",
       "/h/Library/Application Support/LabelHelper",
       "/h/Library/Application Support/Google/Chrome/NativeMessagingHosts"},
      {"/h", "/s", "/c", std::nullopt, "/s/LabelHelper", "/c/LabelHelper",
       "/c/google-chrome/NativeMessagingHosts", "/h/Desktop/Test labels",
       "/h/Library/Logs/LabelHelper", "/h/Library/Application Support/LabelHelper",
       "/h/Library/Application Support/Google/Chrome/NativeMessagingHosts"},
      // Relative XDG folders do not count.
      {"/h", "s", "c", std::nullopt, "/h/.local/state/LabelHelper", "/h/.config/LabelHelper",
       "/h/.config/google-chrome/NativeMessagingHosts", "/h/Desktop/Test labels",
       "/h/Library/Logs/LabelHelper", "/h/Library/Application Support/LabelHelper",
       "/h/Library/Application Support/Google/Chrome/NativeMessagingHosts"},
      // Without an absolute home folder there is no log folder: never one below the working
      // folder.
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", "/tmp",
       "error $HOME is not defined", "Desktop/Test labels", "", "/tmp",
       "error $HOME is not defined"},
      {"", "", "", "/var/t", "", "/var/t", "error $HOME is not defined", "Desktop/Test labels", "",
       "/var/t", "error $HOME is not defined"},
      {"h", std::nullopt, std::nullopt, std::nullopt, "", "h/.config/LabelHelper",
       "h/.config/google-chrome/NativeMessagingHosts", "h/Desktop/Test labels", "",
       "h/Library/Application Support/LabelHelper",
       "h/Library/Application Support/Google/Chrome/NativeMessagingHosts"},
      {"", "/s", "/c", "", "/s/LabelHelper", "/c/LabelHelper",
       "/c/google-chrome/NativeMessagingHosts", "Desktop/Test labels", "Library/Logs/LabelHelper",
       "/tmp", "error $HOME is not defined"},
  };
  for (const Case& c : cases) {
    // All four variables are set for every row, so that those of the session running the tests
    // cannot sway the result: a leftover XDG_CONFIG_HOME would move Chrome's folder on Linux.
    ScopedEnv env{{"HOME", c.home},
                  {"XDG_STATE_HOME", c.xdgState},
                  {"XDG_CONFIG_HOME", c.xdgConfig},
                  {"TMPDIR", c.tmpdir}};
    Result<std::string> chrome = chromeHostDir();
    // Folds path and failure into one string, so that a single column of the table can expect
    // either.
    std::string gotChrome = chrome ? *chrome : "error " + chrome.error().message;
    std::string where =
        "HOME=" + c.home.value_or("(unset)") + " XDG_STATE_HOME=" + c.xdgState.value_or("(unset)");
    EXPECT_EQ(mac ? c.macLog : c.wantLog, logDir()) << where;
    // Built from logDir's own answer, this checks that no log folder means no log file, on both
    // systems.
    EXPECT_EQ(logDir().empty() ? "" : logDir() + "/helper.log", logFile()) << where;
    EXPECT_EQ(mac ? c.macConfig : c.wantConfig, configDir()) << where;
    EXPECT_EQ(mac ? c.macChrome : c.wantChrome, gotChrome) << where;
    EXPECT_EQ(c.wantTest, defaultTestDir()) << where;
    EXPECT_EQ(c.home.value_or(""), homeDir()) << where;
  }
}

TEST(Platform, ExecutablePathIsThisProgram) {
  Result<std::string> path = executablePath();
  // Stops the test here on failure, because *path below may be read only when there is a value.
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_TRUE(path->starts_with('/')) << *path;
  // Only the end is compared, as the build folder varies; renaming the test executable means
  // changing this name too.
  EXPECT_TRUE(path->ends_with("/helper_unit_tests")) << *path;
}

TEST(Platform, Names) {
  EXPECT_TRUE(osName() == "linux" || osName() == "darwin") << osName();
  EXPECT_TRUE(archName() == "amd64" || archName() == "arm64") << archName();
}

// Each browser's per-user folder below the home folder (or XDG_CONFIG_HOME on Linux) and the
// system-wide folders its makers document.
TEST(Platform, BrowserFolders) {
  const bool mac = osName() == "darwin";
  struct Case {
    std::string browser;
    std::string linuxDir, macDir;  // below ~/.config, ~/Library/Application Support
    std::vector<std::string> linuxSystem, macSystem;
  };
  // Firefox is left out because its manifests do not lie in NativeMessagingHosts below its
  // configuration folder; FirefoxFolders covers it.
  const Case cases[] = {
      {"chrome",
       "google-chrome",
       "Google/Chrome",
       {"/etc/opt/chrome/native-messaging-hosts"},
       {"/Library/Google/Chrome/NativeMessagingHosts"}},
      {"chromium",
       "chromium",
       "Chromium",
       {"/etc/chromium/native-messaging-hosts"},
       {"/Library/Application Support/Chromium/NativeMessagingHosts"}},
      {"edge",
       "microsoft-edge",
       "Microsoft Edge",
       {"/etc/opt/edge/native-messaging-hosts"},
       {"/Library/Microsoft/Edge/NativeMessagingHosts"}},
      {"brave", "BraveSoftware/Brave-Browser", "BraveSoftware/Brave-Browser", {}, {}},
      {"vivaldi", "vivaldi", "Vivaldi", {}, {}},
  };
  std::vector<std::string> names;
  for (const Browser& b : knownBrowsers()) names.emplace_back(b.name);
  // Comparing vectors makes the order count, so a browser added to the tables must be added here
  // at the same position.
  EXPECT_EQ((std::vector<std::string>{"chrome", "chromium", "edge", "brave", "vivaldi", "firefox"}),
            names);

  for (const Case& c : cases) {
    {
      // Each environment has its own block, so that one ends before the next is set up.
      ScopedEnv env{{"HOME", "/h"}, {"XDG_CONFIG_HOME", std::nullopt}};
      std::string config =
          mac ? "/h/Library/Application Support/" + c.macDir : "/h/.config/" + c.linuxDir;
      // value_or turns a failure into a plain mismatch, so the remaining checks still run.
      EXPECT_EQ(config, browserConfigDir(c.browser).value_or("error")) << c.browser;
      EXPECT_EQ(config + "/NativeMessagingHosts", browserHostDir(c.browser).value_or("error"))
          << c.browser;
      EXPECT_EQ(mac ? c.macSystem : c.linuxSystem, browserSystemHostDirs(c.browser)) << c.browser;
    }
    {
      ScopedEnv env{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}};
      // On Linux XDG_CONFIG_HOME replaces ~/.config entirely, giving /c/google-chrome for Chrome;
      // macOS does not read it.
      std::string config = mac ? "/h/Library/Application Support/" + c.macDir : "/c/" + c.linuxDir;
      EXPECT_EQ(config + "/NativeMessagingHosts", browserHostDir(c.browser).value_or("error"))
          << c.browser;
    }
    {
      // XDG_CONFIG_HOME has to be unset as well: on Linux browserDir returns a folder below it
      // before it looks at HOME, and no error would come.
      ScopedEnv env{{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
      Result<std::string> dir = browserHostDir(c.browser);
      ASSERT_FALSE(dir) << c.browser;
      EXPECT_EQ("$HOME is not defined", dir.error().message);
    }
  }
  // The name is looked up before any folder, so this error does not depend on the environment.
  Result<std::string> unknown = browserHostDir("opera");
  ASSERT_FALSE(unknown);
  EXPECT_EQ("unknown browser opera", unknown.error().message);
  // This function has no error to return: an unknown browser looks the same as one without system
  // folders, such as brave.
  EXPECT_TRUE(browserSystemHostDirs("opera").empty());
}

// Firefox keeps its host manifests apart from its profiles, and on Linux below the home folder
// whatever XDG_CONFIG_HOME says.
TEST(Platform, FirefoxFolders) {
  const bool mac = osName() == "darwin";
  EXPECT_EQ(BrowserFamily::firefox, browserFamily("firefox"));
  // Chrome's table entry names no family, so this rests on the default in Browser.
  EXPECT_EQ(BrowserFamily::chromium, browserFamily("chrome"));
  // Runs once with XDG_CONFIG_HOME unset and once with /c; only the first entry of the Linux list
  // below may change between the two.
  for (std::optional<std::string> xdg :
       {std::optional<std::string>(), std::optional<std::string>("/c")}) {
    ScopedEnv env{{"HOME", "/h"}, {"XDG_CONFIG_HOME", xdg}};
    EXPECT_EQ(mac ? "/h/Library/Application Support/Firefox" : "/h/.mozilla",
              browserConfigDir("firefox").value_or("error"));
    EXPECT_EQ(mac ? "/h/Library/Application Support/Mozilla/NativeMessagingHosts"
                  : "/h/.mozilla/native-messaging-hosts",
              browserHostDir("firefox").value_or("error"));
    // A new profile lies below the configuration folder, the manifests stay in ~/.mozilla.
    const std::vector<std::string> none{"error"};
    // The order matters: the second configuration folder comes first, then the one
    // browserConfigDir gives. With /c on Linux that is /c/mozilla, then /h/.mozilla.
    const std::vector<std::string> firefoxConfigs =
        mac ? std::vector<std::string>{"/h/Library/Application Support/Firefox"}
            : std::vector<std::string>{xdg ? "/c/mozilla" : "/h/.config/mozilla", "/h/.mozilla"};
    EXPECT_EQ(firefoxConfigs, browserConfigDirs("firefox").value_or(none));
    // A browser without otherUserDir must yield exactly one folder, the same that browserConfigDir
    // names.
    const std::vector<std::string> chromeConfigs{browserConfigDir("chrome").value_or("error")};
    EXPECT_EQ(chromeConfigs, browserConfigDirs("chrome").value_or(none));
  }
  EXPECT_EQ(
      std::vector<std::string>{mac ? "/Library/Application Support/Mozilla/NativeMessagingHosts"
                                   : "/usr/lib/mozilla/native-messaging-hosts"},
      browserSystemHostDirs("firefox"));
  // On Linux /c/mozilla can be formed without HOME, but ~/.mozilla cannot; browserConfigDirs must
  // then fail as a whole and not return a partial list.
  ScopedEnv env{{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", "/c"}};
  EXPECT_EQ("$HOME is not defined", browserHostDir("firefox").error().message);
  EXPECT_EQ("$HOME is not defined", browserConfigDirs("firefox").error().message);
  EXPECT_EQ("unknown browser opera", browserConfigDirs("opera").error().message);
}
