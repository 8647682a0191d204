#include "doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "caller.h"
#include "cups_backend.h"
#include "file_backend.h"
#include "files.h"
#include "install.h"
#include "json.h"
#include "json_read.h"
#include "log.h"
#include "platform.h"
#include "program_name.h"
#include "text.h"
#include "version.h"

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr size_t kLogLines = 5;
// The tail of the log that is read to find its last lines.
constexpr off_t kLogTailBytes = 4096;
// The tail of the log (and of the one moved aside) that is read to find its last print records.
constexpr off_t kPrintTailBytes = 64 * 1024;
// A manifest is a few hundred bytes; a larger one than this is not read, so that a planted file
// of gigabytes costs the doctor neither the memory nor the time.
constexpr off_t kMaxManifestBytes = 16 * 1024;

// This executable, as the manifests should name it.
struct Self {
  std::string path;  // links resolved; empty when unknown
  dev_t dev = 0;
  ino_t ino = 0;
};

Self findSelf() {
  Self self;
  Result<std::string> exe = executablePath();
  if (!exe) return self;
  char* resolved = ::realpath(exe->c_str(), nullptr);
  self.path = resolved ? resolved : *exe;
  std::free(resolved);
  struct stat st;
  if (::stat(self.path.c_str(), &st) == 0) {
    self.dev = st.st_dev;
    self.ino = st.st_ino;
  }
  return self;
}

bool devSet() { return anyCallerAdmitted(); }

// Text from files and tools as the terminal may show it: valid UTF-8, every control and format
// character (escape sequences, bidi overrides) escaped.
std::string printable(std::string_view s) { return showable(s); }

// What install command registers the helper for this browser, by the name the user ran it.
std::string installFor(std::string_view browser) {
  return browser == "chrome" ? programCommand("install")
                             : programCommand("install --browser " + std::string(browser));
}

// Whether the regular files a and b hold the same bytes: a copy of this executable is as good
// as this executable. Nothing is run: a diagnosis never starts a program that it inspects.
bool sameContent(const std::string& a, const std::string& b) {
  Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  Fd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat sa, sb;
  bool same = fa.valid() && fb.valid() && ::fstat(fa.get(), &sa) == 0 &&
              ::fstat(fb.get(), &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
              sa.st_size == sb.st_size;
  std::vector<char> bufA(1 << 16), bufB(1 << 16);
  for (off_t at = 0; same && at < sa.st_size;) {
    ssize_t n = ::pread(fa.get(), bufA.data(), bufA.size(), at);
    if (n <= 0 || ::pread(fb.get(), bufB.data(), static_cast<size_t>(n), at) != n ||
        std::memcmp(bufA.data(), bufB.data(), static_cast<size_t>(n)) != 0) {
      same = false;
    }
    at += n;
  }
  return same;
}

// One manifest file of one browser, looked at.
struct ManifestCheck {
  bool exists = false;
  bool usable = false;  // the browser can start this helper from it for an admitted extension
  std::vector<std::string> details;
  std::string problem;  // why it is not usable, without what to do
};

// "starts PATH: ..." for the manifest's path; sets problem when the browser cannot start it or
// it is another version.
void checkPath(const std::string& path, const Self& self, ManifestCheck& m) {
  std::string shown = "starts " + printable(path);
  struct stat st;
  if (!path.starts_with('/')) {
    m.problem = "its path " + quote(path) + " is not absolute";
  } else if (::stat(path.c_str(), &st) != 0) {
    m.problem = "it starts " + printable(path) + ", which " +
                (errno == ENOENT ? std::string("does not exist") : std::strerror(errno));
  } else if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    m.problem = "it starts " + printable(path) + ", which is not an executable file";
  } else if (st.st_dev == self.dev && st.st_ino == self.ino) {
    shown += ": this executable";
  } else if (!self.path.empty() && sameContent(path, self.path)) {
    shown += ": a copy of this executable";
  } else {
    m.problem = "it starts " + printable(path) + ", which is another program, not this helper " +
                std::string(kVersion);
  }
  if (inBuildTree(path)) shown += " (in a build folder)";
  m.details.push_back(std::move(shown));
}

