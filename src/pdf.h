// A PNG label turned into a one-page grey PDF of the label's size, upright or turned a
// quarter turn when the printer lists the matching media the other way round. The raster comes
// from png.h; this side compresses it and writes the file around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

// Refuses images wider or taller than 6000 pixels before decoding any pixel; the page is
// wMm × hMm (hMm × wMm when rotated) and the image is stretched to fill it.
[[nodiscard]] Result<std::string> imageToPDF(std::string_view png, const std::string& title,
                                             bool rotated, double wMm, double hMm);

// A label's image decoded and compressed: the part of its PDF that does not depend on how the
// page is turned, so that a print can make it while it asks the printer for its sizes.
struct LabelImage {
  uint32_t width = 0, height = 0;
  std::unique_ptr<uint8_t[]> flate;  // one zlib stream of the grey raster
  size_t size = 0;
};

// imageToPDF in two steps: the image (refused as imageToPDF refuses it), then the file around it.
[[nodiscard]] Result<LabelImage> compressLabel(std::string_view png);
std::string labelPDF(LabelImage image, const std::string& title, bool rotated, double wMm,
                     double hMm);

// Text that can stand between the parentheses of a PDF literal string: ( ) \ get a backslash,
// printable ASCII stays, every other character (and each invalid UTF-8 byte) becomes "?".
std::string pdfEscape(std::string_view s);
