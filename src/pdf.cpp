#include "pdf.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mutex.h"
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

constexpr std::string_view kHeader = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

// A label's page: its MediaBox in points and the content that stretches the image (/Im0) over
// it, upright or turned a quarter turn.
struct PageLayout {
  double width = 0, height = 0;
  std::string content;
};

PageLayout pageLayout(bool rotated, double wMm, double hMm) {
  const double wPt = wMm / 25.4 * 72;
  const double hPt = hMm / 25.4 * 72;
  return {rotated ? hPt : wPt, rotated ? wPt : hPt,
          rotated ? format("q 0 %.3f %.3f 0 %.3f 0 cm /Im0 Do Q", wPt, -hPt, hPt)
                  : format("q %.3f 0 0 %.3f 0 0 cm /Im0 Do Q", wPt, hPt)};
}

std::string imageDict(const LabelImage& image) {
  return format(
      "<< /Type /XObject /Subtype /Image /Width %u /Height %u /ColorSpace "
      "/DeviceGray /BitsPerComponent 8 /Interpolate false /Filter /FlateDecode "
      "/Length %zu >>",
      image.width, image.height, image.size);
}

std::string infoDict(const std::string& title) {
  return format("<< /Title (%s) /Producer (label helper %.*s) >>", pdfEscape(title).c_str(),
                static_cast<int>(kVersion.size()), kVersion.data());
}

// The cross-reference table of objects 1..offsets.size() and the trailer, for a table that
// begins at byte xref.
std::string xrefAndTrailer(const std::vector<size_t>& offsets, size_t root, size_t info,
                           size_t xref) {
  const size_t count = offsets.size() + 1;
  std::string out = format("xref\n0 %zu\n0000000000 65535 f \n", count);
  out.reserve(out.size() + 20 * offsets.size() + 128);
  for (size_t offset : offsets) out += format("%010zu 00000 n \n", offset);
  out += format("trailer\n<< /Size %zu /Root %zu 0 R /Info %zu 0 R >>\nstartxref\n%zu\n%%%%EOF\n",
                count, root, info, xref);
  return out;
}

// Writes a PDF to a sink piece by piece: counts the bytes, and records where each object begins
// by its number, so that an object may be numbered before it is written (the page tree, whose
// list of pages is known only at the end). The first failure of the sink is kept and everything
// after it is dropped.
class PdfStream {
 public:
  PdfStream(const PdfSink& sink, size_t objects) : sink_(sink), offsets_(objects, 0) {}

  void put(std::string_view bytes) {
    if (!done_ || bytes.empty()) return;
    at_ += bytes.size();
    done_ = sink_(bytes);
  }

  // Object n (1-based), with its stream when it has one.
  void object(size_t n, std::string_view dict,
              std::optional<std::string_view> stream = std::nullopt) {
    offsets_[n - 1] = at_;
    std::string head = format("%zu 0 obj\n", n);
    head += dict;
    if (!stream) {
      head += "\nendobj\n";
      put(head);
      return;
    }
    head += "\nstream\n";
    put(head);
    put(*stream);
    put("\nendstream\nendobj\n");
  }

  void finish(size_t root, size_t info) { put(xrefAndTrailer(offsets_, root, info, at_)); }

  const Done& done() const { return done_; }

 private:
  const PdfSink& sink_;
  std::vector<size_t> offsets_;
  size_t at_ = 0;
  Done done_;
};

std::string_view flateBytes(const LabelImage& image) {
  return {reinterpret_cast<const char*>(image.flate.get()), image.size};
}

// compressLabel into working memory kept from one page to the next, which is already paged in
// after the first: a fresh mapping costs a page fault for each page of it at every label.
Result<LabelImage> compressLabelIn(std::string_view png, std::unique_ptr<WorkingMemory>& memory) {
  Result<GreyImage> grey = decodeGrey(png, kCompressorRoom, std::move(memory));
  if (!grey) return std::unexpected(grey.error());
  Result<LabelImage> image = compress(*grey);
  memory = std::move(grey->memory);
  return image;
}

