// Errors travel as values: every operation that can fail returns std::expected with an Error
// whose message is the text that finally reaches the add-on or the user after "Error:".
#pragma once

#include <expected>
#include <string>

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// An operation that has no result besides success or failure.
using Done = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}
