#include "pdf.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "png.h"
#include "png_writer.h"
#include "version.h"

namespace {

using namespace pngtest;

[[gnu::format(printf, 1, 2)]] std::string fmt(const char* f, ...) {
  char buf[512];
  va_list args;
  va_start(args, f);
  int n = std::vsnprintf(buf, sizeof buf, f, args);
  va_end(args);
  return std::string(buf, n);
}

// ---- Reading the produced PDF back, strictly.

struct Pdf {
  std::vector<size_t> offsets;  // where "N 0 obj" begins, objects 1..6
  std::vector<std::string> dicts;
  std::vector<std::optional<std::string>> streams;
  std::string xrefText;  // from "xref" to the end
  size_t xrefOffset = 0;
};

// Walks the file from the header to %%EOF; every deviation from the layout is a test failure.
Pdf readPdf(const std::string& f) {
  Pdf pdf;
  EXPECT_EQ(std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"), f.substr(0, 15));
  size_t at = 15;
  for (int n = 1; n <= 6; ++n) {
    pdf.offsets.push_back(at);
    std::string head = fmt("%d 0 obj\n", n);
    EXPECT_EQ(head, f.substr(at, head.size())) << "object " << n;
    at += head.size();
    size_t eol = f.find('\n', at);
    pdf.dicts.push_back(f.substr(at, eol - at));
    at = eol + 1;
    if (f.compare(at, 7, "stream\n") == 0) {
      at += 7;
      size_t lengthAt = pdf.dicts.back().find("/Length ");
      EXPECT_NE(std::string::npos, lengthAt) << "object " << n;
      size_t length = std::stoul(pdf.dicts.back().substr(lengthAt + 8));
      pdf.streams.push_back(f.substr(at, length));
      at += length;
      EXPECT_EQ("\nendstream\n", f.substr(at, 11)) << "object " << n;
      at += 11;
    } else {
      pdf.streams.push_back(std::nullopt);
    }
    EXPECT_EQ("endobj\n", f.substr(at, 7)) << "object " << n;
    at += 7;
  }
  pdf.xrefOffset = at;
  pdf.xrefText = f.substr(at);
  return pdf;
}

std::string expectedXref(const Pdf& pdf) {
  std::string x = "xref\n0 7\n0000000000 65535 f \n";
  for (size_t o : pdf.offsets) x += fmt("%010zu 00000 n \n", o);
  x += fmt("trailer\n<< /Size 7 /Root 1 0 R /Info 6 0 R >>\nstartxref\n%zu\n%%%%EOF\n",
           pdf.xrefOffset);
  return x;
}

std::vector<uint8_t> inflate(const std::string& z, size_t size) {
  std::vector<uint8_t> out(size + 1);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  size_t got = 0;
  libdeflate_result r =
      libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(LIBDEFLATE_SUCCESS, r);
  out.resize(got);
  return out;
}

TEST(ImageToPDF, UprightLayout) {
  Png p = whitePng(4, 3);
  Result<std::string> f = imageToPDF(encode(p), "Label", false, 62, 29);
  ASSERT_TRUE(f.has_value()) << f.error().message;
  Pdf pdf = readPdf(*f);
  EXPECT_EQ((std::vector<size_t>{15, 64, 121, 258}),
            std::vector<size_t>(pdf.offsets.begin(), pdf.offsets.begin() + 4));
  EXPECT_EQ("<< /Type /Catalog /Pages 2 0 R >>", pdf.dicts[0]);
  EXPECT_EQ("<< /Type /Pages /Kids [3 0 R] /Count 1 >>", pdf.dicts[1]);
  EXPECT_EQ(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 175.748 82.205] /Resources << /XObject << "
      "/Im0 4 0 R >> >> /Contents 5 0 R >>",
      pdf.dicts[2]);
  EXPECT_EQ(fmt("<< /Type /XObject /Subtype /Image /Width 4 /Height 3 /ColorSpace "
                "/DeviceGray /BitsPerComponent 8 /Interpolate false /Filter "
                "/FlateDecode /Length %zu >>",
                pdf.streams[3]->size()),
            pdf.dicts[3]);
  EXPECT_EQ("<< /Length 37 >>", pdf.dicts[4]);
  EXPECT_EQ("q 175.748 0 0 82.205 0 0 cm /Im0 Do Q", pdf.streams[4]);
  EXPECT_EQ("<< /Title (Label) /Producer (label helper " + std::string(kVersion) + ") >>",
            pdf.dicts[5]);
  for (int i : {0, 1, 2, 5}) EXPECT_FALSE(pdf.streams[i].has_value()) << i;
  EXPECT_EQ(expectedXref(pdf), pdf.xrefText);
  EXPECT_EQ(std::vector<uint8_t>(12, 255), inflate(*pdf.streams[3], 12));
}

TEST(ImageToPDF, RotatedAndExactSizes) {
  struct Case {
    bool rotated;
    double wMm, hMm;
    const char* mediaBox;
    const char* content;
  };
  const Case cases[] = {
      {true, 62, 29, "[0 0 82.205 175.748]", "q 0 175.748 -82.205 0 82.205 0 cm /Im0 Do Q"},
      {false, 50.8, 25.4, "[0 0 144.000 72.000]", "q 144.000 0 0 72.000 0 0 cm /Im0 Do Q"},
      {true, 50.8, 101.6, "[0 0 288.000 144.000]", "q 0 144.000 -288.000 0 288.000 0 cm /Im0 Do Q"},
      {false, 10, 600, "[0 0 28.346 1700.787]", "q 28.346 0 0 1700.787 0 0 cm /Im0 Do Q"},
  };
  const std::string png = encode(whitePng(1, 1));
  for (const Case& c : cases) {
    std::string label = fmt("%s %gx%g", c.rotated ? "rotated" : "upright", c.wMm, c.hMm);
    Result<std::string> f = imageToPDF(png, "(a)\\b", c.rotated, c.wMm, c.hMm);
    ASSERT_TRUE(f.has_value()) << label;
    Pdf pdf = readPdf(*f);
    EXPECT_NE(std::string::npos, pdf.dicts[2].find(fmt("/MediaBox %s ", c.mediaBox)))
        << label << ": " << pdf.dicts[2];
    EXPECT_EQ(c.content, pdf.streams[4]) << label;
    EXPECT_EQ(fmt("<< /Length %zu >>", std::strlen(c.content)), pdf.dicts[4]) << label;
    EXPECT_EQ("<< /Title (\\(a\\)\\\\b) /Producer (label helper " + std::string(kVersion) + ") >>",
              pdf.dicts[5]);
    EXPECT_EQ(expectedXref(pdf), pdf.xrefText) << label;
  }
}

// The image object carries the raster that the PNG decodes to, compressed at once.
TEST(ImageToPDF, CarriesTheDecodedRaster) {
  for (const Png& p : {fixture(6, 8, false, true), fixture(3, 4, true, false)}) {
    const std::string png = encode(p);
    Result<GreyImage> grey = decodeGrey(png);
    ASSERT_TRUE(grey.has_value()) << grey.error().message;
    Result<std::string> f = imageToPDF(png, "Label", false, 62, 29);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    Pdf pdf = readPdf(*f);
    EXPECT_NE(std::string::npos,
              pdf.dicts[3].find(fmt("/Width %u /Height %u ", p.width, p.height)));
    ASSERT_TRUE(pdf.streams[3].has_value());
    EXPECT_EQ("\x78\x9c", pdf.streams[3]->substr(0, 2));
    EXPECT_EQ(std::vector<uint8_t>(grey->pixels(), grey->pixels() + grey->size()),
              inflate(*pdf.streams[3], grey->size()));
  }
}

// What the decoder refuses, the conversion refuses with the same message.
TEST(ImageToPDF, PassesOnTheDecodersRefusal) {
  for (const std::string& png : {encode(whitePng(6001, 1)), std::string("not a png")}) {
    Result<GreyImage> grey = decodeGrey(png);
    ASSERT_FALSE(grey.has_value());
    Result<std::string> f = imageToPDF(png, "Label", false, 62, 29);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(grey.error().message, f.error().message);
  }
}

TEST(ImageToPDF, OnePixel) {
  Result<std::string> f = imageToPDF(encode(whitePng(1, 1)), "", false, 62, 29);
  ASSERT_TRUE(f.has_value());
  Pdf pdf = readPdf(*f);
  EXPECT_EQ(6u, pdf.offsets.size());
  EXPECT_EQ(expectedXref(pdf), pdf.xrefText);
  EXPECT_TRUE(f->ends_with("\n%%EOF\n"));
  EXPECT_EQ(pdf.xrefOffset, f->rfind("xref\n0 7\n"));
}

TEST(PdfEscape, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Label", "Label"},
      {"(a)\\b", "\\(a\\)\\\\b"},
      {"Café", "Caf?"},
      {"日本", "??"},
      {"emoji \xF0\x9F\x99\x82!", "emoji ?!"},
      {"cut \xE2\x82", "cut ??"},
      {"bad \xFF\xC0 bytes", "bad ?? bytes"},
      {"tab\there\x7F", "tab?here?"},
      {" ~", " ~"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, pdfEscape(c.in)) << c.in;
}

// ---- Chunks the conversion does not use: text, colour profiles, private chunks.

}  // namespace