// A page's label compressed in the worker's memory, or why it could not be, with the page named.
Result<LabelImage> compressPage(size_t index, const Result<std::string>& png,
                                std::unique_ptr<WorkingMemory>& memory) {
  Result<LabelImage> image = [&]() -> Result<LabelImage> {
    if (!png) return std::unexpected(png.error());
    try {
      return compressLabelIn(*png, memory);
    } catch (const std::bad_alloc&) {
      // On a worker thread an exception would end the process: it becomes the page's error.
      return fail("compress: out of memory");
    }
  }();
  if (!image) image.error().message = format("page %zu: ", index + 1) + image.error().message;
  return image;
}

// How many pages a batch compresses at once: the machine's cores, at least 1 and at most 4.
unsigned workersFor(unsigned threads, size_t count) {
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return static_cast<unsigned>(std::min<size_t>(threads, count));
}

// A batch's pages, compressed ahead of the writer and handed to it in page order. The writer's
// thread fetches each page's PNG from the source (which need not be thread-safe) and keeps at most
// two pages per worker between fetched and handed back; the workers take the fetched pages in
// turn and compress them. With no worker the writer's thread does it all, one page at a time.
// After a page fails, no page after it is fetched or compressed.
class PagePipeline {
 public:
  PagePipeline(size_t count, const LabelPageSource& source, unsigned workers)
      : count_(count), source_(source), window_(2 * size_t{workers}), ready_(window_) {
    if (workers < 2) return;  // the writer's thread alone: nothing would run beside it
    for (unsigned i = 0; i < workers; ++i) {
      try {
        workers_.emplace_back(&PagePipeline::work, this);
      } catch (const std::system_error&) {
        break;  // as many as could be had
      }
    }
  }

  // Stops the workers; a page under way is finished and dropped.
  ~PagePipeline() {
    {
      MutexLock lock(&mu_);
      stopping_ = true;
    }
    changed_.signalAll();
    for (std::thread& t : workers_) t.join();
  }

  PagePipeline(const PagePipeline&) = delete;
  PagePipeline& operator=(const PagePipeline&) = delete;

  // The next page, in page order; called once for each of the count pages until one fails.
  Result<LabelImage> next() {
    if (workers_.empty()) {
      const size_t index = taken_++;
      return compressPage(index, source_(index), memory_);
    }
    fetch();
    MutexLock lock(&mu_);
    std::optional<Result<LabelImage>>& slot = ready_[taken_ % window_];
    while (!slot) changed_.wait();
    Result<LabelImage> page = std::move(*slot);
    slot.reset();
    ++taken_;
    return page;
  }

 private:
  struct Fetched {
    size_t index = 0;
    std::string png;
  };

  // Fills the window with the pages that come next. A page whose PNG cannot be had is handed
  // back failed in its turn, and nothing after it is fetched.
  void fetch() {
    while (fetched_ < count_ && fetched_ - taken_ < window_) {
      {
        MutexLock lock(&mu_);
        if (failed_ < fetched_) return;
      }
      const size_t index = fetched_++;
      Result<std::string> png = source_(index);
      MutexLock lock(&mu_);
      if (!png) {
        ready_[index % window_] = compressPage(index, png, memory_);
        failed_ = std::min(failed_, index);
        fetched_ = count_;
      } else {
        todo_.push_back({index, std::move(*png)});
      }
      changed_.signalAll();
    }
  }

  void work() {
    std::unique_ptr<WorkingMemory> memory;  // this worker's, for one page after another
    while (true) {
      Fetched page;
      {
        MutexLock lock(&mu_);
        while (!stopping_ && todo_.empty()) changed_.wait();
        if (stopping_) return;
        page = std::move(todo_.front());
        todo_.pop_front();
        if (page.index > failed_) continue;
      }
      // The PNG goes with the call: a page in the window holds its compressed image alone.
      Result<LabelImage> image = compressPage(page.index, std::move(page.png), memory);
      {
        MutexLock lock(&mu_);
        if (!image) failed_ = std::min(failed_, page.index);
        ready_[page.index % window_] = std::move(image);
      }
      changed_.signalAll();
    }
  }

