/*
 * Tests how the host tells who started it, from the bare argument list to the manifests in the
 * user's home folder. Tables of cases run through isHostStart, callerOf and callerAllowed, and
 * then through the built-in lists, the developer setting and the ID shapes on their own. The last
 * test writes manifests to disk and follows them from registeredIDs through registeredID to
 * callerAllowed. Wherever callerAllowed or registeredIDs is called, HOME must first point to a
 * temporary folder, or the machine's own registrations could change the result.
 */
#include "caller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install.h"
#include "testutil.h"

namespace {

const std::string kManifest = "/usr/lib/mozilla/native-messaging-hosts/com.brivel.helper.json";
const std::string kAddon(allowedAddonIDs[0]);
const std::string kOrigin = "chrome-extension://" + std::string(allowedExtensionIDs[0]) + "/";

// Which argument lists are a browser's start, and which caller each names.
TEST(Caller, StartsAndTheirCallers) {
  struct Case {
    std::vector<std::string> args;
    bool hostStart;
    std::string caller;  // "chromium ID", "firefox ID", or "" for none
    bool allowed;
  };
  // hostStart and allowed part ways on purpose: "--parent-window=3" alone is a browser's start but
  // names no caller, so it is refused. The slash after the add-on ID is refused too, because
  // callerAllowed strips one for Chromium only.
  const Case cases[] = {
      // Chromium, as ever: any argument with the origin or the parent window.
      {{kOrigin}, true, "chromium " + kOrigin.substr(19), true},
      {{"list", "--parent-window=3"}, true, "", false},
      {{"--parent-window=1", kOrigin, "chrome-extension://x/"},
       true,
       "chromium " + kOrigin.substr(19),
       true},
      {{"chrome-extension://x/", kOrigin}, true, "chromium x/", false},
      // Firefox: exactly the manifest's absolute path and the add-on's ID.
      {{kManifest, kAddon}, true, "firefox " + kAddon, true},
      {{"/com.brivel.helper.json", kAddon}, true, "firefox " + kAddon, true},
      {{kManifest, "other@example.com"}, true, "firefox other@example.com", false},
      {{kManifest, ""}, true, "firefox ", false},
      {{kManifest, kAddon + "/"}, true, "firefox " + kAddon + "/", false},
      {{kManifest, "LABEL-HELPER@brivel.com"}, true, "firefox LABEL-HELPER@brivel.com", false},
      // A Chromium origin wins over the Firefox form.
      {{kManifest, kOrigin}, true, "chromium " + kOrigin.substr(19), true},
      // Not a start: these keep their result as subcommands or wrong usage.
      {{kManifest}, false, "", false},
      {{kManifest, kAddon, "x"}, false, "", false},
      {{"com.brivel.helper.json", kAddon}, false, "", false},
      {{"./com.brivel.helper.json", kAddon}, false, "", false},
      {{"/x/com.brivel.helper.json.bak", kAddon}, false, "", false},
      {{"/x/xcom.brivel.helper.json", kAddon}, false, "", false},
      {{"/x/com.morva.helper.json", kAddon}, false, "", false},
      {{"install", kManifest}, false, "", false},
      {{"version", kAddon}, false, "", false},
      {{}, false, "", false},
  };
  // A home folder with no registration: only the built-in IDs are allowed.
  testutil::TempDir home;
  testutil::ScopedEnv env{{"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}};
  for (const Case& c : cases) {
    std::string input = testing::PrintToString(c.args);
    EXPECT_EQ(c.hostStart, isHostStart(c.args)) << input;
    std::optional<Caller> caller = callerOf(c.args);
    // Stays empty when there is no caller. That cannot be mistaken for a caller with an empty ID,
    // which still gives "firefox " with its space.
    std::string got;
    if (caller) {
      got = (caller->family == BrowserFamily::firefox ? "firefox " : "chromium ") + caller->id;
    }
    EXPECT_EQ(c.caller, got) << input;
    EXPECT_EQ(c.allowed, callerAllowed(c.args)) << input;
  }
}

// admittedID compares whole IDs within one family, so a closing "/" or the other family's ID
// fails; callerAllowed has to strip the slash before it asks.
TEST(Caller, AdmissionByFamily) {
  struct Case {
    BrowserFamily family;
    std::string id;
    bool admitted;
  };
  const Case cases[] = {
      {BrowserFamily::chromium, std::string(allowedExtensionIDs[0]), true},
      {BrowserFamily::chromium, std::string(allowedExtensionIDs[1]), true},
      {BrowserFamily::chromium, std::string(allowedExtensionIDs[0]) + "/", false},
      {BrowserFamily::chromium, kAddon, false},
      {BrowserFamily::firefox, kAddon, true},
      {BrowserFamily::firefox, std::string(allowedExtensionIDs[0]), false},
      {BrowserFamily::firefox, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.admitted, admittedID(c.family, c.id)) << c.id;

  // Vector equality also fixes the order. The extra parentheses keep the comma inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ((std::vector<std::string>{"oklnpbdgaifmhcejkpobnlgafcdmhiej",
                                      "cegikmoabdfhjlnpacegikmobdfhjlnp"}),
            builtInIDs(BrowserFamily::chromium));
  EXPECT_EQ(std::vector<std::string>{"label-helper@brivel.com"},
            builtInIDs(BrowserFamily::firefox));
}

TEST(Caller, DeveloperSetting) {
  // Any non-empty value switches the setting on, so "0" does as well; an empty one counts as
  // unset.
  for (auto [value, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"", false}, {"0", true}, {"yes", true}}) {
    testutil::ScopedEnv env{{"LABEL_HELPER_DEV", value}};
    EXPECT_EQ(want, anyCallerAdmitted()) << value.value_or("(unset)");
  }
}

