#include "cups_backend.h"

#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "files.h"
#include "lpstat.h"
#include "media.h"
#include "pdf.h"
#include "run.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;

// A tool call: the tool, its arguments and its time limit.
struct ToolCall {
  const char* tool;
  std::vector<std::string> args;
  std::chrono::milliseconds limit;
};

// Every tool call the CUPS backend and its report make, in one place.
namespace calls {
ToolCall queueNames() { return {"lpstat", {"-e"}, 10s}; }
ToolCall defaultQueue() { return {"lpstat", {"-d"}, 5s}; }
ToolCall queueStates() { return {"lpstat", {"-l", "-p"}, 10s}; }
ToolCall queueState(const std::string& printer) { return {"lpstat", {"-l", "-p", printer}, 10s}; }
ToolCall queueDevice(const std::string& printer) { return {"lpstat", {"-v", printer}, 10s}; }
ToolCall schedulerState() { return {"lpstat", {"-r"}, 5s}; }
// The jobs in the given state ("not-completed" or "completed"): of the queue, or, for a name
// that CUPS encodes in its listings (which `lpstat -o` then does not find), of all queues.
ToolCall jobs(const std::string& printer, const std::string& state) {
  if (encodedInListings(printer)) return {"lpstat", {"-W", state, "-o"}, 10s};
  return {"lpstat", {"-W", state, "-o", printer}, 10s};
}
ToolCall options(const std::string& printer) { return {"lpoptions", {"-p", printer, "-l"}, 10s}; }
// The jobs in the given state as above, with what CUPS says about each (its reasons) below it.
ToolCall jobDetails(const std::string& printer, const std::string& state) {
  ToolCall call = jobs(printer, state);
  call.args.insert(call.args.begin(), "-l");
  return call;
}
ToolCall cancelAll(const std::string& printer) { return {"cancel", {"-a", printer}, 15s}; }
ToolCall cancelJob(const std::string& jobId) { return {"cancel", {jobId}, 15s}; }
ToolCall print(std::vector<std::string> args) { return {"lp", std::move(args), 60s}; }
}  // namespace calls

// Where CUPS lets a user cancel only their own jobs, cancel_all cancels them one by one: at most
// this many, all within this time.
constexpr size_t kMaxOwnJobs = 1000;
constexpr std::chrono::milliseconds kOwnJobsTotal = 60s;

// A print as a whole, its tool calls and library requests together (the sizes, then lp), ends
// within the time the protocol promises for it: each call gets its own limit or what is left of
// this total, whichever is less.
constexpr std::chrono::milliseconds kPrintTotal = 70s;
// The limit of a library request (a PPD, an IPP printer's sizes).
constexpr std::chrono::milliseconds kLibraryLimit = 10s;

constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

// The limit a call runs within: its own, or `left` when that is less.
std::chrono::milliseconds limitOf(const ToolCall& call, std::chrono::milliseconds left) {
  return std::min(call.limit, left);
}

// Runs the call within limitOf(call, left); a call with no time left is not made and fails as
// timed out.
RunOutput runCall(CommandRunner& runner, const ToolCall& call,
                  std::chrono::milliseconds left = kNoLimit) {
  std::chrono::milliseconds limit = limitOf(call, left);
  if (limit <= 0ms) return {"", fail(ErrorKind::kTimedOut, std::string(call.tool) + " timed out")};
  return runner.Run(limit, call.tool, call.args);
}

// Why a run of the call within `limit` failed, in the words of a message: the runner's error
// without the tool's name, or, for the kinds a user acts on, what to know ("timed out after
// 60 s", "not found").
std::string failureReason(const ToolCall& call, const RunOutput& r,
                          std::chrono::milliseconds limit) {
  const Error& e = r.result.error();
  switch (e.kind) {
    case ErrorKind::kTimedOut: {
      if (limit <= 0ms) return "no time left";
      if (limit < 1s) return "timed out after " + std::to_string(limit.count()) + " ms";
      return "timed out after " + std::to_string((limit.count() + 500) / 1000) + " s";
    }
    case ErrorKind::kToolMissing:
      return "not found";
    case ErrorKind::kStopping:
      return "the helper is stopping";
    default: {
      std::string_view words = e.message;
      const std::string name = std::string(call.tool) + ": ";
      if (words.starts_with(name)) words.remove_prefix(name.size());
      return std::string(words);
    }
  }
}

