#include "media.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "show_records.h"
#include "text.h"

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

// The sizes of a PPD alone are its PageSize choices in the file's order, measured as lpoptions's
// names are: a translation with a quote in it, the PostScript of a choice over several lines
// (whose lines are no entries, whatever they begin with), other options' choices and the Custom
// choice are no sizes of their own.
TEST(ParsePPDMedia, Cases) {
  const std::string ppd =
      "*OpenUI *PageSize/Media Size: PickOne\n"
      "*DefaultPageSize: w288h432\n"
      "*PageSize w288h432/4 x 6\": \"<</PageSize[288 432]>>setpagedevice\"\n"
      "*PageSize 62x29mm/62 x 29 mm: \"<<\n"
      "*PageSize w999h999/Not an entry: inside the value\n"
      "/PageSize[176 82]>>setpagedevice\"\n"
      "*PageSize Custom.WIDTHxHEIGHT/Custom: \"\"\n"
      "*PageSize Unmeasured/No dimension: \"\"\n"
      "*CloseUI: *PageSize\n"
      "*PageRegion w72h72/Region: \"\"\n"
      "*PaperDimension 62x29mm/62 x 29 mm: \"175.7 82.2\"\n";
  EXPECT_EQ(size("w288h432", 101.6, 152.4) + size("62x29mm", 62, 29), show(parsePPDMedia(ppd)));
  EXPECT_EQ("absent", show(parsePPDMedia("")));
  EXPECT_EQ("absent", show(parsePPDMedia("*PageRegion w72h72: \"\"\n")));
}

