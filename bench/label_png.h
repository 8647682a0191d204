// Label images for the benchmarks: an RGBA PNG (8 bits per channel, as a browser canvas writes
// it) of black bars and blocks on white, roughly how a shipping label's barcodes and text
// compress. Also the Base64 text the add-on sends it as. Header-only, for the *_bench.cpp files.
#pragma once

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "testutil_base64.h"

namespace bench {

inline uint32_t mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  return v ^ (v >> 16);
}

// An empty string when libspng refuses.
inline std::string labelPng(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4, 255);
  for (uint32_t y = 0; y < height; ++y) {
    const bool barcode = y % (height / 3 + 1) < height / 6;  // bars in two bands
    for (uint32_t x = 0; x < width; ++x) {
      bool black =
          barcode ? (mix(x / 3) & 3) == 0 : (mix((x / 6) * 7919 + (y / 10)) & 7) == 0 && y % 10 < 8;
      if (black) {
        uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
        p[0] = p[1] = p[2] = 0;
      }
    }
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr = {};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  std::string png;
  if (spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    size_t len = 0;
    int err = 0;
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    if (buf != nullptr) {
      png.assign(static_cast<const char*>(buf), len);
      std::free(buf);
    }
  }
  spng_ctx_free(ctx);
  return png;
}

using testutil::base64;

}  // namespace bench