// The error of a failed run of the call within `limit`: "TOOL: " and what the tool printed,
// trimmed, or, when it printed nothing, why it failed ("lp: exit status 1", "lp: timed out after
// 60 s", "lp: not found", "lp: the helper is stopping"). The kind is the run's, or, for a tool
// that refused, what its words say (refusalKind).
Error toolFailure(std::string_view label, const ToolCall& call, const RunOutput& r,
                  std::chrono::milliseconds limit) {
  std::string words = r.words();
  ErrorKind kind = r.result.error().kind;
  if (kind == ErrorKind::kRefused) kind = refusalKind(words);
  if (words.empty()) words = failureReason(call, r, limit);
  return Error{std::string(label) + ": " + words, kind};
}

const RE2& requestId() {
  // Byte by byte (Latin-1 to the engine), like the listings: a queue name that is not valid
  // UTF-8 stays whole in the job ID.
  static const RE2 re(R"(request id is (\S+))", RE2::Latin1);
  return re;
}

// The job ID that lp names after "request id is"; empty when it names none.
std::string jobIdOf(const std::string& lpOutput) {
  re2::StringPiece id;
  if (RE2::PartialMatch(lpOutput, requestId(), &id)) return std::string(id);
  return "";
}

Result<std::string> submit(CommandRunner& runner, std::vector<std::string> args,
                           std::chrono::milliseconds left) {
  ToolCall call = calls::print(std::move(args));
  RunOutput r = runCall(runner, call, left);
  if (!r.ok()) return std::unexpected(toolFailure("lp", call, r, limitOf(call, left)));
  return jobIdOf(r.output);
}

// The number at the end of a job ID ("Zebra-42" is 42); 0 when there is none.
int64_t jobNumber(const std::string& jobId) {
  size_t dash = jobId.rfind('-');
  std::string_view digits =
      std::string_view(jobId).substr(dash == std::string::npos ? 0 : dash + 1);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  return std::stoll(std::string(digits));
}

// Whether the job ID is one of this printer's: "<printer>-<number>", the name compared without
// regard to ASCII case, as CUPS compares queue names.
bool jobOfPrinter(std::string_view jobId, std::string_view printer) {
  return jobId.size() > printer.size() + 1 && jobId[printer.size()] == '-' &&
         asciiLower(jobId.substr(0, printer.size())) == asciiLower(printer) &&
         jobNumber(std::string(jobId)) > 0 &&
         jobId.substr(printer.size() + 1).find('-') == std::string_view::npos;
}

// Whether a refused cancel says that the job had already left the queue: "cancel-job failed: Job
// #42 is already completed - can't cancel.", or "... Job #42 does not exist." once CUPS has
// forgotten it.
bool alreadyGone(std::string_view words) {
  return words.find("can't cancel") != std::string_view::npos ||
         (words.find("Job #") != std::string_view::npos &&
          words.find(" does not exist.") != std::string_view::npos);
}

// Whether a job's reasons say that it is held ("job-hold-until-specified").
bool heldJob(std::string_view reasons) {
  for (std::string_view reason : fields(reasons)) {
    if (reason.starts_with("job-hold") || reason.starts_with("job-held")) return true;
  }
  return false;
}

// The tool's own complaint in its output ("lpoptions: Unable to ..."), trimmed; empty when none.
std::string complaint(std::string_view output, std::string_view tool) {
  while (!output.empty()) {
    std::string_view line = trimSpace(nextLine(output));
    if (line.starts_with(tool)) return std::string(line);
  }
  return "";
}

// Why a job ended: the printer's message about it, or else the scheduler's reasons, without the
// one that only says that it is still being wound up.
std::string jobDetail(const CupsJob& job) {
  if (!job.message.empty()) return job.message;
  std::string detail;
  std::string_view rest = job.reasons;
  for (std::string_view reason : fields(rest)) {
    if (reason == "processing-to-stop-point" || reason == "none") continue;
    if (!detail.empty()) detail += ' ';
    detail += reason;
  }
  return detail;
}

