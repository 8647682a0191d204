#include "pdf.h"

#include <libdeflate.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "png.h"
#include "text.h"
#include "version.h"

namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Room for libdeflate's level-6 compressor (653 KiB with libdeflate 1.14) after the raster in a
// conversion's working memory; a larger one goes to the heap instead.
constexpr size_t kCompressorRoom = size_t{1} << 20;
constexpr size_t kAlign = 64;

// libdeflate takes its memory through one process-wide pair of functions (1.14, Debian 12's, has
// no allocator per compressor), installed at the first conversion and kept for the process's
// life: no conversion owns them, so they stay process-wide. What they serve is a conversion's
// own: while a conversion compresses its raster, the compressor that its thread allocates is
// placed in the conversion's working memory after the raster, where the pages are already there
// (see WorkingMemory), through the thread's arena that the conversion's ArenaScope sets;
// everything else libdeflate allocates goes to the heap as before.
struct Arena {
  uintptr_t begin = 0, next = 0, end = 0;
};
thread_local Arena* tArena = nullptr;

void* deflateAlloc(size_t n) {
  if (Arena* a = tArena;
      a && n <= a->end - a->next && alignedInWorkingMemory(n) <= a->end - a->next) {
    void* p = reinterpret_cast<void*>(a->next);
    a->next += alignedInWorkingMemory(n);
    return p;
  }
  return std::malloc(n);
}

void deflateFree(void* p) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  if (Arena* a = tArena; a && at >= a->begin && at < a->end) return;
  std::free(p);
}

// Installs the allocator above once, on the first conversion, so that a host that never
// converts a label (and every start-up) pays nothing for it.
void useDeflateAllocator() {
  [[maybe_unused]] static const bool installed = [] {
    libdeflate_set_memory_allocator(deflateAlloc, deflateFree);
    return true;
  }();
}

// Places this thread's libdeflate allocations in [begin, end) for the guard's life.
class ArenaScope {
 public:
  ArenaScope(uint8_t* begin, uint8_t* end) {
    arena_.begin = arena_.next = reinterpret_cast<uintptr_t>(begin);
    arena_.end = reinterpret_cast<uintptr_t>(end);
    tArena = &arena_;
  }
  ~ArenaScope() { tArena = nullptr; }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  Arena arena_;
};

// printf into a string: the file's layout is given in printf formats, and the C library's %.3f
// (glibc, macOS) is correctly rounded from the exact binary value.
[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (n < static_cast<int>(sizeof small)) return std::string(small, n);
  std::string out(n, '\0');
  va_start(args, fmt);
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

// One zlib stream at level 6, with the compressor in the working memory after the raster. The
// output buffer is sized by the bound but left uninitialised, so that only the pages the
// compressor writes are ever touched.
Result<LabelImage> compress(const GreyImage& grey) {
  const uint8_t* data = grey.pixels();
  const size_t size = grey.size();
  // Declared before the compressor, so that the compressor is freed while the arena is in place.
  useDeflateAllocator();
  ArenaScope arena(grey.roomBegin(), grey.roomEnd());
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(6));
  if (!c) return fail("compress: out of memory");
  size_t bound = libdeflate_zlib_compress_bound(c.get(), size);
  LabelImage out{grey.width, grey.height, std::make_unique_for_overwrite<uint8_t[]>(bound), 0};
  out.size = libdeflate_zlib_compress(c.get(), data, size, out.flate.get(), bound);
  if (out.size == 0) return fail("compress: output does not fit");
  return out;
}

// Appends numbered objects to the output and records where each begins.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { offsets_.reserve(7); }

  void write(std::string_view dict, std::optional<std::string_view> stream = std::nullopt) {
    offsets_.push_back(out_.size());
    out_ += format("%zu 0 obj\n", offsets_.size());
    out_ += dict;
    if (stream) {
      out_ += "\nstream\n";
      out_ += *stream;
      out_ += "\nendstream";
    }
    out_ += "\nendobj\n";
  }

  const std::vector<size_t>& offsets() const { return offsets_; }

 private:
  std::string& out_;
  std::vector<size_t> offsets_;
};

}  // namespace

std::string pdfEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      // One "?" per character, or per byte that begins no valid sequence.
      out += '?';
      i += decodeRune(s.substr(i)).size;
      continue;
    }
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    ++i;
  }
  return out;
}

Result<LabelImage> compressLabel(std::string_view png) {
  Result<GreyImage> grey = decodeGrey(png, kCompressorRoom);
  if (!grey) return std::unexpected(grey.error());
  return compress(*grey);
}

std::string labelPDF(LabelImage image, const std::string& title, bool rotated, double wMm,
                     double hMm) {
  const double wPt = wMm / 25.4 * 72;
  const double hPt = hMm / 25.4 * 72;
  std::string content = rotated ? format("q 0 %.3f %.3f 0 %.3f 0 cm /Im0 Do Q", wPt, -hPt, hPt)
                                : format("q %.3f 0 0 %.3f 0 0 cm /Im0 Do Q", wPt, hPt);
  const double pageW = rotated ? hPt : wPt;
  const double pageH = rotated ? wPt : hPt;

  std::string out;
  out.reserve(image.size + 1024 + title.size());
  out += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  ObjectWriter w(out);
  w.write("<< /Type /Catalog /Pages 2 0 R >>");
  w.write("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.write(
      format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.3f %.3f] /Resources "
             "<< /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>",
             pageW, pageH));
  w.write(format("<< /Type /XObject /Subtype /Image /Width %u /Height %u /ColorSpace "
                 "/DeviceGray /BitsPerComponent 8 /Interpolate false /Filter /FlateDecode "
                 "/Length %zu >>",
                 image.width, image.height, image.size),
          std::string_view(reinterpret_cast<const char*>(image.flate.get()), image.size));
  image.flate.reset();
  w.write(format("<< /Length %zu >>", content.size()), content);
  w.write(format("<< /Title (%s) /Producer (label helper %.*s) >>", pdfEscape(title).c_str(),
                 static_cast<int>(kVersion.size()), kVersion.data()));

  const size_t xref = out.size();
  const size_t count = w.offsets().size() + 1;
  out += format("xref\n0 %zu\n0000000000 65535 f \n", count);
  for (size_t offset : w.offsets()) out += format("%010zu 00000 n \n", offset);
  out += format("trailer\n<< /Size %zu /Root 1 0 R /Info %zu 0 R >>\nstartxref\n%zu\n%%%%EOF\n",
                count, count - 1, xref);
  return out;
}

Result<std::string> imageToPDF(std::string_view png, const std::string& title, bool rotated,
                               double wMm, double hMm) {
  Result<LabelImage> image = compressLabel(png);
  if (!image) return std::unexpected(image.error());
  return labelPDF(std::move(*image), title, rotated, wMm, hMm);
}
