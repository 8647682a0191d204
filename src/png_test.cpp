/*
 * Builds small PNG files in memory, decodes them with decodeGrey and compares the raster with
 * greys worked out apart from the decoder, either by expectedGrey or as fixed numbers. Damage
 * cases edit the encoded bytes and, where a later check is the target, make the CRC right again so
 * that the earlier check passes. The remaining tests cover the size limit, the chunks taken out
 * before decoding, and the working memory that holds the raster and the room after it.
 */
#include "png.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "png_writer.h"
#include "testutil.h"

namespace {

using namespace pngtest;

[[gnu::format(printf, 1, 2)]] std::string fmt(const char* f, ...) {
  char buf[512];
  va_list args;
  va_start(args, f);
  int n = std::vsnprintf(buf, sizeof buf, f, args);
  va_end(args);
  return std::string(buf, n);
}

// ---- Expected grey values, worked out from the samples step by step.

uint8_t expectedGrey(const Png& p, size_t pixel) {
  // Samples are interleaved, one uint16_t per channel whatever the depth, so pixel i starts at i *
  // n.
  const int n = p.channels();
  const uint16_t* s = &p.samples[pixel * n];
  const uint64_t maxSample = (1u << p.depth) - 1;
  // Widen every sample to 16 bits.
  auto widen = [&](uint64_t v) -> uint64_t {
    if (p.depth == 16) return v;
    // A 2-bit sample of 2 gives 2 * 255 / 3 = 170, then 170 * 257 = 43690 (0xAAAA).
    uint64_t v8 = v * 255 / maxSample;  // bit repetition for 1, 2 and 4 bits
    return v8 * 257;
  };
  // Alpha is kept on two scales: a8 premultiplies images below 16 bits, a16 premultiplies 16-bit
  // ones and composites every image over white.
  uint64_t r, g, b, a8 = 255, a16 = 65535;
  bool alpha = false;
  switch (p.colorType) {
    case 0:
      r = g = b = widen(s[0]);
      if (p.trns) {
        // The key is stored as two big-endian bytes and compared with the raw sample, before any
        // widening.
        uint16_t key = uint16_t((uint8_t)(*p.trns)[0] << 8 | (uint8_t)(*p.trns)[1]);
        alpha = true;
        // Below 16 bits a16 holds the 8-bit alpha for now; the premultiply step rescales it.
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
      // Palette colours are premultiplied here with their 8-bit alpha, so the alpha flag stays
      // false and the shared step below does not do it twice.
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
    // The divisions truncate, so the order of multiplying and dividing has to match the decoder's
    // for the greys to agree exactly. Red 255 at alpha 128 gives 65535 * 128 / 255 = 32896, and
    // compositing adds 65535 - 32896 = 32639 to make 65535 again.
    if (p.depth == 16) {
      r = r * a16 / 65535, g = g * a16 / 65535, b = b * a16 / 65535;
    } else {
      r = r * a8 / 255, g = g * a8 / 255, b = b * a8 / 255;  // r is already c8 × 257
      a16 = a8 * 257;
    }
  }
  // Over white.
  r += 65535 - a16, g += 65535 - a16, b += 65535 - a16;
  // The weights add up to 65536, so white gives 65535 * 65536 + 32768, which shifted right by 24
  // is 255.
  return static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 24);
}

// The grey raster that png decodes to, checked to be w × h.
std::vector<uint8_t> greyOf(const std::string& png, uint32_t w, uint32_t h) {
  Result<GreyImage> grey = decodeGrey(png);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void; the
  // empty vector returned on failure then fails the caller's comparison as well.
  EXPECT_TRUE(grey.has_value()) << (grey ? "" : grey.error().message);
  if (!grey) return {};
  EXPECT_EQ(w, grey->width);
  EXPECT_EQ(h, grey->height);
  return std::vector<uint8_t>(grey->pixels(), grey->pixels() + grey->size());
}

std::string describe(const Png& p) {
  return fmt("colour type %d depth %d%s%s", p.colorType, p.depth, p.trns ? " tRNS" : "",
             p.interlaced ? " Adam7" : "");
}

TEST(DecodeGrey, GreyValuesForEveryColourTypeAndDepth) {
  struct Kind {
    uint8_t colorType, depth;
    bool trns;
  };
  // Every pairing of colour type and depth that PNG allows, with tRNS added for types 0, 2 and 3;
  // types 4 and 6 carry their own alpha and may not have that chunk.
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
      // The expectation does not look at interlacing, so the plain and the Adam7 file must give
      // the same raster.
      for (size_t i = 0; i < p.width * p.height; ++i) want.push_back(expectedGrey(p, i));
      EXPECT_EQ(want, greyOf(encode(p), p.width, p.height)) << describe(p);
    }
  }
}

