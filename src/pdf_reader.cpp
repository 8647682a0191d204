// PDF labels read with qpdf, which parses the document, checks its cross-reference data and
// decrypts it. Every qpdf call happens inside readPdfPages, whose one try block turns what qpdf
// throws into an Error: no exception leaves this file.
#include "pdf_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "qpdf_headers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMmPerPoint = 25.4 / 72;
// The largest /UserUnit that PDF allows.
constexpr double kMaxUserUnit = 75000;
// The most page tree nodes visited, pages and the nodes above them together: a tree of 1000
// pages needs far fewer, a chain of empty nodes is stopped here.
constexpr size_t kMaxPdfTreeNodes = 4 * kMaxPdfPages;
// The longest qpdf message passed on.
constexpr size_t kMaxDetail = 120;

std::unexpected<Error> tooManyPages() {
  return fail(ErrorKind::kTooLarge, "pdf has more than " + std::to_string(kMaxPdfPages) + " pages");
}

std::unexpected<Error> tookTooLong() {
  return fail(ErrorKind::kTimedOut, "read pdf: took too long");
}

std::unexpected<Error> damaged(std::string detail) {
  return fail(ErrorKind::kInvalidInput, "read pdf: " + std::move(detail));
}

std::unexpected<Error> pageFault(size_t number, std::string_view what) {
  return damaged("page " + std::to_string(number) + " " + std::string(what));
}

// qpdf's message as a short line of printable ASCII: it may quote bytes of the document.
std::string shortDetail(std::string_view message) {
  std::string out;
  for (char c : message) {
    if (out.size() == kMaxDetail) break;
    out += (c >= ' ' && c <= '~') ? c : '?';
  }
  return out.empty() ? std::string("damaged file") : out;
}

// Receives a content stream's decoded bytes and drops them, counting them against the bound
// that all pages share and looking at the clock. Past either it throws, which ends the decoding:
// qpdf catches what a pipeline throws and reports the stream as failed, so the flags say why.
class BoundedSink : public Pipeline {
 public:
  BoundedSink(size_t& total, Clock::time_point deadline)
      : Pipeline("content bound", nullptr), total_(total), deadline_(deadline) {}

  void write(unsigned char const*, size_t len) override {
    total_ += len;
    if (total_ > kMaxPdfContentBytes) {
      tooLarge = true;
      throw std::length_error("content too large");
    }
    if (Clock::now() >= deadline_) {
      timedOut = true;
      throw std::runtime_error("took too long");
    }
  }
  void finish() override {}

  bool tooLarge = false;
  bool timedOut = false;

 private:
  size_t& total_;
  Clock::time_point deadline_;
};

// A rectangle as PDF writes it, corners in any order: four finite numbers.
struct Box {
  double x0, y0, x1, y1;
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
  bool empty() const { return !(width() > 0) || !(height() > 0); }
};

std::optional<Box> readBox(QPDFObjectHandle box) {
  if (!box.isArray() || box.getArrayNItems() != 4) return std::nullopt;
  std::array<double, 4> v{};
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle item = box.getArrayItem(i);
    if (!item.isNumber()) return std::nullopt;
    v[i] = item.getNumericValue();
    if (!std::isfinite(v[i])) return std::nullopt;
  }
  return Box{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
             std::max(v[1], v[3])};
}

// The attributes that a page takes from the nearest node above it that has them.
struct Inherited {
  QPDFObjectHandle mediaBox = QPDFObjectHandle::newNull();
  QPDFObjectHandle cropBox = QPDFObjectHandle::newNull();
  QPDFObjectHandle rotate = QPDFObjectHandle::newNull();
};

Inherited inheritFrom(QPDFObjectHandle node, Inherited from) {
  if (node.hasKey("/MediaBox")) from.mediaBox = node.getKey("/MediaBox");
  if (node.hasKey("/CropBox")) from.cropBox = node.getKey("/CropBox");
  if (node.hasKey("/Rotate")) from.rotate = node.getKey("/Rotate");
  return from;
}

