#include "png.h"

#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "build_mode.h"

namespace {

// Where the pixels of each Adam7 pass sit within a row; index 6 (every pixel) also serves
// images that are not interlaced.
constexpr std::array<uint32_t, 7> kPassStart = {0, 4, 0, 2, 0, 1, 0};
constexpr std::array<uint32_t, 7> kPassStep = {8, 8, 4, 4, 2, 2, 1};

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

std::unexpected<Error> pngError(int code) {
  return fail(ErrorKind::kInvalidInput, std::string("decode png: ") + spng_strerror(code));
}

uint32_t load32be(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

// Whether the decoder is to see a chunk of this type: every critical chunk (libspng refuses
// the ones it does not know) and the transparency chunk; anything that is not four ASCII letters
// is left to the decoder to refuse.
bool decoderNeeds(std::string_view type) {
  for (char c : type) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return true;
  }
  const bool critical = (type[0] & 0x20) == 0;
  return critical || type == "tRNS";
}

// The file as the decoder is to see it.
struct UsedChunks {
  std::string_view png;
  std::string copy;      // holds png when something was taken out
  bool damaged = false;  // a chunk taken out failed its checksum
};

// libspng reads every chunk it meets before and after the pixels and inflates compressed text
// and colour profiles in full, so a few kilobytes of zTXt can ask for hundreds of megabytes and
// seconds of work. Its chunk limits can only refuse such an image, and it has no option to pass
// over text or profiles; so the chunks the conversion has no use for (text, profiles, colour
// facts, private chunks) are taken out here, before the decoder sees the file. Their checksums
// are still checked, so that a damaged file is refused as before. The copy is made only when
// there is something to take out; the first chunk (the header) and anything from a cut-off chunk
// or the end chunk on are left to the decoder as they are.
void takeOutUnusedChunks(std::string_view file, UsedChunks& used) {
  used.png = file;
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (!file.starts_with(kSignature)) return;
  bool copying = false;
  size_t at = kSignature.size();
  while (file.size() - at >= 12) {
    const uint32_t length = load32be(file.data() + at);
    if (length > file.size() - at - 12) break;
    const std::string_view type = file.substr(at + 4, 4);
    const size_t end = at + 12 + length;
    if (at == kSignature.size() || decoderNeeds(type)) {
      if (copying) used.copy.append(file.substr(at, end - at));
    } else {
      if (!kReadPastChecksums) {
        uint32_t crc = libdeflate_crc32(0, file.data() + at + 4, length + 4);
        if (crc != load32be(file.data() + end - 4)) used.damaged = true;
      }
      if (!copying) used.copy.assign(file.substr(0, at));
      copying = true;
    }
    at = end;
    if (type == "IEND") break;
  }
  if (!copying) return;
  used.copy.append(file.substr(at));
  used.png = used.copy;
}

uint8_t luma(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 24);
}

uint8_t greyOf(RGBA16 c) {
  c = flatten(c);
  return luma(c.r, c.g, c.b);
}

// 8-bit samples widened to 16 bits and premultiplied by an 8-bit alpha.
RGBA16 premultiplied8(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return {static_cast<uint16_t>(r * 257 * a / 255), static_cast<uint16_t>(g * 257 * a / 255),
          static_cast<uint16_t>(b * 257 * a / 255), static_cast<uint16_t>(a * 257)};
}

RGBA16 premultiplied16(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return {static_cast<uint16_t>(r * a / 65535), static_cast<uint16_t>(g * a / 65535),
          static_cast<uint16_t>(b * a / 65535), static_cast<uint16_t>(a)};
}

uint32_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// What a decoded row holds and how its samples become grey. Rows come from libspng as
// SPNG_FMT_PNG: the samples as stored in the file (16-bit ones in host byte order), so the
// widening, transparency and premultiplication below are exactly ours and no gamma is applied.
struct Layout {
  uint32_t width = 0;
  uint8_t colorType = 0;
  uint8_t depth = 0;
  // Grey per sample value, for grey of 8 bits or fewer and for palette indexes.
  std::array<uint8_t, 256> table{};
  // The one colour that a tRNS chunk makes transparent in grey and RGB images, compared with
  // the samples at their own depth.
  bool keyed = false;
  uint32_t keyGrey = 0, keyR = 0, keyG = 0, keyB = 0;
};

