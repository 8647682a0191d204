// A PNG label turned into a one-page grey PDF of the label's size, upright or turned a
// quarter turn when the printer lists the matching media the other way round, and a batch of
// labels of one size turned into one PDF of as many pages, written out page by page. The raster
// comes from png.h; this side compresses it and writes the file around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The PNG bytes of a batch's page (0-based), made when the writer comes to it: the caller decodes
// Base64 there. Called on the writer's calling thread, in page order, each page once.
using LabelPageSource = std::function<Result<std::string>(size_t index)>;
// Takes the PDF's bytes in order, a piece at a time; an error stops the writer.
using PdfSink = std::function<Done(std::string_view bytes)>;

// Writes the PDF of count pages of wMm × hMm (turned as labelPDF turns its page), each page's
// label as compressLabel makes it, to the sink in order. A page is decoded and compressed shortly
// before it is written and let go once it is, so that a batch holds a few pages at a time
// whatever its length. Pages are compressed on worker threads (threads: 0 for the machine's
// cores, at most 4; 1 for the calling thread alone, also when no thread can be had) while the
// calling thread writes the finished ones; the file does not depend on how many. The first page
// that fails (in page order) fails the whole, its error prefixed with its 1-based number ("page
// 17: decode png: ..."); nothing is written past it, nor past a failure of the sink, whose error
// comes back as it is. A count of 0 is refused.
[[nodiscard]] Done writeLabelPages(size_t count, const LabelPageSource& page,
                                   const std::string& title, bool rotated, double wMm, double hMm,
                                   const PdfSink& sink, unsigned threads = 0);

// Text that can stand between the parentheses of a PDF literal string: ( ) \ get a backslash,
// printable ASCII stays, every other character (and each invalid UTF-8 byte) becomes "?".
std::string pdfEscape(std::string_view s);