// Whether a media name can go to lp as the value of an -o option. lp reads the text of an -o as
// options of its own: a value ends at white space, quotes and backslashes group and escape, a
// comma lists values. A name holding one of these (or another control character) could bring
// options of its own into the job (copies=7 job-hold-until=indefinite); the names that PPDs and
// printers give their sizes (w288h432, Custom.62x29mm, 4x6.Borderless, na_index-4x6_4x6in) hold
// none.
bool lpOptionValue(std::string_view name) {
  return !name.empty() && std::ranges::none_of(name, [](unsigned char c) {
    return c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == ',';
  });
}

// The size a label is printed on, as lp options, and whether the label is turned on it; with
// the size itself, as the printer lists it (the label's own size where it goes out on that).
struct JobMedia {
  std::vector<std::string> options;
  bool rotated = false;
  MediaSize size;
};

// The size for a label of w × h mm, from the printer's sizes as mediaBy read them: the one that
// fits best, by its name; else, on a printer that announces a range the label lies in (upright,
// else turned), the label's own size as media-col, which such a printer takes where it refuses
// a custom name; else the label's own size by its CUPS custom name. A label that fits none of
// the sizes that could be read, on a printer that takes no size of its own, is refused
// (kNoFittingSize) before anything is sent; when the sizes could not be read, the custom name.
// An IPP printer whose sizes could not be read (switched off) refuses a custom name when it
// comes back: a label of a standard size goes to it by that size's PWG name, which such a printer
// announces, so that CUPS holds a job the printer takes.
Result<JobMedia> jobMedia(const std::string& printer, const Result<MediaList>& sizes, double wMm,
                          double hMm) {
  auto named = [wMm, hMm](const std::string& name, bool rotated) {
    return JobMedia{{"-o", "media=" + name, "-o", "PageSize=" + name},
                    rotated,
                    {name, rotated ? hMm : wMm, rotated ? wMm : hMm}};
  };
  auto own = [wMm, hMm](std::string option, bool rotated) {
    return JobMedia{
        {"-o", std::move(option)}, rotated, {"", rotated ? hMm : wMm, rotated ? wMm : hMm}};
  };
  if (!sizes) return named(customMedia(wMm, hMm), false);
  if (sizes->IppUnread) {
    if (MediaChoice standard = standardMedia(wMm, hMm); !standard.name.empty()) {
      return named(standard.name, standard.rotated);
    }
  }
  // Only sizes whose names lp takes as one value are chosen, whatever their source; the custom
  // size's name is made of digits.
  MediaList usable = *sizes;
  if (usable) std::erase_if(*usable, [](const MediaSize& m) { return !lpOptionValue(m.Name); });
  if (MediaChoice best = bestMedia(usable, wMm, hMm); !best.name.empty()) {
    JobMedia chosen = named(best.name, best.rotated);
    for (const MediaSize& m : *usable) {
      if (m.Name == best.name) chosen.size = m;
    }
    return chosen;
  }
  if (const std::optional<MediaRange>& range = sizes->Range) {
    if (inRange(*range, wMm, hMm)) return own(mediaColOption(wMm, hMm), false);
    if (inRange(*range, hMm, wMm)) return own(mediaColOption(hMm, wMm), true);
  }
  // A printer whose range is known takes no size outside it. A size that fits under a name lp
  // cannot take is no reason to refuse: the label goes out on its own size, as when the sizes
  // are unknown.
  const bool known = (*sizes && !(*sizes)->empty()) || sizes->Range;
  const bool takesOwn = sizes->Custom && !sizes->Range;
  if (known && !takesOwn && !anyFits(*sizes, wMm, hMm)) {
    return fail(ErrorKind::kNoFittingSize, "label " + fixed(wMm, 1) + "\u00d7" + fixed(hMm, 1) +
                                               " mm fits no size of " + printer);
  }
  return named(customMedia(wMm, hMm), false);
}

// Whether every page of a document fits the size chosen for its first page, as a label fits a
// size (upright or turned); otherwise the refusal that names the first page that does not.
Done pagesFit(const std::vector<PageSize>& pages, const MediaSize& size) {
  const MediaList chosen{std::vector<MediaSize>{{"chosen", size.WMm, size.HMm}}};
  for (size_t i = 1; i < pages.size(); ++i) {
    if (bestMedia(chosen, pages[i].WMm, pages[i].HMm).name.empty()) {
      return fail(ErrorKind::kInvalidInput,
                  "pdf pages differ in size: page " + std::to_string(i + 1) + " is " +
                      fixed(pages[i].WMm, 1) + "\u00d7" + fixed(pages[i].HMm, 1) + " mm, not " +
                      fixed(pages[0].WMm, 1) + "\u00d7" + fixed(pages[0].HMm, 1) + " mm");
    }
  }
  return {};
}