// A one-row RGBA image, one array per pixel. Height and depth stay at Png's defaults, which the
// caller takes to be 1 and 8.
Png rgba8(std::vector<std::array<uint16_t, 4>> pixels) {
  Png p;
  p.width = static_cast<uint32_t>(pixels.size());
  p.colorType = 6;
  for (auto& px : pixels) p.samples.insert(p.samples.end(), px.begin(), px.end());
  return p;
}

TEST(DecodeGrey, KnownColours) {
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
  // Half-transparent black composites to 32639 per channel, which is grey 127; half-transparent
  // red keeps red at 65535 with the others at 32639, which is 165. At alpha 0 the stored colour
  // must not matter, so the last three pixels are all white.
  EXPECT_EQ((std::vector<uint8_t>{76, 150, 29, 255, 0, 127, 165, 255, 255, 255}),
            greyOf(encode(p), p.width, 1));

  // Opaque 8-bit grey that is not interlaced is decoded straight into the raster without
  // convertRow, so each of the 256 values must come back as itself.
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
TEST(DecodeGrey, TransparencyKeys) {
  Png g8;
  g8.width = 3;
  g8.samples = {0, 1, 255};
  // The low byte of this key is 0, so a comparison of the low byte alone would wrongly clear the
  // first sample.
  g8.trns = u16s({0x0100});
  EXPECT_EQ((std::vector<uint8_t>{0, 1, 255}), greyOf(encode(g8), 3, 1));

  Png g16;
  g16.width = 3;
  g16.depth = 16;
  // The neighbours differ from the key in the low byte only (0x1233) and in the high byte only
  // (0x1334), so matching on either byte alone would clear one of them. An opaque 16-bit grey
  // keeps just its high byte.
  g16.samples = {0x1233, 0x1234, 0x1334};
  g16.trns = u16s({0x1234});
  EXPECT_EQ((std::vector<uint8_t>{0x12, 255, 0x13}), greyOf(encode(g16), 3, 1));

  Png rgb16;
  rgb16.width = 2;
  rgb16.depth = 16;
  rgb16.colorType = 2;
  // The first pixel misses the key by 1 in blue alone and must stay black; the second matches in
  // all three channels.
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
  // A white pixel reads 255 whether it is hidden or not, so what this really pins is that sample 0
  // stays black.
  EXPECT_EQ((std::vector<uint8_t>{0, 255}), greyOf(encode(g1), 2, 1));
}

TEST(Flatten, CompositesOverWhite) {
  struct Case {
    RGBA16 in, want;
  };
  // In the third case the alpha of 1000 leaves 64535 of white to add to each channel. The fourth
  // is black at 8-bit alpha 128: 128 * 257 = 32896, which leaves 32639.
  const Case cases[] = {
      {{1, 2, 3, 65535}, {1, 2, 3, 65535}},
      {{0, 0, 0, 0}, {65535, 65535, 65535, 65535}},
      {{1000, 0, 500, 1000}, {65535, 64535, 65035, 65535}},
      {{0, 0, 0, 32896}, {32639, 32639, 32639, 65535}},
  };
  for (const Case& c : cases) {
    RGBA16 got = flatten(c.in);
    // Comparing the values as text shows all four channels at once when a case fails.
    EXPECT_EQ(fmt("%d %d %d %d", c.want.r, c.want.g, c.want.b, c.want.a),
              fmt("%d %d %d %d", got.r, got.g, got.b, got.a))
        << c.in.r << " " << c.in.g << " " << c.in.b << " " << c.in.a;
  }
}

TEST(DecodeGrey, SizeLimit) {
  // The limit is inclusive: a side of exactly 6000 must still decode.
  Result<GreyImage> big = decodeGrey(encode(whitePng(6000, 6000)));
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_EQ(6000u, big->width);
  EXPECT_EQ(6000u, big->height);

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
    Result<GreyImage> f = decodeGrey(encode(whitePng(c.w, c.h)));
    ASSERT_FALSE(f.has_value()) << c.want;
    EXPECT_EQ(c.want, f.error().message);
  }

  // Only a header: refused for its size before any pixel data is looked for.
  Png huge = whitePng(1, 1);
  std::string png = encode(huge);
  // Only the 8-byte signature of the encoded file is kept; the header is then written by hand with
  // sides that need no pixel data to back them.
  std::string head = png.substr(0, 8);
  std::string ihdr;
  put32(ihdr, 100000);
  put32(ihdr, 70000);
  // Depth 1, colour type 0, then compression, filter and interlace all 0. The explicit length is
  // needed because a C string would end at the first zero byte.
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);
  putChunk(head, "IHDR", ihdr);
  Result<GreyImage> f = decodeGrey(head);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ("label image too large (100000×70000)", f.error().message);

  // The size is judged first even when a chunk after the header is damaged.
  std::string text;
  putChunk(text, "tEXt", std::string("Comment\0label", 13));
  // Changes the last byte of the chunk, which belongs to its CRC. Taking the chunk out merely
  // marks the file as damaged, and decodeGrey looks at that mark after the size.
  text[text.size() - 1] ^= 0x01;
  f = decodeGrey(head + text);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ("label image too large (100000×70000)", f.error().message);
}

