// decodeBase64 over any text: what it accepts has the length that the text announces, and the
// decoded bytes encode and decode back to themselves.
#include <string>

#include "base64.h"
#include "fuzz_util.h"
#include "testutil_base64.h"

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

  std::optional<std::string> again = decodeBase64(testutil::base64(*decoded));
  FUZZ_CHECK(again && *again == *decoded, "round trip");
  return 0;
}
