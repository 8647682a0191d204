#include "pdf.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "live_host.h"
#include "testutil.h"

namespace {

[[gnu::format(printf, 1, 2)]] std::string fmt(const char* f, ...) {
  char buf[512];
  va_list args;
  va_start(args, f);
  int n = std::vsnprintf(buf, sizeof buf, f, args);
  va_end(args);
  return std::string(buf, n);
}

// ---- A small PNG writer of its own, so that the fixtures do not depend on the decoder under
// test: every colour type and depth, PLTE and tRNS as given, Adam7 on request, filter 0.

struct Png {
  uint32_t width = 1, height = 1;
  uint8_t depth = 8;
  uint8_t colorType = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  bool interlaced = false;
  std::vector<uint16_t> samples;  // channels per pixel, rows top to bottom
  std::vector<std::array<uint8_t, 3>> palette;
  std::optional<std::string> trns;  // the tRNS chunk's data as stored

  int channels() const {
    switch (colorType) {
      case 2:
        return 3;
      case 4:
        return 2;
      case 6:
        return 4;
      default:
        return 1;
    }
  }
};

void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
}

void putChunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, libdeflate_crc32(0, body.data(), body.size()));
}

std::string zlib(const std::string& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_zlib_compress_bound(c, raw.size()), '\0');
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// The scanlines of the pixels (x0 + i*dx, y0 + j*dy), each with filter byte 0.
void putPass(const Png& p, uint32_t x0, uint32_t y0, uint32_t dx, uint32_t dy, std::string& raw) {
  const int n = p.channels();
  for (uint32_t y = y0; y < p.height; y += dy) {
    if (x0 >= p.width) return;
    raw += '\0';
    uint32_t acc = 0, bits = 0;
    for (uint32_t x = x0; x < p.width; x += dx) {
      for (int c = 0; c < n; ++c) {
        uint16_t v = p.samples[(size_t{y} * p.width + x) * n + c];
        if (p.depth == 16) {
          raw += static_cast<char>(v >> 8);
          raw += static_cast<char>(v);
        } else {
          acc = (acc << p.depth) | v;
          bits += p.depth;
          if (bits == 8) {
            raw += static_cast<char>(acc);
            acc = bits = 0;
          }
        }
      }
    }
    if (bits) raw += static_cast<char>(acc << (8 - bits));
  }
}

std::string encode(const Png& p) {
  std::string raw;
  if (p.interlaced) {
    const uint32_t xs[] = {0, 4, 0, 2, 0, 1, 0}, ys[] = {0, 0, 4, 0, 2, 0, 1};
    const uint32_t dxs[] = {8, 8, 4, 4, 2, 2, 1}, dys[] = {8, 8, 8, 4, 4, 2, 2};
    for (int pass = 0; pass < 7; ++pass) putPass(p, xs[pass], ys[pass], dxs[pass], dys[pass], raw);
  } else {
    putPass(p, 0, 0, 1, 1, raw);
  }
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, p.width);
  put32(ihdr, p.height);
  ihdr += static_cast<char>(p.depth);
  ihdr += static_cast<char>(p.colorType);
  ihdr += std::string("\0\0", 2);
  ihdr += static_cast<char>(p.interlaced ? 1 : 0);
  putChunk(out, "IHDR", ihdr);
  if (!p.palette.empty()) {
    std::string plte;
    for (auto& e : p.palette) plte.append(reinterpret_cast<const char*>(e.data()), 3);
    putChunk(out, "PLTE", plte);
  }
  if (p.trns) putChunk(out, "tRNS", *p.trns);
  putChunk(out, "IDAT", zlib(raw));
  putChunk(out, "IEND", "");
  return out;
}

std::string u16s(std::initializer_list<uint16_t> values) {
  std::string s;
  for (uint16_t v : values) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
  }
  return s;
}

// ---- Expected grey values, worked out from the samples step by step.

