#include "json_read.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "json.h"
#include "text.h"

namespace json {
namespace {

// Deepest nesting of arrays and objects, the request object itself included.
constexpr size_t kMaxDepth = 10000;
// Nesting allowed in a document that decode keeps whole (it recurses once per level).
constexpr size_t kMaxDocumentDepth = 64;

// Where a member's value goes: a text, a double or an integer field of the request.
using Slot = std::variant<std::string Request::*, double Request::*, int64_t Request::*>;

struct Member {
  std::string_view name;   // lower case
  std::string_view shown;  // as the protocol writes it, for errors
  Slot slot;
  size_t maxBytes = 0;  // a text's bound once decoded; 0 for data and numbers
};

constexpr Member kMembers[] = {
    {"id", "id", &Request::ID, kMaxTextBytes},
    {"cmd", "cmd", &Request::Cmd, kMaxTextBytes},
    {"printer", "printer", &Request::Printer, kMaxTextBytes},
    {"mode", "mode", &Request::Mode, kMaxTextBytes},
    {"data", "data", &Request::Data},
    {"wmm", "wMm", &Request::WMm},
    {"hmm", "hMm", &Request::HMm},
    {"copies", "copies", &Request::Copies},
    {"title", "title", &Request::Title, kMaxTextBytes},
    {"jobid", "jobId", &Request::JobID, kMaxTextBytes},
    {"rotate", "rotate", &Request::Rotate},
    {"key", "key", &Request::Key, kMaxKeyBytes},
};
constexpr size_t kLongestName =
    std::ranges::max(kMembers, {}, [](const Member& m) { return m.name.size(); }).name.size();
// A name decoded to more bytes than this cannot match: each letter of a member's name is at most
// four bytes, whichever character stands for it.
constexpr size_t kMaxNameBytes = kLongestName * 4;

// What a text's invalid UTF-8 bytes become: U+FFFD, or in `data` a question mark. Data is Base64,
// which is ASCII, so any such byte makes it invalid either way; as one byte for one, data decoded
// in the place of its text never outgrows it.
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";
constexpr std::string_view kDataReplacement = "?";

// How reading a string ended.
enum class Text {
  kDone,     // read up to and including its closing quote
  kBad,      // not a valid string
  kTooLong,  // its decoded text passes the bound given; the rest is neither read nor checked
};

// The lower-case ASCII letter that r stands for in a member name, or 0. A character matches a
// letter when its case folding (from utf8proc) is exactly that one letter: an ASCII letter in
// either case, the Kelvin sign (k) and the long s (s). The dotted capital I folds to two
// characters and the dotless i to itself, so neither matches i.
char foldedLetter(char32_t r) {
  if (r < 0x80) {
    if (r >= 'A' && r <= 'Z') return static_cast<char>(r - 'A' + 'a');
    if (r >= 'a' && r <= 'z') return static_cast<char>(r);
    return 0;
  }
  utf8proc_int32_t folded[4];
  int boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), folded, 4,
                                               UTF8PROC_CASEFOLD, &boundclass);
  if (n == 1 && folded[0] >= 'a' && folded[0] <= 'z') return static_cast<char>(folded[0]);
  return 0;
}

