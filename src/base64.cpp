// Written by hand on purpose: the accepted language is fixed exactly (CR and LF skipped anywhere,
// even inside the padding; padding required; leftover bits of the last group not checked), and
// the decoders at hand differ from it: libdeflate has none, and the usual library decoders either
// refuse line breaks, accept missing padding, or reject non-zero leftover bits.
#include "base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = 0xFE;
constexpr uint8_t kSkip = 0xFD;

constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
  t['='] = kPad;
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

uint8_t lookup(char c) { return kTable[static_cast<uint8_t>(c)]; }

// True when nothing but CR and LF stands in s from position i on.
bool onlyLineBreaks(std::string_view s, size_t i) {
  for (; i < s.size(); ++i) {
    if (lookup(s[i]) != kSkip) return false;
  }
  return true;
}

// Runs the text through the grammar once. With kWrite the decoded bytes go to out, which must
// have room for s.size() / 4 * 3 + 3 of them; without it nothing is written and only the length
// is found. Returns the decoded length, or std::nullopt for an invalid text.
template <bool kWrite>
std::optional<size_t> scan(std::string_view s, char* out) {
  size_t w = 0;
  auto put = [&](uint32_t byte) {
    if constexpr (kWrite) out[w] = static_cast<char>(byte);
    ++w;
  };
  const size_t n = s.size();
  size_t i = 0;
  while (true) {
    // Fast path: whole groups of four alphabet characters.
    while (i + 4 <= n) {
      uint8_t a = lookup(s[i]), b = lookup(s[i + 1]), c = lookup(s[i + 2]), d = lookup(s[i + 3]);
      if ((a | b | c | d) & 0xC0) break;
      uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
      put(v >> 16);
      put(v >> 8);
      put(v);
      i += 4;
    }
    // Slow path: one group that holds line breaks, padding or an invalid character, or the end.
    uint8_t q[4];
    int k = 0;
    bool padded = false;
    while (k < 4 && i < n) {
      uint8_t v = lookup(s[i++]);
      if (v == kSkip) continue;
      if (v == kInvalid) return std::nullopt;
      if (v == kPad) {
        // "=" may stand only in the third or fourth place; in the third, a second "=" follows.
        if (k < 2) return std::nullopt;
        if (k == 2) {
          while (i < n && lookup(s[i]) == kSkip) ++i;
          if (i == n || lookup(s[i]) != kPad) return std::nullopt;
          ++i;
        }
        if (!onlyLineBreaks(s, i)) return std::nullopt;
        padded = true;
        break;
      }
      q[k++] = v;
    }
    if (k == 0 && !padded) break;               // the end of the text, on a group boundary
    if (k < 4 && !padded) return std::nullopt;  // a last group without its padding
    uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12;
    if (k > 2) v |= uint32_t{q[2]} << 6;
    if (k > 3) v |= q[3];
    put(v >> 16);
    if (k > 2) put(v >> 8);
    if (k > 3) put(v);
    if (padded) break;
  }
  return w;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view s) {
  std::string out;
  out.resize(s.size() / 4 * 3 + 3);
  std::optional<size_t> length = scan<true>(s, out.data());
  if (!length) return std::nullopt;
  out.resize(*length);
  return out;
}

std::optional<size_t> decodedBase64Length(std::string_view s) { return scan<false>(s, nullptr); }