uint8_t expectedGrey(const Png& p, size_t pixel) {
  const int n = p.channels();
  const uint16_t* s = &p.samples[pixel * n];
  const uint64_t maxSample = (1u << p.depth) - 1;
  // Widen every sample to 16 bits.
  auto widen = [&](uint64_t v) -> uint64_t {
    if (p.depth == 16) return v;
    uint64_t v8 = v * 255 / maxSample;  // bit repetition for 1, 2 and 4 bits
    return v8 * 257;
  };
  uint64_t r, g, b, a8 = 255, a16 = 65535;
  bool alpha = false;
  switch (p.colorType) {
    case 0:
      r = g = b = widen(s[0]);
      if (p.trns) {
        uint16_t key = uint16_t((uint8_t)(*p.trns)[0] << 8 | (uint8_t)(*p.trns)[1]);
        alpha = true;
        a8 = a16 = s[0] == key ? 0 : (p.depth == 16 ? 65535 : 255);
      }
      break;
    case 2:
      r = widen(s[0]), g = widen(s[1]), b = widen(s[2]);
      if (p.trns) {
        const std::string& t = *p.trns;
        auto at = [&](int i) { return uint16_t((uint8_t)t[2 * i] << 8 | (uint8_t)t[2 * i + 1]); };
        alpha = true;
        bool clear = s[0] == at(0) && s[1] == at(1) && s[2] == at(2);
        a8 = a16 = clear ? 0 : (p.depth == 16 ? 65535 : 255);
      }
      break;
    case 3: {  // palette entries are 8-bit whatever the index depth; tRNS gives 8-bit alphas
      std::array<uint8_t, 3> e =
          s[0] < p.palette.size() ? p.palette[s[0]] : std::array<uint8_t, 3>{0, 0, 0};
      a8 = p.trns && s[0] < p.trns->size() ? (uint8_t)(*p.trns)[s[0]] : 255;
      r = e[0] * 257u * a8 / 255, g = e[1] * 257u * a8 / 255, b = e[2] * 257u * a8 / 255;
      a16 = a8 * 257;
      break;
    }
    case 4:
      r = g = b = widen(s[0]);
      alpha = true;
      a8 = a16 = s[1];
      break;
    default:
      r = widen(s[0]), g = widen(s[1]), b = widen(s[2]);
      alpha = true;
      a8 = a16 = s[3];
      break;
  }
  if (alpha) {  // premultiply
    if (p.depth == 16) {
      r = r * a16 / 65535, g = g * a16 / 65535, b = b * a16 / 65535;
    } else {
      r = r * a8 / 255, g = g * a8 / 255, b = b * a8 / 255;  // r is already c8 × 257
      a16 = a8 * 257;
    }
  }
  // Over white.
  r += 65535 - a16, g += 65535 - a16, b += 65535 - a16;
  return static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 24);
}

// ---- Reading the produced PDF back, strictly.

struct Pdf {
  std::vector<size_t> offsets;  // where "N 0 obj" begins, objects 1..6
  std::vector<std::string> dicts;
  std::vector<std::optional<std::string>> streams;
  std::string xrefText;  // from "xref" to the end
  size_t xrefOffset = 0;
};

