/*
 * Turns backend records into JSON values and replies through overloads of toJSON and toReply. Both
 * list types go through one template, so absent and empty lists are treated alike for printers and
 * media sizes.
 */
#include "replies.h"

json::Value toJSON(const PrinterInfo& p) {
  json::Record r{{"name", p.Name}, {"isDefault", p.IsDefault}, {"status", p.Status}};
  // Appended last, so the first three members keep their places with or without it.
  if (!p.Detail.empty()) r.emplace_back("detail", p.Detail);
  return r;
}

json::Value toJSON(const MediaSize& m) {
  return json::Record{{"name", m.Name}, {"wMm", m.WMm}, {"hMm", m.HMm}};
}

namespace {
// The element type picks the toJSON overload, PrinterInfo or MediaSize.
template <class List>
json::Value listToJSON(const List& list) {
  if (!list) return nullptr;
  json::Array a;
  a.reserve(list->size());
  for (const auto& item : *list) a.push_back(toJSON(item));
  return a;
}
}  // namespace

json::Value toJSON(const PrinterList& list) { return listToJSON(list); }
json::Value toJSON(const MediaList& list) { return listToJSON(list); }

json::Reply toReply(const Error& e) {
  return json::Reply{{"ok", false}, {"code", std::string(errorCode(e.kind))}, {"error", e.message}};
}

json::Value toJSON(const MediaRange& r) {
  return json::Record{
      {"minWMm", r.MinWMm}, {"maxWMm", r.MaxWMm}, {"minHMm", r.MinHMm}, {"maxHMm", r.MaxHMm}};
}

json::Reply toReply(const JobState& s) {
  return json::Reply{{"ok", true}, {"state", s.State}, {"detail", s.Detail}};
}
