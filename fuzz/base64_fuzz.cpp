// decodeBase64 over any text: what it accepts has the length that the text announces, and the
// decoded bytes encode and decode back to themselves.
#include <string>

#include "base64.h"
#include "fuzz_util.h"

namespace {

std::string encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::view(data, size);
  std::optional<std::string> decoded = decodeBase64(text);
  if (!decoded) return 0;

  std::string plain;
  for (char c : text) {
    if (c != '\r' && c != '\n') plain += c;
  }
  FUZZ_CHECK(plain.size() % 4 == 0, "accepted a text whose length is not a multiple of 4");
  size_t padding = plain.ends_with("==") ? 2 : plain.ends_with("=") ? 1 : 0;
  FUZZ_CHECK(decoded->size() == plain.size() / 4 * 3 - padding, "decoded length");

  std::optional<std::string> again = decodeBase64(encode(*decoded));
  FUZZ_CHECK(again && *again == *decoded, "round trip");
  return 0;
}