TEST(Caller, IDShapes) {
  struct Case {
    std::string id;
    bool extension;
    bool addon;
  };
  // The edges of each shape: "q" is one letter past "p", and 250 letters plus the 5 bytes of
  // "@b.cd" make 255, the longest add-on ID, while 251 make 256. "@sample" passes because the name
  // may be empty but not the domain. The UUID with its last dash moved still has 38 bytes, but
  // fails at index 9, where a dash must stand.
  const Case cases[] = {
      {"oklnpbdgaifmhcejkpobnlgafcdmhiej", true, false},
      {"abcdefghijklmnopabcdefghijklmnop", true, false},
      {"abcdefghijklmnopabcdefghijklmnoq", false, false},
      {"abcdefghijklmnopabcdefghijklmno", false, false},
      {"abcdefghijklmnopabcdefghijklmnopa", false, false},
      {"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", false, false},
      {"", false, false},
      {"label-helper@brivel.com", false, true},
      {"Sample_1.x@Example-Org.test", false, true},
      {"@sample", false, true},
      {"sample@", false, false},
      {"sample", false, false},
      {"sam ple@example.org", false, false},
      {"sample@exam@ple.org", false, false},
      {"sample@example.org\n", false, false},
      {std::string(250, 'a') + "@b.cd", false, true},
      {std::string(251, 'a') + "@b.cd", false, false},
      {"{01234567-89ab-cdef-0123-456789ABCDEF}", false, true},
      {"{01234567-89ab-cdef-0123-456789abcde}", false, false},
      {"{01234567-89ab-cdef-0123-456789abcdeg}", false, false},
      {"{0123456789ab-cdef-0123-456789abcdef-}", false, false},
      {"01234567-89ab-cdef-0123-456789abcdef", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.extension, isExtensionID(c.id)) << c.id;
    EXPECT_EQ(c.addon, isAddonID(c.id)) << c.id;
  }
}

