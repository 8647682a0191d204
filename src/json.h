// The wire codec: decoding request bodies into a Request and writing reply values as JSON.
//
// Written by hand on purpose: the protocol fixes rules that no JSON library combines (member
// names matched by Unicode simple case folding with the later duplicate winning, invalid UTF-8
// and lone surrogates turned into U+FFFD, strict integer and double fields, HTML-safe escapes,
// shortest round-trip numbers with fixed exponent thresholds, absent versus empty lists).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "request.h"

namespace json {

struct Value;
using Array = std::vector<Value>;
// A record keeps the member order of its definition.
using Record = std::vector<std::pair<std::string, Value>>;

// One reply value. std::nullptr_t stands for an absent list and is written as null.
struct Value {
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Record> v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(int64_t{i}) {}
  Value(int64_t i) : v(i) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Record r) : v(std::move(r)) {}
};

// A reply object: its members are written in ascending byte order of their keys.
using Reply = std::map<std::string, Value>;

// Compact encoding. Fails only on a number that is not finite.
[[nodiscard]] Result<std::string> encode(const Reply& reply);
[[nodiscard]] Result<std::string> encode(const Value& value);

// Indented encoding (two spaces per level, one space after each colon, no final line break),
// as `helper list` and the host manifest write it.
[[nodiscard]] Result<std::string> encodeIndented(const Value& value);

// Decodes any one JSON value, for files the program reads back (host manifests): objects become
// Records in the order of the text, numbers written as integers within range int64_t, other
// numbers double; invalid UTF-8 becomes U+FFFD. Nesting deeper than 64 levels, or any fault,
// gives "invalid JSON".
[[nodiscard]] Result<Value> decode(std::string_view text);

// The value of the last member of that name, or nullptr.
const Value* member(const Record& record, std::string_view name);

// Decodes one request body. Any body that breaks the decoding rules gives the error
// "bad request".
[[nodiscard]] Result<Request> decodeRequest(std::string_view body);

}  // namespace json
