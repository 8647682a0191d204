// Printers and media sizes as one line each, so that a test compares whole lists in one
// assertion and a failure shows every record.
#pragma once

#include <string>
#include <vector>

#include "backend.h"

namespace testutil {

// "Name[*] status[ (detail)]" per printer, the star on the default.
inline std::string show(const std::vector<PrinterInfo>& printers) {
  std::string out;
  for (const PrinterInfo& p : printers) {
    out += p.Name + (p.IsDefault ? "*" : "") + " " + p.Status;
    if (!p.Detail.empty()) out += " (" + p.Detail + ")";
    out += "\n";
  }
  return out;
}

inline std::string show(const PrinterList& list) { return list ? show(*list) : "absent"; }

// "Name WxH" per size, in millimetres.
inline std::string show(const MediaList& list) {
  if (!list) return "absent";
  std::string out;
  for (const MediaSize& m : *list) {
    out += m.Name + " " + std::to_string(m.WMm) + "x" + std::to_string(m.HMm) + "\n";
  }
  return out;
}

// One line of show(MediaList).
inline std::string size(const char* name, double w, double h) {
  return std::string(name) + " " + std::to_string(w) + "x" + std::to_string(h) + "\n";
}

}  // namespace testutil