// How the host takes an ID that a manifest allows, as the manifest's line shows it: built in,
// registered for this user (named by the user's own manifests, read as the host reads them), or
// only with LABEL_HELPER_DEV. any becomes true when the host admits it here.
std::string admission(BrowserFamily family, std::string_view id, bool& any) {
  bool builtIn = admittedID(family, id);
  bool registered = !builtIn &&
                    (family == BrowserFamily::firefox ? isAddonID(id) : isExtensionID(id)) &&
                    registeredID(family, id);
  any = any || builtIn || registered || devSet();
  return builtIn      ? " (admitted)"
         : registered ? " (registered for this user)"
                      : " (admitted only with LABEL_HELPER_DEV)";
}

void checkOrigins(const json::Value* origins, ManifestCheck& m) {
  const auto* list = origins ? std::get_if<json::Array>(&origins->v) : nullptr;
  if (!list) {
    if (m.problem.empty()) m.problem = "it has no allowed_origins list";
    return;
  }
  std::vector<std::string> shown;
  bool any = false;
  for (const json::Value& v : *list) {
    const auto* origin = std::get_if<std::string>(&v.v);
    std::string_view id = origin ? std::string_view(*origin) : std::string_view();
    if (!origin || !id.starts_with(kOriginPrefix) || !id.ends_with('/')) {
      shown.push_back((origin ? printable(*origin) : std::string("a non-text entry")) +
                      " (not an extension origin)");
      continue;
    }
    id = id.substr(kOriginPrefix.size(), id.size() - kOriginPrefix.size() - 1);
    shown.push_back(printable(id) + admission(BrowserFamily::chromium, id, any));
  }
  m.details.push_back("allows " +
                      (shown.empty() ? std::string("no extension") : join(shown, ", ")));
  if (!any && m.problem.empty()) {
    m.problem = "it allows no extension that the host admits";
  }
}

// Firefox's list: add-on IDs as they stand.
void checkAddons(const json::Value* addons, ManifestCheck& m) {
  const auto* list = addons ? std::get_if<json::Array>(&addons->v) : nullptr;
  if (!list) {
    if (m.problem.empty()) m.problem = "it has no allowed_extensions list";
    return;
  }
  std::vector<std::string> shown;
  bool any = false;
  for (const json::Value& v : *list) {
    const auto* id = std::get_if<std::string>(&v.v);
    if (!id) {
      shown.push_back("a non-text entry (not an add-on ID)");
      continue;
    }
    shown.push_back(printable(*id) + admission(BrowserFamily::firefox, *id, any));
  }
  m.details.push_back("allows " + (shown.empty() ? std::string("no add-on") : join(shown, ", ")));
  if (!any && m.problem.empty()) {
    m.problem = "it allows no add-on that the host admits";
  }
}

// Looks at the manifest file. A per-user one (owner given: the home folder's owner) is read only
// when it is a regular file of that owner, never through a link; a system-wide one may be a link
// that a package made. Nothing but a regular file is ever opened: a device in its place is not
// touched, a FIFO would hold the doctor up.
ManifestCheck checkManifest(const std::string& file, const Self& self, BrowserFamily family,
                            std::optional<uid_t> owner) {
  ManifestCheck m;
  struct stat st;
  int looked = owner ? ::lstat(file.c_str(), &st) : ::stat(file.c_str(), &st);
  if (looked != 0 && (errno == ENOENT || errno == ENOTDIR)) return m;
  m.exists = true;
  if (looked == 0 && S_ISLNK(st.st_mode)) {
    m.problem = "it is a symbolic link, which the doctor does not follow";
    return m;
  }
  if (looked == 0 && !S_ISREG(st.st_mode)) {
    m.problem = "it is not a file";
    return m;
  }
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (owner ? O_NOFOLLOW : 0)));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    m.problem = "it cannot be read (" + std::string(std::strerror(errno)) + ")";
    return m;
  }
  if (!S_ISREG(st.st_mode)) {
    m.problem = "it is not a file";
    return m;
  }
  if (owner && st.st_uid != *owner) {
    m.problem = "it belongs to uid " + std::to_string(st.st_uid) +
                ", not to the home folder's owner (uid " + std::to_string(*owner) + ")";
    return m;
  }
  // Read from the descriptor that was checked, one byte past the limit to see a file that grew.
  std::string content(static_cast<size_t>(kMaxManifestBytes) + 1, '\0');
  ssize_t n =
      st.st_size > kMaxManifestBytes ? 0 : ::pread(fd.get(), content.data(), content.size(), 0);
  fd.reset();
  if (st.st_size > kMaxManifestBytes || n > kMaxManifestBytes) {
    m.problem = "it is larger than " + std::to_string(kMaxManifestBytes / 1024) +
                " KiB, which no manifest is";
    return m;
  }
  content.resize(n > 0 ? static_cast<size_t>(n) : 0);
  Result<json::Value> doc = json::decode(content);
  const auto* record = doc ? std::get_if<json::Record>(&doc->v) : nullptr;
  if (!record) {
    m.problem = "it is not a JSON object";
    return m;
  }
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const json::Value* v = json::member(*record, name);
    const auto* s = v ? std::get_if<std::string>(&v->v) : nullptr;
    return s ? std::optional(*s) : std::nullopt;
  };
  if (text("name") != hostName) {
    m.problem =
        "it names the host " + quote(text("name").value_or("")) + ", not " + std::string(hostName);
    return m;
  }
  if (text("type") != "stdio") {
    m.problem = "its type is " + quote(text("type").value_or("")) + ", not \"stdio\"";
  }
  if (std::optional<std::string> path = text("path")) {
    checkPath(*path, self, m);
  } else if (m.problem.empty()) {
    m.problem = "it names no path";
  }
  if (family == BrowserFamily::firefox) {
    if (json::member(*record, "allowed_origins") && m.problem.empty()) {
      m.problem = "it has an allowed_origins list, which Firefox refuses";
    }
    checkAddons(json::member(*record, "allowed_extensions"), m);
  } else {
    checkOrigins(json::member(*record, "allowed_origins"), m);
  }
  m.usable = m.problem.empty();
  return m;
}

