// Base64 decoding of the label data that the add-on sends: the standard alphabet with "="
// padding required; carriage returns and line feeds are skipped wherever they stand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The decoded bytes, or std::nullopt when the text holds a character outside the alphabet
// (other than CR and LF) or is wrongly padded. Leftover bits in the last group are not checked.
std::optional<std::string> decodeBase64(std::string_view text);
