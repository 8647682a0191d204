#include "commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base64.h"
#include "log.h"
#include "pdf_reader.h"
#include "platform.h"
#include "replies.h"
#include "text.h"
#include "version.h"

namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxTitleBytes = 60;
constexpr size_t kMaxDataBytes = 2 * 1024 * 1024;
// A PDF label may carry fonts and images, and a shipment's several parcels.
constexpr size_t kMaxDocumentBytes = 16 * 1024 * 1024;
constexpr size_t kMaxPages = 1000;
constexpr double kMinMm = 10, kMaxWidthMm = 300, kMaxHeightMm = 600;

json::Reply failed(const Error& e) { return toReply(e); }

json::Reply failed(ErrorKind kind, std::string message) {
  return toReply(Error{std::move(message), kind});
}

json::Reply ping(Backend&, const Request&, PrintedKeys&) { return pingReply(); }

json::Reply listPrinters(Backend& backend, const Request&, PrintedKeys&) {
  auto list = backend.List();
  if (!list) return failed(list.error());
  // An absent list is answered as an empty one.
  return json::Reply{{"ok", true}, {"printers", *list ? toJSON(*list) : json::Array{}}};
}

json::Reply printerStatus(Backend& backend, const Request& req, PrintedKeys&) {
  auto info = backend.Status(req.Printer);
  if (!info) return failed(info.error());
  return json::Reply{{"ok", true}, {"printer", toJSON(*info)}};
}

json::Reply media(Backend& backend, const Request& req, PrintedKeys&) {
  auto list = backend.Media(req.Printer);
  if (!list) return failed(list.error());
  json::Reply reply{{"ok", true}, {"sizes", *list ? toJSON(*list) : json::Array{}}};
  if (list->Range) reply["range"] = toJSON(*list->Range);
  return reply;
}

// A label's data from its Base64 text, with what a failure says before its message ("page 3: "
// in a batch). The length comes from the text alone, so data over the limit is refused without
// decoding: the largest frame costs no more than the frame itself. The text is checked in full
// first, so invalid data over the limit is still answered as invalid.
Result<std::string> labelData(std::string_view text, size_t limit, const std::string& where) {
  std::optional<size_t> length = decodedBase64Length(text);
  if (!length || *length == 0) {
    return fail(ErrorKind::kInvalidInput, where + "missing or invalid data");
  }
  if (*length > limit) {
    return fail(ErrorKind::kTooLarge, where + "label data too large (" + std::to_string(*length) +
                                          " bytes) \u2014 refused");
  }
  std::optional<std::string> data = decodeBase64(text);
  if (!data) return fail(ErrorKind::kInvalidInput, where + "missing or invalid data");
  return std::move(*data);
}

Done checkLabelSize(double wMm, double hMm) {
  if (wMm < kMinMm || hMm < kMinMm || wMm > kMaxWidthMm || hMm > kMaxHeightMm) {
    return fail(ErrorKind::kInvalidInput,
                "label size " + fixed(wMm, 1) + "\u00d7" + fixed(hMm, 1) + " mm out of range");
  }
  return {};
}

std::string pageWord(size_t n) { return std::to_string(n) + (n == 1 ? " page" : " pages"); }

// What a print sent: its job ID, and what the print record says of it.
struct Printed {
  std::string jobId;
  std::string what;
  std::optional<size_t> pages;  // a document's or a batch's pages, for the reply
};

// A batch: the labels of `pages`, all of the request's size, in one job.
Result<Printed> printBatch(Backend& backend, const Request& req, const std::string& title) {
  if (!req.Data.empty()) return fail(ErrorKind::kInvalidInput, "give data or pages, not both");
  if (!req.Mode.empty() && req.Mode != "driver") {
    return fail(ErrorKind::kInvalidInput,
                "pages are PNG labels: mode " + quote(req.Mode) + " takes data");
  }
  const TextList& texts = req.Pages;
  if (texts.count == 0) return fail(ErrorKind::kInvalidInput, "no pages");
  if (texts.count > kMaxPages) {
    return fail(ErrorKind::kTooLarge, "batch of " + std::to_string(texts.count) +
                                          " pages: at most " + std::to_string(kMaxPages));
  }
  if (Done ok = checkLabelSize(req.WMm, req.HMm); !ok) return std::unexpected(ok.error());
  // Every label's text is checked before anything is printed; each is decoded only when the
  // backend comes to it.
  for (size_t i = 0; i < texts.kept(); ++i) {
    if (std::optional<size_t> length = decodedBase64Length(texts[i]);
        !length || *length == 0 || *length > kMaxDataBytes) {
      return std::unexpected(
          labelData(texts[i], kMaxDataBytes, "page " + std::to_string(i + 1) + ": ").error());
    }
  }
  LabelPages pages{texts.kept(), [&texts](size_t i) -> Result<std::string> {
                     std::optional<std::string> png = decodeBase64(texts[i]);
                     if (!png) return fail(ErrorKind::kInvalidInput, "missing or invalid data");
                     return std::move(*png);
                   }};
  Result<std::string> jobId = backend.PrintPages(req.Printer, pages, req.WMm, req.HMm, 1, title);
  if (!jobId) return std::unexpected(jobId.error());
  return Printed{std::move(*jobId),
                 pageWord(texts.count) + ", " + fixed(req.WMm, 1) + "x" + fixed(req.HMm, 1) + " mm",
                 texts.count};
}

