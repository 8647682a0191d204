// parsePwgMedia over any list of keywords (the input split at NUL bytes), as an IPP printer may
// announce them: every size keeps its keyword's place, has a name of the PWG grammar that lp can
// take as it stands, and sides above 0 and within kMaxSideMm; no range bound is a size, and a
// range is sound; the list always encodes as a reply, and bestMedia accepts it.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "fuzz_util.h"
#include "json.h"
#include "media.h"
#include "replies.h"

namespace {

bool pwgCharacters(std::string_view name) {
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::view(data, size);
  std::vector<std::string> keywords;
  for (;;) {
    size_t nul = in.find('\0');
    keywords.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  MediaList sizes = parsePwgMedia(keywords);
  // An empty list only with a range (a roll printer that announces nothing else); a range is
  // finite, above 0 and no wider than kMaxSideMm, its least no more than its most.
  FUZZ_CHECK(!sizes || !sizes->empty() || sizes.Range, "an empty list without a range");
  FUZZ_CHECK(!sizes.Range || sizes, "a range without a list");
  if (const std::optional<MediaRange>& r = sizes.Range) {
    for (double side : {r->MinWMm, r->MaxWMm, r->MinHMm, r->MaxHMm}) {
      FUZZ_CHECK(std::isfinite(side) && side > 0 && side <= kMaxSideMm, "range side");
    }
    FUZZ_CHECK(r->MinWMm <= r->MaxWMm && r->MinHMm <= r->MaxHMm, "range order");
    FUZZ_CHECK(json::encode(toJSON(*r)).has_value(), "encode the range");
  }
  if (sizes) {
    size_t next = 0;  // sizes come in the order of their keywords, each from one of them
    for (const MediaSize& m : *sizes) {
      while (next < keywords.size() && keywords[next] != m.Name) ++next;
      FUZZ_CHECK(next < keywords.size(), "a name that is no keyword, or out of order");
      ++next;
      FUZZ_CHECK(!m.Name.empty() && m.Name.size() <= kMaxPwgName, "name length");
      FUZZ_CHECK(pwgCharacters(m.Name), m.Name.c_str());
      FUZZ_CHECK(!m.Name.starts_with("custom_min_") && !m.Name.starts_with("custom_max_") &&
                     !m.Name.starts_with("roll_min_") && !m.Name.starts_with("roll_max_"),
                 m.Name.c_str());
      FUZZ_CHECK(std::isfinite(m.WMm) && std::isfinite(m.HMm), m.Name.c_str());
      FUZZ_CHECK(m.WMm > 0 && m.HMm > 0, m.Name.c_str());
      FUZZ_CHECK(m.WMm <= kMaxSideMm && m.HMm <= kMaxSideMm, m.Name.c_str());
    }
  }
  FUZZ_CHECK(json::encode(toJSON(sizes)).has_value(), "encode");
  for (auto [w, h] : {std::pair{62.0, 29.0}, {101.6, 152.4}, {300.0, 10.0}}) {
    MediaChoice c = bestMedia(sizes, w, h);
    FUZZ_CHECK(!c.rotated || !c.name.empty(), "rotated without a size");
  }
  return 0;
}
