#include "media.h"

#include <gtest/gtest.h>

#include <string>

#include "show_records.h"

namespace {

using testutil::show;
using testutil::size;

TEST(PointsToMm, HalvesGoAwayFromZero) {
  struct Case {
    double points, want;
  } cases[] = {
      {162, 57.2},  // 571.5 tenths
      {90, 31.8},   // 317.5 tenths
      {198, 69.9},  // 698.5 tenths go up, not to the even 698
      {288, 101.6}, {432, 152.4}, {72, 25.4}, {175.75, 62}, {82.2, 29}, {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, pointsToMm(c.points)) << c.points;
}

const char* kPPD =
    "*PPD-Adobe: \"4.3\"\n"
    "*PaperDimension 62x29mm/62 x 29 mm: \"175.75 82.2\"\n"
    "*PaperDimension w100h50/Other: \"1000 1000\"\n"
    "*PaperDimension Odd: \"1.2.3 72\"\n"
    "*PaperDimension Later: \"72 72\"\n"
    "*PaperDimension Later/Again:\"  144   72 \"\n"
    "*PaperDimensionX Wrong: \"72 72\"\n"
    " *PaperDimension Indented: \"72 72\"\n";

TEST(ParseMedia, Cases) {
  struct Case {
    std::string lpoptions, ppd, want;
  } cases[] = {
      {"PageSize/Media Size: w162h90 *w288h432 Custom.WIDTHxHEIGHT\n", "",
       size("w162h90", 57.2, 31.8) + size("w288h432", 101.6, 152.4)},
      {"PageSize/Media Size: 62x29mm\n", kPPD, size("62x29mm", 62, 29)},
      {"PageSize/Media Size: 62x29mm\n", "", "absent"},
      // The name wins over the PPD; fractions of points are allowed in names.
      {"PageSize: w100h50 w144.5h72\n", kPPD,
       size("w100h50", 35.3, 17.6) + size("w144.5h72", 51, 25.4)},
      {"PageSize: Odd Later Indented Wrong\n", kPPD,
       size("Odd", 0, 25.4) + size("Later", 50.8, 25.4)},
      // Only PageSize lines count, in any case and with any translation; duplicates stay.
      {"PageRegion/Media Size: w288h432\nno colon w288h432\n  PAGESIZE : w72h72 w72h72\n"
       "Resolution/Output Resolution: *203dpi\n",
       "", size("w72h72", 25.4, 25.4) + size("w72h72", 25.4, 25.4)},
      {"PageSize/Media Size: *Custom w288h432x wh w288 Customw72h72 **w72h72\n", "", "absent"},
      {"PageSize/Media Size: w72h72\r\n", "", size("w72h72", 25.4, 25.4)},
      {"", kPPD, "absent"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, show(parseMedia(c.lpoptions, c.ppd))) << c.lpoptions;
  }
}

// The PPD is needed only for a size that its name does not measure.
TEST(NamesSizes, Cases) {
  struct Case {
    std::string lpoptions;
    bool want;
  } cases[] = {
      {"PageSize/Media Size: w162h90 *w288h432 Custom.WIDTHxHEIGHT\n", false},
      {"PageSize/Media Size: w162h90 *62x29mm\n", true},
      {"PageSize/Media Size: *Custom.WIDTHxHEIGHT\n", false},
      {"PageRegion/Media Size: 62x29mm\nResolution: *203dpi\n", false},
      {"PAGESIZE: w72h72 Letter\n", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, offersUnmeasuredSizes(c.lpoptions)) << c.lpoptions;
}

TEST(BestMedia, Choices) {
  MediaList sizes = std::vector<MediaSize>{
      {"w288h432", 101.6, 152.4}, {"62x29mm", 62, 29}, {"50x30", 49, 33}, {"same", 62, 29}};
  struct Case {
    MediaList sizes;
    double w, h;
    std::string name;
    bool rotated;
  } cases[] = {
      {sizes, 62, 29, "62x29mm", false},
      {sizes, 29, 62, "62x29mm", true},
      {sizes, 101.6, 152.4, "w288h432", false},
      {sizes, 50, 30, "50x30", false},  // 49 × 33: both bounds inclusive
      {std::vector<MediaSize>{{"small", 48.9, 30}}, 50, 30, "", false},
      {std::vector<MediaSize>{{"big", 55.1, 30}}, 50, 30, "", false},
      {std::vector<MediaSize>{{"square", 50, 50}}, 50, 50, "square", false},
      // A turned fit must beat an upright one by more than 0.001.
      {std::vector<MediaSize>{{"up", 50.04, 30}, {"turned", 30, 50}}, 50, 30, "up", false},
      {std::vector<MediaSize>{{"up", 51, 30}, {"turned", 30, 50}}, 50, 30, "turned", true},
      {std::vector<MediaSize>{}, 50, 30, "", false},
      {std::nullopt, 50, 30, "", false},
  };
  for (const Case& c : cases) {
    MediaChoice got = bestMedia(c.sizes, c.w, c.h);
    EXPECT_EQ(c.name, got.name) << c.w << "x" << c.h << " in " << show(c.sizes);
    EXPECT_EQ(c.rotated, got.rotated) << c.w << "x" << c.h << " in " << show(c.sizes);
  }
}

TEST(CustomMedia, Names) {
  struct Case {
    double w, h;
    std::string want;
  } cases[] = {
      {62, 29, "Custom.62x29mm"},         {50.8, 25.4, "Custom.50.8x25.4mm"},
      {62.25, 29.95, "Custom.62.3x30mm"}, {10, 600, "Custom.10x600mm"},
      {300, 10.04, "Custom.300x10mm"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, customMedia(c.w, c.h)) << c.w << "x" << c.h;
}

}  // namespace
