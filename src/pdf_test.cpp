/*
 * Tests the conversion of PNG label images to PDF by reading the produced bytes back. Single-label
 * output goes through readPdf, which walks six objects in file order, and expectedXref then
 * rebuilds the table from the offsets that walk found. Batch output is collected in a Recorded by
 * recordingSink while recordingSource logs the page requests, and pagesOf, built on readAnyPdf,
 * follows the cross-reference table and page tree to recover each page. The helpers that return
 * values report through EXPECT and ADD_FAILURE, since gtest's ASSERT macros need a void function,
 * so a test may see several failures from one malformed file.
 */
#include "pdf.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "png.h"
#include "png_writer.h"
#include "version.h"

namespace {

using namespace pngtest;

// The format attribute has the compiler check the values, from argument 2 on, against the format
// string in argument 1, so a %zu given an int is caught at build time.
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
  // dicts and streams run parallel to offsets: index n - 1 belongs to object n. An object without
  // a stream still gets an entry, nullopt, so that the indices stay aligned.
  std::vector<std::string> dicts;
  std::vector<std::optional<std::string>> streams;
  std::string xrefText;  // from "xref" to the end
  size_t xrefOffset = 0;
};

// Walks the file from the header to %%EOF; every deviation from the layout is a test failure.
Pdf readPdf(const std::string& f) {
  Pdf pdf;
  EXPECT_EQ(std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"), f.substr(0, 15));
  // The header takes 15 bytes: 8 for the version, a newline, then a percent sign, four high bytes
  // and a newline. Object 1 must follow with no gap.
  size_t at = 15;
  for (int n = 1; n <= 6; ++n) {
    pdf.offsets.push_back(at);
    std::string head = fmt("%d 0 obj\n", n);
    EXPECT_EQ(head, f.substr(at, head.size())) << "object " << n;
    at += head.size();
    size_t eol = f.find('\n', at);
    // A dictionary is taken to be exactly one line, so a line break inside one would make the
    // endobj check below fail.
    pdf.dicts.push_back(f.substr(at, eol - at));
    at = eol + 1;
    if (f.compare(at, 7, "stream\n") == 0) {
      at += 7;
      size_t lengthAt = pdf.dicts.back().find("/Length ");
      EXPECT_NE(std::string::npos, lengthAt) << "object " << n;
      // The stream is cut by its declared length, never by searching for endstream, because
      // compressed data may hold any bytes. The endstream check that follows proves the length:
      // one byte too many or too few shifts the text compared.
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
  // The offset is where object 6 really ended, not what the file claims. expectedXref puts it
  // after startxref, so a wrong claim in the file shows up as a difference.
  pdf.xrefOffset = at;
  pdf.xrefText = f.substr(at);
  return pdf;
}

// Builds the one acceptable tail for the offsets readPdf measured: seven entries, the free entry 0
// and objects 1 to 6. An object at 15 gives "0000000015 00000 n " and a newline, 20 bytes in all.
// Comparing the whole text also catches anything left after %%EOF.
std::string expectedXref(const Pdf& pdf) {
  std::string x = "xref\n0 7\n0000000000 65535 f \n";
  for (size_t o : pdf.offsets) x += fmt("%010zu 00000 n \n", o);
  x += fmt("trailer\n<< /Size 7 /Root 1 0 R /Info 6 0 R >>\nstartxref\n%zu\n%%%%EOF\n",
           pdf.xrefOffset);
  return x;
}

std::vector<uint8_t> inflate(const std::string& z, size_t size) {
  // One byte more than expected lets a raster that is too long show itself: for 12 pixels the
  // buffer holds 13, and a stream of 13 succeeds with a size that no longer matches the caller's
  // 12.
  std::vector<uint8_t> out(size + 1);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // Passing got to libdeflate allows output shorter than the buffer; without it the decompressor
  // would demand exactly out.size() bytes and the spare byte would make good streams fail.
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
  // Each offset is the last one plus the object's size: object 1 has 8 bytes of head, 33 of
  // dictionary, a newline and 7 of endobj, 49 in all, so object 2 begins at 15 + 49 = 64. The list
  // stops at object 4, whose compressed length decides where object 5 begins.
  EXPECT_EQ((std::vector<size_t>{15, 64, 121, 258}),
            std::vector<size_t>(pdf.offsets.begin(), pdf.offsets.begin() + 4));
  EXPECT_EQ("<< /Type /Catalog /Pages 2 0 R >>", pdf.dicts[0]);
  EXPECT_EQ("<< /Type /Pages /Kids [3 0 R] /Count 1 >>", pdf.dicts[1]);
  // Points are millimetres times 72 / 25.4, with three decimals: 62 mm gives 175.748 and 29 mm
  // gives 82.205. The 4 by 3 pixel image has no say in the page size.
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
  // PDF draws an image into the unit square, so this matrix stretches it over the whole page,
  // whatever its proportions. The text is 37 bytes long, which is the length expected just above.
  EXPECT_EQ("q 175.748 0 0 82.205 0 0 cm /Im0 Do Q", pdf.streams[4]);
  EXPECT_EQ("<< /Title (Label) /Producer (label helper " + std::string(kVersion) + ") >>",
            pdf.dicts[5]);
  // Only the image (index 3) and the page content (index 4) may carry a stream.
  for (int i : {0, 1, 2, 5}) EXPECT_FALSE(pdf.streams[i].has_value()) << i;
  EXPECT_EQ(expectedXref(pdf), pdf.xrefText);
  // A white 4 by 3 image must come out as 12 bytes of 255, one per pixel, with no row filter bytes
  // between them.
  EXPECT_EQ(std::vector<uint8_t>(12, 255), inflate(*pdf.streams[3], 12));
}

// Rotation swaps the sides of the MediaBox and turns the image a quarter turn counterclockwise.
// With "0 175.748 -82.205 0 82.205 0", the image corner (0, 0) lands on (82.205, 0) and (1, 1) on
// (0, 175.748); the last 82.205 shifts the turned image back onto the page. Sizes such as 50.8 mm
// are whole multiples of an inch fraction, so their points come out exact, here 144.000.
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
    // The length in the dictionary is compared with the expected text, not with the stream that
    // readPdf cut by that same length.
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
    // The expected raster comes from decodeGrey itself, so this test pins the agreement between
    // decoder and conversion and does not judge how the decoder turns samples into grey.
    Result<GreyImage> grey = decodeGrey(png);
    ASSERT_TRUE(grey.has_value()) << grey.error().message;
    Result<std::string> f = imageToPDF(png, "Label", false, 62, 29);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    Pdf pdf = readPdf(*f);
    EXPECT_NE(std::string::npos,
              pdf.dicts[3].find(fmt("/Width %u /Height %u ", p.width, p.height)));
    ASSERT_TRUE(pdf.streams[3].has_value());
    // These two bytes are the zlib header for a 32 KB window and the default compression level. A
    // raw deflate or gzip stream, or another level class, would start differently.
    EXPECT_EQ("\x78\x9c", pdf.streams[3]->substr(0, 2));
    EXPECT_EQ(std::vector<uint8_t>(grey->pixels(), grey->pixels() + grey->size()),
              inflate(*pdf.streams[3], grey->size()));
  }
}

// What the decoder refuses, the conversion refuses with the same message.
TEST(ImageToPDF, PassesOnTheDecodersRefusal) {
  for (const std::string& png : {encode(whitePng(6001, 1)), std::string("not a png")}) {
    // The refusal is asserted first, since reading error() needs a result that holds one. A width
    // of 6001 pixels fails although the PNG is well formed; the other input is no PNG at all.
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
  // The search includes the line "0 7" because "xref" alone would also match the end of startxref,
  // which comes later in the file.
  EXPECT_EQ(pdf.xrefOffset, f->rfind("xref\n0 7\n"));
}

// Parentheses and backslashes get a backslash, since they delimit or escape a PDF string. A whole
// UTF-8 character outside printable ASCII becomes a single "?", so the four-byte emoji yields one,
// while bytes that form no complete character yield one each: the cut sequence E2 82 gives two.
// Space and "~" are the ends of the range kept as it is; tab and 7F lie just outside.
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

// ---- Batches: one PDF of many label pages, written through a sink.

// A PDF read back by its cross-reference table: every entry must point at its "N 0 obj", every
// object must be whole, and the trailer must name the catalog and the information.
struct PdfObject {
  std::string dict;
  std::optional<std::string> stream;
};

struct AnyPdf {
  // Keyed by object number, because a batch's objects are found through the table and need not lie
  // in the file in numerical order.
  std::map<size_t, PdfObject> objects;
  size_t root = 0, info = 0;
};

AnyPdf readAnyPdf(const std::string& f) {
  AnyPdf pdf;
  EXPECT_EQ(std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"), f.substr(0, 15));
  EXPECT_TRUE(f.ends_with("\n%%EOF\n"));
  const size_t startxref = f.rfind("startxref\n");
  if (startxref == std::string::npos) {
    ADD_FAILURE() << "no startxref";
    return pdf;
  }
  // Reading starts from the end, as a PDF reader does: the number after startxref leads to the
  // table, and the table leads to the objects.
  const size_t xref = std::stoul(f.substr(startxref + 10));
  size_t size = 0;
  EXPECT_EQ(1, std::sscanf(f.c_str() + xref, "xref\n0 %zu\n", &size)) << f.substr(xref, 16);
  // Skipping the 5 bytes of "xref" and its newline, then the line with the entry count, lands on
  // entry 0. From there entry n is at 20 * n, which holds only while each entry is exactly 20
  // bytes.
  size_t at = f.find('\n', xref + 5) + 1;
  EXPECT_EQ("0000000000 65535 f \n", f.substr(at, 20));
  for (size_t n = 1; n < size; ++n) {
    const std::string entry = f.substr(at + 20 * n, 20);
    size_t offset = 0;
    EXPECT_EQ(1, std::sscanf(entry.c_str(), "%010zu 00000 n \n", &offset)) << entry;
    // In sscanf a blank in the format also matches nothing, and text after the last conversion
    // does not affect the count. The space before the newline, which makes the entry 20 bytes,
    // therefore needs a check of its own.
    EXPECT_EQ(' ', entry[18]) << entry;
    const std::string head = fmt("%zu 0 obj\n", n);
    if (f.compare(offset, head.size(), head) != 0) {
      ADD_FAILURE() << "xref entry " << n << " points at " << f.substr(offset, 12);
      // A wrong entry is left out of the map and the loop goes on, so that one run reports all
      // such entries.
      continue;
    }
    size_t o = offset + head.size();
    const size_t eol = f.find('\n', o);
    PdfObject object{f.substr(o, eol - o), std::nullopt};
    o = eol + 1;
    if (f.compare(o, 7, "stream\n") == 0) {
      o += 7;
      const size_t lengthAt = object.dict.find("/Length ");
      EXPECT_NE(std::string::npos, lengthAt) << "object " << n;
      const size_t length = std::stoul(object.dict.substr(lengthAt + 8));
      object.stream = f.substr(o, length);
      o += length;
      EXPECT_EQ("\nendstream\n", f.substr(o, 11)) << "object " << n;
      o += 11;
    }
    EXPECT_EQ("endobj\n", f.substr(o, 7)) << "object " << n;
    pdf.objects[n] = std::move(object);
  }
  EXPECT_EQ(f.substr(at + 20 * size, 8), "trailer\n");
  // fmt runs first: it fills in the size and turns each doubled percent sign into a single one,
  // which leaves sscanf a format with two conversions, for the root and info numbers.
  EXPECT_EQ(2, std::sscanf(f.c_str() + at + 20 * size + 8,
                           fmt("<< /Size %zu /Root %%zu 0 R /Info %%zu 0 R >>\n", size).c_str(),
                           &pdf.root, &pdf.info))
      << f.substr(at + 20 * size);
  EXPECT_EQ(fmt("startxref\n%zu\n%%%%EOF\n", xref), f.substr(startxref));
  return pdf;
}

// The number after key in a dictionary ("/Count " -> 3), or -1.
double numberAfter(const std::string& dict, const std::string& key) {
  const size_t at = dict.find(key);
  return at == std::string::npos ? -1 : std::stod(dict.substr(at + key.size()));
}

// The object numbers of the references in "[4 0 R 6 0 R]" after key.
std::vector<size_t> refsAfter(const std::string& dict, const std::string& key) {
  std::vector<size_t> refs;
  size_t at = dict.find(key);
  if (at == std::string::npos) return refs;
  at += key.size();
  // A lone reference outside brackets, as after "/Contents ", works too: with no "]" behind it,
  // end is npos and the scan stops at the first text that is not a number.
  const size_t end = dict.find(']', at);
  for (size_t n = 0, used = 0;
       at < end && std::sscanf(dict.c_str() + at, "%zu 0 R %zn", &n, &used) == 1; at += used) {
    refs.push_back(n);
  }
  return refs;
}

// "[0 0 W H]" from a page's dictionary.
std::string mediaBoxOf(const std::string& page) {
  const size_t box = page.find("/MediaBox [");
  if (box == std::string::npos) return "";
  // The brackets are part of the result: box + 10 is the position of "[", and the length reaches
  // through "]".
  return page.substr(box + 10, page.find(']', box) - box - 9);
}

// What a reader sees of a batch: each page's MediaBox, content and image.
struct BatchPage {
  std::string mediaBox, content;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> raster;
};

std::vector<BatchPage> pagesOf(const std::string& f) {
  // Indexing the map with a missing object number inserts an empty object, so a broken reference
  // turns into failed checks, not an exception. References such as tree stay valid through these
  // insertions, as std::map never moves its elements.
  AnyPdf pdf = readAnyPdf(f);
  std::vector<BatchPage> pages;
  EXPECT_EQ("<< /Type /Catalog /Pages 2 0 R >>", pdf.objects[pdf.root].dict);
  const std::string& tree = pdf.objects[2].dict;
  EXPECT_TRUE(tree.starts_with("<< /Type /Pages /Kids [")) << tree;
  const std::vector<size_t> kids = refsAfter(tree, "/Kids [");
  EXPECT_EQ(static_cast<double>(kids.size()), numberAfter(tree, "/Count ")) << tree;
  for (size_t kid : kids) {
    const std::string& page = pdf.objects[kid].dict;
    EXPECT_TRUE(page.starts_with("<< /Type /Page /Parent 2 0 R /MediaBox [")) << page;
    BatchPage p;
    p.mediaBox = mediaBoxOf(page);
    const std::vector<size_t> image = refsAfter(page, "/Im0 "),
                              content = refsAfter(page, "/Contents ");
    if (image.size() != 1 || content.size() != 1) {
      ADD_FAILURE() << page;
      // The page is dropped, so the list comes out shorter than the batch; callers compare its
      // size before they index it.
      continue;
    }
    p.content = pdf.objects[content[0]].stream.value_or("");
    const PdfObject& im = pdf.objects[image[0]];
    p.width = static_cast<uint32_t>(numberAfter(im.dict, "/Width "));
    p.height = static_cast<uint32_t>(numberAfter(im.dict, "/Height "));
    p.raster = inflate(im.stream.value_or(""), size_t{p.width} * p.height);
    pages.push_back(std::move(p));
  }
  // The title is fixed here, so a batch read through pagesOf must be written with the title "Batch
  // (1)", whose parentheses also exercise the escaping.
  EXPECT_EQ("<< /Title (Batch \\(1\\)) /Producer (label helper " + std::string(kVersion) + ") >>",
            pdf.objects[pdf.info].dict);
  return pages;
}

// Page i of a test batch: an 8-bit grey image whose size and shade tell it from its neighbours.
Png batchPage(size_t i) {
  Png p;
  p.width = 1 + i % 5;
  p.height = 1 + i % 3;
  // Page 16 is 2 by 2 pixels of shade 112. Sizes repeat every 15 pages, but 7 and 256 share no
  // factor, so shades repeat only after 256 pages and each page of the batches here has its own.
  p.samples.assign(size_t{p.width} * p.height, static_cast<uint16_t>(i * 7 % 256));
  return p;
}

// The sink's bytes and calls, and the source's calls with the thread each came on.
struct Recorded {
  std::string bytes;
  size_t sinkCalls = 0;
  std::vector<size_t> asked;
  std::vector<std::thread::id> askedOn;
};

// The returned function keeps a reference to r, so r must outlive the writer's call. Nothing
// guards the vectors with a lock: requests are expected on the calling thread alone, which the
// page order test checks through askedOn.
LabelPageSource recordingSource(Recorded& r, std::function<Result<std::string>(size_t)> png) {
  return [&r, png](size_t i) {
    r.asked.push_back(i);
    r.askedOn.push_back(std::this_thread::get_id());
    return png(i);
  };
}

PdfSink recordingSink(Recorded& r, size_t failAtCall = 0) {
  return [&r, failAtCall](std::string_view bytes) -> Done {
    // The count goes up before the comparison, so calls are numbered from 1 and the default of 0
    // means no failure. A failing call is counted, but its bytes are not recorded.
    if (++r.sinkCalls == failAtCall) return fail("write job: No space left on device");
    r.bytes += bytes;
    return {};
  };
}

Result<std::string> goodPage(size_t i) { return encode(batchPage(i)); }

// Every page in order, with its own image and the geometry of a single label of that size, and
// the same file whatever the number of threads.
TEST(WriteLabelPages, PagesInOrderWithTheLabelsGeometry) {
  struct Case {
    size_t count;
    bool rotated;
    double wMm, hMm;
  };
  const Case cases[] = {{1, false, 62, 29},    {1, true, 62, 29},   {2, false, 101.6, 152.4},
                        {7, true, 50.8, 25.4}, {40, false, 62, 29}, {123, true, 101.6, 152.4}};
  for (const Case& c : cases) {
    const std::string label =
        fmt("%zu pages %s %gx%g", c.count, c.rotated ? "rotated" : "upright", c.wMm, c.hMm);
    // What a single label of the size looks like.
    Result<std::string> single = imageToPDF(encode(whitePng(1, 1)), "x", c.rotated, c.wMm, c.hMm);
    ASSERT_TRUE(single.has_value());
    const Pdf one = readPdf(*single);
    // The single label serves as the reference for box and content. Its image is one pixel, which
    // is enough because both follow from the label size and rotation alone.
    const std::string wantBox = mediaBoxOf(one.dicts[2]);
    ASSERT_FALSE(wantBox.empty());
    // Holds the bytes of the one-thread run, against which the runs with other thread counts are
    // compared.
    std::optional<std::string> first;
    for (unsigned threads : {1u, 2u, 4u, 0u}) {
      Recorded r;
      Done done = writeLabelPages(c.count, recordingSource(r, goodPage), "Batch (1)", c.rotated,
                                  c.wMm, c.hMm, recordingSink(r), threads);
      ASSERT_TRUE(done.has_value()) << label << ": " << done.error().message;
      std::vector<BatchPage> pages = pagesOf(r.bytes);
      ASSERT_EQ(c.count, pages.size()) << label;
      for (size_t i = 0; i < c.count; ++i) {
        const Png want = batchPage(i);
        EXPECT_EQ(wantBox, pages[i].mediaBox) << label << " page " << i + 1;
        EXPECT_EQ(*one.streams[4], pages[i].content) << label << " page " << i + 1;
        EXPECT_EQ(want.width, pages[i].width) << label << " page " << i + 1;
        EXPECT_EQ(want.height, pages[i].height) << label << " page " << i + 1;
        EXPECT_EQ(std::vector<uint8_t>(want.samples.begin(), want.samples.end()), pages[i].raster)
            << label << " page " << i + 1;
      }
      // Asked for each page once, in order, on the calling thread.
      std::vector<size_t> order(c.count);
      for (size_t i = 0; i < c.count; ++i) order[i] = i;
      EXPECT_EQ(order, r.asked) << label << ", threads " << threads;
      for (std::thread::id id : r.askedOn) EXPECT_EQ(std::this_thread::get_id(), id) << label;
      if (!first) first = r.bytes;
      // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files, as
      // EXPECT_EQ would.
      EXPECT_TRUE(*first == r.bytes) << label << ": threads " << threads << " make another file";
    }
  }
}

// The first page that fails, in page order, fails the batch under its number; the pages before
// it are written, nothing after it, and the pages after it are not all asked for.
TEST(WriteLabelPages, TheFirstFailingPageNamesItself) {
  const std::string notPng = "not a png";
  const std::string tooWide = encode(whitePng(6001, 1));
  Result<GreyImage> notPngError = decodeGrey(notPng), tooWideError = decodeGrey(tooWide);
  // Both must be failures before the table below is built, since it copies their messages and
  // kinds.
  ASSERT_FALSE(notPngError || tooWideError);
  struct Case {
    std::string name;
    size_t count;
    std::map<size_t, std::string> bad;  // 0-based page: its PNG ("" for a failure of the source)
    size_t failing;                     // 0-based
    std::string message;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"source fails first page",
       5,
       {{0, ""}},
       0,
       "page 1: missing or invalid data",
       ErrorKind::kInvalidInput},
      {"source fails page 17",
       40,
       {{16, ""}},
       16,
       "page 17: missing or invalid data",
       ErrorKind::kInvalidInput},
      {"bad png page 17",
       40,
       {{16, notPng}},
       16,
       "page 17: " + notPngError.error().message,
       notPngError.error().kind},
      {"too wide last page",
       9,
       {{8, tooWide}},
       8,
       "page 9: " + tooWideError.error().message,
       tooWideError.error().kind},
      {"two bad pages, the first named",
       30,
       {{20, notPng}, {11, tooWide}, {12, ""}},
       11,
       "page 12: " + tooWideError.error().message,
       tooWideError.error().kind},
      {"a bad png before a failing source",
       30,
       {{5, notPng}, {6, ""}},
       5,
       "page 6: " + notPngError.error().message,
       notPngError.error().kind},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 2u, 4u}) {
      const std::string label = c.name + fmt(", threads %u", threads);
      Recorded r;
      auto png = [&c](size_t i) -> Result<std::string> {
        auto bad = c.bad.find(i);
        if (bad == c.bad.end()) return goodPage(i);
        // An empty string in the table stands for a source that returns an error; other entries
        // are handed over as PNG bytes, so their failure arises in the writer's decoding.
        if (bad->second.empty()) return fail(ErrorKind::kInvalidInput, "missing or invalid data");
        return bad->second;
      };
      Done done = writeLabelPages(c.count, recordingSource(r, png), "Batch (1)", false, 62, 29,
                                  recordingSink(r), threads);
      ASSERT_FALSE(done.has_value()) << label;
      EXPECT_EQ(c.message, done.error().message) << label;
      EXPECT_EQ(c.kind, done.error().kind) << label;
      // The pages before it and no more; no page tree, no cross-reference table.
      size_t images = 0;
      for (size_t at = 0; (at = r.bytes.find("/Subtype /Image", at)) != std::string::npos; ++at) {
        ++images;
      }
      EXPECT_EQ(c.failing, images) << label;
      // Individual pages say "/Type /Page " with a blank, so the search with the final "s" finds
      // only the page tree.
      EXPECT_EQ(std::string::npos, r.bytes.find("/Type /Pages")) << label;
      EXPECT_EQ(std::string::npos, r.bytes.find("xref")) << label;
      // Nothing after it on one thread; with more, at most two pages per thread beyond it.
      if (threads == 1) {
        EXPECT_EQ(c.failing + 1, r.asked.size()) << label;
      } else {
        // For page 17 of 40 with 4 threads the bound is 16 + 1 + 8 = 25 requests. For the last
        // page of 9 the count itself is the limit, as 8 + 1 + 8 = 17 exceeds it.
        EXPECT_LE(r.asked.size(), std::min(c.count, c.failing + 1 + 2 * threads)) << label;
      }
    }
  }
}

