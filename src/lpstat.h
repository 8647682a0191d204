// The parsers of lpstat's listings: printers and their states (`lpstat -l -p`), the default
// destination (`lpstat -d`), the printer list that joins them with the names of `lpstat -e`, and
// the job listings (`lpstat -o`). Text in, values out: CupsBackend runs the tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"

// The printers of an `lpstat -l -p` listing, in the order of their printer lines, with status
// words and details for label printers. Skips what it does not recognise; stops silently at a
// line longer than 65,535 bytes.
std::vector<PrinterInfo> parseLpstatP(std::string_view text);

// The device URI that `lpstat -v QUEUE` names ("device for Q: ipp://host/ipp/print"), trimmed;
// empty when it names none.
std::string parseLpstatV(std::string_view text);

// The default destination that `lpstat -d` names after its last ":", trimmed; std::nullopt when
// it names none.
std::optional<std::string> parseLpstatD(std::string_view text);

// The printers that an `lpstat -e` listing names, one a line, in its order (blank lines skipped,
// names trimmed), each with its state from `states` (the later of two records of one name wins)
// or of status "unknown" when it has none; IsDefault is set on the default's name. Absent when
// the listing names no printer.
PrinterList joinPrinters(std::string_view names, const std::optional<std::string>& defaultName,
                         std::vector<PrinterInfo> states);

// True when CUPS writes the queue name percent-encoded in its job listings ("%C3%89tiquette" for
// "Étiquette"): it holds a byte outside printable ASCII or "%". `lpstat -o` then finds no queue
// of that name, and the queue's jobs are looked for in the listing of all queues.
bool encodedInListings(std::string_view queue);

// True when a line of an `lpstat -o` listing has the job ID as its first field, written as `lp`
// gave it or percent-encoded as CUPS lists the jobs of a queue named as encodedInListings says.
bool containsJob(std::string_view listing, std::string_view jobId);

// The number of jobs in an `lpstat -o` listing: its lines that are not blank.
int64_t countJobs(std::string_view listing);

// A job of an `lpstat -o` listing: its ID as `lp` gave it, and its owner as the listing names it
// (CUPS withholds the owner of another user's job from a user, and names it "unknown").
struct ListedJob {
  std::string id;
  std::string owner;
};

// The queue's jobs in an `lpstat -o` listing of that queue or of all queues, in its order: the
// lines whose first field is "<queue>-<number>" (as countJobsOf compares it), at most `limit`.
std::vector<ListedJob> jobsOf(std::string_view listing, std::string_view queue, size_t limit);

// The job's reasons in an `lpstat -l -o` listing, the words of the "Alerts:" line below the
// job's line ("job-hold-until-specified"); empty when the listing names none or lacks the job.
std::string jobAlerts(std::string_view listing, std::string_view jobId);

// The number of the queue's jobs in an `lpstat -o` listing of all queues: the lines whose first
// field is "<queue>-<number>", the queue written as given or percent-encoded and compared
// without regard to ASCII case, as CUPS compares queue names.
int64_t countJobsOf(std::string_view listing, std::string_view queue);
