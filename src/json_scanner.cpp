#include "json_scanner.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "text.h"

namespace json {
namespace {

// Bytes that a string run can hold without a closer look: printable ASCII but '"' and '\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// Whether any of the eight bytes is '"', '\', below 0x20 or from 0x80 up (zero-byte test of
// each comparison, exact as to whether any byte matches).
bool hasSpecialByte(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
  uint64_t t =
      ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((x - ones * 0x20) & ~x) | x;
  return (t & highs) != 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a syntactically valid JSON number is below 1 in magnitude (and not zero).
bool belowOne(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  int64_t intDigits = 0, firstNonZero = -1, index = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++index, ++intDigits) {
    if (s[i] != '0' && firstNonZero < 0) firstNonZero = index;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++index) {
      if (s[i] != '0' && firstNonZero < 0) firstNonZero = index;
    }
  }
  if (firstNonZero < 0) return true;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    for (; i < s.size(); ++i) {
      exp = std::min<int64_t>(exp * 10 + (s[i] - '0'), int64_t{1} << 40);
    }
    if (negative) exp = -exp;
  }
  // The value lies in [10^m, 10^(m+1)) with m as below.
  return intDigits - 1 - firstNonZero + exp < 0;
}

}  // namespace

bool Scanner::scanNumber(std::string_view& text, bool& integral) {
  const char* start = p_;
  auto skipDigits = [&] {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  };
  integral = true;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ == end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    skipDigits();
  } else {
    return false;
  }
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    skipDigits();
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    skipDigits();
  }
  text = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Scanner::toInteger(std::string_view number, int64_t& v) {
  const char* end = number.data() + number.size();
  int64_t i = 0;
  auto res = std::from_chars(number.data(), end, i);
  if (res.ec != std::errc() || res.ptr != end) return false;
  v = i;
  return true;
}

bool Scanner::toDouble(std::string_view number, double& v) {
  const char* end = number.data() + number.size();
  double d = 0;
  auto res = readDouble(number.data(), end, d);
  if (res.ptr != end) return false;
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike; a number below 1 in magnitude can only
    // have underflowed, and reads as zero.
    if (!belowOne(number)) return false;
    d = number[0] == '-' ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return false;
  }
  v = d;
  return true;
}

bool Scanner::readNumber(int64_t& v) {
  std::string_view number;
  bool integral = false;
  return scanNumber(number, integral) && integral && toInteger(number, v);
}

bool Scanner::readNumber(double& v) {
  std::string_view number;
  bool integral = false;
  return scanNumber(number, integral) && toDouble(number, v);
}

// Moves past plain bytes, eight at a time while there are eight; a text with a bound stops after
// most bytes.
inline void Scanner::skipPlain(size_t most) {
  const char* stop = static_cast<size_t>(end_ - p_) > most ? p_ + most : end_;
  while (stop - p_ >= 8) {
    uint64_t x;
    std::memcpy(&x, p_, 8);
    if (hasSpecialByte(x)) break;
    p_ += 8;
  }
  while (p_ < stop && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
}

Scanner::Text Scanner::readText(std::string& out, size_t limit, std::string_view replacement) {
  const size_t most = limit == std::string::npos ? limit : limit + 1 - std::min(limit, out.size());
  const char* run = p_;
  skipPlain(most);
  if (static_cast<size_t>(p_ - run) >= most) return Text::kTooLong;
  if (p_ < end_ && *p_ == '"') {  // the common case: nothing to decode
    out.append(run, p_);
    ++p_;
    return Text::kDone;
  }
  out.reserve(out.size() + rawLength(most));
  for (;;) {
    out.append(run, p_);
    if (p_ == end_) return Text::kBad;
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return Text::kDone;
    }
    if (c == '\\') {
      if (!escape(out)) return Text::kBad;
    } else if (c < 0x20) {
      return Text::kBad;
    } else {  // c >= 0x80
      Rune r = decodeRune(std::string_view(p_, end_ - p_));
      if (r.valid) {
        out.append(p_, r.size);
      } else {
        out += replacement;
      }
      p_ += r.size;
    }
    if (out.size() > limit) return Text::kTooLong;
    run = p_;
    const size_t room = limit == std::string::npos ? limit : limit + 1 - out.size();
    skipPlain(room);
    if (static_cast<size_t>(p_ - run) >= room) return Text::kTooLong;
  }
}