TEST(DecodeGrey, DamagedInputIsRefused) {
  Png p = fixture(6, 8, false, false);
  const std::string good = encode(p);
  const size_t idat = chunkData(good, "IDAT");
  uint32_t idatLen = 0;
  // chunkData gives the offset of the chunk's data, so the big-endian length lies 8 bytes before
  // it, ahead of the 4-byte type. The CRC therefore starts at idat + idatLen and the chunk ends 4
  // bytes later.
  for (int i = 0; i < 4; ++i) idatLen = idatLen << 8 | static_cast<uint8_t>(good[idat - 8 + i]);

  std::vector<std::pair<std::string, std::string>> cases;
  cases.push_back({"empty", ""});
  cases.push_back({"not a png", "GIF89a this is not a PNG at all, not even close to one"});
  // 8 bytes of signature, 8 of length and type, and then just the width out of the 13 header
  // bytes.
  cases.push_back({"cut in the header", good.substr(0, 20)});
  cases.push_back({"cut in the pixel data", good.substr(0, idat + idatLen / 2)});
  // All the pixels are there, so the rows decode; the refusal comes from reading the chunks after
  // them.
  cases.push_back({"cut before IEND", good.substr(0, idat + idatLen + 4)});
  std::string crc = good;
  crc[idat + idatLen] ^= 0x01;
  cases.push_back({"intact pixel data with a wrong CRC", crc});
  std::string flipped = good;
  flipped[idat + idatLen / 2] ^= 0x10;
  cases.push_back({"garbled pixel data", flipped});
  std::string garbled = flipped;
  // With the CRC matching again, the fault has to be found while the zlib stream is inflated or
  // checked.
  fixCrc(garbled, idat);
  cases.push_back({"garbled pixel data with its CRC made right", garbled});
  std::string adler = good;
  // A zlib stream ends with its 4-byte Adler-32, so this spoils that checksum and leaves the
  // compressed pixels intact.
  adler[idat + idatLen - 1] ^= 0x01;
  fixCrc(adler, idat);
  cases.push_back({"wrong zlib checksum", adler});
  std::string ihdrCrc = good;
  // The header's data is 13 bytes long, so this is the first byte of its CRC.
  ihdrCrc[chunkData(good, "IHDR") + 13] ^= 0x01;
  cases.push_back({"header with a wrong CRC", ihdrCrc});
  // A text chunk with a wrong CRC, before and after the pixel data.
  std::string text;
  putChunk(text, "tEXt", std::string("Comment\0label", 13));
  text[text.size() - 1] ^= 0x01;
  std::string before = good;
  // Inserted ahead of the IDAT length field, not ahead of its data. The decoder never sees a tEXt
  // chunk, so its CRC is judged by takeOutUnusedChunks.
  before.insert(idat - 8, text);
  cases.push_back({"ancillary chunk with a wrong CRC", before});
  std::string after = good;
  after.insert(idat + idatLen + 4, text);
  cases.push_back({"ancillary chunk with a wrong CRC after the pixels", after});

  // The undamaged file must decode, otherwise the refusals below would prove nothing about the
  // damage.
  ASSERT_TRUE(decodeGrey(good).has_value());
  for (const auto& [name, png] : cases) {
    Result<GreyImage> f = decodeGrey(png);
    ASSERT_FALSE(f.has_value()) << name;
    EXPECT_TRUE(f.error().message.starts_with("decode png: ")) << name << ": " << f.error().message;
    // The prefix "decode png: " is 12 characters long, so a reason must follow it.
    EXPECT_GT(f.error().message.size(), 12u) << name;
  }
}

std::string iccpChunk() {
  std::string profile = testutil::readFile("/usr/share/color/icc/ghostscript/srgb.icc");
  // The profile's content does not matter, as the chunk is taken out before decoding; filler bytes
  // do when the system has no such file.
  if (profile.empty()) profile = std::string(3144, '\x01');
  return chunk("iCCP", std::string("sRGB\0\0", 6) + zlib(profile));
}

// The raster that png decodes to, or the decoder's refusal.
Result<std::vector<uint8_t>> raster(const std::string& png) {
  // Hands the error back instead of recording a failure, so that the caller can report it along
  // with the name of its case.
  Result<GreyImage> grey = decodeGrey(png);
  if (!grey) return std::unexpected(grey.error());
  return std::vector<uint8_t>(grey->pixels(), grey->pixels() + grey->size());
}