// Sends a job file to lp on the size chosen for it.
Result<std::string> submitOn(CommandRunner& runner, const std::string& printer, int64_t copies,
                             const std::string& title, const JobMedia& media,
                             const std::string& path, std::chrono::milliseconds limit) {
  std::vector<std::string> args = {"-d", printer, "-n", std::to_string(copies), "-t", title};
  args.insert(args.end(), media.options.begin(), media.options.end());
  args.push_back(path);
  return submit(runner, std::move(args), limit);
}

// IPP's job-state values for a job that left the queue.
constexpr int kJobCanceled = 7;
constexpr int kJobAborted = 8;

}  // namespace

CupsBackend::CupsBackend(std::shared_ptr<CommandRunner> runner, std::shared_ptr<CupsLibrary> cups,
                         std::string ppdFolder, Clock now, std::string user)
    : runner_(std::move(runner)),
      cups_(std::move(cups)),
      ppdFolder_(std::move(ppdFolder)),
      now_(std::move(now)),
      user_(std::move(user)),
      jobs_(now_) {}

std::string currentUser() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->pw_name;
}

std::chrono::milliseconds CupsBackend::timeLeft(TimePoint deadline) const {
  if (deadline == TimePoint::max()) return std::chrono::milliseconds::max();
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_());
}

ErrorKind refusalKind(std::string_view words) {
  // CUPS's own words (the tools run in the C locale), line by line: the tool's message, then the
  // scheduler's status text after the last ": " ("cancel-job failed: Forbidden").
  while (!words.empty()) {
    std::string_view line = trimSpace(nextLine(words));
    if (line.ends_with("The printer or class does not exist.") ||         // lp
        line.find("Error - unknown destination \"") != line.npos ||       // cancel -a
        line.find("Invalid destination name in list \"") != line.npos ||  // lpstat
        (line.find("Unable to get PPD file for ") != line.npos &&         // lpoptions
         line.ends_with(": No such file or directory"))) {
      return ErrorKind::kUnknownPrinter;
    }
    if (line.ends_with(": Forbidden") || line.ends_with(": Not authorized") ||
        line.ends_with(": Unauthorized")) {
      return ErrorKind::kForbidden;
    }
  }
  return ErrorKind::kRefused;
}

Done cupsName(std::string_view printer) {
  if (printer.starts_with('-') || printer.find_first_of(" \t/#") != std::string_view::npos) {
    return fail(ErrorKind::kInvalidInput, "invalid printer name");
  }
  return {};
}

Result<CancelledJobs> CupsBackend::CancelAll(const std::string& printer) {
  if (Done ok = cupsName(printer); !ok) return std::unexpected(ok.error());
  int64_t count = 0;
  RunOutput listed = runCall(*runner_, calls::jobs(printer, "not-completed"));
  if (listed.ok()) {
    count =
        encodedInListings(printer) ? countJobsOf(listed.output, printer) : countJobs(listed.output);
  }
  ToolCall cancel = calls::cancelAll(printer);
  RunOutput r = runCall(*runner_, cancel);
  if (r.ok()) return CancelledJobs{count, std::nullopt};
  // CUPS's default policy lets only its administrators cancel every job of a queue at once, and
  // a user cancel their own jobs one by one.
  Error refused = toolFailure("cancel", cancel, r, limitOf(cancel, kNoLimit));
  if (refused.kind != ErrorKind::kForbidden || !listed.ok()) return std::unexpected(refused);
  return cancelOwnJobs(printer, listed.output);
}

Result<CancelledJobs> CupsBackend::cancelOwnJobs(const std::string& printer,
                                                 std::string_view listing) {
  const TimePoint deadline = now_() + kOwnJobsTotal;
  CancelledJobs done{0, 0};
  for (const ListedJob& job : jobsOf(listing, printer, kMaxOwnJobs)) {
    if (jobNumber(job.id) == 0) continue;
    if (user_.empty() || job.owner != user_) {
      ++*done.OthersLeft;
      continue;
    }
    ToolCall cancel = calls::cancelJob(job.id);
    const std::chrono::milliseconds limit = limitOf(cancel, timeLeft(deadline));
    RunOutput r = runCall(*runner_, cancel, limit);
    if (r.ok()) {
      ++done.Cancelled;
      continue;
    }
    Error failed = toolFailure("cancel", cancel, r, limit);
    if (failed.kind == ErrorKind::kForbidden) {
      ++*done.OthersLeft;  // listed under this user's name, and yet not theirs
    } else if (failed.kind != ErrorKind::kRefused || !alreadyGone(r.words())) {
      return std::unexpected(std::move(failed));
    }
  }
  return done;
}

