// The host's logger. Each line is the local date and time ("2026/01/31 14:05:09"), one space and
// the message with its control and format characters escaped as showable writes them (a line
// break as \x0a), and leaves in one write(2), so lines from several threads never interleave. A
// logger either writes to a file descriptor or discards everything; it never reports a failure
// and never writes to standard error.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "files.h"

// The size at which the log is moved aside when the host starts.
constexpr off_t kLogLimit = off_t{1} << 20;

class Logger {
 public:
  // Discards every line.
  Logger() = default;
  // Writes to fd, which the caller keeps and closes.
  explicit Logger(int fd) : fd_(fd) {}
  Logger(Logger&& other) noexcept;
  Logger& operator=(Logger&& other) noexcept;

  // Opens path for appending (created 0644, its folder with parents 0755); a logger that
  // discards everything when path is empty or the file cannot be opened. Only a regular file of
  // this user's is opened, never through a link, and never one that would make the open wait (a
  // FIFO). A file that has reached kLogLimit is first moved to path.1, replacing the one moved
  // there before, and a new one begins; when it cannot be moved (a folder stands at path.1), it
  // is emptied instead and its first line says why.
  static Logger toFile(const std::string& path);

  // Writes one line: the message escaped, a line break of its own at its end excepted.
  void log(std::string_view message) const;

  // Closes the file that toFile opened; later lines are discarded.
  void close();

 private:
  int fd_ = -1;  // the descriptor written to: owned_'s, the caller's, or none
  Fd owned_;     // the file toFile opened; none for a descriptor the caller keeps
};

// The line as log writes it at the given time (seconds since the epoch), for tests.
std::string logLine(long long unixSeconds, std::string_view message);

// The log that records made anywhere in the host go to: the host sets its own while it serves
// (nullptr again before it closes it). Without one, records are discarded.
void setRecordLog(const Logger* log);

// Writes one line to the record log, if there is one. Safe from any thread.
void recordToLog(std::string_view message);

// How a print's record begins; doctor finds the print records by it.
inline constexpr std::string_view kPrintRecordPrefix = "printed on ";

// The record of one print: `printed on "PRINTER": job ID, SIZE, key "KEY"`, or "no key" for
// none. size says how big the label was ("62.0x29.0 mm", "1234 bytes"); the label itself is never
// written.
std::string printRecord(std::string_view printer, std::string_view jobId, std::string_view size,
                        std::string_view key);