// Chunks that the conversion has no use for change nothing in the raster, however large they
// would grow when inflated; damaged ones are still refused (DamagedInputIsRefused).
TEST(DecodeGrey, PassesOverChunksItDoesNotUse) {
  const std::string plain = encode(fixture(6, 8, false, false));
  const std::string paletted = encode(fixture(3, 8, true, false));
  Result<std::vector<uint8_t>> want = raster(plain);
  Result<std::vector<uint8_t>> wantPaletted = raster(paletted);
  ASSERT_TRUE(want && wantPaletted);

  const std::string text = chunk("tEXt", std::string("Title\0shipping label", 20));
  const std::string ztxt = chunk("zTXt", std::string("Comment\0\0", 9) + zlib("made by a label"));
  // The five zero bytes end the keyword, give the compression flag and method, and end an empty
  // language tag and an empty translated keyword.
  const std::string itxt = chunk("iTXt", std::string("Title\0\0\0\0\0label", 15));
  const std::string srgb = chunk("sRGB", std::string(1, '\0'));
  // The two 16-bit values together form the chunk's single 32-bit big-endian number, 45455.
  const std::string gama = chunk("gAMA", u16s({0, 45455}).substr(0, 4));
  const std::string phys = chunk("pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\1", 9));
  // The lower-case first letter marks the chunk as ancillary, which is what decoderNeeds goes by.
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
    Result<std::vector<uint8_t>> got = raster(png);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message;
    EXPECT_EQ(*want, *got) << name;
  }
  // The palette and its transparency are the chunks that are used, among any others.
  Result<std::vector<uint8_t>> got = raster(withChunks(paletted, text + iccpChunk(), ztxt));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*wantPaletted, *got);
}

// The room asked for after the raster is there, starts at a 64-byte boundary and leaves the
// raster whole.
TEST(DecodeGrey, LeavesTheRoomAskedFor) {
  const Png p = fixture(0, 8, false, false);
  const std::vector<uint8_t> want = greyOf(encode(p), p.width, p.height);
  for (size_t room : {size_t{0}, size_t{1}, size_t{1} << 20}) {
    Result<GreyImage> grey = decodeGrey(encode(p), room);
    ASSERT_TRUE(grey.has_value()) << room;
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(grey->roomBegin()) % 64) << room;
    EXPECT_GE(grey->roomBegin(), grey->pixels() + grey->size()) << room;
    // Exactly the room, not more: with no memory handed in, decodeGrey allocates the aligned
    // raster size plus the room.
    EXPECT_EQ(room, static_cast<size_t>(grey->roomEnd() - grey->roomBegin())) << room;
    // Overwriting the whole room and then comparing the raster shows that the two do not overlap.
    std::fill(grey->roomBegin(), grey->roomEnd(), 0xAB);
    EXPECT_EQ(want, std::vector<uint8_t>(grey->pixels(), grey->pixels() + grey->size())) << room;
  }
}

// Memory handed in is decoded into when it holds the raster and the room, whatever an earlier
// image left there; memory too small is replaced by new memory.
TEST(DecodeGrey, DecodesIntoMemoryHandedIn) {
  const Png p = fixture(6, 8, true, false);
  const std::string png = encode(p);
  const std::vector<uint8_t> want = greyOf(png, p.width, p.height);
  // The same sum that decodeGrey makes for a room of 100 bytes, so needed - 1 is the largest size
  // it must turn down.
  const size_t needed = alignedInWorkingMemory(size_t{p.width} * p.height) + 100;
  struct Case {
    size_t size;
    bool kept;
  } cases[] = {{needed, true}, {needed + 4096, true}, {needed - 1, false}, {1, false}};
  for (const Case& c : cases) {
    auto memory = std::make_unique<WorkingMemory>(c.size);
    ASSERT_NE(nullptr, memory->data());
    // Bytes left over from an earlier image: a pixel that the decoder failed to write would show
    // up as 0x5A.
    std::fill(memory->data(), memory->data() + memory->size(), 0x5A);
    const uint8_t* at = memory->data();
    Result<GreyImage> grey = decodeGrey(png, 100, std::move(memory));
    ASSERT_TRUE(grey.has_value()) << c.size;
    // The address tells whether the memory was kept. Replacement memory is allocated before the
    // old is freed, so it cannot land at the same address by chance.
    EXPECT_EQ(c.kept, grey->pixels() == at) << c.size;
    // At least the room, since memory that was kept may be larger than needed.
    EXPECT_GE(static_cast<size_t>(grey->roomEnd() - grey->roomBegin()), size_t{100}) << c.size;
    EXPECT_EQ(want, std::vector<uint8_t>(grey->pixels(), grey->pixels() + grey->size())) << c.size;
  }
}

}  // namespace