// A PDF document, sent as it is; its pages' sizes choose the printer's size.
Result<Printed> printDocument(Backend& backend, const Request& req, const std::string& title) {
  Result<std::string> pdf = labelData(req.Data, kMaxDocumentBytes, "");
  if (!pdf) return std::unexpected(pdf.error());
  Result<std::vector<PdfPage>> read = readPdfPages(*pdf);
  if (!read) return std::unexpected(read.error());
  std::vector<PageSize> sizes;
  sizes.reserve(read->size());
  for (const PdfPage& page : *read) sizes.push_back({page.wMm, page.hMm});
  Result<std::string> jobId = backend.PrintDocument(req.Printer, *pdf, sizes, 1, title);
  if (!jobId) return std::unexpected(jobId.error());
  return Printed{std::move(*jobId),
                 "pdf, " + pageWord(sizes.size()) + ", " + fixed(sizes.front().WMm, 1) + "x" +
                     fixed(sizes.front().HMm, 1) + " mm",
                 sizes.size()};
}

// A PNG label of the request's size, or raw printer data.
Result<Printed> printLabel(Backend& backend, const Request& req, const std::string& title) {
  Result<std::string> data = labelData(req.Data, kMaxDataBytes, "");
  if (!data) return std::unexpected(data.error());
  if (req.Mode == "raw") {
    Result<std::string> jobId = backend.PrintRaw(req.Printer, *data, title);
    if (!jobId) return std::unexpected(jobId.error());
    return Printed{std::move(*jobId), std::to_string(data->size()) + " bytes", std::nullopt};
  }
  if (Done ok = checkLabelSize(req.WMm, req.HMm); !ok) return std::unexpected(ok.error());
  Result<std::string> jobId = backend.PrintImage(req.Printer, *data, req.WMm, req.HMm, 1, title);
  if (!jobId) return std::unexpected(jobId.error());
  return Printed{std::move(*jobId), fixed(req.WMm, 1) + "x" + fixed(req.HMm, 1) + " mm",
                 std::nullopt};
}

json::Reply print(Backend& backend, const Request& req, PrintedKeys& printed) {
  if (!req.Key.empty()) {
    if (auto jobId = printed.alreadyPrinted(req.Key)) {
      return json::Reply{{"ok", true}, {"jobId", std::move(*jobId)}, {"duplicate", true}};
    }
  }
  std::string title = sanitizeTitle(req.Title);
  Result<Printed> done;
  if (req.HasPages) {
    done = printBatch(backend, req, title);
  } else if (req.Mode == "pdf") {
    done = printDocument(backend, req, title);
  } else if (req.Mode.empty() || req.Mode == "driver" || req.Mode == "raw") {
    done = printLabel(backend, req, title);
  } else {
    // Data is checked before the mode, as it always was.
    Result<std::string> data = labelData(req.Data, kMaxDataBytes, "");
    if (!data) return failed(data.error());
    return failed(ErrorKind::kInvalidInput, "unknown mode " + quote(req.Mode));
  }
  if (!done) return failed(done.error());
  recordToLog(printRecord(req.Printer, done->jobId, done->what, req.Key));
  if (!req.Key.empty()) printed.rememberPrinted(req.Key, done->jobId);
  json::Reply reply{{"ok", true}, {"jobId", std::move(done->jobId)}};
  if (done->pages) reply["pages"] = static_cast<int64_t>(*done->pages);
  return reply;
}

json::Reply jobStatus(Backend& backend, const Request& req, PrintedKeys&) {
  auto state = backend.JobStatus(req.Printer, req.JobID);
  if (!state) return failed(state.error());
  return toReply(*state);
}

json::Reply cancelAll(Backend& backend, const Request& req, PrintedKeys&) {
  auto done = backend.CancelAll(req.Printer);
  if (!done) return failed(done.error());
  json::Reply reply{{"ok", true}, {"cancelled", done->Cancelled}};
  if (done->OthersLeft) reply["othersLeft"] = *done->OthersLeft;
  return reply;
}

json::Reply cancelJob(Backend& backend, const Request& req, PrintedKeys&) {
  auto cancelled = backend.CancelJob(req.Printer, req.JobID);
  if (!cancelled) return failed(cancelled.error());
  return json::Reply{{"ok", true}, {"cancelled", *cancelled}};
}

// The commands of the protocol: each one's name, whether it names a printer (checked with
// checkName before it runs) and what runs it. A new command is a row here and its function above.
struct Command {
  std::string_view name;
  bool namesPrinter;
  json::Reply (*run)(Backend&, const Request&, PrintedKeys&);
};

constexpr Command kCommands[] = {
    {"ping", false, ping},
    {"list_printers", false, listPrinters},
    {"printer_status", true, printerStatus},
    {"media", true, media},
    {"print", true, print},
    {"job_status", true, jobStatus},
    {"cancel_all", true, cancelAll},
    {"cancel_job", true, cancelJob},
};

}  // namespace

json::Reply pingReply() {
  return {{"ok", true},
          {"version", std::string(kVersion)},
          {"protocol", kProtocolVersion},
          {"os", std::string(osName())},
          {"arch", std::string(archName())}};
}

std::optional<json::Reply> runCommand(Backend& backend, const Request& req, PrintedKeys& printed) {
  for (const Command& command : kCommands) {
    if (command.name != req.Cmd) continue;
    if (command.namesPrinter) {
      if (Done ok = checkName(req.Printer); !ok) return failed(ok.error());
    }
    return command.run(backend, req, printed);
  }
  return std::nullopt;
}

Done checkName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '-' ||
      name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return fail(ErrorKind::kInvalidInput, "invalid printer name");
  }
  return {};
}

std::string sanitizeTitle(std::string_view title) {
  // Control characters are single bytes in UTF-8, so a byte filter drops exactly them.
  std::string out;
  for (char c : title) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
  }
  if (out.empty()) return "Label";
  if (out.size() > kMaxTitleBytes) out.resize(kMaxTitleBytes);
  return out;
}
