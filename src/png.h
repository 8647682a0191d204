// A PNG label decoded to the grey raster that its PDF carries, one byte per pixel: every colour
// type, depth and transparency of the format, composited over white. Chunks the conversion has
// no use for are taken out before the decoder sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "error.h"
#include "working_memory.h"

// The widest and tallest label image, in pixels.
inline constexpr uint32_t kMaxLabelSide = 6000;

// The grey raster at the start of a working memory, rows top to bottom, with the room after it
// that the caller asked for.
struct GreyImage {
  uint32_t width = 0, height = 0;
  std::unique_ptr<WorkingMemory> memory;
  uint8_t* pixels() const { return memory->data(); }
  size_t size() const { return size_t{width} * height; }
  // The room after the raster: [roomBegin(), roomEnd()), starting at a 64-byte boundary.
  uint8_t* roomBegin() const { return pixels() + alignedInWorkingMemory(size()); }
  uint8_t* roomEnd() const { return pixels() + memory->size(); }
};

// Refuses images wider or taller than kMaxLabelSide before decoding any pixel, then decodes row
// by row straight into the raster, so that memory holds the raster and a row or two but never the
// widened image. room: the bytes to leave free after the raster in the same working memory.
// memory: working memory to decode into when it is large enough (a batch's worker keeps one from
// page to page, already paged in); new memory otherwise. The image owns it either way.
[[nodiscard]] Result<GreyImage> decodeGrey(std::string_view png, size_t room = 0,
                                           std::unique_ptr<WorkingMemory> memory = nullptr);

// One pixel as 16-bit premultiplied red, green, blue and alpha (each 0 to 65535, colour ≤ alpha).
struct RGBA16 {
  uint16_t r, g, b, a;
};

// The colour composited over opaque white; a fully opaque colour comes back unchanged.
RGBA16 flatten(RGBA16 c);