  const size_t count_;
  const LabelPageSource& source_;
  const size_t window_;  // the most pages between fetched and handed back
  std::vector<std::thread> workers_;
  // Only the writer's thread uses these three.
  std::unique_ptr<WorkingMemory> memory_;  // the working memory of pages compressed on it
  size_t fetched_ = 0;                     // pages fetched (or, after a failed fetch, count_)
  size_t taken_ = 0;                       // pages handed back

  Mutex mu_;
  CondVar changed_{&mu_};
  std::deque<Fetched> todo_ GUARDED_BY(mu_);  // fetched, not yet taken by a worker
  // The pages compressed and not yet handed back, at index % window_.
  std::vector<std::optional<Result<LabelImage>>> ready_ GUARDED_BY(mu_);
  size_t failed_ GUARDED_BY(mu_) = std::numeric_limits<size_t>::max();  // the first failed page
  bool stopping_ GUARDED_BY(mu_) = false;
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
  const PageLayout page = pageLayout(rotated, wMm, hMm);
  std::string out;
  out.reserve(image.size + 1024 + title.size());
  out += kHeader;
  ObjectWriter w(out);
  w.write("<< /Type /Catalog /Pages 2 0 R >>");
  w.write("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.write(
      format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.3f %.3f] /Resources "
             "<< /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>",
             page.width, page.height));
  w.write(imageDict(image), flateBytes(image));
  image.flate.reset();
  w.write(format("<< /Length %zu >>", page.content.size()), page.content);
  w.write(infoDict(title));
  const size_t xref = out.size();
  out += xrefAndTrailer(w.offsets(), 1, w.offsets().size(), xref);
  return out;
}

// Objects: 1 the catalog, 2 the page tree (written last, when its list of pages is known), 3 the
// content stream that every page shares, then each page and its image (4 and 5 for the first
// page, 6 and 7 for the second, ...), and the document's information last.
Done writeLabelPages(size_t count, const LabelPageSource& page, const std::string& title,
                     bool rotated, double wMm, double hMm, const PdfSink& sink, unsigned threads) {
  if (count == 0) return fail(ErrorKind::kInvalidInput, "no pages to write");
  if (count > (std::numeric_limits<size_t>::max() - 4) / 2) {
    return fail(ErrorKind::kTooLarge, "too many pages");
  }
  const PageLayout layout = pageLayout(rotated, wMm, hMm);
  const size_t info = 2 * count + 4;
  PdfStream out(sink, info);
  out.put(kHeader);
  out.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  out.object(3, format("<< /Length %zu >>", layout.content.size()), layout.content);
  if (!out.done()) return out.done();

  PagePipeline pages(count, page, workersFor(threads, count));
  std::string kids;
  kids.reserve(count * 8);
  for (size_t i = 0; i < count && out.done(); ++i) {
    Result<LabelImage> image = pages.next();
    if (!image) return std::unexpected(image.error());
    const size_t n = 4 + 2 * i;
    out.object(n, format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.3f %.3f] /Resources "
                         "<< /XObject << /Im0 %zu 0 R >> >> /Contents 3 0 R >>",
                         layout.width, layout.height, n + 1));
    out.object(n + 1, imageDict(*image), flateBytes(*image));
    kids += format("%s%zu 0 R", i == 0 ? "" : " ", n);
  }
  if (!out.done()) return out.done();
  out.object(2, format("<< /Type /Pages /Kids [%s] /Count %zu >>", kids.c_str(), count));
  out.object(info, infoDict(title));
  out.finish(1, info);
  return out.done();
}

Result<std::string> imageToPDF(std::string_view png, const std::string& title, bool rotated,
                               double wMm, double hMm) {
  Result<LabelImage> image = compressLabel(png);
  if (!image) return std::unexpected(image.error());
  return labelPDF(std::move(*image), title, rotated, wMm, hMm);
}
