// `make install` and the package, staged with DESTDIR: the system-wide manifests land in the
// folders that the program itself names (browserSystemHostDirs, asked through host_manifest), each
// a link to the manifest of its browser's family, byte for byte what `install` writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "build_mode.h"
#include "caller.h"
#include "install.h"
#include "platform.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

TEST(InstallLayout, SystemManifestsWhereTheProgramSays) {
  const fs::path build = fs::path(HELPER_EXE).parent_path();
  if (!fs::exists(HOST_MANIFEST_EXE)) GTEST_SKIP() << "host_manifest is not built";
  if (testutil::readFile(build / "CMakeCache.txt").find("HELPER_SYSTEM_MANIFESTS:BOOL=ON") ==
      std::string::npos) {
    GTEST_SKIP() << "this build installs no system-wide manifests";
  }
  testutil::TempDir stage;
  testutil::RunOptions o;
  o.program = HELPER_CMAKE;
  o.args = {"--install", build.string(), "--prefix", "/usr"};
  o.env = {{"DESTDIR", stage.path()}};
  testutil::RunResult r = testutil::run(o);
  ASSERT_EQ(0, r.status) << r.out << r.err;

  const std::string exe = "/usr/libexec/label-helper/helper";
  ASSERT_TRUE(fs::is_regular_file(stage / "usr/libexec/label-helper/helper"));
  // The PDF reader beside it, where the helper loads it from.
  EXPECT_EQ(kPdfLibraryLinked,
            fs::is_regular_file(stage / "usr/libexec/label-helper/label-helper-pdf.so"));
  std::set<std::string> want;
  for (const Browser& b : knownBrowsers()) {
    for (const std::string& dir : browserSystemHostDirs(b.name)) {
      const std::string link = manifestPath(dir, hostName);
      want.insert(link);
      const fs::path staged = stage / link.substr(1);
      ASSERT_TRUE(fs::is_symlink(staged)) << link;
      // The link as the installed system reads it: absolute targets below the stage.
      fs::path target = fs::read_symlink(staged);
      fs::path resolved = target.is_absolute() ? fs::path(stage / target.string().substr(1))
                                               : staged.parent_path() / target;
      EXPECT_EQ(manifestJSON(exe, builtInIDs(b.family), b.family).value_or("error"),
                testutil::readFile(resolved))
          << link << " -> " << target;
      // Within /usr the link is relative, as Debian's policy asks.
      EXPECT_EQ(link.starts_with("/usr/"), target.is_relative()) << link << " -> " << target;
    }
  }
  EXPECT_TRUE(want.contains("/usr/lib/mozilla/native-messaging-hosts/com.brivel.helper.json") ||
              osName() == "darwin");
  // No manifest anywhere else.
  std::set<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(stage.path())) {
    if (e.path().filename() == "com.brivel.helper.json" && fs::is_symlink(e.symlink_status())) {
      got.insert("/" + e.path().lexically_relative(stage.path()).string());
    }
  }
  EXPECT_EQ(want, got);
}

}  // namespace