Result<bool> CupsBackend::CancelJob(const std::string& printer, const std::string& jobId) {
  if (Done ok = cupsName(printer); !ok) return std::unexpected(ok.error());
  if (!jobOfPrinter(jobId, printer)) return fail(ErrorKind::kInvalidInput, "invalid job ID");
  // `cancel` goes by the job's number alone, whatever queue the ID names: the job is cancelled
  // only when this printer lists it as waiting.
  ToolCall list = calls::jobs(printer, "not-completed");
  RunOutput listed = runCall(*runner_, list);
  if (!listed.ok()) return std::unexpected(toolFailure("lpstat", list, listed, list.limit));
  if (!containsJob(listed.output, jobId)) return false;
  ToolCall cancel = calls::cancelJob(jobId);
  RunOutput r = runCall(*runner_, cancel);
  if (r.ok()) return true;
  Error failed = toolFailure("cancel", cancel, r, cancel.limit);
  if (failed.kind == ErrorKind::kRefused && alreadyGone(r.words())) return false;
  return std::unexpected(std::move(failed));
}

Result<JobState> CupsBackend::JobStatus(const std::string& printer, const std::string& jobId) {
  if (Done ok = cupsName(printer); !ok) return std::unexpected(ok.error());
  if (jobId.empty()) return JobState{"unknown", ""};
  if (RunOutput r = runCall(*runner_, calls::jobs(printer, "not-completed"));
      r.ok() && containsJob(r.output, jobId)) {
    return JobState{"pending", pendingDetail(printer, jobId)};
  }
  if (RunOutput r = runCall(*runner_, calls::jobs(printer, "completed"));
      r.ok() && containsJob(r.output, jobId)) {
    // The listing of completed jobs also holds those that CUPS cancelled or aborted; only the
    // job's state tells them apart.
    Result<CupsJob> job = cups_->Job(jobNumber(jobId), 10s);
    if (job && (job->state == kJobCanceled || job->state == kJobAborted)) {
      return JobState{job->state == kJobCanceled ? "cancelled" : "aborted", jobDetail(*job)};
    }
    return JobState{"done", ""};
  }
  return JobState{"unknown", ""};
}

std::string CupsBackend::pendingDetail(const std::string& printer, const std::string& jobId) {
  if (RunOutput r = runCall(*runner_, calls::jobDetails(printer, "not-completed"));
      r.ok() && heldJob(jobAlerts(r.output, jobId))) {
    return "Job is held";
  }
  // Otherwise what keeps the printer from printing: paused, not connected, out of labels.
  if (RunOutput r = runCall(*runner_, calls::queueState(printer)); r.ok()) {
    for (const PrinterInfo& p : parseLpstatP(r.output)) {
      if (p.Name == printer && (p.Status == "offline" || p.Status == "error")) return p.Detail;
    }
  }
  return "";
}

Result<PrinterList> CupsBackend::List() {
  RunOutput names = runCall(*runner_, calls::queueNames());
  if (!names.ok() && trimSpace(names.output).empty()) {
    return PrinterList(std::vector<PrinterInfo>{});
  }

  // The default and the states are asked for side by side: each lpstat is a whole process that
  // asks the scheduler once, and two of them together take little more than the slower one.
  // std::async rather than std::jthread, which libc++ (Apple's) keeps experimental: the future
  // waits for the thread when it goes, however this function is left.
  RunOutput d;
  std::future<void> defaultQuery;
  try {
    defaultQuery =
        std::async(std::launch::async, [&] { d = runCall(*runner_, calls::defaultQueue()); });
  } catch (const std::system_error&) {
    d = runCall(*runner_, calls::defaultQueue());  // no thread to be had: one after the other
  }
  RunOutput states = runCall(*runner_, calls::queueStates());
  if (defaultQuery.valid()) defaultQuery.get();

  return joinPrinters(names.output, d.ok() ? parseLpstatD(d.output) : std::nullopt,
                      states.ok() ? parseLpstatP(states.output) : std::vector<PrinterInfo>{});
}

