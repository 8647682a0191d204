#include "pdf_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "build_mode.h"
#include "pdf_writer.h"
#include "qpdf_headers.h"

namespace {

using pdftest::document;
using pdftest::label;
using pdftest::stream;

#define SKIP_WITHOUT_PDF_LIBRARY()                                                       \
  do {                                                                                   \
    if (!pdfReadingBuilt()) GTEST_SKIP() << "this build reads no pdf (pdf_reader_none)"; \
  } while (0)

const std::string k4x6 = "/MediaBox [0 0 288 432]";

std::string show(const Result<std::vector<PdfPage>>& pages) {
  if (!pages) return "error: " + pages.error().message;
  std::string out;
  for (const PdfPage& p : pages.value()) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2fx%.2f ", p.wMm, p.hMm);
    out += text;
  }
  return out;
}

// How a test rewrites a document with qpdf's own writer, as other programs write PDF.
enum class Style {
  kObjectStreams,
  kCompressed,
  kLinearized,
  kPasswordR6,
  kPasswordR4,
  kPasswordR2,
  kOwnerPasswordOnly
};

// The document rewritten by qpdf's writer in a style. A template, so that a build without qpdf
// (kPdfLibraryLinked false) instantiates no call into it; its tests skip before calling.
template <bool linked = kPdfLibraryLinked>
std::string rewritten(const std::string& pdf, Style style) {
  if constexpr (linked) {
    QPDF in;
    in.processMemoryFile("fixture", pdf.data(), pdf.size());
    QPDFWriter w(in);
    w.setOutputMemory();
    w.setStaticID(true);
    switch (style) {
      case Style::kObjectStreams:
        w.setObjectStreamMode(qpdf_o_generate);
        break;
      case Style::kCompressed:
        w.setCompressStreams(true);
        w.setDecodeLevel(qpdf_dl_generalized);
        break;
      case Style::kLinearized:
        w.setLinearization(true);
        break;
      case Style::kPasswordR6:
        w.setR6EncryptionParameters("secret", "owner", true, true, true, true, true, true,
                                    qpdf_r3p_full, true);
        break;
      case Style::kPasswordR4:
        w.setR4EncryptionParametersInsecure("secret", "owner", true, true, true, true, true, true,
                                            qpdf_r3p_full, true, true);
        break;
      case Style::kPasswordR2:
        w.setR2EncryptionParametersInsecure("secret", "owner", true, true, true, true);
        break;
      case Style::kOwnerPasswordOnly:
        w.setR6EncryptionParameters("", "owner", true, false, false, false, false, false,
                                    qpdf_r3p_full, true);
        break;
    }
    w.write();
    std::shared_ptr<Buffer> out = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
  } else {
    (void)style;
    return pdf;
  }
}

// A document whose page tree holds `pages` pages (each its own object, as a tree must have
// them) under one node whose /Count says `count`.
std::string manyPages(size_t pages, size_t count) {
  std::vector<std::string> objects = {"<</Type /Catalog /Pages 2 0 R>>", ""};
  std::string kids;
  for (size_t i = 0; i < pages; ++i) {
    kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<</Type /Page /Parent 2 0 R>>");
  }
  objects[1] = "<</Type /Pages /MediaBox [0 0 288 432] /Count " + std::to_string(count) +
               " /Kids [" + kids + "]>>";
  return document(objects);
}

