// A small PDF writer of the tests' own, so that the fixtures of the PDF reader are text that a test
// can read and bend: numbered objects, a cross-reference table with correct offsets, a trailer;
// content streams as given or compressed (libdeflate). Documents made by it are what the reader's
// tests and the seeds of its fuzz target start from.
#pragma once

#include <libdeflate.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace pdftest {

// A stream object's text: its dictionary (without /Length, added here) and its data.
inline std::string stream(std::string_view dict, std::string_view data) {
  return "<<" + std::string(dict) + "/Length " + std::to_string(data.size()) + ">>\nstream\n" +
         std::string(data) + "\nendstream";
}

// The data compressed as /FlateDecode takes it (zlib format).
inline std::string flate(std::string_view data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_zlib_compress_bound(c, data.size()), '\0');
  out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// A document of the objects given, numbered from 1 in order, with object 1 as its catalog:
// header, objects, a cross-reference table whose offsets point at them, the trailer
// (`trailerExtra` added to its dictionary) and the end marker.
inline std::string document(const std::vector<std::string>& objects,
                            std::string_view trailerExtra = "") {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<</Size " + std::to_string(objects.size() + 1) + "/Root 1 0 R" +
         std::string(trailerExtra) + ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A label document: the catalog (1), one /Pages node (2) with the attributes given, and one page
// per entry of `pages` with its attributes, each followed by a small content stream of its own.
// Attributes are dictionary text such as "/MediaBox [0 0 288 432] /Rotate 90".
inline std::string label(const std::vector<std::string>& pages, std::string_view pagesNode = "") {
  std::vector<std::string> objects = {"<</Type /Catalog /Pages 2 0 R>>", ""};
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) {
    const size_t page = 3 + 2 * i;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back("<</Type /Page /Parent 2 0 R /Contents " + std::to_string(page + 1) +
                      " 0 R " + pages[i] + ">>");
    objects.push_back(stream("", "0 0 0 rg 10 10 50 20 re f"));
  }
  objects[1] = "<</Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " " +
               std::string(pagesNode) + ">>";
  return document(objects);
}

}  // namespace pdftest
