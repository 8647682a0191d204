// Text helpers shared by the whole program: quoting as %q, number formatting (%g, fixed
// decimals), Unicode white space trimming and field splitting, and UTF-8 walking.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One decoded character. An invalid or truncated sequence gives valid=false and size 1.
struct Rune {
  char32_t value;
  size_t size;
  bool valid;
};

// Decodes the character at the start of s (which must not be empty).
Rune decodeRune(std::string_view s);
void appendUTF8(std::string& out, char32_t r);
// Replaces each byte that is not part of valid UTF-8 with U+FFFD.
std::string toValidUTF8(std::string_view s);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the space separators.
bool isSpace(char32_t r);
std::string_view trimSpace(std::string_view s);
std::vector<std::string_view> fields(std::string_view s);
// Takes the first line (up to "\n", which is dropped) off the front of rest and returns it.
std::string_view nextLine(std::string_view& rest);
// s with the ASCII letters A-Z in lower case and every other byte as it was.
std::string asciiLower(std::string_view s);
// The value of one hexadecimal digit (either case), or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %q: double quotes, backslash escapes for quotes, backslashes and whatever is not printable.
std::string quote(std::string_view s);
// Text from files and tools as a terminal may show it: each control (Cc) and format (Cf)
// character, escape sequences and bidi overrides included, written as "\x" and two lower-case
// hexadecimal digits below U+0080, else "\u" and four or "\U" and eight (\x1b, \x09, \u009b,
// \u202e); each byte that is not valid UTF-8 as U+FFFD; everything else unchanged.
std::string showable(std::string_view s);
// How appendShortest writes a number: without an exponent while the power of ten of its first
// digit lies in [minPlainExp, maxPlainExp), otherwise as "d.ddde+x" with at least expDigits
// digits of exponent.
struct FloatStyle {
  int minPlainExp;
  int maxPlainExp;
  int expDigits;
};
// Appends the shortest decimal digits that read back as the same double, in the given style:
// "1234.5", "0.0012345", "12345000", "1.2345e+03", "1e-7"; zero as "0" or "-0". v must be finite.
void appendShortest(std::string& out, double v, FloatStyle style);

// std::from_chars for a double in the text [first, last) (the decimal forms: digits, an optional
// fraction and exponent, a leading minus): overflow, and underflow to zero, give
// result_out_of_range and leave v unchanged.
std::from_chars_result readDouble(const char* first, const char* last, double& v);

// %g: the shortest form that reads back as the same double; exponent from 1e6 up and below 1e-4.
std::string numberText(double v);
// %.Nf, correctly rounded.
std::string fixed(double v, int decimals);
// The texts with sep between each two: "a, b, c".
std::string join(const std::vector<std::string>& items, std::string_view sep);
// %v of a list of texts: "[a b c]".
std::string bracketedList(const std::vector<std::string>& items);
