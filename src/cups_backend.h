// The backend that drives the CUPS command-line tools (lpstat, lpoptions, lp, cancel) through
// its runner (run.h), and reads the queues' PPD files for media sizes. What the tools cannot tell
// it asks the system's CUPS library (cups_library.h): the PPD of a queue whose PPD is not on this
// machine, whether a job that left the queue was completed, cancelled or aborted, and the sizes an
// IPP printer announces for a queue without a PPD. All seven operations live here; the tool calls
// they make (tool, arguments, time limit) stand in one table, and each operation says how a tool's
// failure maps to its result; lpstat.h and
// media.h parse what the tools print. It asks CUPS afresh in every operation; what it keeps is the
// library's connection and its job files (job_files.h), the files handed to lp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend.h"
#include "clock.h"
#include "cups_library.h"
#include "error.h"
#include "job_files.h"
#include "run.h"

// The name of the user this process runs as, as CUPS names the owner of the user's jobs; empty
// when the system knows no name for it.
std::string currentUser();

class CupsBackend : public Backend {
 public:
  using TimePoint = SteadyTime;
  // The time now, by which a print is held to its total and job files to their life; tests pass
  // a clock of their own.
  using Clock = SteadyClock;

  // The runner starts the tools; the queues' PPDs come from ppdFolder (the scheduler's own on
  // this machine) or, for a queue whose PPD is not there, from the scheduler through the library.
  explicit CupsBackend(std::shared_ptr<CommandRunner> runner = std::make_shared<ProcessRunner>(),
                       std::shared_ptr<CupsLibrary> cups = newSystemCupsLibrary(),
                       std::string ppdFolder = "/etc/cups/ppd",
                       Clock now = std::chrono::steady_clock::now,
                       std::string user = currentUser());

  // `cancel -a`; where CUPS refuses it as forbidden (its default policy, for a user who is not its
  // administrator), the jobs that the not-completed listing shows as this user's are cancelled
  // one by one (bounded in number and time) and the others counted as left.
  Result<CancelledJobs> CancelAll(const std::string& printer) override;
  // `cancel JOB-ID` for a job ID "<printer>-<number>" that the printer lists as not completed.
  Result<bool> CancelJob(const std::string& printer, const std::string& jobId) override;
  // Never fails on a tool failure: a job the listings do not show is "unknown". A pending job's
  // detail says what keeps it waiting: "Job is held", or the printer's detail when it is offline
  // or in error ("Printer is paused in system settings"); empty otherwise. A job that left the
  // queue is "done" when CUPS completed it, "cancelled" or "aborted" with CUPS's reason as the
  // detail otherwise ("done" when the library cannot tell).
  Result<JobState> JobStatus(const std::string& printer, const std::string& jobId) override;
  // Never fails: a tool failure gives an empty list or printers of status "unknown".
  Result<PrinterList> List() override;
  Result<MediaList> Media(const std::string& printer) override;
  // A print, the sizes it looks up and lp together, ends within 70 s (the protocol's promise):
  // each tool call and library request is cut to what is left of that when its own limit is more.
  Result<std::string> PrintImage(const std::string& printer, std::string_view png, double wMm,
                                 double hMm, int64_t copies, const std::string& title) override;
  Result<std::string> PrintRaw(const std::string& printer, std::string_view data,
                               const std::string& title) override;
  Result<std::string> PrintPages(const std::string& printer, const LabelPages& pages, double wMm,
                                 double hMm, int64_t copies, const std::string& title) override;
  Result<std::string> PrintDocument(const std::string& printer, std::string_view pdf,
                                    const std::vector<PageSize>& pages, int64_t copies,
                                    const std::string& title) override;
  // Fails only on a name refused by cupsName; an unknown queue is status "unknown".
  Result<PrinterInfo> Status(const std::string& printer) override;
  // Ends the tools and the library request under way (a PPD fetch), removes the job files whose
  // delayed removal is still to come (by now `lp` has handed every label to CUPS) and those that
  // earlier runs left behind past their time; from its start on, an operation still under way on
  // another thread writes no job file.
  void Finish() override;

 protected:
  // Media, with every call ending by the deadline (TimePoint::max(): each call its own limit);
  // what PrintImage chooses from.
  virtual Result<MediaList> mediaBy(const std::string& printer, TimePoint deadline);

 private:
  // The PPD of a queue whose PPD is not in the PPD folder, fetched from the scheduler by the
  // deadline (empty when it cannot be had).
  std::string fetchPPD(const std::string& printer, TimePoint deadline);
  // cancel_all for a user whom CUPS lets cancel only their own jobs: those of the not-completed
  // listing, one by one.
  Result<CancelledJobs> cancelOwnJobs(const std::string& printer, std::string_view listing);
  // Why a pending job waits, as JobStatus says.
  std::string pendingDetail(const std::string& printer, const std::string& jobId);
  // The time left before the deadline; the largest duration for TimePoint::max().
  std::chrono::milliseconds timeLeft(TimePoint deadline) const;

  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<CupsLibrary> cups_;
  std::string ppdFolder_;
  Clock now_;
  std::string user_;  // the owner of this user's jobs in CUPS's listings
  JobFiles jobs_;
};

// Refuses, with "invalid printer name", a name the CUPS tools cannot take as one queue name:
// one holding a space, a tab, "/" or "#", or one starting with "-", which a tool reads as an
// option.
[[nodiscard]] Done cupsName(std::string_view printer);

// The kind of a refusal that a CUPS tool put in these words: kUnknownPrinter when CUPS says
// that the queue does not exist ("lp: Error - The printer or class does not exist.", "lpoptions:
// Unable to get PPD file for Q: No such file or directory"), kForbidden when it refused for lack
// of rights ("cancel: cancel-job failed: Forbidden", "... Not authorized", "... Unauthorized"),
// kRefused for any other words.
ErrorKind refusalKind(std::string_view words);

// What the CUPS scheduler says about itself, for `helper doctor`.
struct PrintSystemReport {
  bool answers = false;      // `lpstat -r` ran and says the scheduler is running
  std::string scheduler;     // its words, trimmed, or why it could not be asked
  int64_t queues = 0;        // the destinations `lpstat -e` names
  std::string defaultQueue;  // `lpstat -d`'s default destination; empty when there is none
};

// Asks the scheduler whether it runs and, when it does, for its queues and the default.
PrintSystemReport cupsReport(CommandRunner& runner);