// The registration read back from the user's own manifests, and only from files that no one
// else could have written.
TEST(Caller, RegisteredIDs) {
  namespace fs = std::filesystem;
  // Well shaped but not built in, so callerAllowed can admit it only through a manifest.
  const std::string own = "abcdefghijklmnopabcdefghijklmnop";
  testutil::TempDir home;
  testutil::ScopedEnv env{{"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}};
  // The folders are worked out from the environment, so this must come after env is set. The file
  // name has to be the one that readOwnManifest opens, the host's name plus ".json".
  const std::string chromium = *browserHostDir("chromium") + "/com.brivel.helper.json";
  const std::string firefox = *browserHostDir("firefox") + "/com.brivel.helper.json";
  fs::create_directories(fs::path(chromium).parent_path());
  fs::create_directories(fs::path(firefox).parent_path());
  const std::string origins =
      *manifestJSON("/x/helper", {std::string(allowedExtensionIDs[0]), own});
  const std::string chromiumStart = "chrome-extension://" + own + "/";
  // The path only gives the start its Firefox form. callerAllowed takes the ID from the second
  // argument and finds the manifest through registeredIDs, not through this path.
  const std::string addonStart = *browserHostDir("firefox") + "/com.brivel.helper.json";

  struct Case {
    std::string name;
    std::string text;  // Chromium's manifest
    mode_t mode;
    std::vector<std::string> want;
  };
  std::string padded = origins;
  // Brings the text to exactly kRegisteredManifestLimit: 300 bytes, say, would get 16384 - 300 =
  // 16084 spaces. The manifest must be shorter than the limit, or the unsigned subtraction would
  // wrap.
  padded.insert(padded.size() - 1, kRegisteredManifestLimit - padded.size(), ' ');
  // In the case of other shapes, the first entry holds the right ID but lacks the closing "/", so
  // it is skipped and the ID comes back once, from the last entry.
  const Case cases[] = {
      {"as install writes it", origins, 0644, {std::string(allowedExtensionIDs[0]), own}},
      {"read-only", origins, 0400, {std::string(allowedExtensionIDs[0]), own}},
      {"writable by its group", origins, 0664, {}},
      {"writable by others", origins, 0646, {}},
      {"at the limit", padded, 0644, {std::string(allowedExtensionIDs[0]), own}},
      {"one byte over the limit", padded + " ", 0644, {}},
      {"another host's",
       "{\"name\": \"com.other\", \"allowed_origins\": [\"chrome-extension://" + own + "/\"]}",
       0644,
       {}},
      {"entries of other shapes left out",
       "{\"name\": \"com.brivel.helper\", \"allowed_origins\": [\"chrome-extension://" + own +
           "\", \"https://" + own +
           "/\", 7, \"chrome-extension://ABC/\", "
           "\"chrome-extension://" +
           own + "/\"]}",
       0644,
       {own}},
      {"not JSON", "{\"name\": \"com.brivel.helper\", \"allowed_origins\": [", 0644, {}},
  };
  for (const Case& c : cases) {
    // A fresh file for each case: the one left by the read-only case has mode 0400, which an
    // ordinary user could not open for writing.
    fs::remove(chromium);
    testutil::writeFile(chromium, c.text);
    // Set explicitly, as the mode of a new file depends on the umask. A failure ends the test,
    // since the checks below would judge the wrong mode.
    ASSERT_EQ(0, ::chmod(chromium.c_str(), c.mode));
    EXPECT_EQ(c.want, registeredIDs("chromium")) << c.name;
    // Where IDs are expected, own is the last of them. The test for empty comes first because
    // back() on an empty vector is undefined.
    EXPECT_EQ(!c.want.empty() && c.want.back() == own, registeredID(BrowserFamily::chromium, own))
        << c.name;
    EXPECT_EQ(!c.want.empty() && c.want.back() == own, callerAllowed({chromiumStart})) << c.name;
    // Firefox's registration is its own.
    EXPECT_FALSE(registeredID(BrowserFamily::firefox, own)) << c.name;
  }
  EXPECT_TRUE(registeredIDs("chrome").empty());

  // A link to the manifest, however good the file it leads to, is not the registration.
  fs::remove(chromium);
  testutil::writeFile(home / "elsewhere.json", origins);
  // The file it leads to is valid, so the refusal comes from the link itself: O_NOFOLLOW makes
  // openat fail on it.
  fs::create_symlink(home / "elsewhere.json", chromium);
  EXPECT_TRUE(registeredIDs("chromium").empty());
  EXPECT_FALSE(callerAllowed({chromiumStart}));

  // Firefox: the add-on IDs as they stand.
  testutil::writeFile(
      firefox, *manifestJSON("/x/helper",
                             {std::string(allowedAddonIDs[0]), "sample@example.org", "not an id"},
                             BrowserFamily::firefox));
  EXPECT_EQ((std::vector<std::string>{std::string(allowedAddonIDs[0]), "sample@example.org"}),
            registeredIDs("firefox"));
  EXPECT_TRUE(callerAllowed({addonStart, "sample@example.org"}));
  EXPECT_FALSE(callerAllowed({addonStart, "other@example.org"}));
  // This ID stands in the manifest, yet isAddonID rejects its spaces before any manifest is
  // searched.
  EXPECT_FALSE(callerAllowed({addonStart, "not an id"}));
  // The family comes from the form of the start, so an add-on ID in a Chromium origin fails
  // isExtensionID and Firefox's registration does not help it.
  EXPECT_FALSE(callerAllowed({"chrome-extension://sample@example.org/"}));

  // A file of another user's in the user's own folder.
  if (::geteuid() == 0) {
    // Giving a file away takes root, hence the condition. Any owner but the effective user would
    // do. Root can still read the file, so it is the owner check that turns the result of the same
    // start from allowed to refused.
    ASSERT_EQ(0, ::chown(firefox.c_str(), 65534, 65534));
    EXPECT_TRUE(registeredIDs("firefox").empty());
    EXPECT_FALSE(callerAllowed({addonStart, "sample@example.org"}));
  }
}

}  // namespace
