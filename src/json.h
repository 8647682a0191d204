// Reply values and their JSON text, the writing half of the wire codec (json_read.h holds
// the reading half). `helper list` and the host manifest use the indented form.
//
// Written by hand on purpose: the protocol fixes rules that no JSON library combines (HTML-safe
// escapes, invalid UTF-8 turned into U+FFFD, shortest round-trip numbers with fixed exponent
// thresholds, absent versus empty lists, reply members in key order, records in their own).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"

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

// A reply object: its members are kept, and written, in ascending byte order of their keys. A
// reply has a handful of members, so they sit in one sorted vector (one allocation, with room for
// the "id" that the request loop adds) rather than in a tree with a node per member.
class Reply {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;

  Reply() = default;
  // As with a map, a key given twice keeps its first value.
  Reply(std::initializer_list<Member> members);

  // The value under key, added as null when the reply has no such member.
  Value& operator[](std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // The value under key; throws std::out_of_range when there is none.
  const Value& at(std::string_view key) const;

  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  bool empty() const { return members_.empty(); }
  size_t size() const { return members_.size(); }

 private:
  std::vector<Member> members_;  // in key order
};

// Compact encoding. Fails only on a number that is not finite.
[[nodiscard]] Result<std::string> encode(const Reply& reply);
[[nodiscard]] Result<std::string> encode(const Value& value);

// Appends s as a JSON string, quotes included, escaped as in every reply.
void appendString(std::string& out, std::string_view s);

// Indented encoding (two spaces per level, one space after each colon, no final line break),
// as `helper list` and the host manifest write it.
[[nodiscard]] Result<std::string> encodeIndented(const Value& value);

}  // namespace json
