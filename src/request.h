// One decoded host request. A member absent from the message leaves its field empty or zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The texts of an array member, kept end to end in one string so that a batch's labels cost
// their own bytes and one offset each. Only the first kMaxKept texts are kept; count goes on
// counting, so that a list too long to print is refused by its length without holding it.
struct TextList {
  static constexpr size_t kMaxKept = 1001;

  std::string text;
  std::vector<size_t> ends;  // where each kept text ends in text
  size_t count = 0;          // the texts in the array, kept or not

  size_t kept() const { return ends.size(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

struct Request {
  std::string ID;       // "id"
  std::string Cmd;      // "cmd"
  std::string Printer;  // "printer"
  std::string Mode;     // "mode"
  std::string Data;     // "data", Base64
  double WMm = 0;       // "wMm"
  double HMm = 0;       // "hMm"
  int64_t Copies = 0;   // "copies": accepted, read by no command
  std::string Title;    // "title"
  std::string JobID;    // "jobId"
  int64_t Rotate = 0;   // "rotate": accepted, read by no command
  std::string Key;      // "key"
  // "pages": the Base64 labels of a batch, when the member is an array. An element that is not
  // a text stands as an empty one. Any other value is passed over, as an unknown member is.
  bool HasPages = false;
  TextList Pages;
};