// Walks the file from the header to %%EOF; every deviation from the layout is a test failure.
Pdf readPdf(const std::string& f) {
  Pdf pdf;
  EXPECT_EQ(std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"), f.substr(0, 15));
  size_t at = 15;
  for (int n = 1; n <= 6; ++n) {
    pdf.offsets.push_back(at);
    std::string head = fmt("%d 0 obj\n", n);
    EXPECT_EQ(head, f.substr(at, head.size())) << "object " << n;
    at += head.size();
    size_t eol = f.find('\n', at);
    pdf.dicts.push_back(f.substr(at, eol - at));
    at = eol + 1;
    if (f.compare(at, 7, "stream\n") == 0) {
      at += 7;
      size_t lengthAt = pdf.dicts.back().find("/Length ");
      EXPECT_NE(std::string::npos, lengthAt) << "object " << n;
      size_t length = std::stoul(pdf.dicts.back().substr(lengthAt + 8));
      pdf.streams.push_back(f.substr(at, length));
      at += length;
      EXPECT_EQ("\nendstream\n", f.substr(at, 11)) << "object " << n;
      at += 11;
    } else {
      pdf.streams.push_back(std::nullopt);
    }
    EXPECT_EQ("endobj\n", f.substr(at, 7)) << "object " << n;
    at += 7;
  }
  pdf.xrefOffset = at;
  pdf.xrefText = f.substr(at);
  return pdf;
}

std::string expectedXref(const Pdf& pdf) {
  std::string x = "xref\n0 7\n0000000000 65535 f \n";
  for (size_t o : pdf.offsets) x += fmt("%010zu 00000 n \n", o);
  x += fmt("trailer\n<< /Size 7 /Root 1 0 R /Info 6 0 R >>\nstartxref\n%zu\n%%%%EOF\n",
           pdf.xrefOffset);
  return x;
}

std::vector<uint8_t> inflate(const std::string& z, size_t size) {
  std::vector<uint8_t> out(size + 1);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t got = 0;
  libdeflate_result r =
      libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(LIBDEFLATE_SUCCESS, r);
  out.resize(got);
  return out;
}

// The grey raster carried by the PDF made of png.
std::vector<uint8_t> greyOf(const std::string& png, uint32_t w, uint32_t h) {
  Result<std::string> f = imageToPDF(png, "Label", false, 62, 29);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
  if (!f) return {};
  Pdf pdf = readPdf(*f);
  EXPECT_NE(std::string::npos, pdf.dicts[3].find(fmt("/Width %u /Height %u ", w, h)));
  EXPECT_TRUE(pdf.streams[3].has_value());
  EXPECT_EQ("\x78\x9c", pdf.streams[3]->substr(0, 2));
  return inflate(*pdf.streams[3], size_t{w} * h);
}

// ---- Fixtures.

uint32_t nextRandom(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// A 13 × 11 image (odd sizes: partial bytes at row ends, every Adam7 pass present) whose
// samples run through many values, with every third pixel set to the tRNS colour if any.
Png fixture(uint8_t colorType, uint8_t depth, bool withTrns, bool interlaced) {
  Png p;
  p.width = 13;
  p.height = 11;
  p.depth = depth;
  p.colorType = colorType;
  p.interlaced = interlaced;
  const uint32_t maxSample = (1u << depth) - 1;
  uint32_t seed = colorType * 131 + depth * 7 + withTrns;
  const int n = p.channels();
  std::vector<uint16_t> key;
  if (colorType == 3) {
    uint32_t entries = std::min(maxSample + 1, 200u);
    for (uint32_t i = 0; i < entries; ++i) {
      p.palette.push_back(
          {uint8_t(nextRandom(seed)), uint8_t(nextRandom(seed)), uint8_t(nextRandom(seed))});
    }
    p.palette[0] = {255, 0, 0};
    if (withTrns) {  // shorter than the palette: later entries stay opaque
      // Entry 0 is red at alpha 128, entry 1 fully clear, the rest random.
      std::string t;
      for (uint32_t i = 0; i < (entries + 1) / 2; ++i) t += char(i == 0 ? 128 : nextRandom(seed));
      if (t.size() > 1) t[1] = 0;
      p.trns = t;
    }
  } else if (withTrns) {
    for (int c = 0; c < n; ++c) key.push_back(uint16_t(nextRandom(seed) & maxSample));
    std::string t;
    for (uint16_t k : key) t += u16s({k});
    p.trns = t;
  }
  for (uint32_t i = 0; i < p.width * p.height; ++i) {
    for (int c = 0; c < n; ++c) {
      uint32_t v = nextRandom(seed) & maxSample;
      if (colorType == 3) v %= p.palette.size();
      bool isAlpha = (colorType == 4 && c == 1) || (colorType == 6 && c == 3);
      if (isAlpha && i % 4 == 0) v = maxSample;  // opaque
      if (isAlpha && i % 4 == 1) v = 0;          // clear
      if (!key.empty() && i % 3 == 0) v = key[c];
      p.samples.push_back(uint16_t(v));
    }
  }
  return p;
}

std::string describe(const Png& p) {
  return fmt("colour type %d depth %d%s%s", p.colorType, p.depth, p.trns ? " tRNS" : "",
             p.interlaced ? " Adam7" : "");
}

TEST(ImageToPDF, GreyValuesForEveryColourTypeAndDepth) {
  struct Kind {
    uint8_t colorType, depth;
    bool trns;
  };
  const Kind kinds[] = {
      {0, 1, false}, {0, 2, false},  {0, 4, false}, {0, 8, false}, {0, 16, false}, {0, 1, true},
      {0, 2, true},  {0, 4, true},   {0, 8, true},  {0, 16, true}, {2, 8, false},  {2, 16, false},
      {2, 8, true},  {2, 16, true},  {3, 1, false}, {3, 2, false}, {3, 4, false},  {3, 8, false},
      {3, 1, true},  {3, 2, true},   {3, 4, true},  {3, 8, true},  {4, 8, false},  {4, 16, false},
      {6, 8, false}, {6, 16, false},
  };
  for (bool interlaced : {false, true}) {
    for (const Kind& k : kinds) {
      Png p = fixture(k.colorType, k.depth, k.trns, interlaced);
      std::vector<uint8_t> want;
      for (size_t i = 0; i < p.width * p.height; ++i) want.push_back(expectedGrey(p, i));
      EXPECT_EQ(want, greyOf(encode(p), p.width, p.height)) << describe(p);
    }
  }
}

Png rgba8(std::vector<std::array<uint16_t, 4>> pixels) {
  Png p;
  p.width = static_cast<uint32_t>(pixels.size());
  p.colorType = 6;
  for (auto& px : pixels) p.samples.insert(p.samples.end(), px.begin(), px.end());
  return p;
}

TEST(ImageToPDF, KnownColours) {
  Png p = rgba8({{255, 0, 0, 255},
                 {0, 255, 0, 255},
                 {0, 0, 255, 255},
                 {255, 255, 255, 255},
                 {0, 0, 0, 255},
                 {0, 0, 0, 128},
                 {255, 0, 0, 128},
                 {0, 0, 0, 0},
                 {255, 0, 0, 0},
                 {17, 99, 200, 0}});
  EXPECT_EQ((std::vector<uint8_t>{76, 150, 29, 255, 0, 127, 165, 255, 255, 255}),
            greyOf(encode(p), p.width, 1));

  Png grey;
  grey.width = 256;
  std::vector<uint8_t> want;
  for (int v = 0; v < 256; ++v) {
    grey.samples.push_back(uint16_t(v));
    want.push_back(uint8_t(v));
  }
  EXPECT_EQ(want, greyOf(encode(grey), 256, 1));
}

// tRNS keys are compared with the samples at the image's depth; a key that an 8-bit image can
// never hold makes nothing transparent, and 16-bit keys must match all 16 bits.
TEST(ImageToPDF, TransparencyKeys) {
  Png g8;
  g8.width = 3;
  g8.samples = {0, 1, 255};
  g8.trns = u16s({0x0100});
  EXPECT_EQ((std::vector<uint8_t>{0, 1, 255}), greyOf(encode(g8), 3, 1));

  Png g16;
  g16.width = 3;
  g16.depth = 16;
  g16.samples = {0x1233, 0x1234, 0x1334};
  g16.trns = u16s({0x1234});
  EXPECT_EQ((std::vector<uint8_t>{0x12, 255, 0x13}), greyOf(encode(g16), 3, 1));

  Png rgb16;
  rgb16.width = 2;
  rgb16.depth = 16;
  rgb16.colorType = 2;
  rgb16.samples = {0, 0, 0x0001, 0, 0, 0};
  rgb16.trns = u16s({0, 0, 0});
  EXPECT_EQ((std::vector<uint8_t>{0, 255}), greyOf(encode(rgb16), 2, 1));

  Png pal;  // indexes beyond a short palette show as opaque black
  pal.width = 4;
  pal.depth = 2;
  pal.colorType = 3;
  pal.palette = {{255, 255, 255}, {0, 0, 255}};
  pal.samples = {0, 1, 2, 3};
  EXPECT_EQ((std::vector<uint8_t>{255, 29, 0, 0}), greyOf(encode(pal), 4, 1));

  Png g1;  // a 1-bit key of 1 hides the white pixels, not the black ones
  g1.width = 2;
  g1.depth = 1;
  g1.samples = {0, 1};
  g1.trns = u16s({1});
  EXPECT_EQ((std::vector<uint8_t>{0, 255}), greyOf(encode(g1), 2, 1));
}

TEST(Flatten, CompositesOverWhite) {
  struct Case {
    RGBA16 in, want;
  };
  const Case cases[] = {
      {{1, 2, 3, 65535}, {1, 2, 3, 65535}},
      {{0, 0, 0, 0}, {65535, 65535, 65535, 65535}},
      {{1000, 0, 500, 1000}, {65535, 64535, 65035, 65535}},
      {{0, 0, 0, 32896}, {32639, 32639, 32639, 65535}},
  };
  for (const Case& c : cases) {
    RGBA16 got = flatten(c.in);
    EXPECT_EQ(fmt("%d %d %d %d", c.want.r, c.want.g, c.want.b, c.want.a),
              fmt("%d %d %d %d", got.r, got.g, got.b, got.a))
        << c.in.r << " " << c.in.g << " " << c.in.b << " " << c.in.a;
  }
}

Png whitePng(uint32_t w, uint32_t h) {
  Png p;
  p.width = w;
  p.height = h;
  p.depth = 1;
  p.samples.assign(size_t{w} * h, 1);
  return p;
}

TEST(ImageToPDF, UprightLayout) {
  Png p = whitePng(4, 3);
  Result<std::string> f = imageToPDF(encode(p), "Label", false, 62, 29);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  Pdf pdf = readPdf(*f);
  EXPECT_EQ((std::vector<size_t>{15, 64, 121, 258}),
            std::vector<size_t>(pdf.offsets.begin(), pdf.offsets.begin() + 4));
  EXPECT_EQ("<< /Type /Catalog /Pages 2 0 R >>", pdf.dicts[0]);
  EXPECT_EQ("<< /Type /Pages /Kids [3 0 R] /Count 1 >>", pdf.dicts[1]);
  EXPECT_EQ(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 175.748 82.205] /Resources << /XObject << "
      "/Im0 4 0 R >> >> /Contents 5 0 R >>",
      pdf.dicts[2]);
  EXPECT_EQ(fmt("<< /Type /XObject /Subtype /Image /Width 4 /Height 3 /ColorSpace "
                "/DeviceGray /BitsPerComponent 8 /Interpolate false /Filter "
                "/FlateDecode /Length %zu >>",
                pdf.streams[3]->size()),
            pdf.dicts[3]);
  EXPECT_EQ("<< /Length 37 >>", pdf.dicts[4]);
  EXPECT_EQ("q 175.748 0 0 82.205 0 0 cm /Im0 Do Q", pdf.streams[4]);
  EXPECT_EQ("<< /Title (Label) /Producer (label helper 0.3.0) >>", pdf.dicts[5]);
  for (int i : {0, 1, 2, 5}) EXPECT_FALSE(pdf.streams[i].has_value()) << i;
  EXPECT_EQ(expectedXref(pdf), pdf.xrefText);
  EXPECT_EQ(std::vector<uint8_t>(12, 255), inflate(*pdf.streams[3], 12));
}

TEST(ImageToPDF, RotatedAndExactSizes) {
  struct Case {
    bool rotated;
    double wMm, hMm;
    const char* mediaBox;
    const char* content;
  };
  const Case cases[] = {
      {true, 62, 29, "[0 0 82.205 175.748]", "q 0 175.748 -82.205 0 82.205 0 cm /Im0 Do Q"},
      {false, 50.8, 25.4, "[0 0 144.000 72.000]", "q 144.000 0 0 72.000 0 0 cm /Im0 Do Q"},
      {true, 50.8, 101.6, "[0 0 288.000 144.000]", "q 0 144.000 -288.000 0 288.000 0 cm /Im0 Do Q"},
      {false, 10, 600, "[0 0 28.346 1700.787]", "q 28.346 0 0 1700.787 0 0 cm /Im0 Do Q"},
  };
  const std::string png = encode(whitePng(1, 1));
  for (const Case& c : cases) {
    std::string label = fmt("%s %gx%g", c.rotated ? "rotated" : "upright", c.wMm, c.hMm);
    Result<std::string> f = imageToPDF(png, "(a)\\b", c.rotated, c.wMm, c.hMm);
    ASSERT_TRUE(f.has_value()) << label;
    Pdf pdf = readPdf(*f);
    EXPECT_NE(std::string::npos, pdf.dicts[2].find(fmt("/MediaBox %s ", c.mediaBox)))
        << label << ": " << pdf.dicts[2];
    EXPECT_EQ(c.content, pdf.streams[4]) << label;
    EXPECT_EQ(fmt("<< /Length %zu >>", std::strlen(c.content)), pdf.dicts[4]) << label;
    EXPECT_EQ("<< /Title (\\(a\\)\\\\b) /Producer (label helper 0.3.0) >>", pdf.dicts[5]);
    EXPECT_EQ(expectedXref(pdf), pdf.xrefText) << label;
  }
}

TEST(ImageToPDF, SizeLimit) {
  Result<std::string> big = imageToPDF(encode(whitePng(6000, 6000)), "Label", false, 62, 29);
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_NE(std::string::npos, big->find("/Width 6000 /Height 6000 "));

  struct Case {
    uint32_t w, h;
    const char* want;
  };
  const Case cases[] = {
      {6001, 1, "label image too large (6001×1)"},
      {1, 6001, "label image too large (1×6001)"},
      {6001, 6001, "label image too large (6001×6001)"},
  };
  for (const Case& c : cases) {
    Result<std::string> f = imageToPDF(encode(whitePng(c.w, c.h)), "Label", false, 62, 29);
    ASSERT_FALSE(f.has_value()) << c.want;
    EXPECT_EQ(c.want, f.error().message);
  }

  // Only a header: refused for its size before any pixel data is looked for.
  Png huge = whitePng(1, 1);
  std::string png = encode(huge);
  std::string head = png.substr(0, 8);
  std::string ihdr;
  put32(ihdr, 100000);
  put32(ihdr, 70000);
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);
  putChunk(head, "IHDR", ihdr);
  Result<std::string> f = imageToPDF(head, "Label", false, 62, 29);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ("label image too large (100000×70000)", f.error().message);

  // The size is judged first even when a chunk after the header is damaged.
  std::string text;
  putChunk(text, "tEXt", std::string("Comment\0label", 13));
  text[text.size() - 1] ^= 0x01;
  f = imageToPDF(head + text, "Label", false, 62, 29);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ("label image too large (100000×70000)", f.error().message);
}

