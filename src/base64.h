// Base64 decoding of the label data that the add-on sends: the standard alphabet with "="
// padding required; carriage returns and line feeds are skipped wherever they stand.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The decoded bytes, or std::nullopt when the text holds a character outside the alphabet
// (other than CR and LF) or is wrongly padded. Leftover bits in the last group are not checked.
std::optional<std::string> decodeBase64(std::string_view text);

// The length decodeBase64 would return, found from the text alone without decoding it (the
// characters other than CR and LF, three bytes for every four, less one per "="), or
// std::nullopt when decodeBase64 would refuse the text. Memory stays constant whatever the size.
std::optional<size_t> decodedBase64Length(std::string_view text);