// The member of kMembers that a name stands for, or null.
const Member* matchMember(std::string_view key) {
  char folded[kLongestName];
  size_t n = 0;
  for (size_t i = 0; i < key.size();) {
    char c = 0;
    if (static_cast<unsigned char>(key[i]) < 0x80) {  // ASCII, as names nearly always are
      c = foldedLetter(static_cast<unsigned char>(key[i]));
      ++i;
    } else {
      Rune r = decodeRune(key.substr(i));
      i += r.size;
      c = r.valid ? foldedLetter(r.value) : 0;
    }
    if (c == 0 || n == kLongestName) return nullptr;
    folded[n++] = c;
  }
  std::string_view name(folded, n);
  for (const Member& m : kMembers) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Bytes that a string run can hold without a closer look: printable ASCII but '"' and '\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// One pass over the body. Every method returns false on the first violation; the caller turns
// that into error().
class Decoder {
 public:
  explicit Decoder(std::string_view body)
      : begin_(body.data()), p_(body.data()), end_(body.data() + body.size()) {}

  // For a body that the caller gives up: a `data` string is decoded where it stands in the body
  // (dataInBody) and Data is left empty, for the caller to fill. A frame full of label data is
  // then never held twice, whether the data has escapes or not.
  explicit Decoder(std::string& body) : Decoder(std::string_view(body)) { buf_ = body.data(); }
  std::optional<std::string_view> dataInBody() const { return dataInBody_; }

  // Why request failed: "bad request", or the text member that passed its bound.
  std::string error() const {
    if (tooLong_ == nullptr) return "bad request";
    return std::string(tooLong_->shown) + ": longer than " + std::to_string(tooLong_->maxBytes) +
           " bytes";
  }

  // Any one value, whole text: see json::decode.
  bool document(Value& out) {
    if (!value(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

  bool request(Request& req) {
    skipSpace();
    if (p_ == end_) return false;
    if (*p_ == 'n') {
      if (!literal("null")) return false;
    } else if (*p_ == '{') {
      if (!object(req)) return false;
    } else {
      return false;
    }
    skipSpace();
    return p_ == end_;
  }

 private:
  bool object(Request& req) {
    ++p_;  // '{'
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      key.clear();
      // A name too long to be a member's is checked but not kept.
      Text name = readText(key, kMaxNameBytes, kReplacementUTF8);
      if (name == Text::kBad || (name == Text::kTooLong && !skipString())) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      if (!member(name == Text::kDone ? matchMember(key) : nullptr, req)) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // A member's value. null stands for "no value given": the field keeps whatever it holds, so
  // a null after an earlier value of the same field leaves that earlier value in place.
  bool member(const Member* m, Request& req) {
    if (p_ == end_) return false;
    if (m == nullptr) return skipValue();
    if (*p_ == 'n') return literal("null");
    return std::visit(
        [&]<class T>(T Request::*field) {
          if constexpr (std::is_same_v<T, std::string>) {
            return text(req.*field, *m);
          } else {
            return read(req.*field);
          }
        },
        m->slot);
  }

  // A text member. Each is decoded only up to its bound: past that the request fails, with
  // nothing of the rest read or copied. `data` has no bound of its own (see data).
  bool text(std::string& field, const Member& m) {
    if (*p_ != '"') return false;
    ++p_;
    if (m.maxBytes == 0) return data(field);
    field.clear();
    Text t = readText(field, m.maxBytes, kReplacementUTF8);
    if (t == Text::kTooLong) tooLong_ = &m;
    return t == Text::kDone;
  }

  // The data member, its opening quote consumed: a text without a bound of its own (the frame's
  // is enough, as its decoded form never outgrows it), decoded in the body's buffer when the body
  // is the decoder's to change. The decoded bytes are then written over the ones already read,
  // which is safe because nothing grows: every escape is longer than what it stands for, a
  // valid character stays as it is and an invalid byte becomes one question mark.
  bool data(std::string& field) {
    dataInBody_.reset();
    field.clear();
    if (buf_ == nullptr) return readText(field, std::string::npos, kDataReplacement) == Text::kDone;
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
        dataInBody_ = std::string_view(start, static_cast<size_t>(w - start));
        return true;
      }
      if (c < 0x20) return false;
      std::string piece;  // at most four bytes, held without allocation
      if (c == '\\') {
        if (!escape(piece)) return false;
      } else {  // c >= 0x80
        Rune r = decodeRune(std::string_view(p_, end_ - p_));
        piece = r.valid ? std::string(p_, r.size) : std::string(kDataReplacement);
        p_ += r.size;
      }
      std::memcpy(w, piece.data(), piece.size());
      w += piece.size();
    }
  }

  bool read(double& field) {
    const char* start = p_;
    bool integral = false;
    if (!scanNumber(integral)) return false;
    double v = 0;
    auto res = readDouble(start, p_, v);
    if (res.ptr != p_) return false;
    if (res.ec == std::errc::result_out_of_range) {
      // from_chars reports overflow and underflow alike; a number below 1 in magnitude can
      // only have underflowed, and reads as zero.
      if (!belowOne(std::string_view(start, p_ - start))) return false;
      v = *start == '-' ? -0.0 : 0.0;
    } else if (res.ec != std::errc()) {
      return false;
    }
    field = v;
    return true;
  }

  bool read(int64_t& field) {
    const char* start = p_;
    bool integral = false;
    if (!scanNumber(integral) || !integral) return false;
    int64_t v = 0;
    auto res = std::from_chars(start, p_, v);
    if (res.ec != std::errc() || res.ptr != p_) return false;
    field = v;
    return true;
  }

  // Whether a syntactically valid JSON number is below 1 in magnitude (and not zero).
  static bool belowOne(std::string_view s) {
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

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool scanNumber(bool& integral) {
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
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  void skipDigits() {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Moves past plain bytes, eight at a time while there are eight: Base64 data of megabytes is
  // the bulk of a print request. A text with a bound stops after most bytes.
  void skipPlain(size_t most = std::string::npos) {
    const char* stop = static_cast<size_t>(end_ - p_) > most ? p_ + most : end_;
    while (stop - p_ >= 8) {
      uint64_t x;
      std::memcpy(&x, p_, 8);
      if (hasSpecialByte(x)) break;
      p_ += 8;
    }
    while (p_ < stop && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
  }

  // Whether any of the eight bytes is '"', '\', below 0x20 or from 0x80 up (zero-byte test of
  // each comparison, exact as to whether any byte matches).
  static bool hasSpecialByte(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
    uint64_t t = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                 ((x - ones * 0x20) & ~x) | x;
    return (t & highs) != 0;
  }

  // Decodes a string whose opening quote is consumed, appending to out, up to and including
  // the closing quote.
  bool readString(std::string& out) {
    return readText(out, std::string::npos, kReplacementUTF8) == Text::kDone;
  }

  // readString with a bound: once out would pass limit bytes, reading stops at the run or
  // character that would take it there (so no more than limit bytes, and a character of at most
  // four, are ever appended). Invalid bytes become replacement.
  Text readText(std::string& out, size_t limit, std::string_view replacement) {
    const size_t most =
        limit == std::string::npos ? limit : limit + 1 - std::min(limit, out.size());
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

  // The number of bytes from here to the closing quote (or the end), but at most most: room
  // enough for the decoded text unless it holds invalid bytes that grow (to U+FFFD's three).
  size_t rawLength(size_t most) const {
    const char* q = p_;
    const char* stop = static_cast<size_t>(end_ - p_) > most ? p_ + most : end_;
    while (q < stop && *q != '"') q += (*q == '\\' && end_ - q > 1) ? 2 : 1;
    return std::min(static_cast<size_t>(q - p_), most);
  }

  bool hex4(const char* q, char32_t& v) const {
    if (end_ - q < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(q[i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<char32_t>(h);
    }
    return true;
  }

  bool escape(std::string& out) {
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

  // Checks a string whose opening quote is consumed without keeping it.
  bool skipString() {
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

  // Checks one value of any kind without keeping it. Iterative: the nesting is held in an
  // explicit stack of closing brackets, bounded by kMaxDepth (the request object is level 1).
  bool skipValue() {
    std::string closers;
    bool needValue = true;
    for (;;) {
      if (needValue) {
        skipSpace();
        if (p_ == end_) return false;
        char c = *p_;
        if (c == '{' || c == '[') {
          if (closers.size() + 2 > kMaxDepth) return false;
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
          bool integral;
          if (!scanNumber(integral)) return false;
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
  bool memberName() {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    if (!skipString()) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  // One value of any kind, kept. Recursive, so nesting is bounded by kMaxDocumentDepth.
  bool value(Value& out, size_t depth) {
    skipSpace();
    if (p_ == end_ || depth >= kMaxDocumentDepth) return false;
    char c = *p_;
    if (c == '{' || c == '[') {
      ++p_;
      skipSpace();
      bool isObject = c == '{';
      Record members;
      Array elements;
      if (p_ < end_ && *p_ == (isObject ? '}' : ']')) {
        ++p_;
      } else {
        for (;;) {
          std::string key;
          if (isObject) {
            skipSpace();
            if (p_ == end_ || *p_ != '"') return false;
            ++p_;
            if (!readString(key)) return false;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
          }
          Value v;
          if (!value(v, depth + 1)) return false;
          if (isObject) {
            members.emplace_back(std::move(key), std::move(v));
          } else {
            elements.push_back(std::move(v));
          }
          skipSpace();
          if (p_ == end_) return false;
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ != (isObject ? '}' : ']')) return false;
          ++p_;
          break;
        }
      }
      if (isObject) {
        out = Value(std::move(members));
      } else {
        out = Value(std::move(elements));
      }
      return true;
    }
    if (c == '"') {
      ++p_;
      std::string s;
      if (!readString(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    if (c == 't' || c == 'f') {
      if (!literal(c == 't' ? "true" : "false")) return false;
      out = Value(c == 't');
      return true;
    }
    if (c == 'n') {
      out = Value();
      return literal("null");
    }
    const char* start = p_;
    bool integral = false;
    if (!scanNumber(integral)) return false;
    if (integral) {
      int64_t i = 0;
      auto res = std::from_chars(start, p_, i);
      if (res.ec == std::errc() && res.ptr == p_) {
        out = Value(i);
        return true;
      }
    }
    p_ = start;
    double d = 0;
    if (!read(d)) return false;
    out = Value(d);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  char* buf_ = nullptr;  // the body, writable, when it is the decoder's to change
  std::optional<std::string_view> dataInBody_;
  const Member* tooLong_ = nullptr;  // the text member that passed its bound
};

}  // namespace

Result<Value> decode(std::string_view text) {
  Value v;
  Decoder d(text);
  if (!d.document(v)) return fail("invalid JSON");
  return v;
}

const Value* member(const Record& record, std::string_view name) {
  const Value* found = nullptr;
  for (const auto& [key, v] : record) {
    if (key == name) found = &v;
  }
  return found;
}

Result<Request> decodeRequest(std::string_view body) {
  Request req;
  Decoder d(body);
  if (!d.request(req)) return fail(d.error());
  return req;
}

Result<Request> takeRequest(std::string body) {
  Request req;
  Decoder d(body);
  if (!d.request(req)) return fail(d.error());
  if (std::optional<std::string_view> data = d.dataInBody()) {
    if (data->size() < body.size() / 2) {
      // A copy costs less than the rest of the body would while the command runs.
      req.Data.assign(*data);
    } else {
      size_t begin = static_cast<size_t>(data->data() - body.data()), size = data->size();
      body.erase(begin + size);
      body.erase(0, begin);
      req.Data = std::move(body);
    }
  }
  return req;
}

}  // namespace json
