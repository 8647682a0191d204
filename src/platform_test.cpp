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
    std::optional<std::string> home, xdgState, xdgConfig, tmpdir;
    std::string wantLog, wantConfig, wantChrome, wantTest;  // on Linux
    std::string macLog, macConfig, macChrome;
  };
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
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ".local/state/LabelHelper", "/tmp",
       "error $HOME is not defined", "Desktop/Test labels", "Library/Logs/LabelHelper", "/tmp",
       "error $HOME is not defined"},
      {"", "", "", "/var/t", ".local/state/LabelHelper", "/var/t", "error $HOME is not defined",
       "Desktop/Test labels", "Library/Logs/LabelHelper", "/var/t", "error $HOME is not defined"},
      {"", "/s", "/c", "", "/s/LabelHelper", "/c/LabelHelper",
       "/c/google-chrome/NativeMessagingHosts", "Desktop/Test labels", "Library/Logs/LabelHelper",
       "/tmp", "error $HOME is not defined"},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"HOME", c.home},
                  {"XDG_STATE_HOME", c.xdgState},
                  {"XDG_CONFIG_HOME", c.xdgConfig},
                  {"TMPDIR", c.tmpdir}};
    Result<std::string> chrome = chromeHostDir();
    std::string gotChrome = chrome ? *chrome : "error " + chrome.error().message;
    std::string where =
        "HOME=" + c.home.value_or("(unset)") + " XDG_STATE_HOME=" + c.xdgState.value_or("(unset)");
    EXPECT_EQ(mac ? c.macLog : c.wantLog, logDir()) << where;
    EXPECT_EQ(mac ? c.macConfig : c.wantConfig, configDir()) << where;
    EXPECT_EQ(mac ? c.macChrome : c.wantChrome, gotChrome) << where;
    EXPECT_EQ(c.wantTest, defaultTestDir()) << where;
    EXPECT_EQ(c.home.value_or(""), homeDir()) << where;
  }
}

TEST(Platform, ExecutablePathIsThisProgram) {
  Result<std::string> path = executablePath();
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_TRUE(path->starts_with('/')) << *path;
  EXPECT_TRUE(path->ends_with("/helper_unit_tests")) << *path;
}

TEST(Platform, Names) {
  EXPECT_TRUE(osName() == "linux" || osName() == "darwin") << osName();
  EXPECT_TRUE(archName() == "amd64" || archName() == "arm64") << archName();
}