// One browser: its per-user manifest, then its system-wide ones. The browser reads the per-user
// manifest when there is one, so that one is in use and hides the others.
void examineBrowser(const Browser& b, const Self& self, uid_t homeOwner, DoctorReport& report,
                    bool& registered) {
  struct Place {
    std::string kind;
    std::string file;
    std::optional<uid_t> owner;  // whose file it must be; anyone's for a system-wide one
  };
  std::vector<Place> places;
  std::string userDir;
  if (Result<std::string> dir = browserHostDir(b.name)) {
    userDir = *dir;
    places.push_back({"per-user", manifestPath(*dir, hostName), homeOwner});
  }
  for (const std::string& dir : browserSystemHostDirs(b.name)) {
    places.push_back({"system", manifestPath(dir, hostName), std::nullopt});
  }

  std::string title(b.title);
  bool inUseFound = false;
  std::vector<std::string> lines;
  for (const Place& place : places) {
    ManifestCheck m = checkManifest(place.file, self, b.family, place.owner);
    if (!m.exists) continue;
    bool inUse = !inUseFound;
    inUseFound = true;
    lines.push_back("  " + place.kind + " manifest " + printable(place.file) +
                    (inUse ? "" : " (not read: the one above comes first)"));
    for (const std::string& d : m.details) lines.push_back("    " + d);
    if (!m.problem.empty()) lines.push_back("    " + m.problem);
    if (!inUse) continue;
    if (m.usable) {
      registered = true;
    } else {
      std::string fix = place.kind == "per-user"
                            ? "run " + installFor(b.name) + " to write it again"
                            : "reinstall the helper's package, or run " + installFor(b.name) +
                                  " to register it for this user";
      report.problems.push_back(title + ": " + printable(place.file) + ": " + m.problem + ": " +
                                fix);
    }
  }
  if (!inUseFound) {
    std::string line = title + ": no manifest";
    Result<std::vector<std::string>> configs = browserConfigDirs(b.name);
    if (configs && std::ranges::any_of(*configs, [](const std::string& dir) {
          struct stat st;
          return ::stat(dir.c_str(), &st) == 0;
        })) {
      line += " (to use the add-on in " + title + ": " + installFor(b.name) + ")";
    }
    report.lines.push_back(std::move(line));
    return;
  }
  report.lines.push_back(title + ":");
  report.lines.insert(report.lines.end(), lines.begin(), lines.end());
}

// Opens a log file of owner's for reading: a regular file, never through a link, without waiting
// on a FIFO. Fails with why it is not read, as the log's line shows it.
Result<Fd> openLog(const std::string& path, uid_t owner) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return fail("none yet: no browser has started the helper for this user");
    if (errno == ELOOP) return fail("a symbolic link: the host keeps no log there");
    return fail(std::strerror(errno));
  }
  struct stat st;
  std::string why = ::fstat(fd.get(), &st) != 0 ? std::strerror(errno)
                    : !S_ISREG(st.st_mode)      ? "not a file: the host keeps no log there"
                    : st.st_uid != owner ? "a file of another user: the host keeps no log there"
                                         : "";
  if (why.empty()) return fd;
  return fail(why);
}

