// Who may start the host. A Chromium browser starts it with the calling extension's origin among
// its arguments ("chrome-extension://ID/", perhaps with "--parent-window=N"); Firefox with exactly
// two: the absolute path of the host manifest it read and the calling add-on's ID. The host
// admits the built-in extensions of each family below, those that the current user's own
// registration names (`install --extension-id ID`, read back from the user's manifests), and any
// caller when LABEL_HELPER_DEV is set; `install` writes the same lists into the manifests and
// `doctor` judges manifests by them.
#pragma once

#include <array>
#include <cstddef>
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

// The shape of a Chromium extension ID: 32 letters from a to p.
bool isExtensionID(std::string_view id);

// The shape of a Firefox add-on ID, as Firefox itself checks it: a UUID in braces
// ("{8-4-4-4-12 hexadecimal digits}") or an e-mail-like ID ("name@domain": letters, digits, "-",
// "." and "_" on both sides, the domain not empty), letters in either case; at most 255 bytes.
bool isAddonID(std::string_view id);

// The largest per-user manifest that registeredIDs reads; one install writes is a few hundred
// bytes.
inline constexpr size_t kRegisteredManifestLimit = 16 * 1024;

// The IDs that the current (effective) user's own registration with the browser names: the
// allowed list of the host's manifest in the browser's per-user folder (Chromium's origins as
// bare IDs), entries of another shape left out, in the manifest's order. Nothing is read, and
// none is returned, unless the folder is reached from the user's base folder through folders of
// the user's own and no link (as install reaches it), and the manifest is a regular file of the
// user's own, no link, writable by neither its group nor others, at most
// kRegisteredManifestLimit bytes, a JSON object that names this host.
std::vector<std::string> registeredIDs(std::string_view browser);

// True when id (bare, as admittedID takes it) is among the registeredIDs of a browser of the
// family.
bool registeredID(BrowserFamily family, std::string_view id);

// True when LABEL_HELPER_DEV is set to a non-empty value: every caller is let in.
bool anyCallerAdmitted();

// True when the start's caller is a built-in extension of its family or one that the user's
// registration names (registeredID): for Chromium the first origin's ID, with or without its
// closing "/". LABEL_HELPER_DEV is not looked at here.
bool callerAllowed(const std::vector<std::string>& args);