Result<Layout> layoutOf(spng_ctx* ctx, const spng_ihdr& ihdr) {
  Layout l;
  l.width = ihdr.width;
  l.colorType = ihdr.color_type;
  l.depth = ihdr.bit_depth;
  spng_trns trns;
  bool hasTrns = spng_get_trns(ctx, &trns) == 0;
  if (hasTrns &&
      (l.colorType == SPNG_COLOR_TYPE_GRAYSCALE || l.colorType == SPNG_COLOR_TYPE_TRUECOLOR)) {
    l.keyed = true;
    l.keyGrey = trns.gray;
    l.keyR = trns.red;
    l.keyG = trns.green;
    l.keyB = trns.blue;
  }
  if (l.colorType == SPNG_COLOR_TYPE_GRAYSCALE && l.depth <= 8) {
    const uint32_t values = 1u << l.depth;
    const uint32_t scale = 255 / (values - 1);  // bit repetition: 255, 85, 17 or 1
    for (uint32_t v = 0; v < values; ++v) {
      uint32_t s = v * scale;
      l.table[v] = greyOf(premultiplied8(s, s, s, l.keyed && v == l.keyGrey ? 0 : 255));
    }
  } else if (l.colorType == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte;
    if (int e = spng_get_plte(ctx, &plte)) return pngError(e);
    // An index beyond the palette shows as opaque black (the table's zero).
    for (uint32_t i = 0; i < plte.n_entries && i < 256; ++i) {
      const spng_plte_entry& p = plte.entries[i];
      uint32_t a = hasTrns && i < trns.n_type3_entries ? trns.type3_alpha[i] : 255;
      l.table[i] = greyOf(premultiplied8(p.red, p.green, p.blue, a));
    }
  }
  return l;
}

template <class Pixel>
void eachPixel(const Layout& l, uint8_t* out, uint32_t x0, uint32_t step, Pixel pixel) {
  for (uint32_t x = x0; x < l.width; x += step) out[x] = pixel(x);
}

// Converts the pixels x0, x0 + step, ... of one decoded row into the grey row out.
void convertRow(const Layout& l, const uint8_t* row, uint8_t* out, uint32_t x0, uint32_t step) {
  const bool key = l.keyed;
  if (l.colorType == SPNG_COLOR_TYPE_GRAYSCALE || l.colorType == SPNG_COLOR_TYPE_INDEXED) {
    if (l.depth == 8) {
      eachPixel(l, out, x0, step, [&](uint32_t x) { return l.table[row[x]]; });
    } else if (l.depth < 8) {
      const uint32_t d = l.depth, mask = (1u << d) - 1;
      eachPixel(l, out, x0, step, [&](uint32_t x) {
        uint32_t bit = x * d;
        return l.table[(row[bit >> 3] >> (8 - d - (bit & 7))) & mask];
      });
    } else {
      eachPixel(l, out, x0, step, [&](uint32_t x) {
        uint32_t v = load16(row + 2 * x);
        return greyOf(premultiplied16(v, v, v, key && v == l.keyGrey ? 0 : 65535));
      });
    }
    return;
  }
  switch (l.colorType) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (l.depth == 8) {
        eachPixel(l, out, x0, step, [&](uint32_t x) {
          const uint8_t* p = row + 3 * x;
          if (key && p[0] == l.keyR && p[1] == l.keyG && p[2] == l.keyB) return uint8_t{255};
          return luma(p[0] * 257u, p[1] * 257u, p[2] * 257u);
        });
      } else {
        eachPixel(l, out, x0, step, [&](uint32_t x) {
          const uint8_t* p = row + 6 * x;
          uint32_t r = load16(p), g = load16(p + 2), b = load16(p + 4);
          bool clear = key && r == l.keyR && g == l.keyG && b == l.keyB;
          return greyOf(premultiplied16(r, g, b, clear ? 0 : 65535));
        });
      }
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      if (l.depth == 8) {
        eachPixel(l, out, x0, step, [&](uint32_t x) {
          const uint8_t* p = row + 2 * x;
          return greyOf(premultiplied8(p[0], p[0], p[0], p[1]));
        });
      } else {
        eachPixel(l, out, x0, step, [&](uint32_t x) {
          const uint8_t* p = row + 4 * x;
          uint32_t v = load16(p);
          return greyOf(premultiplied16(v, v, v, load16(p + 2)));
        });
      }
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      if (l.depth == 8) {
        eachPixel(l, out, x0, step, [&](uint32_t x) {
          const uint8_t* p = row + 4 * x;
          if (p[3] == 255) return luma(p[0] * 257u, p[1] * 257u, p[2] * 257u);
          return greyOf(premultiplied8(p[0], p[1], p[2], p[3]));
        });
      } else {
        eachPixel(l, out, x0, step, [&](uint32_t x) {
          const uint8_t* p = row + 8 * x;
          uint32_t a = load16(p + 6);
          if (a == 65535) return luma(load16(p), load16(p + 2), load16(p + 4));
          return greyOf(premultiplied16(load16(p), load16(p + 2), load16(p + 4), a));
        });
      }
      break;
  }
}

}  // namespace

