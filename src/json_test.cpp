/*
 * Pins the exact text the JSON writer gives, by comparing whole output strings rather than parsing
 * them back. Values built in place go through the compact or the indented encoder, mostly by way
 * of two small helpers that unwrap the result, and a change of one byte in escaping, number
 * format, key order or spacing fails a test. The cases share no state, so they can run in any
 * order.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A failed encode is recorded here with its message but doesn't stop the test; the returned
// placeholder matches no expected text, so the caller's comparison fails as well and names the
// case.
std::string encoded(const json::Value& v) {
  auto r = json::encode(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r.value_or("<error>");
}

std::string indented(const json::Value& v) {
  auto r = json::encodeIndented(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r.value_or("<error>");
}

TEST(JSONWriteTest, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  // Invalid UTF-8 costs one U+FFFD per byte: the cut-off E2 82 gives two, the encoded surrogate ED
  // A0 80 three. The NUL case passes its length, since a plain literal would end at the first
  // byte. The literals are split before "b" because a hex escape would take it as another digit.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<b> & </b>", R"("\u003cb\u003e \u0026 \u003c/b\u003e")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x07\x0b\x1f", 5), R"("\u0000\u0001\u0007\u000b\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"a\xe2\x82"
       "b",
       "\"a\xef\xbf\xbd\xef\xbf\xbd"
       "b\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xc2\x85\xc2\xa0", "\"\xc2\x85\xc2\xa0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, encoded(c.in)) << c.in;
}

TEST(JSONWriteTest, Numbers) {
  struct Case {
    json::Value in;
    std::string want;
  };
  // Doubles are written with the fewest digits that read back the same, plainly from 1e-6 up to
  // below 1e21 and with an exponent outside that: 1e20 is spelled out, 1e21 becomes 1e+21.
  const Case cases[] = {
      {0, "0"},
      {-7, "-7"},
      {int64_t{9223372036854775807}, "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {0.0, "0"},
      {-0.0, "-0"},
      {62.0, "62"},
      {101.6, "101.6"},
      {50.8, "50.8"},
      {25.4, "25.4"},
      {-3.5, "-3.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-300, "1.5e-300"},
      {5e-324, "5e-324"},
      {1e6, "1000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, encoded(c.in)) << c.want;
}

TEST(JSONWriteTest, NotFiniteFails) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    auto r = json::encode(json::Reply{{"ok", true}, {"wMm", d}});
    // Must stop the test here, as the next line reads the error, which exists only when there is
    // no value.
    ASSERT_FALSE(r.has_value()) << d;
    EXPECT_NE(std::string::npos, r.error().message.find("unsupported value")) << d;
    EXPECT_FALSE(json::encodeIndented(json::Array{1, json::Record{{"x", d}}}).has_value()) << d;
  }
}

TEST(JSONWriteTest, ReplyKeysAscendAndRecordsKeepTheirOrder) {
  // Keys are given out of order on purpose; inside the printer record, name before isDefault shows
  // that records aren't sorted.
  json::Reply reply{
      {"ok", true},
      {"id", "7"},
      {"printers", json::Array{json::Record{{"name", "Zebra"}, {"isDefault", false}}}},
      {"error", "x"},
      {"absent", nullptr},
      {"empty", json::Array{}},
      {"record", json::Record{}}};
  auto r = json::encode(reply);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(R"({"absent":null,"empty":[],"error":"x","id":"7","ok":true,)"
            R"("printers":[{"name":"Zebra","isDefault":false}],"record":{}})",
            *r);
  EXPECT_EQ("{}", json::encode(json::Reply{}).value());
}

TEST(JSONWriteTest, Indented) {
  json::Value printers =
      json::Array{json::Record{{"name", "Zebra"}, {"isDefault", false}, {"status", "idle"}}};
  EXPECT_EQ(
      "[\n"
      "  {\n"
      "    \"name\": \"Zebra\",\n"
      "    \"isDefault\": false,\n"
      "    \"status\": \"idle\"\n"
      "  }\n"
      "]",
      indented(printers));

  json::Value manifest = json::Record{
      {"name", "com.example.host"},
      {"allowed_origins", json::Array{"chrome-extension://abc/", "chrome-extension://def/"}}};
  EXPECT_EQ(
      "{\n"
      "  \"name\": \"com.example.host\",\n"
      "  \"allowed_origins\": [\n"
      "    \"chrome-extension://abc/\",\n"
      "    \"chrome-extension://def/\"\n"
      "  ]\n"
      "}",
      indented(manifest));

  EXPECT_EQ("[]", indented(json::Array{}));
  EXPECT_EQ("{}", indented(json::Record{}));
  EXPECT_EQ("null", indented(nullptr));
  EXPECT_EQ("{\n  \"a\": [],\n  \"b\": {},\n  \"c\": null,\n  \"d\": 1.5\n}",
            indented(json::Record{
                {"a", json::Array{}}, {"b", json::Record{}}, {"c", nullptr}, {"d", 1.5}}));
  // Each level adds two spaces, and strings are escaped as in the compact form.
  EXPECT_EQ("[\n  [\n    1\n  ],\n  \"\\u003c\"\n]", indented(json::Array{json::Array{1}, "<"}));
}

}  // namespace
