// The program's version and protocol number, and the browser extensions allowed to start the host.
#pragma once

#include <array>
#include <string_view>

#include "project_version.h"  // kVersion, from the project version in CMakeLists.txt

inline constexpr int kProtocolVersion = 1;

// In this order: the caller check tries them in turn and install writes them in turn.
inline constexpr std::array<std::string_view, 2> allowedExtensionIDs = {
    "oklnpbdgaifmhcejkpobnlgafcdmhiej",
    "cegikmoabdfhjlnpacegikmobdfhjlnp",
};
