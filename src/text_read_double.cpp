// readDouble with the C++ library's std::from_chars, where the library has it for double (CMake
// checks; text_read_double_strtod.cpp serves the others).
#include <charconv>

#include "text.h"

std::from_chars_result readDouble(const char* first, const char* last, double& v) {
  return std::from_chars(first, last, v);
}
