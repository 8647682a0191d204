/*
 * Checks the text helpers against fixed inputs with exact expected results. The larger tests walk
 * a local table of cases and compare with EXPECT_EQ, which carries on after a failure, so one run
 * can report several wrong rows; the text streamed after it tells which row failed. The tests
 * share no state and can run in any order. Many rows sit on both sides of a limit, such as the
 * last valid code point or the first number written with an exponent, so a limit moved by one
 * shows up here.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"PING", R"("PING")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\xff", R"("\xff")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe6\x97", R"("\xe6\x97")"},                  // truncated sequence: each byte on its own
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xad", R"("\u00ad")"},  // soft hyphen, a format character
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},            // a real U+FFFD is a symbol
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},    // emoji
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},         // private use
      {"\xf0\xb0\x80\x80x", "\"\xf0\xb0\x80\x80x\""},  // U+30000, a CJK ideograph
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},         // language tag, a format character
      {"\xf3\xbf\xbf\xbf", R"("\U000fffff")"},         // a noncharacter, never assigned
      {"\xef\xbf\xbe", R"("\ufffe")"},                 // another noncharacter
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, quote(c.in)) << c.in;
}

// What a terminal would act on is escaped: C0 and C1 controls (CSI as U+009B), bidi overrides and
// other format characters; the rest, white space and backslashes included, stays as it is.
TEST(ShowableTest, EscapesControlAndFormatCharacters) {
  struct Case {
    std::string in, want;
  };
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: "\xa0a" would be read as one escape too large for a char. Unlike quote, showable
  // turns bytes that do not decode into U+FFFD, so the last row's three bad bytes give three of
  // them.
  const Case cases[] = {
      {"/opt/label helper/x", "/opt/label helper/x"},
      {"caf\xc3\xa9 \xc2\xa0"
       "a\\b\"",
       "caf\xc3\xa9 \xc2\xa0"
       "a\\b\""},
      {"\x1b[2J", R"(\x1b[2J)"},
      {"a\tb\nc\x7f", R"(a\x09b\x0ac\x7f)"},
      {std::string("a\0b", 3), R"(a\x00b)"},
      {"\xc2\x9b"
       "2J",
       R"(\u009b2J)"},                                    // C1 CSI
      {"abc\xe2\x80\xaegpj.exe", R"(abc\u202egpj.exe)"},  // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", R"(\u2066x\u2069)"},  // isolates
      {"\xef\xbb\xbf", R"(\ufeff)"},
      {"\xf3\xa0\x80\x81", R"(\U000e0001)"},
      {"\xff\xe6\x97", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, showable(c.in)) << c.in;
}

TEST(FormatGTest, ShortestDigitsWithExponentThresholds) {
  struct Case {
    double in;
    std::string want;
  };
  // The rows pin both thresholds: 999999 stays plain and 1e6 gets an exponent, 0.0001 stays plain
  // and 0.00001 becomes 1e-05. The digits are as few as still read back the same, so
  // 175.74803149606299 loses its last two while 0.1 + 0.2 needs all 17.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {62, "62"},
      {50.8, "50.8"},
      {101.6, "101.6"},
      {25.4, "25.4"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {0.000012345, "1.2345e-05"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5, "-2.5"},
      {-1e-7, "-1e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.5e-300, "1.5e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {175.74803149606299, "175.748031496063"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  // The message shows the wanted text, as a stream would print the double with only six digits by
  // default.
  for (const auto& c : cases) EXPECT_EQ(c.want, numberText(c.in)) << c.want;
}

TEST(FixedTest, RoundsTheExactBinaryValue) {
  struct Case {
    double in;
    int decimals;
    std::string want;
  };
  // Rounding can carry into a new digit (9.96 gives 10.0), and a negative value that rounds to
  // zero keeps its minus (-0.04 gives -0.0).
  const Case cases[] = {
      {9.96, 1, "10.0"},  {175.74803149606299, 3, "175.748"},
      {62, 1, "62.0"},    {0, 3, "0.000"},
      {0.05, 1, "0.1"},  // 0.05000000000000000277
      {0.15, 1, "0.1"},  // 0.1499999999999999944
      {0.25, 1, "0.2"},  // exactly halfway: to even
      {0.35, 1, "0.3"},  // 0.34999999999999997780
      {2.5, 0, "2"},      {-0.04, 1, "-0.0"},
      {-1.25, 1, "-1.2"}, {1e22, 1, "10000000000000000000000.0"},
      {-0.0, 1, "-0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, fixed(c.in, c.decimals)) << c.in;
  // Large magnitudes need more than a small buffer; the digits are those of the exact value.
  std::string big = fixed(1e300, 2);
  // 301 digits before the point, the point and two decimals make 304.
  EXPECT_EQ(304u, big.size());
  // The double nearest to 1e300 is not exactly that power of ten, so padding its shortest digits
  // with zeros would fail here.
  EXPECT_EQ("1000000000000000052504760255204420248704", big.substr(0, 40));
  EXPECT_EQ(".00", big.substr(301));
  EXPECT_EQ("NaN", fixed(std::nan(""), 1));
  EXPECT_EQ("-Inf", fixed(-std::numeric_limits<double>::infinity(), 3));
}

TEST(FormatListTest, JoinsWithSpacesInBrackets) {
  EXPECT_EQ("[]", bracketedList({}));
  EXPECT_EQ("[a]", bracketedList({"a"}));
  EXPECT_EQ("[a b c]", bracketedList({"a", "b", "c"}));
  // An empty item still gets its separators, which leaves two spaces in a row.
  EXPECT_EQ("[a b  c]", bracketedList({"a b", "", "c"}));
}

TEST(SpaceTest, UnicodeWhiteSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(isSpace(r)) << std::hex << uint32_t(r);
  }
  // Near misses: U+0084 comes just before the white space U+0085, U+200B follows U+200A, and
  // 0x110000 lies beyond the last code point.
  for (char32_t r : {U'a', U'\0', U'\x1c', U'\x1f', U'\u0084', U'\u180e', U'\u200b', U'\ufeff',
                     U'\ufffd', char32_t(0x110000)}) {
    EXPECT_FALSE(isSpace(r)) << std::hex << uint32_t(r);
  }
}

TEST(SpaceTest, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xc2\xa0", "x"},
      {"\xe3\x80\x80x y\xe3\x80\x80", "x y"},
      {"\xc2\x85x\xc2\x85", "x"},
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes are not space
      {" \xe3\x80", "\xe3\x80"},       // a truncated sequence neither
      {"\r\nidle\r\n", "idle"},
  };
  // A sequence cut short is kept even when it begins like a space: E3 80 are the first two bytes
  // of U+3000.
  for (const auto& c : cases) EXPECT_EQ(c.want, trimSpace(c.in)) << c.in;
}

TEST(SpaceTest, Fields) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  };
  // A run of white space separates once, and at either end it adds no empty field: " a  b\tc\n"
  // gives three fields.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {" a  b\tc\n", {"a", "b", "c"}},
      {"a\xc2\xa0"
       "b\xe3\x80\x80\xe3\x80\x80"
       "c\xc2\x85"
       "d",
       {"a", "b", "c", "d"}},
      {"x\xff y", {"x\xff", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, fields(c.in)) << c.in;
}

TEST(UTF8Test, DecodeRune) {
  struct Case {
    std::string in;
    char32_t value;
    size_t size;
    bool valid;
  };
  // The invalid rows cover overlong forms (C1 BF would be U+007F, E0 9F BF would be U+07FF),
  // surrogates, values above U+10FFFF and sequences cut short. The size of 1 lets a caller step
  // over just the bad byte: in E2 82 followed by x, the x is still found. The zero byte needs
  // std::string(1, '\0'), since a plain literal would give an empty string.
  const Case cases[] = {
      {"a", 'a', 1, true},
      {std::string(1, '\0'), 0, 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xed\x9f\xbf", 0xD7FF, 3, true},
      {"\xee\x80\x80", 0xE000, 3, true},
      {"\x80", 0xFFFD, 1, false},
      {"\xc0\x80", 0xFFFD, 1, false},
      {"\xc1\xbf", 0xFFFD, 1, false},
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},
      {"\xed\xa0\x80", 0xFFFD, 1, false},
      {"\xed\xbf\xbf", 0xFFFD, 1, false},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xff", 0xFFFD, 1, false},
      {"\xc3", 0xFFFD, 1, false},
      {"\xe2\x82", 0xFFFD, 1, false},
      {"\xf0\x9f\x98", 0xFFFD, 1, false},
      {"\xe2\x82x", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    Rune r = decodeRune(c.in);
    EXPECT_EQ(c.value, r.value) << c.in;
    EXPECT_EQ(c.size, r.size) << c.in;
    EXPECT_EQ(c.valid, r.valid) << c.in;
  }
}

TEST(UTF8Test, AppendAndRepair) {
  std::string s;
  // The last two values, a surrogate and one past U+10FFFF, have no UTF-8 form and are appended as
  // U+FFFD.
  for (char32_t r :
       {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)}) {
    appendUTF8(s, r);
  }
  EXPECT_EQ("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd", s);

  EXPECT_EQ("ok", toValidUTF8("ok"));
  EXPECT_EQ("\xef\xbf\xbd\xef\xbf\xbd", toValidUTF8("\xff\xfe"));
  // Repair works byte by byte: the cut-off E2 82 becomes two U+FFFD, not one for the whole
  // sequence, and the b after it survives.
  EXPECT_EQ(
      "a\xef\xbf\xbd\xef\xbf\xbd"
      "b",
      toValidUTF8("a\xe2\x82"
                  "b"));
  EXPECT_EQ("\xe6\x97\xa5", toValidUTF8("\xe6\x97\xa5"));
}

// Holds whichever readDouble was built to one table, so that both give the same value, end
// position and error. Text that cannot continue the number ends it: "1e" uses one character and
// "0x1p3" only the 0. A number out of range still counts as read, so 1e400 uses all five
// characters, whereas invalid text uses none.
TEST(ReadDoubleTest, ReadsAsFromChars) {
  // No row reads as 7, so finding it afterwards shows that v was not written.
  const double kUnset = 7;
  struct Case {
    std::string_view in;
    double want;  // kUnset: v left as it was
    size_t used;
    std::errc ec;
  } cases[] = {
      {"1.5", 1.5, 3, std::errc()},
      {"101.6", 101.6, 5, std::errc()},
      {".5", 0.5, 2, std::errc()},
      {"-0", -0.0, 2, std::errc()},
      {"2e3", 2000, 3, std::errc()},
      {"12abc", 12, 2, std::errc()},
      {"1e", 1, 1, std::errc()},
      {"0x1p3", 0, 1, std::errc()},
      {"4.9e-324", 4.9e-324, 8, std::errc()},  // the smallest subnormal is in range
      {"1e400", kUnset, 5, std::errc::result_out_of_range},
      {"-1e400", kUnset, 6, std::errc::result_out_of_range},
      {"1e-400", kUnset, 6, std::errc::result_out_of_range},
      {"", kUnset, 0, std::errc::invalid_argument},
      {"+1", kUnset, 0, std::errc::invalid_argument},
      {"abc", kUnset, 0, std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    // Set anew for each row, so that an earlier result cannot pass for an untouched v.
    double v = kUnset;
    std::from_chars_result r = readDouble(c.in.data(), c.in.data() + c.in.size(), v);
    EXPECT_EQ(r.ec, c.ec) << c.in;
    EXPECT_EQ(r.ptr - c.in.data(), static_cast<std::ptrdiff_t>(c.used)) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
    // -0.0 == 0.0 is true, so the sign of zero needs a check of its own.
    EXPECT_EQ(std::signbit(v), std::signbit(c.want)) << c.in;
  }
}

TEST(HexValueTest, DigitsOfEitherCaseAndNothingElse) {
  std::string digits;
  // An int counter, because an unsigned char would wrap from 255 to 0 and the loop would not end.
  // Where char is signed, the cast makes the upper half negative, and those values must give -1
  // too.
  for (int c = 0; c < 256; ++c) {
    const int v = hexValue(static_cast<char>(c));
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(want, v) << c;
    if (v >= 0) digits += static_cast<char>(c);
  }
  // The accepted bytes were gathered in ascending order, hence digits, upper case, lower case.
  // This fixes the accepted set without relying on the formula above.
  EXPECT_EQ("0123456789ABCDEFabcdef", digits);
}
