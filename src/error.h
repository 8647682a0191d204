// Errors travel as values: every operation that can fail returns std::expected with an Error
// whose message is the text that finally reaches the add-on or the user after "Error:", and whose
// kind says what sort of failure it is, for a caller that must tell them apart.
#pragma once

#include <expected>
#include <string>

// What sort of failure an error is. The kind is set where the error is born and kept as the error
// passes upwards, also when its message gains a prefix on the way ("lp: " ...).
enum class ErrorKind {
  kFailed,         // anything below does not name: a file, a pipe, memory, the system
  kInvalidInput,   // the request, the label or the command line cannot be done as given
  kTimedOut,       // a tool or a request to the print system did not end within its limit
  kStopping,       // the helper is stopping: a stop signal, or the end of its input
  kToolMissing,    // a print system tool is not installed (not found on PATH)
  kRefused,        // the print system said no: a tool's non-zero exit, a refusing answer
  kNoFittingSize,  // a label that fits none of the printer's sizes, on a printer that takes no
                   // size of the label's own
};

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