std::string CupsBackend::fetchPPD(const std::string& printer, TimePoint deadline) {
  std::chrono::milliseconds limit = std::min(kLibraryLimit, timeLeft(deadline));
  if (limit <= 0ms) return "";
  return cups_->QueuePPD(printer, limit).value_or("");
}

Result<MediaList> CupsBackend::Media(const std::string& printer) {
  return mediaBy(printer, TimePoint::max());
}

Result<MediaList> CupsBackend::mediaBy(const std::string& printer, TimePoint deadline) {
  if (Done ok = cupsName(printer); !ok) return std::unexpected(ok.error());
  // Sizes known by a name alone (62x29mm) are measured by the queue's PPD. A queue of a scheduler
  // elsewhere (CUPS_SERVER, client.conf) has it there, and the scheduler serves it: fetched
  // within a limit of its own, its PageSize choices are the sizes, the very ones that lpoptions
  // would list after fetching the same PPD, with one request instead of a process of its own.
  // lpoptions is asked only when that gives none: a queue without a PPD, no such queue (whose
  // answer is lpoptions's words), no libcups.
  std::string ppd = readText(ppdFolder_ + "/" + printer + ".ppd");
  if (ppd.empty()) {
    ppd = fetchPPD(printer, deadline);
    if (MediaList sizes = parsePPDMedia(ppd)) return sizes;
  }
  ToolCall options = calls::options(printer);
  const std::chrono::milliseconds optionsLimit = limitOf(options, timeLeft(deadline));
  RunOutput r = runCall(*runner_, options, optionsLimit);
  if (!r.ok()) return std::unexpected(toolFailure("lpoptions", options, r, optionsLimit));
  if (MediaList sizes = parseMedia(r.output, ppd)) return sizes;

  // No sizes: a queue without a PPD (lpoptions then complains on standard error, and exits 0),
  // or no such queue (the same), which `lpstat -v` tells apart.
  ToolCall queueDevice = calls::queueDevice(printer);
  const std::chrono::milliseconds deviceLimit = limitOf(queueDevice, timeLeft(deadline));
  RunOutput device = runCall(*runner_, queueDevice, deviceLimit);
  if (!device.ok()) {
    Error failed = toolFailure("lpoptions", queueDevice, device, deviceLimit);
    if (std::string words = complaint(r.words(), "lpoptions: "); !words.empty()) {
      if (ErrorKind kind = refusalKind(words); kind != ErrorKind::kRefused) failed.kind = kind;
      failed.message = std::move(words);
    }
    return std::unexpected(std::move(failed));
  }
  // The scheduler knows no sizes for a queue without a PPD; an IPP printer announces its own.
  std::string uri = parseLpstatV(device.output);
  if (!uri.starts_with("ipp://") && !uri.starts_with("ipps://")) return MediaList{};
  MediaList unread;
  unread.IppUnread = true;
  std::chrono::milliseconds limit = std::min(kLibraryLimit, timeLeft(deadline));
  if (limit <= 0ms) return unread;
  Result<std::vector<std::string>> keywords = cups_->PrinterMedia(uri, limit);
  if (!keywords) return unread;
  return parsePwgMedia(*keywords);
}

Result<std::string> CupsBackend::PrintImage(const std::string& printer, std::string_view png,
                                            double wMm, double hMm, int64_t copies,
                                            const std::string& title) {
  if (Done ok = cupsName(printer); !ok) return std::unexpected(ok.error());
  const TimePoint deadline = now_() + kPrintTotal;
  // The image does not depend on the size chosen (a turned page turns it by its matrix), so it is
  // decoded and compressed on a thread of its own while the sizes are asked for, which is mostly
  // waiting for lpoptions and the scheduler.
  std::future<Result<LabelImage>> image;
  try {
    image = std::async(std::launch::async, [png] { return compressLabel(png); });
  } catch (const std::system_error&) {
    image = std::async(std::launch::deferred, [png] { return compressLabel(png); });
  }
  Result<JobMedia> media = jobMedia(printer, mediaBy(printer, deadline), wMm, hMm);
  if (!media) {
    (void)image.get();  // the image's thread ends before the call does
    return std::unexpected(media.error());
  }

  Result<LabelImage> compressed = image.get();
  if (!compressed) return std::unexpected(compressed.error());
  std::string pdf = labelPDF(std::move(*compressed), title, media->rotated, wMm, hMm);
  Result<std::string> path = jobs_.write(".pdf", pdf);
  if (!path) return std::unexpected(path.error());
  return submitOn(*runner_, printer, copies, title, *media, *path, timeLeft(deadline));
}

