// A PNG label turned into a one-page grey PDF of the label's size, upright or turned a
// quarter turn when the printer lists the matching media the other way round. The raster comes
// from png.h; this side compresses it and writes the file around it.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// Refuses images wider or taller than 6000 pixels before decoding any pixel; the page is
// wMm × hMm (hMm × wMm when rotated) and the image is stretched to fill it.
[[nodiscard]] Result<std::string> imageToPDF(std::string_view png, const std::string& title,
                                             bool rotated, double wMm, double hMm);

// Text that can stand between the parentheses of a PDF literal string: ( ) \ get a backslash,
// printable ASCII stays, every other character (and each invalid UTF-8 byte) becomes "?".
std::string pdfEscape(std::string_view s);
