#include "commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base64.h"
#include "log.h"
#include "platform.h"
#include "replies.h"
#include "text.h"
#include "version.h"

namespace {

constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxTitleBytes = 60;
constexpr size_t kMaxDataBytes = 2 * 1024 * 1024;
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

json::Reply print(Backend& backend, const Request& req, PrintedKeys& printed) {
  if (!req.Key.empty()) {
    if (auto jobId = printed.alreadyPrinted(req.Key)) {
      return json::Reply{{"ok", true}, {"jobId", std::move(*jobId)}, {"duplicate", true}};
    }
  }
  // The length comes from the text alone, so data over the limit is refused without decoding:
  // the largest frame costs no more than the frame itself. The text is checked in full first,
  // so invalid data over the limit is still answered as invalid.
  std::optional<size_t> length = decodedBase64Length(req.Data);
  if (!length || *length == 0) return failed(ErrorKind::kInvalidInput, "missing or invalid data");
  if (*length > kMaxDataBytes) {
    return failed(ErrorKind::kTooLarge,
                  "label data too large (" + std::to_string(*length) + " bytes) \u2014 refused");
  }
  std::optional<std::string> data = decodeBase64(req.Data);
  if (!data) return failed(ErrorKind::kInvalidInput, "missing or invalid data");
  std::string title = sanitizeTitle(req.Title);

  Result<std::string> jobId;
  if (req.Mode == "raw") {
    jobId = backend.PrintRaw(req.Printer, *data, title);
  } else if (req.Mode.empty() || req.Mode == "driver") {
    if (req.WMm < kMinMm || req.HMm < kMinMm || req.WMm > kMaxWidthMm || req.HMm > kMaxHeightMm) {
      return failed(ErrorKind::kInvalidInput, "label size " + fixed(req.WMm, 1) + "\u00d7" +
                                                  fixed(req.HMm, 1) + " mm out of range");
    }
    jobId = backend.PrintImage(req.Printer, *data, req.WMm, req.HMm, 1, title);
  } else {
    return failed(ErrorKind::kInvalidInput, "unknown mode " + quote(req.Mode));
  }

  if (!jobId) return failed(jobId.error());
  recordToLog(printRecord(req.Printer, *jobId,
                          req.Mode == "raw" ? std::to_string(data->size()) + " bytes"
                                            : fixed(req.WMm, 1) + "x" + fixed(req.HMm, 1) + " mm",
                          req.Key));
  if (!req.Key.empty()) printed.rememberPrinted(req.Key, *jobId);
  return json::Reply{{"ok", true}, {"jobId", std::move(*jobId)}};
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
