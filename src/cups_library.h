// The system's CUPS library, for the few things the CUPS command-line tools cannot tell: the PPD
// of a queue whose PPD is not on this machine (a print server's, or a scheduler's with a
// configuration folder of its own), the final state of a job (completed, cancelled or aborted,
// which `lpstat -W completed` lists alike), and the media that an IPP printer announces for a
// queue without a PPD. Everything else goes through the tools.
//
// The library is loaded with dlopen when first needed, never linked, so that the host's start-up
// never pays for it; it talks to the scheduler the tools use (CUPS_SERVER, client.conf), with
// their encryption, over one connection kept by the object. Each request has an overall
// deadline, never asks for a password, and ends at once when Stop is called (the host's stop):
// both bound the whole request, from the look-up of the host's name and the connect to the last
// byte of the answer. A request is sent once: an answer of any HTTP status but 200 (a redirect,
// an empty answer, a demand for a password) fails it. Answers are read into memory within a
// size bound. One request runs at a time. Part of the CUPS backend; tests fake it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

// The largest PPD taken from a scheduler: label printers' PPDs are some tens of KiB; a bigger
// answer is refused rather than read.
inline constexpr size_t kMaxPPDBytes = 4 << 20;

// The largest IPP answer taken from a printer or a scheduler: the attributes asked for take a few
// KiB; a bigger answer is refused rather than read.
inline constexpr size_t kMaxIppBytes = 1 << 20;

// The most media names kept of a printer's media-supported: label printers announce some tens;
// the rest of a longer list is passed over.
inline constexpr size_t kMaxMediaNames = 500;

// A job as the scheduler tells it: IPP's job-state (3 pending, 4 held, 5 processing, 6 stopped,
// 7 canceled, 8 aborted, 9 completed), its job-state-reasons (space-separated keywords) and the
// printer's message about it (job-printer-state-message), either of which may be empty.
struct CupsJob {
  int state = 0;
  std::string reasons;
  std::string message;
};

class CupsLibrary {
 public:
  virtual ~CupsLibrary() = default;

  // Whether this build can load the library at all (the static executable cannot).
  virtual bool Built() const = 0;
  // The PPD text of the queue, as the scheduler serves it. The queue name must have passed
  // cupsName. Fails with "libcups: ..." when the library cannot be had, and with "get ppd: ..."
  // when the scheduler has no PPD for the queue, cannot be reached, sends more than kMaxPPDBytes,
  // or does not finish within the time limit.
  virtual Result<std::string> QueuePPD(const std::string& queue,
                                       std::chrono::milliseconds timeout) = 0;
  // The state of the scheduler's job with this number ("libcups: ...", "get job: ...", such as
  // "get job: the server answered HTTP 301" or "get job: larger than 1 MiB").
  virtual Result<CupsJob> Job(int64_t id, std::chrono::milliseconds timeout) = 0;
  // The media-supported keywords of the IPP printer at an ipp:// or ipps:// URI, asked directly,
  // at most kMaxMediaNames of them ("get media: ...", such as "get media: the printer answered
  // HTTP 301").
  virtual Result<std::vector<std::string>> PrinterMedia(const std::string& uri,
                                                        std::chrono::milliseconds timeout) = 0;
  // Ends the request under way and refuses every later one ("... stopped"). Safe from any thread.
  virtual void Stop() = 0;
};

// The system's CUPS library behind this interface: the object loads the library on its first
// request and keeps its connection to the scheduler (the host has one object).
std::shared_ptr<CupsLibrary> newSystemCupsLibrary();
