#include "base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, DecodesOrRefuses) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      // Line breaks are skipped anywhere, even inside a group and inside the padding.
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {"\nZ\rm\n9\rv", "foo"},
      {"Zg=\r\n=", "f"},
      {"Zg==\n\n", "f"},
      {"\r\n", ""},
      // Leftover bits in the last group are not checked.
      {"Zh==", "f"},
      {"Zm9=", "fo"},
      // Padding is required and must be well formed.
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm8", std::nullopt},
      {"Z", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"=", std::nullopt},
      {"====", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg=A", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm8=Zm8=", std::nullopt},
      {"Zg==\nA", std::nullopt},
      // Any other character outside the alphabet.
      {"Zm9v YmFy", std::nullopt},
      {"Zm9v\tYmFy", std::nullopt},
      {"Zm9v-_Fy", std::nullopt},
      {"Zm9vYmF\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, decodeBase64(c.in)) << c.in;
    // The length alone, without decoding, refuses and measures the same texts.
    std::optional<size_t> length;
    if (c.want) length = c.want->size();
    EXPECT_EQ(length, decodedBase64Length(c.in)) << c.in;
  }
}

TEST(Base64, EmbeddedNulIsOutsideTheAlphabet) {
  EXPECT_EQ(std::nullopt, decodeBase64(std::string("Zm9v\0Zm9v", 9)));
}

TEST(Base64, RoundTripsEveryByteValue) {
  // Encoded by hand here so the decoder is checked against an independent encoder.
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) raw.push_back(static_cast<char>(b ^ round * 37));
  for (size_t len = 0; len <= 10; ++len) {
    std::string data = raw.substr(0, raw.size() - len);
    std::string text;
    for (size_t i = 0; i < data.size(); i += 3) {
      uint32_t v = uint32_t(uint8_t(data[i])) << 16;
      if (i + 1 < data.size()) v |= uint32_t(uint8_t(data[i + 1])) << 8;
      if (i + 2 < data.size()) v |= uint8_t(data[i + 2]);
      text += alphabet[v >> 18 & 63];
      text += alphabet[v >> 12 & 63];
      text += i + 1 < data.size() ? alphabet[v >> 6 & 63] : '=';
      text += i + 2 < data.size() ? alphabet[v & 63] : '=';
      if (i % 57 == 54) text += "\r\n";
    }
    EXPECT_EQ(data, decodeBase64(text)) << len;
    EXPECT_EQ(data.size(), decodedBase64Length(text)) << len;
  }
}

}  // namespace
