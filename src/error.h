// Errors travel as values: every operation that can fail returns std::expected with an Error
// whose message is the text that finally reaches the add-on or the user after "Error:", and whose
// kind says what sort of failure it is, for a caller that must tell them apart.
#pragma once

#include <expected>
#include <string>
#include <string_view>

// What sort of failure an error is. The kind is set where the error is born and kept as the error
// passes upwards, also when its message gains a prefix on the way ("lp: " ...). A reply that
// fails names it by its code (errorCode), which an add-on may decide by; the message is for people.
enum class ErrorKind {
  kFailed,              // anything below does not name: a file, a pipe, memory, the system
  kInvalidInput,        // the request, the label or the command line cannot be done as given
  kTooLarge,            // the label or the reply is larger than the helper takes or sends
  kUnknownCommand,      // the request names no command of the protocol
  kUnknownPrinter,      // the print system says that the queue does not exist
  kForbidden,           // the print system refused for lack of rights
  kPrinterUnreachable,  // the print system says that it cannot reach the printer
  kNoFittingSize,       // the printer takes no size that the label fits
  kRefused,             // the print system said no otherwise: a tool's non-zero exit, its words
  kTimedOut,            // a tool or a request to the print system did not end within its limit
  kStopping,            // the helper is stopping: a stop signal, or the end of its input
  kToolMissing,         // a print system tool is not installed (not found on PATH)
};

// The stable name of a kind that a failed reply carries as "code": "internal", "bad_request",
// "too_large", "unknown_command", "unknown_printer", "forbidden", "printer_unreachable",
// "no_fitting_size", "refused", "timed_out", "stopping", "tool_missing".
constexpr std::string_view errorCode(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kFailed:
      return "internal";
    case ErrorKind::kInvalidInput:
      return "bad_request";
    case ErrorKind::kTooLarge:
      return "too_large";
    case ErrorKind::kUnknownCommand:
      return "unknown_command";
    case ErrorKind::kUnknownPrinter:
      return "unknown_printer";
    case ErrorKind::kForbidden:
      return "forbidden";
    case ErrorKind::kPrinterUnreachable:
      return "printer_unreachable";
    case ErrorKind::kNoFittingSize:
      return "no_fitting_size";
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kTimedOut:
      return "timed_out";
    case ErrorKind::kStopping:
      return "stopping";
    case ErrorKind::kToolMissing:
      return "tool_missing";
  }
  return "internal";
}

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kFailed;
};

template <class T>
using Result = std::expected<T, Error>;

// An operation that has no result besides success or failure.
using Done = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{std::move(message), kind});
}