// A number that overflows to infinity on its way to millimetres (10^308 points), one beyond a
// double (10^309), one that underflows, or a side longer than 10 m: the size is left out, in a
// w…h… name and in a PPD alike, and the sizes around it stay.
TEST(ParseMedia, SizesBeyondTheBoundsAreLeftOut) {
  const std::string e308 = "1" + std::string(308, '0'), e309 = e308 + "0";
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const std::string ppd =
      "*PaperDimension Huge: \"" + e308 + " 72\"\n" + "*PaperDimension Beyond: \"72 " + e309 +
      "\"\n" + "*PaperDimension Long: \"28346.6 72\"\n" +
      "*PaperDimension TenMetres: \"28346.46 72\"\n" + "*PaperDimension Fine: \"144 72\"\n";
  struct Case {
    std::string lpoptions, ppd, want;
  } cases[] = {
      {"PageSize: w" + e308 + "h72 *w144h72\n", "", size("w144h72", 50.8, 25.4)},
      {"PageSize: w72h" + e308 + " w144h72\n", "", size("w144h72", 50.8, 25.4)},
      {"PageSize: w" + e309 + "h72 w144h72\n", "", size("w144h72", 50.8, 25.4)},
      {"PageSize: w" + tiny + "h72 w144h72\n", "", size("w144h72", 50.8, 25.4)},
      {"PageSize: w" + e308 + "h72\n", "", "absent"},
      // 10 m is the longest side kept.
      {"PageSize: w28346h72 w28346.46h72 w28346.6h72 w28347h72\n", "",
       size("w28346h72", 9999.8, 25.4) + size("w28346.46h72", 10000, 25.4)},
      {"PageSize: Huge Beyond Long TenMetres *Fine\n", ppd,
       size("TenMetres", 10000, 25.4) + size("Fine", 50.8, 25.4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, show(parseMedia(c.lpoptions, c.ppd))) << c.lpoptions.substr(0, 40);
  }
}

// The keywords an IPP printer announces: PWG self-describing names only, since the name goes to
// lp as it stands; neither the bounds of a range nor absurd sizes are sizes.
TEST(ParsePwgMedia, Names) {
  struct Case {
    std::vector<std::string> keywords;
    std::string want;
  } cases[] = {
      {{"na_index-4x6_4x6in", "oe_62x29mm-label_62x29mm", "na_number-10_4.125x9.5in"},
       size("na_index-4x6_4x6in", 101.6, 152.4) + size("oe_62x29mm-label_62x29mm", 62, 29) +
           size("na_number-10_4.125x9.5in", 104.8, 241.3)},
      {{"iso_a4_210x297mm", "oe_photo-l_3.5x5in", "om_small.photo_100x150mm"},
       size("iso_a4_210x297mm", 210, 297) + size("oe_photo-l_3.5x5in", 88.9, 127) +
           size("om_small.photo_100x150mm", 100, 150)},
      // The bounds of custom sizes and of rolls; a roll's own sizes stay.
      {{"custom_min_25.4x12.7mm", "custom_max_108x1000mm", "roll_min_12x6mm", "roll_max_4x39.6in",
        "roll_label_2x1in"},
       size("roll_label_2x1in", 50.8, 25.4)},
      // A range alone: no size, an empty list (with its Range).
      {{"roll_min_12x6mm", "roll_max_4x39.6in"}, ""},
      {{"roll_min_12x6mm"}, "absent"},
      // Sides of 0, beyond 10 m or overflowing to infinity (a name that long is also beyond the
      // length cap).
      {{"oe_zero_0x10mm", "oe_long_10000.1x10mm", "oe_long_393.71x1in",
        "oe_huge_1" + std::string(308, '0') + "x10mm",
        "oe_huge_10x1" + std::string(308, '0') + "in", "oe_ten-metres_10000x10mm"},
       size("oe_ten-metres_10000x10mm", 10000, 10)},
      {{"auto", "iso-a4", "na_letter", "na_index-4x6_4x6", "na_index-4x6_4x6cm", ""}, "absent"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, show(parsePwgMedia(c.keywords))) << c.keywords[0];
  }
}

// The range of a printer's custom sizes or roll, from the first minimum and maximum of the
// first kind named; a range that is not one (a minimum beyond its maximum, a side of 0) is none.
TEST(ParsePwgMedia, Ranges) {
  struct Case {
    std::vector<std::string> keywords;
    std::string want;  // "minW-maxW x minH-maxH", or "none"
  } cases[] = {
      {{"custom_min_25.4x12.7mm", "custom_max_108x1000mm"}, "25.4-108 x 12.7-1000"},
      {{"na_index-4x6_4x6in", "roll_max_4x39.6in", "roll_min_12x6mm"}, "12-101.6 x 6-1005.8"},
      {{"custom_min_1x0.5in", "custom_max_4x10in", "roll_min_1x1mm", "roll_max_2x2mm"},
       "25.4-101.6 x 12.7-254"},
      {{"custom_min_25x10mm", "custom_max_108x1000mm", "custom_min_1x1mm"}, "25-108 x 10-1000"},
      {{"custom_min_25.4x12.7mm"}, "none"},
      {{"custom_max_108x1000mm"}, "none"},
      {{"custom_min_110x12.7mm", "custom_max_108x1000mm"}, "none"},
      {{"custom_min_0x12.7mm", "custom_max_108x1000mm"}, "none"},
      {{"custom_min_25x10mm", "custom_max_108x10001mm"}, "none"},
      {{"na_index-4x6_4x6in"}, "none"},
  };
  for (const Case& c : cases) {
    MediaList got = parsePwgMedia(c.keywords);
    std::string range = "none";
    if (got.Range) {
      range = numberText(got.Range->MinWMm) + "-" + numberText(got.Range->MaxWMm) + " x " +
              numberText(got.Range->MinHMm) + "-" + numberText(got.Range->MaxHMm);
    }
    EXPECT_EQ(c.want, range) << c.keywords[0];
    EXPECT_EQ(c.want != "none", got.Custom) << c.keywords[0];
  }
}

// Custom page sizes: lpoptions offers them as Custom.WIDTHxHEIGHT, a PPD by *CustomPageSize True.
TEST(ParseMedia, CustomSizes) {
  struct Case {
    std::string lpoptions;
    bool custom;
  } cases[] = {
      {"PageSize/Media Size: *w288h432 w162h90 Custom.WIDTHxHEIGHT\n", true},
      {"PageSize/Media Size: *w288h432 w162h90\n", false},
      {"PageSize/Media Size: *w288h432 CustomLabel\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.custom, parseMedia(c.lpoptions, "").Custom) << c.lpoptions;
  }
  const std::string ppd = "*PageSize w288h432/4 x 6 in: \"<</PageSize[288 432]>>setpagedevice\"\n";
  EXPECT_FALSE(parsePPDMedia(ppd).Custom);
  EXPECT_TRUE(parsePPDMedia(ppd + "*CustomPageSize True: \"pop pop pop\"\n").Custom);
  EXPECT_FALSE(parsePPDMedia(ppd + "*CustomPageSize False: \"\"\n").Custom);
  EXPECT_EQ(size("w288h432", 101.6, 152.4),
            show(parsePPDMedia(ppd + "*CustomPageSize True: \"pop pop pop\"\n")));
}

// A printer's name that lp would read as more than a media name, or that is not of the grammar,
// is never taken, however it measures: each is the only keyword, so the list is absent.
TEST(ParsePwgMedia, HostileNamesAreNotTaken) {
  const std::string longest = "oe_" + std::string(kMaxPwgName - 11, 'a') + "_10x10mm";
  ASSERT_EQ(kMaxPwgName, longest.size());
  EXPECT_EQ(size(longest.c_str(), 10, 10), show(parsePwgMedia({longest})));
  const std::string hostile[] = {
      "oe_x copies=7 job-hold-until=indefinite y_101.6x152.4mm",
      "oe_a\tb_10x10mm",
      "oe_a\nb_10x10mm",
      "oe_a\"b_10x10mm",
      "oe_a'b_10x10mm",
      "oe_a,b_10x10mm",
      "oe_a\\b_10x10mm",
      "oe_a=b_10x10mm",
      "oe_copies=7_10x10mm",
      "oe_Label_10x10mm",
      "OE_label_10x10mm",
      "oe_label_10X10MM",
      "oe_\xc3\xa9tiquette_10x10mm",
      std::string("oe_a\0b_10x10mm", 14),
      "oe_a_b_10x10mm",
      " oe_label_10x10mm",
      "oe_label_10x10mm ",
      "oe_" + std::string(kMaxPwgName - 10, 'a') + "_10x10mm",
  };
  for (const std::string& k : hostile) {
    EXPECT_EQ("absent", show(parsePwgMedia({k}))) << testing::PrintToString(k);
  }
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

// Each standard size by its PWG name, upright, turned and within the fit's tolerance; a label of
// no standard size gets no name.
TEST(StandardMedia, Table) {
  struct Case {
    double w, h;
    std::string name;
    bool rotated;
  } cases[] = {
      {101.6, 152.4, "na_index-4x6_4x6in", false},
      {152.4, 101.6, "na_index-4x6_4x6in", true},
      {101.6, 101.6, "oe_square-photo_4x4in", false},
      {50.8, 25.4, "na_2x1_2x1in", false},
      {25.4, 50.8, "na_2x1_2x1in", true},
      {100, 150, "om_small-photo_100x150mm", false},
      {62, 29, "om_62x29mm-label_62x29mm", false},
      {29, 62, "om_62x29mm-label_62x29mm", true},
      {62, 100, "", false},  // no name known to be announced
      {105, 148, "iso_a6_105x148mm", false},
      {148, 105, "iso_a6_105x148mm", true},
      {210, 297, "iso_a4_210x297mm", false},
      {215.9, 279.4, "na_letter_8.5x11in", false},
      {279.4, 215.9, "na_letter_8.5x11in", true},
      // Within -2 % and +10 % of a side: the size is up to 10 % larger than the label, or 2 %
      // smaller.
      {103, 154, "na_index-4x6_4x6in", false},
      {57, 27, "om_62x29mm-label_62x29mm", false},
      {56, 26, "", false},  // 62 × 29 mm is more than 10 % larger
      {64, 29, "", false},  // 62 mm is more than 2 % narrower
      {30, 30, "", false},
      {80, 120, "", false},
      {300, 600, "", false},
  };
  for (const Case& c : cases) {
    MediaChoice got = standardMedia(c.w, c.h);
    EXPECT_EQ(c.name, got.name) << c.w << "x" << c.h;
    EXPECT_EQ(c.rotated, got.rotated) << c.w << "x" << c.h;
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
