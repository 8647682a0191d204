// The low-level reading of JSON text that both decoders of json_read.cpp stand on (requests into
// Requests, documents into Values): white space, literals, numbers, strings with their escapes
// and bounds, and values checked without being kept. A Scanner is a position in one text; each
// method reads from there and moves past what it read. Nothing here knows a request's members.
//
// Strings are where the time goes (Base64 label data of megabytes is the bulk of a print
// request), so their plain bytes are passed eight at a time, and a text of one that is not needed
// afterwards can be decoded where it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace json {

// What invalid UTF-8 and lone surrogates become in a decoded text.
inline constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
  // A text that is the scanner's to change: readTextInPlace may then write into it. It must
  // outlive the scanner and keep its buffer.
  explicit Scanner(std::string& text) : Scanner(std::string_view(text)) { buf_ = text.data(); }

  bool writable() const { return buf_ != nullptr; }
  bool atEnd() const { return p_ == end_; }
  // The byte at the position, which must not be the end.
  char peek() const { return *p_; }
  // Moves past c when it is the next byte.
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Moves past word when the text goes on with it.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A number, -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?: its text, and whether that has
  // neither fraction nor exponent.
  bool scanNumber(std::string_view& text, bool& integral);
  // The value of a number that scanNumber found. As an integer: written as one, within range. As
  // a double: the nearest, a number too large for one failing and one too small reading as zero
  // of its sign.
  static bool toInteger(std::string_view number, int64_t& v);
  static bool toDouble(std::string_view number, double& v);
  // scanNumber and the conversion in one; v is left as it was when either fails.
  bool readNumber(int64_t& v);
  bool readNumber(double& v);

  // How reading a string ended.
  enum class Text {
    kDone,     // read up to and including its closing quote
    kBad,      // not a valid string
    kTooLong,  // its decoded text passes the bound given; the rest is neither read nor checked
  };

  // Decodes a string whose opening quote is consumed, appending to out, up to and including the
  // closing quote; invalid bytes become replacement. Once out would pass limit bytes, reading
  // stops at the run or character that would take it there (so no more than limit bytes, and a
  // character of at most four, are ever appended).
  Text readText(std::string& out, size_t limit, std::string_view replacement);
  // readText without a bound, invalid bytes as U+FFFD.
  bool readString(std::string& out) {
    return readText(out, std::string::npos, kReplacementUTF8) == Text::kDone;
  }
  // readText without a bound in a writable text (see the constructor), decoded over its own
  // bytes: text is then where it ended up, inside the scanner's text. That is safe as long as
  // nothing grows: every escape is longer than what it stands for, a valid character stays as it
  // is, and replacement must be one byte.
  bool readTextInPlace(std::string_view replacement, std::string_view& text);

  // Checks a string whose opening quote is consumed without keeping it; invalid UTF-8 passes.
  bool skipString();
  // Checks one value of any kind without keeping it, arrays and objects nested at most maxDepth
  // levels (the value's own included). Iterative, so any maxDepth is safe.
  bool skipValue(size_t maxDepth);

 private:
  void skipPlain(size_t most = std::string::npos);
  size_t rawLength(size_t most) const;
  bool hex4(const char* q, char32_t& v) const;
  bool escape(std::string& out);
  bool memberName();

  const char* begin_;
  const char* p_;
  const char* end_;
  char* buf_ = nullptr;  // the text, writable, when it is the scanner's to change
};

}  // namespace json