// A sink that fails stops the writer at once; its error comes back as it is.
TEST(WriteLabelPages, AFailingSinkStopsTheWriter) {
  for (unsigned threads : {1u, 2u, 4u}) {
    for (size_t failAt : {1u, 2u, 5u, 30u}) {
      const std::string label = fmt("threads %u, sink fails at call %zu", threads, failAt);
      Recorded r;
      Done done = writeLabelPages(100, recordingSource(r, goodPage), "Batch (1)", false, 62, 29,
                                  recordingSink(r, failAt), threads);
      ASSERT_FALSE(done.has_value()) << label;
      EXPECT_EQ("write job: No space left on device", done.error().message) << label;
      EXPECT_EQ(ErrorKind::kFailed, done.error().kind) << label;
      // Equality shows that the sink is not called again after its error, not even to finish the
      // file.
      EXPECT_EQ(failAt, r.sinkCalls) << label;
      // Of 100 pages fewer than 30 may be requested, even when the sink holds out until its 30th
      // call, so the writer cannot collect the whole batch before it writes.
      EXPECT_LT(r.asked.size(), size_t{30}) << label;
    }
  }
}

// An empty batch is refused before the source or the sink is touched, so no header reaches the
// output. The thread count is left to its default here.
TEST(WriteLabelPages, RefusesNoPages) {
  Recorded r;
  Done done = writeLabelPages(0, recordingSource(r, goodPage), "Batch (1)", false, 62, 29,
                              recordingSink(r));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ("no pages to write", done.error().message);
  EXPECT_EQ(ErrorKind::kInvalidInput, done.error().kind);
  EXPECT_TRUE(r.asked.empty());
  EXPECT_EQ(0u, r.sinkCalls);
}

// ---- Chunks the conversion does not use: text, colour profiles, private chunks.

}  // namespace
