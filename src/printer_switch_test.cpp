#include "printer_switch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_backend.h"
#include "file_backend.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::ScopedEnv;
using testutil::TempDir;

namespace {

using testutil::BackendCall;
using testutil::FakeBackend;

// The file names in a folder, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Switching on and off, with HOME and the XDG folders inside a temporary folder.
class TestPrinterSwitch : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{{"HOME", home.path()},
                {"XDG_CONFIG_HOME", std::nullopt},
                {"LABEL_HELPER_TEST_DIR", std::nullopt}};

  std::string marker() { return home / ".config/LabelHelper/test-printer.txt"; }

  // The test folder of the backend that withTestPrinter builds, or "" when it is off.
  std::string built() {
    std::vector<BackendCall> calls;
    auto real = std::make_unique<FakeBackend>(&calls);
    Backend* raw = real.get();
    auto backend = withTestPrinter(std::move(real));
    if (backend.get() == raw) return "";
    auto* file = dynamic_cast<FileBackend*>(backend.get());
    return file ? file->dir() : "not a FileBackend";
  }
};

TEST_F(TestPrinterSwitch, OnWritesTheMarkerAndOffRemovesIt) {
  EXPECT_EQ(home / ".config/LabelHelper/test-printer.txt", testMarker());
  EXPECT_EQ("", built());

  auto on = setTestPrinter(true);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(home / "Desktop/Test labels", *on);
  EXPECT_EQ(home / "Desktop/Test labels", readFile(marker()));
  EXPECT_FALSE(fs::exists(home / "Desktop/Test labels"));

  EXPECT_EQ(home / "Desktop/Test labels", built());
  EXPECT_TRUE(fs::is_directory(home / "Desktop/Test labels"));

  testutil::writeFile(home / "Desktop/Test labels/label.png", "kept");
  EXPECT_EQ("", setTestPrinter(false));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ("kept", readFile(home / "Desktop/Test labels/label.png"));
  EXPECT_EQ("", built());
  // Already off: still a success.
  EXPECT_EQ("", setTestPrinter(false));
}

TEST_F(TestPrinterSwitch, MarkerContentIsTrimmed) {
  fs::create_directories(home / ".config/LabelHelper");
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {home / "labels\n", home / "labels"},
      {"  " + home / "two words \r\n\t", home / "two words"},
      {"", ""},
      {" \n\t ", ""},
  };
  for (const auto& c : cases) {
    testutil::writeFile(marker(), c.content);
    EXPECT_EQ(c.want, built()) << c.content;
  }
}

TEST_F(TestPrinterSwitch, EnvironmentOverridesTheMarker) {
  ASSERT_TRUE(setTestPrinter(true));
  {
    ScopedEnv dir{{"LABEL_HELPER_TEST_DIR", home / "from env/deep"}};
    EXPECT_EQ(home / "from env/deep", built());
    EXPECT_TRUE(fs::is_directory(home / "from env/deep"));
  }
  ASSERT_TRUE(setTestPrinter(false));
  {
    // Not trimmed, and on without any marker.
    ScopedEnv dir{{"LABEL_HELPER_TEST_DIR", home / "spaced "}};
    EXPECT_EQ(home / "spaced ", built());
  }
  {
    ScopedEnv empty{{"LABEL_HELPER_TEST_DIR", ""}};
    EXPECT_EQ("", built());
  }
}

TEST_F(TestPrinterSwitch, ConfigFolderFollowsXdgConfigHome) {
  {
    ScopedEnv xdg{{"XDG_CONFIG_HOME", home / "xdg"}};
    EXPECT_EQ(home / "xdg/LabelHelper/test-printer.txt", testMarker());
    ASSERT_TRUE(setTestPrinter(true));
    EXPECT_EQ(home / "Desktop/Test labels", readFile(home / "xdg/LabelHelper/test-printer.txt"));
  }
  {
    ScopedEnv relative{{"XDG_CONFIG_HOME", "relative/xdg"}};
    EXPECT_EQ(marker(), testMarker());
  }
}

TEST_F(TestPrinterSwitch, FailuresAreReported) {
  // The configuration folder cannot be made where a file stands.
  testutil::writeFile(home / ".config", "");
  auto on = setTestPrinter(true);
  ASSERT_FALSE(on);
  EXPECT_EQ("mkdir " + home / ".config/LabelHelper" + ": Not a directory", on.error().message);
  fs::remove(home / ".config");

  // A folder at the marker's place cannot be replaced; the new content goes nowhere.
  fs::create_directories(marker());
  on = setTestPrinter(true);
  ASSERT_FALSE(on);
  EXPECT_EQ("rename " + marker() + ": Is a directory", on.error().message);
  EXPECT_EQ(std::vector<std::string>{"test-printer.txt"}, names(home / ".config/LabelHelper"));
}

// The marker is replaced in one step: what stood at its place, a link included, is replaced and
// never written through, and nothing else is left in the folder.
TEST_F(TestPrinterSwitch, OnReplacesWhateverStoodAtTheMarker) {
  TempDir elsewhere;
  testutil::writeFile(elsewhere / "target", "keep");
  fs::create_directories(home / ".config/LabelHelper");
  fs::create_symlink(elsewhere / "target", marker());
  ASSERT_TRUE(setTestPrinter(true));
  EXPECT_EQ("keep", readFile(elsewhere / "target"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker())));
  EXPECT_EQ(home / "Desktop/Test labels", readFile(marker()));

  testutil::writeFile(marker(), "an old and longer content, replaced whole");
  ASSERT_TRUE(setTestPrinter(true));
  EXPECT_EQ(home / "Desktop/Test labels", readFile(marker()));
  EXPECT_EQ(std::vector<std::string>{"test-printer.txt"}, names(home / ".config/LabelHelper"));

  mode_t old = ::umask(022);
  ASSERT_TRUE(setTestPrinter(true));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(0, ::stat(marker().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

}  // namespace
