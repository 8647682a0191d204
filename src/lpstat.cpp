#include "lpstat.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <system_error>

#include "cups_backend.h"
#include "json.h"
#include "run.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLine = 65535;

const RE2& printerLine() {
  // The tools' output is taken byte by byte (Latin-1 to the engine), so that names which are
  // not valid UTF-8 still come back unchanged.
  static const RE2 re(R"(^printer (\S+) (?:is (idle)|(now printing)|disabled))", RE2::Latin1);
  return re;
}

const RE2& alertsLine() {
  static const RE2 re(R"((?i)^\s*Alerts:\s*(.*)$)", RE2::Latin1);
  return re;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Applies the first alert rule that holds; none holding leaves the printer as it was.
void applyAlerts(std::string_view alerts, PrinterInfo& p) {
  std::string a = asciiLower(alerts);
  if (containsAny(a, {"offline", "connecting-to-device", "printer-stopped"})) {
    p.Status = "offline";
    p.Detail = "Printer not connected or switched off";
  } else if (containsAny(a, {"media-empty", "media-needed"})) {
    p.Status = "error";
    p.Detail = "Out of labels";
  } else if (containsAny(a, {"media-jam"})) {
    p.Status = "error";
    p.Detail = "Label jam";
  } else if (containsAny(a, {"cover-open", "door-open"})) {
    p.Status = "error";
    p.Detail = "Printer cover is open";
  }
}

}  // namespace

std::vector<PrinterInfo> parseLpstatP(std::string_view text) {
  std::vector<PrinterInfo> printers;
  bool current = false;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    if (line.size() > kMaxLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);

    re2::StringPiece name, idle, nowPrinting, alerts;
    if (RE2::PartialMatch(line, printerLine(), &name, &idle, &nowPrinting)) {
      PrinterInfo& p = printers.emplace_back();
      p.Name = std::string(name);
      p.Status = "idle";
      current = true;
      if (line.find("disabled") != std::string_view::npos) {
        p.Status = "offline";
        p.Detail = "Printer is paused in system settings";
      } else if (nowPrinting == "now printing") {
        p.Status = "printing";
      }
    } else if (current && RE2::PartialMatch(line, alertsLine(), &alerts)) {
      applyAlerts(alerts, printers.back());
    }
  }
  return printers;
}

Result<PrinterList> cupsBackend::List() {
  RunOutput names = run(10s, "lpstat", {"-e"});
  if (!names.ok() && trimSpace(names.output).empty())
    return PrinterList(std::vector<PrinterInfo>{});

  // The default and the states are asked for side by side: each lpstat is a whole process that
  // asks the scheduler once, and two of them together take little more than the slower one.
  // std::async rather than std::jthread, which libc++ (Apple's) keeps experimental: the future
  // waits for the thread when it goes, however this function is left.
  RunOutput d;
  std::future<void> defaultQuery;
  try {
    defaultQuery = std::async(std::launch::async, [&d] { d = run(5s, "lpstat", {"-d"}); });
  } catch (const std::system_error&) {
    d = run(5s, "lpstat", {"-d"});  // no thread to be had: one after the other
  }
  RunOutput states = run(10s, "lpstat", {"-l", "-p"});
  if (defaultQuery.valid()) defaultQuery.get();

  std::string defaultName;
  bool hasDefault = false;
  if (d.ok()) {
    size_t colon = d.output.rfind(':');
    if (colon != std::string::npos && d.output.find("no system default") == std::string::npos) {
      defaultName = std::string(trimSpace(std::string_view(d.output).substr(colon + 1)));
      hasDefault = true;
    }
  }

  std::map<std::string, PrinterInfo, std::less<>> known;
  if (states.ok()) {
    for (PrinterInfo& p : parseLpstatP(states.output)) known[p.Name] = std::move(p);
  }

  std::vector<PrinterInfo> printers;
  std::string_view rest = names.output;
  while (!rest.empty()) {
    std::string_view name = trimSpace(nextLine(rest));
    if (name.empty()) continue;
    PrinterInfo p;
    if (auto it = known.find(name); it != known.end()) {
      p = it->second;
    } else {
      p.Name = std::string(name);
      p.Status = "unknown";
    }
    p.IsDefault = hasDefault && p.Name == defaultName;
    printers.push_back(std::move(p));
  }
  if (printers.empty()) return PrinterList{};
  return PrinterList(std::move(printers));
}

Result<PrinterInfo> cupsBackend::Status(const std::string& printer) {
  if (Done ok = cupsName(printer); !ok) return std::unexpected(ok.error());
  RunOutput r = run(10s, "lpstat", {"-l", "-p", printer});
  PrinterInfo unknown{.Name = printer, .IsDefault = false, .Status = "unknown", .Detail = ""};
  if (!r.ok()) {
    unknown.Detail = std::string(trimSpace(r.output));
    return unknown;
  }
  for (PrinterInfo& p : parseLpstatP(r.output)) {
    if (p.Name == printer) {
      p.IsDefault = false;
      return p;
    }
  }
  return unknown;
}

Done listCommand(const std::vector<std::string>&) {
  std::unique_ptr<Backend> backend = processBackend();
  Result<PrinterList> list = backend->List();
  if (!list) return std::unexpected(list.error());
  Result<std::string> text = json::encodeIndented(toJSON(*list));
  if (!text) return std::unexpected(text.error());
  *text += '\n';
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  return {};
}
