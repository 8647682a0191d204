// The program's version and protocol number.
#pragma once

#include <string_view>

#include "project_version.h"  // kVersion, from the project version in CMakeLists.txt

inline constexpr int kProtocolVersion = 1;