// Index of the first byte of the named chunk's data, or npos.
size_t chunkData(const std::string& png, const char* type) {
  size_t at = png.find(type);
  return at == std::string::npos ? at : at + 4;
}

// Recomputes the CRC of the chunk whose data begins at dataAt, after a deliberate change.
void fixCrc(std::string& png, size_t dataAt) {
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<uint8_t>(png[dataAt - 8 + i]);
  std::string crc;
  put32(crc, libdeflate_crc32(0, png.data() + dataAt - 4, len + 4));
  png.replace(dataAt + len, 4, crc);
}

TEST(ImageToPDF, DamagedInputIsRefused) {
  Png p = fixture(6, 8, false, false);
  const std::string good = encode(p);
  const size_t idat = chunkData(good, "IDAT");
  uint32_t idatLen = 0;
  for (int i = 0; i < 4; ++i) idatLen = idatLen << 8 | static_cast<uint8_t>(good[idat - 8 + i]);

  std::vector<std::pair<std::string, std::string>> cases;
  cases.push_back({"empty", ""});
  cases.push_back({"not a png", "GIF89a this is not a PNG at all, not even close to one"});
  cases.push_back({"cut in the header", good.substr(0, 20)});
  cases.push_back({"cut in the pixel data", good.substr(0, idat + idatLen / 2)});
  cases.push_back({"cut before IEND", good.substr(0, idat + idatLen + 4)});
  std::string crc = good;
  crc[idat + idatLen] ^= 0x01;
  cases.push_back({"intact pixel data with a wrong CRC", crc});
  std::string flipped = good;
  flipped[idat + idatLen / 2] ^= 0x10;
  cases.push_back({"garbled pixel data", flipped});
  std::string garbled = flipped;
  fixCrc(garbled, idat);
  cases.push_back({"garbled pixel data with its CRC made right", garbled});
  std::string adler = good;
  adler[idat + idatLen - 1] ^= 0x01;
  fixCrc(adler, idat);
  cases.push_back({"wrong zlib checksum", adler});
  std::string ihdrCrc = good;
  ihdrCrc[chunkData(good, "IHDR") + 13] ^= 0x01;
  cases.push_back({"header with a wrong CRC", ihdrCrc});
  // A text chunk with a wrong CRC, before and after the pixel data.
  std::string text;
  putChunk(text, "tEXt", std::string("Comment\0label", 13));
  text[text.size() - 1] ^= 0x01;
  std::string before = good;
  before.insert(idat - 8, text);
  cases.push_back({"ancillary chunk with a wrong CRC", before});
  std::string after = good;
  after.insert(idat + idatLen + 4, text);
  cases.push_back({"ancillary chunk with a wrong CRC after the pixels", after});

  ASSERT_TRUE(imageToPDF(good, "Label", false, 62, 29).has_value());
  for (const auto& [name, png] : cases) {
    Result<std::string> f = imageToPDF(png, "Label", false, 62, 29);
    ASSERT_FALSE(f.has_value()) << name;
    EXPECT_TRUE(f.error().message.starts_with("decode png: ")) << name << ": " << f.error().message;
    EXPECT_GT(f.error().message.size(), 12u) << name;
  }
}