// The decoded bytes are written over the ones already read: each run of plain bytes moves back
// by what the escapes and invalid bytes before it saved.
bool Scanner::readTextInPlace(std::string_view replacement, std::string_view& text) {
  char* const start = buf_ + (p_ - begin_);
  char* w = start;
  for (;;) {
    const char* run = p_;
    skipPlain();
    if (w != run) std::memmove(w, run, static_cast<size_t>(p_ - run));
    w += p_ - run;
    if (p_ == end_) return false;
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      text = std::string_view(start, static_cast<size_t>(w - start));
      return true;
    }
    if (c < 0x20) return false;
    std::string piece;  // at most four bytes, held without allocation
    if (c == '\\') {
      if (!escape(piece)) return false;
    } else {  // c >= 0x80
      Rune r = decodeRune(std::string_view(p_, end_ - p_));
      piece = r.valid ? std::string(p_, r.size) : std::string(replacement);
      p_ += r.size;
    }
    std::memcpy(w, piece.data(), piece.size());
    w += piece.size();
  }
}

// The number of bytes from here to the closing quote (or the end), but at most most: room
// enough for the decoded text unless it holds invalid bytes that grow (to U+FFFD's three).
inline size_t Scanner::rawLength(size_t most) const {
  const char* q = p_;
  const char* stop = static_cast<size_t>(end_ - p_) > most ? p_ + most : end_;
  while (q < stop && *q != '"') q += (*q == '\\' && end_ - q > 1) ? 2 : 1;
  return std::min(static_cast<size_t>(q - p_), most);
}

bool Scanner::hex4(const char* q, char32_t& v) const {
  if (end_ - q < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(q[i]);
    if (h < 0) return false;
    v = v << 4 | static_cast<char32_t>(h);
  }
  return true;
}

// One escape, its backslash at the position, decoded onto out.
bool Scanner::escape(std::string& out) {
  ++p_;  // '\'
  if (p_ == end_) return false;
  char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  char32_t r = 0;
  if (!hex4(p_, r)) return false;
  p_ += 4;
  if (r >= 0xD800 && r <= 0xDFFF) {
    // A high surrogate and a low one written next to each other make one character; any
    // other surrogate stands alone and becomes U+FFFD. The next escape is read on its own.
    char32_t low = 0;
    if (r <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 2, low) &&
        low >= 0xDC00 && low <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      p_ += 6;
    } else {
      r = 0xFFFD;
    }
  }
  appendUTF8(out, r);
  return true;
}

bool Scanner::skipString() {
  for (;;) {
    skipPlain();
    if (p_ == end_) return false;
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      ++p_;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          char32_t ignored;
          if (!hex4(p_, ignored)) return false;
          p_ += 4;
          break;
        }
        default:
          return false;
      }
    } else {
      ++p_;  // any byte from 0x80 up; invalid UTF-8 is accepted
    }
  }
}

// The nesting is held in an explicit stack of closing brackets.
bool Scanner::skipValue(size_t maxDepth) {
  std::string closers;
  bool needValue = true;
  for (;;) {
    if (needValue) {
      skipSpace();
      if (p_ == end_) return false;
      char c = *p_;
      if (c == '{' || c == '[') {
        if (closers.size() + 1 > maxDepth) return false;
        closers += c == '{' ? '}' : ']';
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == closers.back()) {
          ++p_;
          closers.pop_back();
        } else if (c == '{' && !memberName()) {
          return false;
        } else {
          continue;  // the first element or member value
        }
      } else if (c == '"') {
        ++p_;
        if (!skipString()) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else {
        std::string_view number;
        bool integral;
        if (!scanNumber(number, integral)) return false;
      }
      needValue = false;
    }
    // After a value: close containers or move on to the next element.
    if (closers.empty()) return true;
    skipSpace();
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      if (closers.back() == '}' && !memberName()) return false;
      needValue = true;
    } else if (*p_ == closers.back()) {
      ++p_;
      closers.pop_back();
    } else {
      return false;
    }
  }
}

// A member name and its colon inside a skipped object.
bool Scanner::memberName() {
  skipSpace();
  if (p_ == end_ || *p_ != '"') return false;
  ++p_;
  if (!skipString()) return false;
  skipSpace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

}  // namespace json
