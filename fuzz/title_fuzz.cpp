// The two title cleanings over any text. sanitizeTitle (the job title handed to lp and written
// into the PDF) keeps no control character and at most 60 bytes, never gives an empty title, and
// leaves a clean title as it is. fileTitle (the title in a test-printer file name) keeps only
// letters, digits, "-" and "_", at most 40 of them, so that no name can leave the test folder.
#include <string>

#include "commands.h"
#include "file_backend.h"
#include "fuzz_util.h"
#include "pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::view(data, size);

  std::string title = sanitizeTitle(in);
  FUZZ_CHECK(!title.empty() && title.size() <= 60, title.c_str());
  for (unsigned char c : title) FUZZ_CHECK(c >= 0x20 && c != 0x7f, "control character kept");
  FUZZ_CHECK(sanitizeTitle(title) == title, "cleaning twice changed the title");

  for (unsigned char c : pdfEscape(title)) {
    FUZZ_CHECK(c >= 0x20 && c < 0x7f, "pdfEscape left a byte that is not printable ASCII");
  }

  std::string name = fileTitle(in);
  FUZZ_CHECK(name.size() <= 40, name.c_str());
  for (char c : name) {
    FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_',
               name.c_str());
  }
  FUZZ_CHECK(fileTitle(name) == name, "cleaning twice changed the file title");
  return 0;
}
