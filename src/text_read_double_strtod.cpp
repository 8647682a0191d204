// readDouble for a C++ library without std::from_chars for double: libc++ (Apple's too) has it
// only from version 20. CMake picks this file where the check for it fails.
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "text.h"

std::from_chars_result readDouble(const char* first, const char* last, double& v) {
  // strtod reads the same decimal text (the program keeps the C locale), given only the
  // characters such a number may hold, so that it reads no hex, "inf" or "nan" either.
  if (first == last || *first == '+') return {first, std::errc::invalid_argument};
  const char* stop = first;
  while (stop != last && (std::isdigit(static_cast<unsigned char>(*stop)) ||
                          std::string_view("+-.eE").find(*stop) != std::string_view::npos)) {
    ++stop;
  }
  std::string text(first, stop);
  char* end = nullptr;
  errno = 0;
  double read = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return {first, std::errc::invalid_argument};
  const char* ptr = first + (end - text.c_str());
  if (errno == ERANGE && (read == 0 || std::isinf(read))) {
    return {ptr, std::errc::result_out_of_range};
  }
  v = read;
  return {ptr, std::errc()};
}