Result<std::string> CupsBackend::PrintRaw(const std::string& printer, std::string_view data,
                                          const std::string& title) {
  if (Done ok = cupsName(printer); !ok) return std::unexpected(ok.error());
  const TimePoint deadline = now_() + kPrintTotal;
  Result<std::string> path = jobs_.write(".bin", data);
  if (!path) return std::unexpected(path.error());
  return submit(*runner_, {"-d", printer, "-o", "raw", "-t", title, *path}, timeLeft(deadline));
}

Result<std::string> CupsBackend::PrintPages(const std::string& printer, const LabelPages& pages,
                                            double wMm, double hMm, int64_t copies,
                                            const std::string& title) {
  if (Done ok = cupsName(printer); !ok) return std::unexpected(ok.error());
  const TimePoint deadline = now_() + kPrintTotal;
  Result<JobMedia> media = jobMedia(printer, mediaBy(printer, deadline), wMm, hMm);
  if (!media) return std::unexpected(media.error());
  // The file is written a page at a time as the labels are decoded and compressed, so a batch
  // holds a few pages at once, never the whole.
  Result<std::string> path = jobs_.writeWith(".pdf", [&](const JobFiles::Sink& sink) {
    return writeLabelPages(pages.count, pages.png, title, media->rotated, wMm, hMm, sink);
  });
  if (!path) return std::unexpected(path.error());
  return submitOn(*runner_, printer, copies, title, *media, *path, timeLeft(deadline));
}

Result<std::string> CupsBackend::PrintDocument(const std::string& printer, std::string_view pdf,
                                               const std::vector<PageSize>& pages, int64_t copies,
                                               const std::string& title) {
  if (Done ok = cupsName(printer); !ok) return std::unexpected(ok.error());
  if (pages.empty()) return fail(ErrorKind::kInvalidInput, "pdf has no pages");
  const TimePoint deadline = now_() + kPrintTotal;
  Result<JobMedia> media =
      jobMedia(printer, mediaBy(printer, deadline), pages.front().WMm, pages.front().HMm);
  if (!media) return std::unexpected(media.error());
  if (Done fit = pagesFit(pages, media->size); !fit) return std::unexpected(fit.error());
  // The document goes as it came: CUPS's filters lay each page on the size chosen.
  Result<std::string> path = jobs_.write(".pdf", pdf);
  if (!path) return std::unexpected(path.error());
  return submitOn(*runner_, printer, copies, title, *media, *path, timeLeft(deadline));
}

Result<PrinterInfo> CupsBackend::Status(const std::string& printer) {
  if (Done ok = cupsName(printer); !ok) return std::unexpected(ok.error());
  RunOutput r = runCall(*runner_, calls::queueState(printer));
  PrinterInfo unknown{.Name = printer, .IsDefault = false, .Status = "unknown", .Detail = ""};
  if (!r.ok()) {
    unknown.Detail = r.words();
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

void CupsBackend::Finish() {
  // After the job files have stopped, so that the operation that a cancelled PPD fetch lets go
  // writes no job file.
  jobs_.stop();
  runner_->Stop();
  cups_->Stop();
}

PrintSystemReport cupsReport(CommandRunner& runner) {
  PrintSystemReport report;
  RunOutput r = runCall(runner, calls::schedulerState());
  report.scheduler = r.words();
  if (report.scheduler.empty() && !r.ok()) report.scheduler = r.result.error().message;
  report.answers = r.ok() && r.output.find("scheduler is running") != std::string::npos;
  if (!report.answers) return report;
  if (RunOutput names = runCall(runner, calls::queueNames()); names.ok()) {
    std::string_view rest = names.output;
    while (!rest.empty()) {
      if (!trimSpace(nextLine(rest)).empty()) ++report.queues;
    }
  }
  if (RunOutput d = runCall(runner, calls::defaultQueue()); d.ok()) {
    report.defaultQueue = parseLpstatD(d.output).value_or("");
  }
  return report;
}
