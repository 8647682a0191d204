/*
 * Turns values and replies into JSON text. ValueWriter walks a value recursively and appends to a
 * single string; the first number that JSON cannot express ends the walk, and the encode functions
 * then return the error instead of the partial text. Reply keeps its members sorted by key and
 * free of duplicates, which its binary searches rely on and which gives the output a fixed key
 * order.
 */
#include "json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "text.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that a string can hold as they are.
constexpr std::array<bool, 128> kSafeASCII = [] {
  // All entries start as false, so control characters stay unsafe without being named. The angle
  // brackets and the ampersand are legal in JSON but are escaped all the same, which keeps the
  // text from forming HTML markup.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

void writeString(std::string& out, std::string_view s) {
  // The common case: nothing to escape.
  if (std::ranges::all_of(s, [](unsigned char c) { return c < 0x80 && kSafeASCII[c]; })) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += '"';
  // i is the read position and run the start of the stretch not yet copied. Bytes that need no
  // escape only move i; the stretch is appended in one piece when an escape comes up or the input
  // ends.
  size_t i = 0, run = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (kSafeASCII[c]) {
        ++i;
        continue;
      }
      out.append(s, run, i - run);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:  // other control characters and < > &
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      run = ++i;
      continue;
    }
    Rune r = decodeRune(s.substr(i));
    // Valid characters beyond ASCII stay as UTF-8. U+2028 and U+2029 are the exception: JSON
    // allows them in strings, but JavaScript before ES2019 took them for line ends.
    if (r.valid && r.value != 0x2028 && r.value != 0x2029) {
      i += r.size;
      continue;
    }
    out.append(s, run, i - run);
    if (!r.valid) {
      // Undecodable input becomes U+FFFD, written in UTF-8, so the output is valid whatever bytes
      // come in. The loop goes on by r.size, which therefore must not be 0 here.
      out += "\xEF\xBF\xBD";
    } else {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    }
    i += r.size;
    run = i;
  }
  out.append(s, run, i - run);
  out += '"';
}

void writeInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Shortest round-trip digits; plain notation from 1e-6 up to below 1e21, else "1e+21", "1e-7".
Done writeDouble(std::string& out, double v) {
  // JSON has no notation for NaN or the infinities, so they are an error instead of invalid text.
  if (!std::isfinite(v)) return fail("json: unsupported value: " + numberText(v));
  appendShortest(out, v, {.minPlainExp = -6, .maxPlainExp = 21, .expDigits = 1});
  return {};
}

class ValueWriter {
 public:
  explicit ValueWriter(bool indented) : indented_(indented) {}

  Done value(const Value& v, int level) {
    // The type held by the variant picks the write overload. Arrays and records call back into
    // value with a level one higher; simple values ignore the level.
    return std::visit([&](const auto& x) { return write(x, level); }, v.v);
  }

  Done write(std::nullptr_t, int) {
    out += "null";
    return {};
  }
  Done write(bool b, int) {
    out += b ? "true" : "false";
    return {};
  }
  Done write(int64_t i, int) {
    writeInt(out, i);
    return {};
  }
  Done write(double d, int) { return writeDouble(out, d); }
  Done write(const std::string& s, int) {
    writeString(out, s);
    return {};
  }
  Done write(const Record& r, int level) { return object(r, level); }
  Done write(const Array& a, int level) {
    // An empty array stays "[]" in the indented form too, with no line break between the brackets.
    if (a.empty()) {
      out += "[]";
      return {};
    }
    out += '[';
    for (size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out += ',';
      newline(level + 1);
      if (auto ok = value(a[i], level + 1); !ok) return ok;
    }
    newline(level);
    out += ']';
    return {};
  }

  // An object from any sequence of (key, value) pairs: a Record or a Reply.
  template <class Members>
  Done object(const Members& m, int level) {
    if (m.empty()) {
      out += "{}";
      return {};
    }
    out += '{';
    bool first = true;
    for (const auto& [key, val] : m) {
      if (!first) out += ',';
      first = false;
      newline(level + 1);
      writeString(out, key);
      out += indented_ ? ": " : ":";
      if (auto ok = value(val, level + 1); !ok) return ok;
    }
    newline(level);
    out += '}';
    return {};
  }

  std::string out;

 private:
  // Two spaces for each level. Elements are placed at level + 1 and the closing bracket at level,
  // in line with the start of its container. In compact form this adds nothing.
  void newline(int level) {
    if (!indented_) return;
    out += '\n';
    out.append(2 * static_cast<size_t>(level), ' ');
  }

  bool indented_;
};

}  // namespace

void appendString(std::string& out, std::string_view s) { writeString(out, s); }

Reply::Reply(std::initializer_list<Member> members) {
  // The members are put in order by pointer and then copied once each, so that no value is
  // moved around while sorting. Equal keys stay in the order given (the list is one array, so
  // that is the order of their addresses), and the first of them is kept.
  std::vector<const Member*> sorted;
  sorted.reserve(members.size());
  for (const Member& m : members) sorted.push_back(&m);
  std::ranges::sort(sorted, [](const Member* a, const Member* b) {
    return a->first != b->first ? a->first < b->first : a < b;
  });
  // The extra place lets one more member be added through operator[] without a reallocation.
  members_.reserve(members.size() + 1);
  for (const Member* m : sorted) {
    // Sorting has put equal keys side by side, so comparing with the last member kept is enough to
    // find a duplicate.
    if (members_.empty() || members_.back().first != m->first) members_.push_back(*m);
  }
}

// A missing key is inserted with a default Value at its sorted position. That may shift or
// reallocate the members, so a reference returned earlier must not be used after another
// insertion.
Value& Reply::operator[](std::string_view key) {
  auto at = std::ranges::lower_bound(members_, key, {}, &Member::first);
  if (at == members_.end() || at->first != key)
    at = members_.emplace(at, std::string(key), Value());
  return at->second;
}

Reply::const_iterator Reply::find(std::string_view key) const {
  auto at = std::ranges::lower_bound(members_, key, {}, &Member::first);
  return at != members_.end() && at->first == key ? at : members_.end();
}

const Value& Reply::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("json reply: no member " + std::string(key));
  return it->second;
}

Result<std::string> encode(const Reply& reply) {
  ValueWriter w(false);
  w.out.reserve(256);  // room for most replies at once
  if (auto ok = w.object(reply, 0); !ok) return std::unexpected(ok.error());
  // A member of a local object is not moved on return by itself; without std::move the whole text
  // would be copied.
  return std::move(w.out);
}

Result<std::string> encode(const Value& value) {
  ValueWriter w(false);
  if (auto ok = w.value(value, 0); !ok) return std::unexpected(ok.error());
  return std::move(w.out);
}

Result<std::string> encodeIndented(const Value& value) {
  ValueWriter w(true);
  if (auto ok = w.value(value, 0); !ok) return std::unexpected(ok.error());
  return std::move(w.out);
}

}  // namespace json
