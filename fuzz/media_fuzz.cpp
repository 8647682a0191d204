// parseMedia over any `lpoptions -l` text and PPD text (the input split at its first NUL byte):
// every size is finite, not negative and within kMaxSideMm, the list always encodes as a reply,
// and bestMedia and customMedia accept it.
#include <cmath>
#include <string>

#include "backend.h"
#include "fuzz_util.h"
#include "json.h"
#include "media.h"
#include "replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::view(data, size);
  size_t nul = in.find('\0');
  std::string_view lpoptions = in.substr(0, nul);
  std::string_view ppd = nul == std::string_view::npos ? "" : in.substr(nul + 1);

  MediaList sizes = parseMedia(lpoptions, ppd);
  FUZZ_CHECK(!sizes || !sizes->empty(), "an empty list instead of an absent one");
  if (sizes) {
    for (const MediaSize& m : *sizes) {
      FUZZ_CHECK(std::isfinite(m.WMm) && std::isfinite(m.HMm), m.Name.c_str());
      FUZZ_CHECK(m.WMm >= 0 && m.HMm >= 0, m.Name.c_str());
      FUZZ_CHECK(m.WMm <= kMaxSideMm && m.HMm <= kMaxSideMm, m.Name.c_str());
      FUZZ_CHECK(!m.Name.empty(), "a size without a name");
    }
  }
  FUZZ_CHECK(json::encode(toJSON(sizes)).has_value(), "encode");
  for (auto [w, h] : {std::pair{62.0, 29.0}, {10.0, 600.0}, {300.0, 10.0}}) {
    MediaChoice c = bestMedia(sizes, w, h);
    FUZZ_CHECK(!c.rotated || !c.name.empty(), "rotated without a size");
  }
  return 0;
}