TEST(PdfReader, PageSizes) {
  SKIP_WITHOUT_PDF_LIBRARY();
  const struct {
    const char* name;
    std::string pdf;
    std::string want;  // each page's width x height in mm
  } cases[] = {
      {"4x6 in", label({k4x6}), "101.60x152.40 "},
      {"A6", label({"/MediaBox [0 0 297.638 419.528]"}), "105.00x148.00 "},
      {"corners in any order, not at the origin", label({"/MediaBox [388 532 100 100]"}),
       "101.60x152.40 "},
      {"reals", label({"/MediaBox [0.0 0 288.0 432.00]"}), "101.60x152.40 "},
      {"crop box within a letter page", label({"/MediaBox [0 0 612 792] /CropBox [36 36 324 468]"}),
       "101.60x152.40 "},
      {"crop box clipped to the media box",
       label({"/MediaBox [0 0 288 432] /CropBox [-100 -100 1000 200]"}), "101.60x70.56 "},
      {"rotate 90", label({k4x6 + " /Rotate 90"}), "152.40x101.60 "},
      {"rotate 270", label({k4x6 + " /Rotate 270"}), "152.40x101.60 "},
      {"rotate -90", label({k4x6 + " /Rotate -90"}), "152.40x101.60 "},
      {"rotate 180", label({k4x6 + " /Rotate 180"}), "101.60x152.40 "},
      {"rotate 450", label({k4x6 + " /Rotate 450"}), "152.40x101.60 "},
      {"rotate of a cropped page",
       label({"/MediaBox [0 0 612 792] /CropBox [0 0 288 432] /Rotate 90"}), "152.40x101.60 "},
      {"media box from the pages node", label({"", ""}, k4x6), "101.60x152.40 101.60x152.40 "},
      {"rotate from the pages node", label({"", k4x6 + " /Rotate 0"}, k4x6 + " /Rotate 90"),
       "152.40x101.60 101.60x152.40 "},
      {"crop box from the pages node", label({"/MediaBox [0 0 612 792]"}, "/CropBox [0 0 288 432]"),
       "101.60x152.40 "},
      {"the page's own box wins", label({"/MediaBox [0 0 297.638 419.528]"}, k4x6),
       "105.00x148.00 "},
      {"user unit", label({"/MediaBox [0 0 144 216] /UserUnit 2"}), "101.60x152.40 "},
      {"pages of different sizes",
       label({k4x6, "/MediaBox [0 0 297.638 419.528]", "/MediaBox [0 0 175.748 82.205]"}),
       "101.60x152.40 105.00x148.00 62.00x29.00 "},
      {"nested pages nodes, inherited through both",
       document({"<</Type /Catalog /Pages 2 0 R>>",
                 "<</Type /Pages /Kids [3 0 R 5 0 R] /Count 3 /MediaBox [0 0 288 432]>>",
                 "<</Type /Pages /Parent 2 0 R /Kids [4 0 R 6 0 R] /Count 2 /Rotate 90>>",
                 "<</Type /Page /Parent 3 0 R>>", "<</Type /Page /Parent 2 0 R>>",
                 "<</Type /Page /Parent 3 0 R /MediaBox [0 0 297.638 419.528]>>"}),
       "152.40x101.60 148.00x105.00 101.60x152.40 "},
      {"contents as an array, one of them null",
       document(
           {"<</Type /Catalog /Pages 2 0 R>>", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
            "<</Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents [4 0 R null 5 0 R]>>",
            stream("", "0 0 m"), stream("", "10 10 l S")}),
       "101.60x152.40 "},
      {"no contents (a blank page)",
       document({"<</Type /Catalog /Pages 2 0 R>>", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
                 "<</Type /Page /Parent 2 0 R /MediaBox [0 0 288 432]>>"}),
       "101.60x152.40 "},
      {"compressed contents",
       document({"<</Type /Catalog /Pages 2 0 R>>", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
                 "<</Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents 4 0 R>>",
                 stream("/Filter /FlateDecode", pdftest::flate("0 0 0 rg 1 1 5 5 re f"))}),
       "101.60x152.40 "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, show(readPdfPages(c.pdf))) << c.name;
}

// kMaxPdfPages pages are taken; one more is refused (among the refusals below).
TEST(PdfReader, TheMostPages) {
  SKIP_WITHOUT_PDF_LIBRARY();
  Result<std::vector<PdfPage>> pages = readPdfPages(manyPages(kMaxPdfPages, kMaxPdfPages));
  ASSERT_TRUE(pages.has_value()) << pages.error().message;
  EXPECT_EQ(kMaxPdfPages, pages->size());
}

// The same label as other programs write it: object and cross-reference streams, compressed
// contents, linearized, encrypted with an empty user password (which opens it).
TEST(PdfReader, WriterStyles) {
  SKIP_WITHOUT_PDF_LIBRARY();
  const std::string pdf = label({"", "/Rotate 90", "/MediaBox [0 0 297.638 419.528]"}, k4x6);
  const std::string want = "101.60x152.40 152.40x101.60 105.00x148.00 ";
  ASSERT_EQ(want, show(readPdfPages(pdf)));
  for (auto [name, style] : {std::pair{"object streams", Style::kObjectStreams},
                             {"compressed", Style::kCompressed},
                             {"linearized", Style::kLinearized},
                             {"owner password only", Style::kOwnerPasswordOnly}}) {
    const std::string styled = rewritten(pdf, style);
    EXPECT_NE(pdf, styled) << name;
    EXPECT_EQ(want, show(readPdfPages(styled))) << name;
  }
  EXPECT_NE(std::string::npos, rewritten(pdf, Style::kObjectStreams).find("/Type /ObjStm"));
  EXPECT_NE(std::string::npos, rewritten(pdf, Style::kCompressed).find("/FlateDecode"));
  EXPECT_NE(std::string::npos, rewritten(pdf, Style::kLinearized).find("/Linearized"));
  EXPECT_NE(std::string::npos, rewritten(pdf, Style::kOwnerPasswordOnly).find("/Encrypt"));
}

TEST(PdfReader, PasswordIsRefused) {
  SKIP_WITHOUT_PDF_LIBRARY();
  const std::string pdf = label({k4x6});
  for (auto [name, style] : {std::pair{"aes-256", Style::kPasswordR6},
                             {"aes-128", Style::kPasswordR4},
                             {"rc4-40", Style::kPasswordR2}}) {
    const std::string encrypted = rewritten(pdf, style);
    EXPECT_NE(std::string::npos, encrypted.find("/Encrypt")) << name;
    Result<std::vector<PdfPage>> pages = readPdfPages(encrypted);
    ASSERT_FALSE(pages.has_value()) << name;
    EXPECT_EQ("pdf needs a password", pages.error().message) << name;
    EXPECT_EQ(ErrorKind::kInvalidInput, pages.error().kind) << name;
  }
}

// A label whose content stream's /Length says `length` for its 25 bytes of data.
std::string lyingLength(std::string_view length) {
  return document(
      {"<</Type /Catalog /Pages 2 0 R>>", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
       "<</Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents 4 0 R>>",
       "<</Length " + std::string(length) + ">>\nstream\n0 0 0 rg 10 10 50 20 re f\nendstream"});
}

// The document with the cross-reference entry of an object pointing one byte past it.
std::string offsetOff(std::string pdf, int object) {
  const size_t entry = pdf.find("65535 f \n") + 9 + (object - 1) * 20;
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010zu", std::stoul(pdf.substr(entry, 10)) + 1);
  return pdf.replace(entry, 10, digits);
}

TEST(PdfReader, Refusals) {
  SKIP_WITHOUT_PDF_LIBRARY();
  const std::string good = label({k4x6});
  // A tree of shared kids: each node lists the next one twice, so that 12 nodes stand for 4096
  // pages.
  std::vector<std::string> shared = {"<</Type /Catalog /Pages 2 0 R>>"};
  for (int i = 2; i < 14; ++i) {
    shared.push_back("<</Type /Pages /Count 1 /Kids [" + std::to_string(i + 1) + " 0 R " +
                     std::to_string(i + 1) + " 0 R]>>");
  }
  shared.push_back("<</Type /Page /MediaBox [0 0 288 432]>>");
  std::string bomb = std::string(kMaxPdfContentBytes + 1, ' ');
  const struct {
    const char* name;
    std::string pdf;
    ErrorKind kind;
    std::string message;  // ending in "..." when only its start is given
  } cases[] = {
      {"empty", "", ErrorKind::kInvalidInput, "not a pdf"},
      {"text", "hello", ErrorKind::kInvalidInput, "not a pdf"},
      {"png", "\x89PNG\r\n\x1a\n", ErrorKind::kInvalidInput, "not a pdf"},
      {"header past 1024 bytes", std::string(1020, ' ') + good, ErrorKind::kInvalidInput,
       "not a pdf"},
      {"header alone", "%PDF-1.7\n", ErrorKind::kInvalidInput, "read pdf: ..."},
      {"truncated", good.substr(0, good.size() / 2), ErrorKind::kInvalidInput, "read pdf: ..."},
      {"cut in the trailer", good.substr(0, good.size() - 20), ErrorKind::kInvalidInput,
       "read pdf: ..."},
      {"1 GB /Length", lyingLength("1073741824"), ErrorKind::kInvalidInput, "read pdf: ..."},
      {"short /Length", lyingLength("5"), ErrorKind::kInvalidInput, "read pdf: ..."},
      {"page object not at its offset", offsetOff(good, 3), ErrorKind::kInvalidInput,
       "read pdf: ..."},
      {"content stream not at its offset", offsetOff(good, 4), ErrorKind::kInvalidInput,
       "read pdf: ..."},
      {"a million pages by count", manyPages(1, 1000000), ErrorKind::kTooLarge,
       "pdf has more than 1000 pages"},
      {"1001 pages, count 1", manyPages(1001, 1), ErrorKind::kTooLarge,
       "pdf has more than 1000 pages"},
      {"a tree of shared kids", document(shared), ErrorKind::kInvalidInput,
       "read pdf: page tree loop"},
      {"a kids loop",
       document({"<</Type /Catalog /Pages 2 0 R>>", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
                 "<</Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1>>"}),
       ErrorKind::kInvalidInput, "read pdf: page tree loop"},
      {"no pages node", document({"<</Type /Catalog>>"}), ErrorKind::kInvalidInput,
       "pdf has no pages"},
      {"empty kids",
       document({"<</Type /Catalog /Pages 2 0 R>>", "<</Type /Pages /Kids [] /Count 0>>"}),
       ErrorKind::kInvalidInput, "pdf has no pages"},
      {"kid not a dictionary",
       document({"<</Type /Catalog /Pages 2 0 R>>", "<</Type /Pages /Kids [42] /Count 1>>"}),
       ErrorKind::kInvalidInput, "read pdf: page tree node is not a dictionary"},
      {"no media box", label({""}), ErrorKind::kInvalidInput, "read pdf: page 1 has no size"},
      {"second page without a box", label({k4x6, ""}), ErrorKind::kInvalidInput,
       "read pdf: page 2 has no size"},
      {"empty media box", label({"/MediaBox [0 0 0 432]"}), ErrorKind::kInvalidInput,
       "read pdf: page 1 has no size"},
      {"three numbers", label({"/MediaBox [0 0 288]"}), ErrorKind::kInvalidInput,
       "read pdf: page 1 has no size"},
      {"a name in the box", label({"/MediaBox [0 0 288 /Big]"}), ErrorKind::kInvalidInput,
       "read pdf: page 1 has no size"},
      {"a number past double", label({"/MediaBox [0 0 288 " + std::string(400, '9') + ".0]"}),
       ErrorKind::kInvalidInput, "read pdf: page 1 has no size"},
      {"crop box outside the media box", label({k4x6 + " /CropBox [300 0 400 432]"}),
       ErrorKind::kInvalidInput, "read pdf: page 1 has no size"},
      {"crop box not a box", label({k4x6 + " /CropBox 7"}), ErrorKind::kInvalidInput,
       "read pdf: page 1 has no size"},
      {"rotate 45", label({k4x6 + " /Rotate 45"}), ErrorKind::kInvalidInput,
       "read pdf: page 1 has a bad rotation"},
      {"rotate a name", label({k4x6 + " /Rotate /Left"}), ErrorKind::kInvalidInput,
       "read pdf: page 1 has a bad rotation"},
      {"user unit 0", label({k4x6 + " /UserUnit 0"}), ErrorKind::kInvalidInput,
       "read pdf: page 1 has a bad user unit"},
      {"user unit -2", label({k4x6 + " /UserUnit -2"}), ErrorKind::kInvalidInput,
       "read pdf: page 1 has a bad user unit"},
      {"contents a number",
       document({"<</Type /Catalog /Pages 2 0 R>>", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
                 "<</Type /Page /MediaBox [0 0 288 432] /Contents 5>>"}),
       ErrorKind::kInvalidInput, "read pdf: page 1 has bad contents"},
      {"contents not flate data",
       document({"<</Type /Catalog /Pages 2 0 R>>", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
                 "<</Type /Page /MediaBox [0 0 288 432] /Contents 4 0 R>>",
                 stream("/Filter /FlateDecode", "not compressed at all")}),
       ErrorKind::kInvalidInput, "read pdf: page 1 contents cannot be decoded"},
      {"contents that inflate past the bound",
       document({"<</Type /Catalog /Pages 2 0 R>>", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
                 "<</Type /Page /MediaBox [0 0 288 432] /Contents 4 0 R>>",
                 stream("/Filter /FlateDecode", pdftest::flate(bomb))}),
       ErrorKind::kTooLarge, "read pdf: page contents decode to more than 64 MiB"},
      {"one stream of 1 MiB listed 65 times",
       [] {
         std::string refs;
         for (int i = 0; i < 65; ++i) refs += "4 0 R ";
         return document(
             {"<</Type /Catalog /Pages 2 0 R>>", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
              "<</Type /Page /MediaBox [0 0 288 432] /Contents [" + refs + "]>>",
              stream("/Filter /FlateDecode", pdftest::flate(std::string(size_t{1} << 20, ' ')))});
       }(),
       ErrorKind::kTooLarge, "read pdf: page contents decode to more than 64 MiB"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Result<std::vector<PdfPage>> pages = readPdfPages(c.pdf);
    // The host's stdout and stderr are its protocol and its log: qpdf prints nothing.
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << c.name;
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << c.name;
    ASSERT_FALSE(pages.has_value()) << c.name << ": " << show(pages);
    if (c.message.ends_with("...")) {
      const std::string start = c.message.substr(0, c.message.size() - 3);
      EXPECT_TRUE(pages.error().message.starts_with(start)) << c.name << ": " << show(pages);
      EXPECT_GT(pages.error().message.size(), start.size()) << c.name;
    } else {
      EXPECT_EQ(c.message, pages.error().message) << c.name;
    }
    EXPECT_EQ(c.kind, pages.error().kind) << c.name << ": " << show(pages);
  }
}

// The limit is looked at before the first page: a limit of nothing has passed by then.
TEST(PdfReader, TimeLimit) {
  SKIP_WITHOUT_PDF_LIBRARY();
  Result<std::vector<PdfPage>> pages = readPdfPages(label({k4x6}), std::chrono::milliseconds(0));
  ASSERT_FALSE(pages.has_value());
  EXPECT_EQ("read pdf: took too long", pages.error().message);
  EXPECT_EQ(ErrorKind::kTimedOut, pages.error().kind);
}

// The static and libc++ builds have the stand-in, which refuses every document as a missing tool.
TEST(PdfReader, BuildsWithoutThePdfLibraryRefuseEveryDocument) {
  EXPECT_EQ(kPdfLibraryLinked, pdfReadingBuilt());
  if (pdfReadingBuilt()) GTEST_SKIP() << "this build reads pdf";
  for (const std::string& pdf : {label({k4x6}), std::string("hello")}) {
    Result<std::vector<PdfPage>> pages = readPdfPages(pdf);
    ASSERT_FALSE(pages.has_value());
    EXPECT_EQ("pdf labels are not in this build", pages.error().message);
    EXPECT_EQ(ErrorKind::kToolMissing, pages.error().kind);
  }
}

}  // namespace
