// The program's version and protocol number.
#pragma once

#include <string_view>

inline constexpr std::string_view kVersion = "0.3.0";
inline constexpr int kProtocolVersion = 1;