TEST(ImageToPDF, OnePixel) {
  Result<std::string> f = imageToPDF(encode(whitePng(1, 1)), "", false, 62, 29);
  ASSERT_TRUE(f.has_value());
  Pdf pdf = readPdf(*f);
  EXPECT_EQ(6u, pdf.offsets.size());
  EXPECT_EQ(expectedXref(pdf), pdf.xrefText);
  EXPECT_TRUE(f->ends_with("\n%%EOF\n"));
  EXPECT_EQ(pdf.xrefOffset, f->rfind("xref\n0 7\n"));
}

TEST(PdfEscape, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Label", "Label"},
      {"(a)\\b", "\\(a\\)\\\\b"},
      {"Café", "Caf?"},
      {"日本", "??"},
      {"emoji \xF0\x9F\x99\x82!", "emoji ?!"},
      {"cut \xE2\x82", "cut ??"},
      {"bad \xFF\xC0 bytes", "bad ?? bytes"},
      {"tab\there\x7F", "tab?here?"},
      {" ~", " ~"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, pdfEscape(c.in)) << c.in;
}

// ---- Chunks the conversion does not use: text, colour profiles, private chunks.

// The image with extra chunks put right after the header and right before the end.
std::string withChunks(const std::string& png, const std::string& early, const std::string& late) {
  const size_t afterHeader = chunkData(png, "IHDR") + 13 + 4;
  std::string out = png;
  out.insert(out.size() - 12, late);
  out.insert(afterHeader, early);
  return out;
}