// The page as it shows: its visible box turned and scaled, in mm.
Result<PdfPage> pageSize(QPDFObjectHandle page, Inherited in, size_t number) {
  std::optional<Box> media = readBox(in.mediaBox);
  if (!media || media->empty()) return pageFault(number, "has no size");
  Box box = *media;
  if (!in.cropBox.isNull()) {
    std::optional<Box> crop = readBox(in.cropBox);
    if (!crop) return pageFault(number, "has no size");
    box = Box{std::max(crop->x0, media->x0), std::max(crop->y0, media->y0),
              std::min(crop->x1, media->x1), std::min(crop->y1, media->y1)};
    if (box.empty()) return pageFault(number, "has no size");
  }

  double unit = 1;
  if (QPDFObjectHandle u = page.getKey("/UserUnit"); !u.isNull()) {
    if (!u.isNumber()) return pageFault(number, "has a bad user unit");
    unit = u.getNumericValue();
    if (!std::isfinite(unit) || unit <= 0 || unit > kMaxUserUnit) {
      return pageFault(number, "has a bad user unit");
    }
  }

  bool turned = false;
  if (!in.rotate.isNull()) {
    double r = in.rotate.isNumber() ? in.rotate.getNumericValue() : NAN;
    if (!std::isfinite(r) || std::fmod(r, 90) != 0) return pageFault(number, "has a bad rotation");
    turned = std::fmod(std::fabs(r), 180) == 90;
  }

  PdfPage out{box.width() * unit * kMmPerPoint, box.height() * unit * kMmPerPoint};
  if (!std::isfinite(out.wMm) || !std::isfinite(out.hMm)) return pageFault(number, "has no size");
  if (turned) std::swap(out.wMm, out.hMm);
  return out;
}

// Decodes a page's content stream(s), as a printer's filters will, and drops the bytes.
Done decodeContents(QPDFObjectHandle page, size_t number, size_t& total,
                    Clock::time_point deadline) {
  QPDFObjectHandle contents = page.getKey("/Contents");
  std::vector<QPDFObjectHandle> streams;
  if (contents.isStream()) {
    streams.push_back(contents);
  } else if (contents.isArray()) {
    for (int i = 0, n = contents.getArrayNItems(); i < n; ++i) {
      QPDFObjectHandle item = contents.getArrayItem(i);
      if (item.isNull()) continue;
      if (!item.isStream()) return pageFault(number, "has bad contents");
      streams.push_back(item);
    }
  } else if (!contents.isNull()) {
    return pageFault(number, "has bad contents");
  }
  for (QPDFObjectHandle& stream : streams) {
    BoundedSink sink(total, deadline);
    bool ok = stream.pipeStreamData(&sink, nullptr, 0, qpdf_dl_specialized, true, false);
    if (sink.timedOut) return tookTooLong();
    if (sink.tooLarge) {
      return fail(ErrorKind::kTooLarge, "read pdf: page contents decode to more than " +
                                            std::to_string(kMaxPdfContentBytes >> 20) + " MiB");
    }
    if (!ok) return pageFault(number, "contents cannot be decoded");
  }
  return {};
}