Result<GreyImage> decodeGrey(std::string_view file, size_t room,
                             std::unique_ptr<WorkingMemory> memory) {
  UsedChunks used;
  takeOutUnusedChunks(file, used);
  // Fuzzed inputs would nearly all die at a checksum; the fuzz build reads past them.
  SpngContext ctx(spng_ctx_new(kReadPastChecksums ? SPNG_CTX_IGNORE_ADLER32 : 0));
  if (!ctx) return fail("decode png: out of memory");
  const int crcAction = kReadPastChecksums ? SPNG_CRC_USE : SPNG_CRC_ERROR;
  spng_set_crc_action(ctx.get(), crcAction, crcAction);
  if (int e = spng_set_png_buffer(ctx.get(), used.png.data(), used.png.size())) {
    return pngError(e);
  }
  spng_ihdr ihdr;
  if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return pngError(e);
  if (ihdr.width < 1 || ihdr.width > kMaxLabelSide || ihdr.height < 1 ||
      ihdr.height > kMaxLabelSide) {
    // An image without pixels gets the same words, but is no image the helper can use at all.
    const bool empty = ihdr.width < 1 || ihdr.height < 1;
    return fail(empty ? ErrorKind::kInvalidInput : ErrorKind::kTooLarge,
                "label image too large (" + std::to_string(ihdr.width) + "×" +
                    std::to_string(ihdr.height) + ")");
  }
  if (used.damaged) return pngError(SPNG_ECHUNK_CRC);

  size_t imageSize = 0;
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &imageSize)) return pngError(e);
  if (int e = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE)) {
    return pngError(e);
  }
  Result<Layout> layout = layoutOf(ctx.get(), ihdr);
  if (!layout) return std::unexpected(layout.error());

  GreyImage grey{ihdr.width, ihdr.height, nullptr};
  const size_t needed = alignedInWorkingMemory(grey.size()) + room;
  if (!memory || !memory->data() || memory->size() < needed) {
    memory = std::make_unique<WorkingMemory>(needed);
  }
  grey.memory = std::move(memory);
  if (!grey.pixels()) return fail("decode png: out of memory");
  // Opaque 8-bit grey rows are their own grey values: they are decoded straight into the raster.
  const bool direct = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth == 8 &&
                      !ihdr.interlace_method && !layout->keyed;
  std::vector<uint8_t> row(direct ? 0 : imageSize / ihdr.height);
  const bool packed = ihdr.interlace_method && ihdr.bit_depth < 8;
  int e = 0;
  do {
    spng_row_info info;
    if ((e = spng_get_row_info(ctx.get(), &info))) break;
    uint8_t* out = grey.pixels() + size_t{info.row_num} * grey.width;
    if (direct) {
      e = spng_decode_row(ctx.get(), out, grey.width);
      continue;
    }
    // The last row comes with SPNG_EOI. An interlaced image delivers each pass's rows with the
    // pass's pixels already at their places in the row; samples packed below 8 bits are ORed
    // into the row's bytes, so the row must start empty.
    if (packed) std::fill(row.begin(), row.end(), 0);
    e = spng_decode_row(ctx.get(), row.data(), row.size());
    if (e && e != SPNG_EOI) break;
    int pass = ihdr.interlace_method ? info.pass : 6;
    convertRow(*layout, row.data(), out, kPassStart[pass], kPassStep[pass]);
  } while (!e);
  if (e != SPNG_EOI) return pngError(e);
  // The chunks after the pixel data up to IEND, so that a damaged or cut-off end is refused too.
  if ((e = spng_decode_chunks(ctx.get()))) return pngError(e);
  return grey;
}

RGBA16 flatten(RGBA16 c) {
  if (c.a == 65535) return c;
  const uint32_t white = 65535 - c.a;
  return {static_cast<uint16_t>(c.r + white), static_cast<uint16_t>(c.g + white),
          static_cast<uint16_t>(c.b + white), 65535};
}