std::string chunk(const char* type, const std::string& data) {
  std::string c;
  putChunk(c, type, data);
  return c;
}

// A zlib stream of 64 MiB of zeros: 64 KiB that inflate a thousandfold.
const std::string& zeroBomb() {
  static const std::string z = zlib(std::string(size_t{64} << 20, '\0'));
  return z;
}

// Four chunks of one kind, each carrying zeroBomb(): 256 MiB once inflated.
std::string bombChunks(const std::string& kind) {
  std::string head;
  if (kind == "zTXt") head = std::string("Comment\0\0", 9);
  if (kind == "iTXt") head = std::string("Comment\0\1\0\0\0", 12);
  if (kind == "iCCP") head = std::string("ICC profile\0\0", 13);
  std::string chunks;
  for (int i = 0; i < 4; ++i) chunks += chunk(kind.c_str(), head + zeroBomb());
  return chunks;
}

// A colour profile as image editors embed it; the system's sRGB profile when it has one.
std::string iccpChunk() {
  std::string profile = testutil::readFile("/usr/share/color/icc/ghostscript/srgb.icc");
  if (profile.empty()) profile = std::string(3144, '\x01');
  return chunk("iCCP", std::string("sRGB\0\0", 6) + zlib(profile));
}

// Chunks that the conversion has no use for change nothing in the PDF, however large they would
// grow when inflated; damaged ones are still refused (DamagedInputIsRefused).
TEST(ImageToPDF, PassesOverChunksItDoesNotUse) {
  const std::string plain = encode(fixture(6, 8, false, false));
  const std::string paletted = encode(fixture(3, 8, true, false));
  Result<std::string> want = imageToPDF(plain, "Label", false, 62, 29);
  Result<std::string> wantPaletted = imageToPDF(paletted, "Label", false, 62, 29);
  ASSERT_TRUE(want && wantPaletted);

  const std::string text = chunk("tEXt", std::string("Title\0shipping label", 20));
  const std::string ztxt = chunk("zTXt", std::string("Comment\0\0", 9) + zlib("made by a label"));
  const std::string itxt = chunk("iTXt", std::string("Title\0\0\0\0\0label", 15));
  const std::string srgb = chunk("sRGB", std::string(1, '\0'));
  const std::string gama = chunk("gAMA", u16s({0, 45455}).substr(0, 4));
  const std::string phys = chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\1", 9));
  const std::string own = chunk("prVt", std::string(100000, 'x'));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"small text chunks", withChunks(plain, text + ztxt + itxt, text)},
      {"colour profile", withChunks(plain, iccpChunk(), "")},
      {"colour facts", withChunks(plain, srgb + gama + phys, "")},
      {"a private chunk", withChunks(plain, own, own)},
      {"zTXt bomb", withChunks(plain, bombChunks("zTXt"), "")},
      {"iTXt bomb", withChunks(plain, bombChunks("iTXt"), "")},
      {"iCCP bomb", withChunks(plain, bombChunks("iCCP"), "")},
      {"text bombs after the pixels", withChunks(plain, "", bombChunks("zTXt"))},
  };
  for (const auto& [name, png] : cases) {
    Result<std::string> got = imageToPDF(png, "Label", false, 62, 29);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message;
    EXPECT_EQ(*want, *got) << name;
  }
  // The palette and its transparency are the chunks that are used, among any others.
  Result<std::string> got =
      imageToPDF(withChunks(paletted, text + iccpChunk(), ztxt), "Label", false, 62, 29);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*wantPaletted, *got);
}

