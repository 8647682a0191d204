#include "caller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  for (const Case& c : cases) {
    std::string input = testing::PrintToString(c.args);
    EXPECT_EQ(c.hostStart, isHostStart(c.args)) << input;
    std::optional<Caller> caller = callerOf(c.args);
    std::string got;
    if (caller) {
      got = (caller->family == BrowserFamily::firefox ? "firefox " : "chromium ") + caller->id;
    }
    EXPECT_EQ(c.caller, got) << input;
    EXPECT_EQ(c.allowed, callerAllowed(c.args)) << input;
  }
}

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

  EXPECT_EQ((std::vector<std::string>{"oklnpbdgaifmhcejkpobnlgafcdmhiej",
                                      "cegikmoabdfhjlnpacegikmobdfhjlnp"}),
            builtInIDs(BrowserFamily::chromium));
  EXPECT_EQ(std::vector<std::string>{"label-helper@brivel.com"},
            builtInIDs(BrowserFamily::firefox));
}

TEST(Caller, DeveloperSetting) {
  for (auto [value, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"", false}, {"0", true}, {"yes", true}}) {
    testutil::ScopedEnv env{{"LABEL_HELPER_DEV", value}};
    EXPECT_EQ(want, anyCallerAdmitted()) << value.value_or("(unset)");
  }
}

}  // namespace
