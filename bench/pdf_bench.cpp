// PNG label to PDF: imageToPDF against its floor (libspng decoding plus libdeflate compression of
// the same grey raster, nothing else) and, as whole processes, against ImageMagick's convert and
// img2pdf. Images: a 4 × 6 inch label at 203 dpi (812 × 1218) in 8-bit grey and in 8-bit RGBA as a
// browser canvas writes it, and the largest accepted image, 6000 × 6000 RGBA with 16-bit samples.
// Each whole-process case reports the process's peak resident memory (ru_maxrss) as peak_MiB.
//
// Whole-process runs of imageToPDF re-start this binary in a mode that converts one file and
// exits before main (see kModes), so its time and peak memory are those of one conversion in a
// fresh process.
//
// BM_PdfFresh is what a print pays: each print converts in a host process whose memory is all
// new, where the first write to every page is a page fault. Each round starts one fresh process
// for the floor (libspng and libdeflate alone, on ordinary memory) and one for imageToPDF, one
// after the other, and each times its own work from the file in memory to the compressed bytes;
// the benchmark's time is imageToPDF's, with the floor's beside it (floor_ms) and the ratio of
// the two sums (vs_floor), so that the ratio compares runs taken under the same load.
//
// BM_PdfBatch is a batch print's PDF: writeLabelPages of 100 copies of a label-sized image into a
// sink that counts the bytes, on the machine's cores (and, as BM_PdfBatchOneThread, on the
// calling thread alone), reported per page (page_ms, page_cpu_ms: the process's CPU time, all
// threads) beside the floor of one label. BM_PdfBatchProcess is the same batch written to a job
// file (JobFiles::writeWith) in a process of its own, with the process's peak memory, beside one
// label's (BM_PdfProcess/helper).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <spng.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "job_files.h"
#include "label_png.h"
#include "pdf.h"
#include "testutil.h"

extern char** environ;

namespace {

using testutil::readFile;
using testutil::writeFile;

// This program's own arguments, read before main from /proc/self/cmdline.
std::vector<std::string> ownArguments() {
  std::vector<std::string> args;
  std::string all = readFile("/proc/self/cmdline");
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// The floor in a fresh process: libspng decodes every row, each row's first sample (the grey,
// or the red of RGBA: the same for the black and white test labels) is written to a raster in
// newly allocated memory, and libdeflate compresses the raster at level 6 into a new buffer.
// Returns the compressed size, 0 on failure.
size_t freshFloor(const std::string& png) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr = {};
  size_t size = 0;
  spng_get_ihdr(ctx, &ihdr);
  spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size);
  spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
  const size_t width = ihdr.width, rowBytes = size / std::max<uint32_t>(ihdr.height, 1);
  const size_t step = width > 0 ? rowBytes / width : 1;
  std::vector<uint8_t> row(rowBytes);
  auto raster = std::make_unique_for_overwrite<uint8_t[]>(width * ihdr.height);
  int e = 0;
  for (uint32_t y = 0; e == 0; ++y) {
    e = spng_decode_row(ctx, row.data(), row.size());
    if (e != 0 && e != SPNG_EOI) break;
    uint8_t* out = raster.get() + y * width;
    if (step == 1) {
      std::memcpy(out, row.data(), width);
    } else {
      for (size_t x = 0; x < width; ++x) out[x] = row[x * step];
    }
  }
  spng_ctx_free(ctx);
  if (e != SPNG_EOI) return 0;
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  const size_t bound = libdeflate_zlib_compress_bound(c, width * ihdr.height);
  auto compressed = std::make_unique_for_overwrite<uint8_t[]>(bound);
  size_t n =
      libdeflate_zlib_compress(c, raster.get(), width * ihdr.height, compressed.get(), bound);
  libdeflate_free_compressor(c);
  return n;
}

double seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long minorFaults() {
  rusage u = {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The modes described at the top, chosen by the first argument, handled before main.
//   --pdf-convert IN OUT: imageToPDF of the file IN, written to OUT.
//   --pdf-fresh floor|convert IN RESULT: the floor's work or imageToPDF on the file IN, timed
//   from the file in memory to the compressed bytes; writes the seconds and the minor page
//   faults of that work to RESULT.
//   --pdf-batch IN COUNT FOLDER: writeLabelPages of COUNT copies of the file IN, written to a job
//   file in FOLDER (as TMPDIR), which is removed at the end.
//   --pdf-measure RSS PROGRAM ARGS...: runs the program in a child made by fork() and writes
//   the child's peak resident memory in KiB to RSS; exits with the child's status. The
//   benchmark starts this small process and lets it fork, because a process started straight
//   from the benchmark by posix_spawn (vfork) would carry the benchmark's own peak memory into
//   its ru_maxrss.
const bool kModes = [] {
  std::vector<std::string> args = ownArguments();
  if (args.size() == 4 && args[1] == "--pdf-convert") {
    Result<std::string> pdf = imageToPDF(readFile(args[2]), "Label", false, 101.6, 152.4);
    if (!pdf) {
      std::fprintf(stderr, "%s\n", pdf.error().message.c_str());
      std::_Exit(1);
    }
    writeFile(args[3], *pdf);
    std::_Exit(0);
  }
  if (args.size() == 5 && args[1] == "--pdf-fresh") {
    const std::string png = readFile(args[3]);
    const bool floor = args[2] == "floor";
    const long faults = minorFaults();
    const double start = seconds();
    bool ok = false;
    if (floor) {
      ok = freshFloor(png) > 0;
    } else {
      Result<std::string> pdf = imageToPDF(png, "Label", false, 101.6, 152.4);
      ok = pdf.has_value();
    }
    const double took = seconds() - start;
    const long faulted = minorFaults() - faults;
    writeFile(args[4], std::to_string(took) + " " + std::to_string(faulted) + "\n");
    std::_Exit(ok ? 0 : 1);
  }
  if (args.size() == 5 && args[1] == "--pdf-batch") {
    const std::string png = readFile(args[2]);
    const size_t count = std::stoul(args[3]);
    ::setenv("TMPDIR", args[4].c_str(), 1);
    JobFiles jobs;
    Result<std::string> file = jobs.writeWith(".pdf", [&](const JobFiles::Sink& sink) {
      return writeLabelPages(
          count, [&](size_t) { return Result<std::string>(png); }, "Label", false, 101.6, 152.4,
          sink);
    });
    jobs.stop();
    if (!file) {
      std::fprintf(stderr, "%s\n", file.error().message.c_str());
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  if (args.size() >= 4 && args[1] == "--pdf-measure") {
    std::vector<char*> argv;
    for (size_t i = 3; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execvp(argv[0], argv.data());
      std::fprintf(stderr, "cannot run %s\n", argv[0]);
      std::_Exit(127);
    }
    int status = 0;
    rusage usage = {};
    while (pid > 0 && wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    writeFile(args[2], std::to_string(usage.ru_maxrss) + "\n");  // KiB on Linux
    std::_Exit(pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  return false;
}();

enum class Kind { grey, rgba, rgba16 };

struct Image {
  const char* name;
  uint32_t width, height;
  Kind kind;
};

constexpr Image kImages[] = {
    {"grey_812x1218", 812, 1218, Kind::grey},
    {"rgba_812x1218", 812, 1218, Kind::rgba},
    {"rgba16_6000x6000", 6000, 6000, Kind::rgba16},
};

// Ink of a label at (x, y): black bars of a barcode in two bands, lines of text-like blocks
// elsewhere, scaled with the image so that the large image looks like the small one.
bool ink(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  const uint32_t unit = std::max<uint32_t>(1, width / 812);
  x /= unit;
  y /= unit;
  height /= unit;
  if (y % (height / 3 + 1) < height / 6) return (bench::mix(x / 3) & 3) == 0;
  return (bench::mix((x / 6) * 7919 + (y / 10)) & 7) == 0 && y % 10 < 8;
}

// Encoded row by row, so that even the large image never exists whole in memory.
std::string encodeLabel(const Image& im) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr = {};
  ihdr.width = im.width;
  ihdr.height = im.height;
  ihdr.bit_depth = im.kind == Kind::rgba16 ? 16 : 8;
  ihdr.color_type =
      im.kind == Kind::grey ? SPNG_COLOR_TYPE_GRAYSCALE : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  const size_t pixelBytes = im.kind == Kind::grey ? 1 : im.kind == Kind::rgba ? 4 : 8;
  std::vector<uint8_t> row(im.width * pixelBytes);
  int e = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                            SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  for (uint32_t y = 0; y < im.height && e == 0; ++y) {
    for (uint32_t x = 0; x < im.width; ++x) {
      // Only 0 and all ones, so the byte order of 16-bit samples does not matter.
      std::fill_n(&row[x * pixelBytes], pixelBytes, ink(x, y, im.width, im.height) ? 0 : 255);
      if (im.kind != Kind::grey)
        std::fill_n(&row[x * pixelBytes + pixelBytes * 3 / 4], pixelBytes / 4, 255);
    }
    e = spng_encode_row(ctx, row.data(), row.size());
  }
  std::string png;
  if (e == SPNG_EOI) {
    size_t len = 0;
    int err = 0;
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    if (buf != nullptr) png.assign(static_cast<const char*>(buf), len);
    std::free(buf);
  }
  spng_ctx_free(ctx);
  return png;
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The test images, made once, kept in memory and as files in a scratch folder.
struct Fixtures {
  std::string folder;
  std::map<std::string, std::string> png;

  Fixtures() {
    const char* scratch = std::getenv("BENCH_SCRATCH");
    std::string base = scratch != nullptr ? scratch : "/tmp";
    std::string pattern = base + "/pdf-bench.XXXXXX";
    folder = mkdtemp(pattern.data()) != nullptr ? pattern : base;
    for (const Image& im : kImages) {
      png[im.name] = encodeLabel(im);
      writeFile(pngPath(im), png[im.name]);
    }
  }
  ~Fixtures() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string pngPath(const Image& im) const { return folder + "/" + im.name + ".png"; }
  std::string pdfPath(const Image& im, const char* tool) const {
    return folder + "/" + im.name + "-" + tool + ".pdf";
  }
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// (a) The conversion itself.
void BM_PdfConvert(benchmark::State& state, Image im) {
  const std::string& png = fixtures().png[im.name];
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> pdf = imageToPDF(png, "Label", false, 101.6, 152.4);
    if (!pdf) {
      state.SkipWithError(pdf.error().message.c_str());
      break;
    }
    bytes = pdf->size();
    benchmark::DoNotOptimize(pdf->data());
  }
  state.counters["pdf_bytes"] = static_cast<double>(bytes);
  state.counters["png_bytes"] = static_cast<double>(png.size());
}

// (b) The floor: libspng decodes every row (no conversion), libdeflate compresses a grey raster
// of the same size and content as imageToPDF's at level 6. Nothing is written as PDF. With
// freshRaster the raster is also copied into newly allocated memory on every round, as any
// conversion must write its raster somewhere new: this shows what first touching that memory
// costs on the machine (page faults are dear on virtual machines).
void BM_PdfFloor(benchmark::State& state, Image im, bool freshRaster) {
  const std::string& png = fixtures().png[im.name];
  std::vector<uint8_t> raster(size_t{im.width} * im.height);
  for (uint32_t y = 0; y < im.height; ++y) {
    for (uint32_t x = 0; x < im.width; ++x) {
      raster[size_t{y} * im.width + x] = ink(x, y, im.width, im.height) ? 0 : 255;
    }
  }
  for (auto _ : state) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size);
    spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
    std::vector<uint8_t> row(size / im.height);
    int e = 0;
    while (e == 0) e = spng_decode_row(ctx, row.data(), row.size());
    spng_ctx_free(ctx);
    if (e != SPNG_EOI) {
      state.SkipWithError("decode failed");
      break;
    }
    std::unique_ptr<uint8_t[]> fresh;
    const uint8_t* input = raster.data();
    if (freshRaster) {
      fresh = std::make_unique_for_overwrite<uint8_t[]>(raster.size());
      std::memcpy(fresh.get(), raster.data(), raster.size());
      input = fresh.get();
    }
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    size_t bound = libdeflate_zlib_compress_bound(c, raster.size());
    auto out = std::make_unique_for_overwrite<uint8_t[]>(bound);
    size_t n = libdeflate_zlib_compress(c, input, raster.size(), out.get(), bound);
    libdeflate_free_compressor(c);
    benchmark::DoNotOptimize(n);
  }
}

// Runs argv to the end, through this program's --pdf-measure mode, with its standard error in
// errPath; the child's peak resident memory in MiB, or -1 when it failed.
double runProcess(const std::vector<std::string>& argv, const std::string& errPath,
                  const std::string& rssPath) {
  testutil::ChildOptions o;
  o.argv = {selfPath(), "--pdf-measure", rssPath};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  for (char** e = environ; *e != nullptr; ++e) o.env.emplace_back(*e);
  o.inFile = o.outFile = "/dev/null";
  o.errFile = errPath;
  int status = -1;
  try {
    status = testutil::Child(std::move(o)).wait();
  } catch (const std::runtime_error&) {
    return -1;
  }
  if (status != 0) return -1;
  return std::stod("0" + readFile(rssPath)) / 1024;
}

// The last line a failed process wrote to its standard error.
std::string lastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last = "the process failed";
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

enum class Tool { helper, imagemagick, img2pdf };

// (c) Whole processes, each converting the PNG file to a PDF file: this binary in its convert
// mode (imageToPDF), ImageMagick's convert to a grey PDF, img2pdf.
void BM_PdfProcess(benchmark::State& state, Image im, Tool tool) {
  Fixtures& f = fixtures();
  const std::string in = f.pngPath(im);
  std::vector<std::string> argv;
  switch (tool) {
    case Tool::helper:
      argv = {selfPath(), "--pdf-convert", in, f.pdfPath(im, "helper")};
      break;
    case Tool::imagemagick:
      // Debian's ImageMagick policy forbids the PDF coder by name; EPDF is the same writer.
      argv = {"convert", in, "-colorspace", "Gray", "EPDF:" + f.pdfPath(im, "convert")};
      break;
    case Tool::img2pdf:
      argv = {"img2pdf", in, "-o", f.pdfPath(im, "img2pdf")};
      break;
  }
  const std::string errPath = f.folder + "/stderr.txt", rssPath = f.folder + "/rss.txt";
  double peak = 0;
  for (auto _ : state) {
    double mib = runProcess(argv, errPath, rssPath);
    if (mib < 0) {
      state.SkipWithError(lastLine(errPath).c_str());
      break;
    }
    peak = std::max(peak, mib);
  }
  state.counters["peak_MiB"] = peak;
}

// One fresh process in --pdf-fresh mode; false when it failed.
bool runFresh(const char* what, const std::string& in, const std::string& resultPath, double& took,
              double& faults) {
  std::string self = selfPath();
  std::vector<std::string> argv = {self, "--pdf-fresh", what, in, resultPath};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::istringstream result(readFile(resultPath));
  double t = 0, f = 0;
  if (!(result >> t >> f)) return false;
  took += t;
  faults += f;
  return true;
}

// (d) A print's conversion in a fresh process, against the floor in a fresh process.
void BM_PdfFresh(benchmark::State& state, Image im) {
  Fixtures& f = fixtures();
  const std::string in = f.pngPath(im), resultPath = f.folder + "/fresh.txt";
  double floorTime = 0, floorFaults = 0, convertTime = 0, convertFaults = 0;
  for (auto _ : state) {
    double t = 0, ignored = 0;
    if (!runFresh("floor", in, resultPath, floorTime, floorFaults) ||
        !runFresh("convert", in, resultPath, t, ignored)) {
      state.SkipWithError("a fresh process failed");
      break;
    }
    convertTime += t;
    convertFaults += ignored;
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0 && floorTime > 0) {
    state.counters["floor_ms"] = floorTime / n * 1e3;
    state.counters["vs_floor"] = convertTime / floorTime;
    state.counters["faults"] = convertFaults / n;
    state.counters["floor_faults"] = floorFaults / n;
  }
}

constexpr size_t kBatchPages = 100;

// (e) A batch of kBatchPages copies of the image as one PDF, into a sink that only counts; the
// time is the wall clock and the CPU time that of the whole process, both per batch, and per page
// in the counters.
void BM_PdfBatch(benchmark::State& state, Image im, unsigned threads) {
  const std::string& png = fixtures().png[im.name];
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    Done done = writeLabelPages(
        kBatchPages, [&](size_t) { return Result<std::string>(png); }, "Label", false, 101.6, 152.4,
        [&](std::string_view piece) -> Done {
          bytes += piece.size();
          return {};
        },
        threads);
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
  }
  state.counters["pages"] = static_cast<double>(kBatchPages);
  state.counters["pdf_bytes"] = static_cast<double>(bytes);
}

// (f) The batch in a process of its own, written to a job file, with the process's peak memory.
void BM_PdfBatchProcess(benchmark::State& state, Image im, size_t pages) {
  Fixtures& f = fixtures();
  const std::string jobs = f.folder + "/jobs";
  std::filesystem::create_directories(jobs);
  std::filesystem::permissions(jobs, std::filesystem::perms::owner_all);
  const std::vector<std::string> argv = {selfPath(), "--pdf-batch", f.pngPath(im),
                                         std::to_string(pages), jobs};
  const std::string errPath = f.folder + "/stderr.txt", rssPath = f.folder + "/rss.txt";
  double peak = 0;
  for (auto _ : state) {
    double mib = runProcess(argv, errPath, rssPath);
    if (mib < 0) {
      state.SkipWithError(lastLine(errPath).c_str());
      break;
    }
    peak = std::max(peak, mib);
  }
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["peak_MiB"] = peak;
}

const bool kRegistered = [] {
  const std::pair<Tool, const char*> tools[] = {
      {Tool::helper, "helper"}, {Tool::imagemagick, "imagemagick"}, {Tool::img2pdf, "img2pdf"}};
  for (const Image& im : kImages) {
    const std::string name = im.name;
    const bool large = im.kind == Kind::rgba16;
    for (auto* b :
         {benchmark::RegisterBenchmark(("BM_PdfConvert/" + name).c_str(), BM_PdfConvert, im),
          benchmark::RegisterBenchmark(("BM_PdfFloor/" + name).c_str(), BM_PdfFloor, im, false),
          benchmark::RegisterBenchmark(("BM_PdfFloorFreshRaster/" + name).c_str(), BM_PdfFloor, im,
                                       true)}) {
      b->Unit(benchmark::kMillisecond)->Repetitions(5);
      if (large) b->Iterations(1);
    }
    benchmark::RegisterBenchmark(("BM_PdfFresh/" + name).c_str(), BM_PdfFresh, im)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(large ? 2 : 40)
        ->Repetitions(3);
    if (!large) {
      for (auto [threads, what] : {std::pair{0u, "BM_PdfBatch/"}, {1u, "BM_PdfBatchOneThread/"}}) {
        benchmark::RegisterBenchmark((what + name).c_str(), BM_PdfBatch, im, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Iterations(2)
            ->Repetitions(3);
      }
      benchmark::RegisterBenchmark(("BM_PdfBatchProcess/" + name).c_str(), BM_PdfBatchProcess, im,
                                   kBatchPages)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1)
          ->Repetitions(3);
    }
    for (auto [tool, toolName] : tools) {
      benchmark::RegisterBenchmark(("BM_PdfProcess/" + std::string(toolName) + "/" + name).c_str(),
                                   BM_PdfProcess, im, tool)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1)
          ->Repetitions(3);
    }
  }
  return true;
}();

}  // namespace