// Peak memory of a host that prints one label through a fake lp, and the PDF lp was given.
struct Printed {
  long peakKiB = -1;
  std::string reply, pdf;
};

// VmHWM of a running process, in KiB.
long peakKiB(pid_t pid) {
  std::string status = testutil::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

Printed printThroughHost(const std::string& png) {
  testutil::TempDir home, tmp, tools;
  testutil::writeScript(tools / "lp", "for f; do :; done\ncp \"$f\" '" + tmp / "printed.pdf" +
                                          "'\necho 'request id is Q-1'");
  testutil::writeScript(tools / "lpoptions", "exit 1");
  livehost::LiveHost host(livehost::hostOptions(home, tmp, tools.path()), tmp / "stderr");
  std::vector<std::string> replies =
      host.exchange(testutil::frame(R"({"cmd":"print","wMm":62,"hMm":29,"printer":"Q","data":")" +
                                    testutil::base64(png) + R"("})"),
                    1);
  Printed p;
  p.peakKiB = peakKiB(host.pid());
  if (!replies.empty()) p.reply = replies[0];
  EXPECT_EQ(0, host.finish());
  p.pdf = testutil::readFile(tmp / "printed.pdf");
  return p;
}

// A label whose chunks would inflate to hundreds of megabytes costs the host no more memory than
// the same label without them, and prints the same.
TEST(ImageToPDF, ChunkBombsCostAHostNoMemory) {
  const std::string plain = encode(fixture(0, 8, false, false));
  Printed base = printThroughHost(plain);
  ASSERT_EQ(R"({"id":"","jobId":"Q-1","ok":true})", base.reply);
  ASSERT_GT(base.peakKiB, 0);
  testing::Test::RecordProperty("plain_peak_KiB", std::to_string(base.peakKiB));
  for (std::string kind : {"zTXt", "iTXt", "iCCP"}) {
    std::string png = withChunks(plain, bombChunks(kind), "");
    ASSERT_LT(png.size(), size_t{2} << 20);  // within the data limit of a print
    Printed p = printThroughHost(png);
    testing::Test::RecordProperty(kind + "_peak_KiB", std::to_string(p.peakKiB));
    EXPECT_EQ(base.reply, p.reply) << kind;
    EXPECT_EQ(base.pdf, p.pdf) << kind;
    // A few pages of noise, against the 256 MiB the chunks would take once inflated.
    EXPECT_LT(p.peakKiB, base.peakKiB + 8 * 1024) << kind;
  }
}

}  // namespace
