// A small PNG writer of the tests' own, so that the fixtures do not depend on the decoder under
// test: every colour type and depth, PLTE and tRNS as given, Adam7 on request, filter 0; and the
// images and chunks the PNG, PDF and memory tests share.
#pragma once

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pngtest {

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

inline void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
}

inline void putChunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, libdeflate_crc32(0, body.data(), body.size()));
}

inline std::string zlib(const std::string& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_zlib_compress_bound(c, raw.size()), '\0');
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// The scanlines of the pixels (x0 + i*dx, y0 + j*dy), each with filter byte 0.
inline void putPass(const Png& p, uint32_t x0, uint32_t y0, uint32_t dx, uint32_t dy,
                    std::string& raw) {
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

inline std::string encode(const Png& p) {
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

inline std::string u16s(std::initializer_list<uint16_t> values) {
  std::string s;
  for (uint16_t v : values) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
  }
  return s;
}

// ---- Fixtures.

inline uint32_t nextRandom(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// A 13 × 11 image (odd sizes: partial bytes at row ends, every Adam7 pass present) whose
// samples run through many values, with every third pixel set to the tRNS colour if any.
inline Png fixture(uint8_t colorType, uint8_t depth, bool withTrns, bool interlaced) {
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

inline Png whitePng(uint32_t w, uint32_t h) {
  Png p;
  p.width = w;
  p.height = h;
  p.depth = 1;
  p.samples.assign(size_t{w} * h, 1);
  return p;
}

inline size_t chunkData(const std::string& png, const char* type) {
  size_t at = png.find(type);
  return at == std::string::npos ? at : at + 4;
}

// Recomputes the CRC of the chunk whose data begins at dataAt, after a deliberate change.
inline void fixCrc(std::string& png, size_t dataAt) {
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<uint8_t>(png[dataAt - 8 + i]);
  std::string crc;
  put32(crc, libdeflate_crc32(0, png.data() + dataAt - 4, len + 4));
  png.replace(dataAt + len, 4, crc);
}

inline std::string withChunks(const std::string& png, const std::string& early,
                              const std::string& late) {
  const size_t afterHeader = chunkData(png, "IHDR") + 13 + 4;
  std::string out = png;
  out.insert(out.size() - 12, late);
  out.insert(afterHeader, early);
  return out;
}

inline std::string chunk(const char* type, const std::string& data) {
  std::string c;
  putChunk(c, type, data);
  return c;
}

// A zlib stream of 64 MiB of zeros: 64 KiB that inflate a thousandfold.
inline const std::string& zeroBomb() {
  static const std::string z = zlib(std::string(size_t{64} << 20, '\0'));
  return z;
}

// Four chunks of one kind, each carrying zeroBomb(): 256 MiB once inflated.
inline std::string bombChunks(const std::string& kind) {
  std::string head;
  if (kind == "zTXt") head = std::string("Comment\0\0", 9);
  if (kind == "iTXt") head = std::string("Comment\0\1\0\0\0", 12);
  if (kind == "iCCP") head = std::string("ICC profile\0\0", 13);
  std::string chunks;
  for (int i = 0; i < 4; ++i) chunks += chunk(kind.c_str(), head + zeroBomb());
  return chunks;
}

}  // namespace pngtest
