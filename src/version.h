// What names this program to its peers: its version, its protocol number and the name under which
// the browsers know it as a native messaging host.
#pragma once

#include <string_view>

#include "project_version.h"  // kVersion, from the project version in CMakeLists.txt

inline constexpr int kProtocolVersion = 1;

// The native messaging host's name: the manifests' "name" and file name.
inline constexpr std::string_view hostName = "com.brivel.helper";