// Whether a log line is a print's record: its message (after the date and time) begins so. The
// log escapes every message, so no other line's text can pass for one.
bool isPrintRecord(std::string_view line) {
  constexpr size_t kStampBytes = 20;  // "2026/01/31 14:05:09 "
  return line.size() > kStampBytes && line.substr(kStampBytes).starts_with(kPrintRecordPrefix);
}

// The last complete lines of the file open on fd among its last `bytes` (read from its end), at
// most kLogLines; with prints, only the print records among them.
std::vector<std::string> lastLines(Fd fd, off_t bytes = kLogTailBytes, bool prints = false) {
  struct stat st;
  std::string tail;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    off_t from = std::max<off_t>(0, st.st_size - bytes);
    tail.resize(static_cast<size_t>(st.st_size - from));
    ssize_t n = ::pread(fd.get(), tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // A line cut by the start of the tail is not shown.
    if (from > 0) {
      size_t nl = tail.find('\n');
      tail.erase(0, nl == std::string::npos ? tail.size() : nl + 1);
    }
  }
  std::vector<std::string> lines;
  std::string_view rest = tail;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    if (!prints || isPrintRecord(line)) lines.push_back("  " + printable(line));
  }
  if (lines.size() > kLogLines) lines.erase(lines.begin(), lines.end() - kLogLines);
  return lines;
}

// The last complete lines of the log, at most kLogLines. A log that a host start has just moved
// aside to path.1 leaves few lines in the new one: the moved one gives those before them. Each
// file is read only when it is a regular file of owner's (the home folder's owner), as the host
// itself writes only to such a log.
std::vector<std::string> logTail(const std::string& path, uid_t owner, std::string& state) {
  Result<Fd> fd = openLog(path, owner);
  if (!fd) {
    state = " (" + fd.error().message + ")";
    return {};
  }
  std::vector<std::string> lines = lastLines(std::move(*fd));
  if (lines.size() < kLogLines) {
    if (Result<Fd> moved = openLog(path + ".1", owner)) {
      std::vector<std::string> earlier = lastLines(std::move(*moved));
      size_t take = std::min(earlier.size(), kLogLines - lines.size());
      lines.insert(lines.begin(), earlier.end() - static_cast<ptrdiff_t>(take), earlier.end());
    }
  }
  if (lines.empty()) state = " (empty)";
  return lines;
}

// The last print records of the log, at most kLogLines, found in the last kPrintTailBytes of the
// log and, when that holds fewer, of the log moved aside before it; read as logTail reads.
std::vector<std::string> lastPrints(const std::string& path, uid_t owner) {
  std::vector<std::string> lines;
  if (Result<Fd> fd = openLog(path, owner))
    lines = lastLines(std::move(*fd), kPrintTailBytes, true);
  if (lines.size() < kLogLines) {
    if (Result<Fd> moved = openLog(path + ".1", owner)) {
      std::vector<std::string> earlier = lastLines(std::move(*moved), kPrintTailBytes, true);
      size_t take = std::min(earlier.size(), kLogLines - lines.size());
      lines.insert(lines.begin(), earlier.end() - static_cast<ptrdiff_t>(take), earlier.end());
    }
  }
  return lines;
}

// Whether the test printer can save into dir: a writable folder, or one that the host can make
// below the nearest folder that exists.
std::string testFolderProblem(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return "it is not writable";
    return "";
  }
  std::string parent = dir;
  while (!parent.empty()) {
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    if (::stat(parent.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode) && ::access(parent.c_str(), W_OK | X_OK) == 0) return "";
      return "it cannot be made in " + parent;
    }
    if (parent == "." || parent == "/") break;
  }
  return "it cannot be made";
}

}  // namespace

