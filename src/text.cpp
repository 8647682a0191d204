#include "text.h"

#include <utf8proc.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHex[] = "0123456789abcdef";

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// General categories L*, M*, N*, P* and S*, the characters that %q writes as they are.
bool isGraphic(char32_t r) {
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

// Written out rather than taken from utf8proc_iterate: it runs for every non-ASCII byte of every
// request and reply, and the rules for what counts as one invalid byte (overlongs, surrogates,
// truncated sequences) are spelled out here where the tests can pin them down.
Rune decodeRune(std::string_view s) {
  constexpr Rune invalid{kReplacement, 1, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1, true};
  if (c0 < 0xC2) return invalid;  // a continuation byte or an overlong two-byte lead
  if (c0 < 0xE0) {
    if (n < 2 || !isContinuation(p[1])) return invalid;
    return {char32_t((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
  }
  if (c0 < 0xF0) {
    // E0 needs A0..BF (no overlongs), ED needs 80..9F (no surrogates).
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (n < 2 || p[1] < lo || p[1] > hi) return invalid;
    if (n < 3 || !isContinuation(p[2])) return invalid;
    return {char32_t((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3, true};
  }
  if (c0 < 0xF5) {
    // F0 needs 90..BF (no overlongs), F4 needs 80..8F (nothing above U+10FFFF).
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 2 || p[1] < lo || p[1] > hi) return invalid;
    if (n < 3 || !isContinuation(p[2])) return invalid;
    if (n < 4 || !isContinuation(p[3])) return invalid;
    return {char32_t((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
            4, true};
  }
  return invalid;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | r >> 6);
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | r >> 12);
    out += char(0x80 | (r >> 6 & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | r >> 18);
    out += char(0x80 | (r >> 12 & 0x3F));
    out += char(0x80 | (r >> 6 & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      appendUTF8(out, kReplacement);
    }
    i += r.size;
  }
  return out;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
  }
  if (r < 0x100) return false;
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

std::string_view trimSpace(std::string_view s) {
  // One forward walk: the start of the first and the end of the last character that is not
  // white space. Walking backwards through UTF-8 would need its own decoder.
  size_t first = s.size(), last = s.size();
  size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s.substr(i));
    if (!r.valid || !isSpace(r.value)) {
      if (first == s.size()) first = i;
      last = i + r.size;
    }
    i += r.size;
  }
  if (first == s.size()) return s.substr(s.size());
  return s.substr(first, last - first);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool inField = false;
  size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s.substr(i));
    bool space = r.valid && isSpace(r.value);
    if (space && inField) {
      out.push_back(s.substr(start, i - start));
      inField = false;
    } else if (!space && !inField) {
      start = i;
      inField = true;
    }
    i += r.size;
  }
  if (inField) out.push_back(s.substr(start));
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s.substr(i));
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t c = r.value;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (c < 0x7F || isGraphic(c)) {
          out.append(s.substr(i, r.size));
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

std::string showable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s.substr(i));
    if (!r.valid) {
      appendUTF8(out, kReplacement);
      i += 1;
      continue;
    }
    auto category = utf8proc_category(static_cast<utf8proc_int32_t>(r.value));
    if (category != UTF8PROC_CATEGORY_CC && category != UTF8PROC_CATEGORY_CF) {
      out.append(s.substr(i, r.size));
    } else {
      out += r.value < 0x80 ? "\\x" : r.value < 0x10000 ? "\\u" : "\\U";
      appendHex(out, r.value, r.value < 0x80 ? 2 : r.value < 0x10000 ? 4 : 8);
    }
    i += r.size;
  }
  return out;
}

namespace {

// The shortest decimal digits that read back as a finite v > 0, and the power of ten of the
// first of them: 1234.5 gives "12345" and 3, 0.001 gives "1" and -3.
struct Decimal {
  char digits[17];
  size_t n;
  int exp;
};

Decimal shortestDecimal(double v) {
  // to_chars in scientific form gives the shortest digits: "d.ddde-07". Its fixed form is not
  // used because it writes large whole numbers with all their exact digits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  Decimal d{};
  d.digits[d.n++] = sci[0];
  for (size_t i = 2; i < e; ++i) d.digits[d.n++] = sci[i];
  std::string_view expText = sci.substr(e + 1);
  if (expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), d.exp);
  return d;
}

// "0.0012345", "1234.5", "12345000".
void appendPlain(std::string& out, const Decimal& d) {
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out.append(d.digits, d.n);
  } else if (static_cast<size_t>(d.exp) + 1 >= d.n) {
    out.append(d.digits, d.n);
    out.append(d.exp + 1 - d.n, '0');
  } else {
    out.append(d.digits, d.exp + 1);
    out += '.';
    out.append(d.digits + d.exp + 1, d.n - d.exp - 1);
  }
}

// "1.2345e+03" for two exponent digits, "1.2345e+3" for one.
void appendScientific(std::string& out, const Decimal& d, int expDigits) {
  out += d.digits[0];
  if (d.n > 1) {
    out += '.';
    out.append(d.digits + 1, d.n - 1);
  }
  out += d.exp < 0 ? "e-" : "e+";
  std::string exp = std::to_string(d.exp < 0 ? -d.exp : d.exp);
  if (exp.size() < static_cast<size_t>(expDigits)) out.append(expDigits - exp.size(), '0');
  out += exp;
}

}  // namespace

void appendShortest(std::string& out, double v, FloatStyle style) {
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) {
    out += '0';
    return;
  }
  Decimal d = shortestDecimal(v);
  if (d.exp < style.minPlainExp || d.exp >= style.maxPlainExp) {
    appendScientific(out, d, style.expDigits);
  } else {
    appendPlain(out, d);
  }
}

std::string numberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  std::string out;
  appendShortest(out, v, {.minPlainExp = -4, .maxPlainExp = 6, .expDigits = 2});
  return out;
}

std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  // glibc's printf converts the exact binary value and rounds it correctly (halfway cases to
  // even), which is what %.Nf promises. The buffer grows for large magnitudes.
  char small[128];
  int n = std::snprintf(small, sizeof small, "%.*f", decimals, v);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(n + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, v);
  out.resize(n);
  return out;
}

std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string bracketedList(const std::vector<std::string>& items) {
  return "[" + join(items, " ") + "]";
}