// The pages in their order, walked by hand rather than with qpdf's list of all pages, which
// visits the whole tree with no bound on its nodes and copies pages that appear twice: here the
// walk stops at the first page past kMaxPdfPages, at kMaxPdfTreeNodes nodes and at a node reached
// twice (a loop, or a node shared by two parents, which a tree does not have), without keeping
// more than a path from the root. A node with /Kids is an inner node, any other a page.
Result<std::vector<PdfPage>> walkPages(QPDF& qpdf, Clock::time_point deadline) {
  QPDFObjectHandle root = qpdf.getRoot().getKey("/Pages");
  if (!root.isDictionary()) return fail(ErrorKind::kInvalidInput, "pdf has no pages");
  if (QPDFObjectHandle count = root.getKey("/Count");
      count.isInteger() && count.getIntValue() > static_cast<long long>(kMaxPdfPages)) {
    return tooManyPages();
  }

  struct Level {
    QPDFObjectHandle kids;
    int next = 0;
    int size = 0;
    Inherited inherited;
  };
  std::vector<Level> path;
  std::set<QPDFObjGen> seen;
  size_t nodes = 0;
  size_t contentBytes = 0;
  std::vector<PdfPage> pages;

  auto visit = [&](QPDFObjectHandle node, const Inherited& above) -> Done {
    if (Clock::now() >= deadline) return tookTooLong();
    if (!node.isDictionary()) return damaged("page tree node is not a dictionary");
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) {
      return damaged("page tree loop");
    }
    if (++nodes > kMaxPdfTreeNodes)
      return fail(ErrorKind::kTooLarge, "read pdf: page tree too large");
    Inherited here = inheritFrom(node, above);
    if (QPDFObjectHandle kids = node.getKey("/Kids"); kids.isArray()) {
      path.push_back(Level{kids, 0, kids.getArrayNItems(), std::move(here)});
      return {};
    }
    if (pages.size() == kMaxPdfPages) return tooManyPages();
    const size_t number = pages.size() + 1;
    Result<PdfPage> page = pageSize(node, here, number);
    if (!page) return std::unexpected(page.error());
    if (Done decoded = decodeContents(node, number, contentBytes, deadline); !decoded) {
      return decoded;
    }
    pages.push_back(*page);
    return {};
  };

  if (Done done = visit(root, Inherited{}); !done) return std::unexpected(done.error());
  while (!path.empty()) {
    Level& level = path.back();
    if (level.next == level.size) {
      path.pop_back();
      continue;
    }
    QPDFObjectHandle kid = level.kids.getArrayItem(level.next++);
    Inherited above = level.inherited;  // visit may grow `path`, which moves `level`
    if (Done done = visit(kid, above); !done) return std::unexpected(done.error());
  }
  if (pages.empty()) return fail(ErrorKind::kInvalidInput, "pdf has no pages");
  return pages;
}

}  // namespace

bool pdfReadingBuilt() { return true; }

Result<std::vector<PdfPage>> readPdfPages(std::string_view pdf, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  if (pdf.substr(0, 1024).find("%PDF-") == std::string_view::npos) {
    return fail(ErrorKind::kInvalidInput, "not a pdf");
  }
  try {
    QPDF qpdf;
    // Nothing reaches stdout or stderr, which carry the protocol and the log: warnings are kept
    // (and refuse the document below), anything else qpdf would print is dropped.
    auto logger = QPDFLogger::create();
    logger->setInfo(logger->discard());
    logger->setWarn(logger->discard());
    logger->setError(logger->discard());
    qpdf.setLogger(logger);
    qpdf.setSuppressWarnings(true);
    // No recovery: a label whose cross-reference data or stream lengths are wrong is refused
    // rather than reconstructed, since a printer's filters may reconstruct it otherwise and
    // print pages of another size or none; and recovery would read a stream whose /Length
    // lies by searching for its end, accepting what should be refused. Labels come from
    // programs that write well-formed PDF.
    qpdf.setAttemptRecovery(false);
    // From memory; the empty password opens a document encrypted only against changes.
    qpdf.processMemoryFile("label", pdf.data(), pdf.size(), nullptr);
    if (Clock::now() >= deadline) return tookTooLong();
    Result<std::vector<PdfPage>> pages = walkPages(qpdf, deadline);
    if (qpdf.anyWarnings() && (pages || pages.error().kind == ErrorKind::kInvalidInput)) {
      // qpdf warns where it went on past damage: an object it could not read became null, which
      // the walk may have taken for a blank page or refused for a reason that is not the cause.
      return damaged(shortDetail(qpdf.getWarnings().front().getMessageDetail()));
    }
    return pages;
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) {
      return fail(ErrorKind::kInvalidInput, "pdf needs a password");
    }
    return damaged(shortDetail(e.getMessageDetail()));
  } catch (const std::exception& e) {
    return damaged(shortDetail(e.what()));
  }
}