DoctorReport inspectSetup(CommandRunner& runner) {
  DoctorReport report;
  Self self = findSelf();
  // The files below the home folder are its owner's: a doctor run by someone else (root, with a
  // user's HOME) reads only files of that owner there, never what another user's link leads to.
  const uid_t me = ::geteuid();
  uid_t homeOwner = me;
  struct stat home;
  if (std::string dir = homeDir(); !dir.empty() && ::stat(dir.c_str(), &home) == 0) {
    homeOwner = home.st_uid;
  }
  report.lines.push_back("helper " + std::string(kVersion) + ": " +
                         (self.path.empty() ? "(path unknown)" : printable(self.path)) +
                         (inBuildTree(self.path) ? " (in a build folder)" : ""));
  std::vector<std::string> ids = builtInIDs(BrowserFamily::chromium);
  for (std::string& id : builtInIDs(BrowserFamily::firefox)) ids.push_back(std::move(id));
  report.lines.push_back("The host admits " + join(ids, ", ") +
                         " and the IDs registered for this user" +
                         (devSet() ? "; LABEL_HELPER_DEV is set here, so any extension when the "
                                     "browser has it too"
                                   : "; LABEL_HELPER_DEV is not set"));
  if (homeOwner != me) {
    report.lines.push_back("The home folder " + printable(homeDir()) + " belongs to uid " +
                           std::to_string(homeOwner) + ", not to uid " + std::to_string(me) +
                           " that runs the doctor: only files of uid " + std::to_string(homeOwner) +
                           " are read there");
  }
  report.lines.push_back("");

  bool registered = false;
  for (const Browser& b : knownBrowsers()) examineBrowser(b, self, homeOwner, report, registered);
  if (!registered && report.problems.empty()) {
    report.problems.push_back("no browser has the host registered: run " +
                              programCommand("install") + " (Chrome) or " +
                              programCommand("install --browser NAME"));
  }
  report.lines.push_back("");

  if (std::string log = logFile(); log.empty()) {
    report.lines.push_back("Log: none (HOME is unset or relative: the host keeps no log)");
  } else {
    std::string logState;
    std::vector<std::string> tail = logTail(log, homeOwner, logState);
    report.lines.push_back("Log: " + printable(log) + logState);
    report.lines.insert(report.lines.end(), tail.begin(), tail.end());
    // Shown only when the log holds any: a screen without prints stays as it was.
    if (std::vector<std::string> prints = lastPrints(log, homeOwner); !prints.empty()) {
      report.lines.push_back("Last prints:");
      report.lines.insert(report.lines.end(), prints.begin(), prints.end());
    }
  }

  TestPrinterSetting test = testPrinterSetting();
  if (test.dir.empty()) {
    report.lines.push_back("Test printer: off");
  } else {
    std::string problem = testFolderProblem(test.dir);
    report.lines.push_back("Test printer: on (" + printable(test.source) + "), saves to " +
                           printable(test.dir) + (problem.empty() ? "" : ": " + problem));
    if (!problem.empty()) {
      report.problems.push_back("the test printer cannot save to " + printable(test.dir) + ": " +
                                problem +
                                ": make it a writable folder, or switch the test "
                                "printer off with " +
                                programCommand("test-printer off"));
    }
  }

  PrintSystemReport cups = cupsReport(runner);
  if (!cups.answers) {
    report.lines.push_back("CUPS: no scheduler answers" +
                           (cups.scheduler.empty() ? "" : " (" + printable(cups.scheduler) + ")"));
    if (test.dir.empty()) {
      report.problems.push_back(
          "no CUPS scheduler answers: start CUPS, or try the add-on with the test printer: " +
          programCommand("test-printer on"));
    }
  } else {
    report.lines.push_back("CUPS: " + printable(cups.scheduler) + "; " +
                           std::to_string(cups.queues) + (cups.queues == 1 ? " queue" : " queues") +
                           "; default " +
                           (cups.defaultQueue.empty() ? "none" : printable(cups.defaultQueue)));
    if (cups.queues == 0 && test.dir.empty()) {
      report.problems.push_back(
          "CUPS has no printer: add the label printer to CUPS, or try the add-on with the test "
          "printer: " +
          programCommand("test-printer on"));
    }
  }
  return report;
}

Done doctorCommand(const std::vector<std::string>&) {
  ProcessRunner runner;
  DoctorReport report = inspectSetup(runner);
  std::string out;
  for (const std::string& line : report.lines) out += line + "\n";
  out += "\n";
  if (report.problems.empty()) {
    out += "Everything needed for printing is in place.\n";
  } else {
    out += "Problems:\n";
    for (const std::string& p : report.problems) out += "- " + p + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  size_t n = report.problems.size();
  if (n == 0) return {};
  return fail(std::to_string(n) + (n == 1 ? " problem" : " problems") + " found");
}
