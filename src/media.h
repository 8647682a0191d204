// Media sizes of a CUPS queue, parsed: the page-size choices that `lpoptions -l` lists, measured
// in millimetres from their w…h… names or from the text of the queue's PPD file; the choice of
// the size that best fits a label, upright or turned; and CUPS custom size names. Text in, values
// out: CupsBackend runs the tool and reads the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"

// The longest side of a size that the parsers below keep, in millimetres (10 m). A side that is
// longer, or not finite (a number of 309 digits overflows on its way to millimetres), is a
// mistake of the printer or of its PPD, and its size is left out.
inline constexpr double kMaxSideMm = 10'000;

// The longest media keyword an IPP printer may announce (IPP's limit for a keyword).
inline constexpr size_t kMaxPwgName = 255;

// Points to millimetres, rounded to whole tenths with halves away from zero.
double pointsToMm(double points);

// The sizes named on the PageSize lines of `lpoptions -l` output, in their order; absent when
// none is found. Names without a w…h… form are measured by the PPD's *PaperDimension lines. A
// size with a side beyond kMaxSideMm is left out; a number that is no number (1.2.3) reads as 0.
// Custom is set when a PageSize line offers a size of the label's own (Custom.WIDTHxHEIGHT).
MediaList parseMedia(std::string_view lpoptions, std::string_view ppd);

// The sizes of a PPD's own PageSize choices, as parseMedia gives them for the `lpoptions -l` of
// its queue: the same names in the same order, measured the same way, and Custom when the PPD
// takes custom page sizes (*CustomPageSize True).
MediaList parsePPDMedia(std::string_view ppd);

// The sizes of an IPP printer's media-supported keywords, in their order, by their PWG
// self-describing names ("om_62x29mm-label_62x29mm", "na_index-4x6_4x6in"), in millimetres.
// Only names of that grammar are taken: lower-case letters, digits, ".", "-" and the "_" between
// the parts, at most kMaxPwgName bytes. The bounds of a range (custom_min_…, custom_max_…,
// roll_min_…, roll_max_…) are no sizes: the first minimum and maximum of one kind make the
// list's Range (and Custom), when each side's minimum is above 0 and at most its maximum. Sizes
// with a side of 0 or beyond kMaxSideMm and other keywords are left out. Absent when none is a
// size and there is no range.
MediaList parsePwgMedia(const std::vector<std::string>& keywords);

struct MediaChoice {
  std::string name;      // empty when no size fits
  bool rotated = false;  // the size fits with width and height exchanged
};

// The size that fits a label of w × h mm best: each side within -2 % and +10 %, the smallest
// relative difference winning, a turned fit costing 0.001 more. Ties go to the earlier size.
MediaChoice bestMedia(const MediaList& sizes, double wMm, double hMm);

// The standard size, among those common for labels and paper, that fits a label of w × h mm as
// bestMedia measures (upright or turned), by its PWG self-describing name
// ("na_index-4x6_4x6in"); the name is empty when none fits. What a print names for an IPP printer
// whose sizes could not be read: such a printer takes a size by the name it announces.
MediaChoice standardMedia(double wMm, double hMm);

// Whether any of the sizes fits a label of w × h mm as bestMedia measures, whatever its name.
bool anyFits(const MediaList& sizes, double wMm, double hMm);

// "Custom.WxHmm" with both sides rounded to tenths of a millimetre.
std::string customMedia(double wMm, double hMm);

// Whether a label of w × h mm lies within the range, its sides rounded to tenths of a millimetre
// as customMedia rounds them.
bool inRange(const MediaRange& range, double wMm, double hMm);

// The media-col job option of a size of w × h mm, in IPP's hundredths of a millimetre:
// "media-col={media-size={x-dimension=8000 y-dimension=12000}}".
std::string mediaColOption(double wMm, double hMm);
