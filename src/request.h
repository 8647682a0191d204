// One decoded host request. A member absent from the message leaves its field empty or zero.
#pragma once

#include <cstdint>
#include <string>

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
};
