// Who may start the host. A Chromium browser starts it with the calling extension's origin among
// its arguments ("chrome-extension://ID/", perhaps with "--parent-window=N"); Firefox with exactly
// two: the absolute path of the host manifest it read and the calling add-on's ID. The host
// admits the built-in extensions of each family below, and any caller when LABEL_HELPER_DEV is
// set; `install` writes the same lists into the manifests and `doctor` judges manifests by them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

// The Chromium extensions allowed to start the host, in this order: the caller check tries them
// in turn and install writes them in turn.
inline constexpr std::array<std::string_view, 2> allowedExtensionIDs = {
    "oklnpbdgaifmhcejkpobnlgafcdmhiej",
    "cegikmoabdfhjlnpacegikmobdfhjlnp",
};

// The Firefox add-ons allowed to start the host: our own add-on's ID.
inline constexpr std::array<std::string_view, 1> allowedAddonIDs = {
    "label-helper@brivel.com",
};

// The built-in IDs of a family, in order.
std::vector<std::string> builtInIDs(BrowserFamily family);

// The extension that a browser's start names: the text after "chrome-extension://" in the first
// argument with that prefix (as given, a closing "/" included), or Firefox's add-on ID.
struct Caller {
  BrowserFamily family;
  std::string id;
};

// True when the arguments are a browser's start of the host: an argument begins with
// "chrome-extension://" or "--parent-window=" (Chromium), or there are exactly two and the first
// is an absolute path whose file name is the host's manifest's (Firefox).
bool isHostStart(const std::vector<std::string>& args);

// The caller that a host start names; none when a Chromium start carries no origin.
std::optional<Caller> callerOf(const std::vector<std::string>& args);

// True when id (a bare extension ID, or an add-on ID) is one of the family's built-in IDs,
// compared as a whole, byte for byte.
bool admittedID(BrowserFamily family, std::string_view id);

// True when LABEL_HELPER_DEV is set to a non-empty value: every caller is let in.
bool anyCallerAdmitted();

// True when the start's caller is a built-in extension of its family: for Chromium the first
// origin is one of them with or without its closing "/". LABEL_HELPER_DEV is not looked at here.
bool callerAllowed(const std::vector<std::string>& args);
