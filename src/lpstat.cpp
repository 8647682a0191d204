#include "lpstat.h"

#include <re2/re2.h>

#include <limits>
#include <map>
#include <utility>

#include "text.h"

namespace {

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

// The state messages with which the backends that come with CUPS (ipp, ipps, socket, lpd, usb,
// dnssd) say that they cannot reach the printer. CUPS then gives no state reason at all and
// lists the queue as printing for as long as the printer is away; the message is all there is.
bool unreachable(std::string_view message) {
  static constexpr std::string_view kWords[] = {
      "The printer may not exist or is unavailable at this time.",
      "The printer is not responding.",
      "The printer did not respond.",
      "The printer is unreachable at this time.",
      "The printer is not connected.",
      "Unable to locate printer",
      "Unable to contact printer",
      "Waiting for printer to become available.",
  };
  for (std::string_view w : kWords) {
    if (message.starts_with(w)) return true;
  }
  return false;
}

// The job ID that the first field of a listing line stands for. CUPS writes the queue name in it
// percent-encoded, and encodes every "%": a field with "%" in it is decoded, where a "%" that is
// not followed by two hexadecimal digits stays as it is. (A few lines of decoding do not call for
// a URI library.)
std::string listedJobId(std::string_view field) {
  std::string id;
  id.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    int hi = 0, lo = 0;
    if (field[i] == '%' && i + 2 < field.size() && (hi = hexValue(field[i + 1])) >= 0 &&
        (lo = hexValue(field[i + 2])) >= 0) {
      id += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      id += field[i];
    }
  }
  return id;
}

}  // namespace

std::vector<PrinterInfo> parseLpstatP(std::string_view text) {
  std::vector<PrinterInfo> printers;
  bool current = false;
  bool first = false;  // the line is the first below a printer line: its state message, if any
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
      first = true;
      if (line.find("disabled") != std::string_view::npos) {
        p.Status = "offline";
        p.Detail = "Printer is paused in system settings";
      } else if (nowPrinting == "now printing") {
        p.Status = "printing";
      }
      continue;
    }
    bool message = std::exchange(first, false);
    if (message && current && printers.back().Status != "offline" && unreachable(trimSpace(line))) {
      printers.back().Status = "offline";
      printers.back().Detail = "Printer not connected or switched off";
    } else if (current && RE2::PartialMatch(line, alertsLine(), &alerts)) {
      applyAlerts(alerts, printers.back());
    }
  }
  return printers;
}

std::string parseLpstatV(std::string_view text) {
  std::string_view line = trimSpace(nextLine(text));
  if (!line.starts_with("device for ")) return "";
  size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return "";
  return std::string(trimSpace(line.substr(colon + 2)));
}

std::optional<std::string> parseLpstatD(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find("no system default") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(trimSpace(text.substr(colon + 1)));
}

PrinterList joinPrinters(std::string_view names, const std::optional<std::string>& defaultName,
                         std::vector<PrinterInfo> states) {
  std::map<std::string, PrinterInfo, std::less<>> known;
  for (PrinterInfo& p : states) known[p.Name] = std::move(p);

  std::vector<PrinterInfo> printers;
  while (!names.empty()) {
    std::string_view name = trimSpace(nextLine(names));
    if (name.empty()) continue;
    PrinterInfo p;
    if (auto it = known.find(name); it != known.end()) {
      p = it->second;
    } else {
      p.Name = std::string(name);
      p.Status = "unknown";
    }
    p.IsDefault = defaultName && p.Name == *defaultName;
    printers.push_back(std::move(p));
  }
  if (printers.empty()) return PrinterList{};
  return PrinterList(std::move(printers));
}

bool encodedInListings(std::string_view queue) {
  for (unsigned char c : queue) {
    if (c <= ' ' || c >= 0x7f || c == '%') return true;
  }
  return false;
}

bool containsJob(std::string_view listing, std::string_view jobId) {
  while (!listing.empty()) {
    std::vector<std::string_view> f = fields(nextLine(listing));
    if (!f.empty() && listedJobId(f[0]) == jobId) return true;
  }
  return false;
}

int64_t countJobs(std::string_view listing) {
  int64_t count = 0;
  while (!listing.empty()) {
    if (!trimSpace(nextLine(listing)).empty()) ++count;
  }
  return count;
}

int64_t countJobsOf(std::string_view listing, std::string_view queue) {
  return static_cast<int64_t>(jobsOf(listing, queue, std::numeric_limits<size_t>::max()).size());
}

std::vector<ListedJob> jobsOf(std::string_view listing, std::string_view queue, size_t limit) {
  const std::string wanted = asciiLower(queue);
  std::vector<ListedJob> jobs;
  while (!listing.empty() && jobs.size() < limit) {
    std::vector<std::string_view> f = fields(nextLine(listing));
    if (f.empty()) continue;
    std::string id = listedJobId(f[0]);
    size_t dash = id.rfind('-');
    if (dash == std::string::npos || dash + 1 == id.size() ||
        id.find_first_not_of("0123456789", dash + 1) != std::string::npos) {
      continue;
    }
    if (asciiLower(std::string_view(id).substr(0, dash)) != wanted) continue;
    jobs.push_back({std::move(id), f.size() > 1 ? std::string(f[1]) : std::string()});
  }
  return jobs;
}

std::string jobAlerts(std::string_view listing, std::string_view jobId) {
  bool inJob = false;
  while (!listing.empty()) {
    std::string_view line = nextLine(listing);
    if (line.size() > kMaxLine) return "";
    // A job's own line starts at the margin; what CUPS says about it is indented below it.
    if (!line.empty() && line.front() != ' ' && line.front() != '\t') {
      std::vector<std::string_view> f = fields(line);
      inJob = !f.empty() && listedJobId(f[0]) == jobId;
      continue;
    }
    re2::StringPiece alerts;
    if (inJob && RE2::FullMatch(line, alertsLine(), &alerts)) {
      return std::string(trimSpace(std::string_view(alerts.data(), alerts.size())));
    }
  }
  return "";
}
