#include "media.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "text.h"

namespace {

const RE2& sizeName() {
  // Byte by byte (Latin-1 to the engine), so that any byte of a PPD or of a size name is taken
  // as it stands.
  static const RE2 re(R"(^w(\d+(?:\.\d+)?)h(\d+(?:\.\d+)?)$)", RE2::Latin1);
  return re;
}

const RE2& paperDimension() {
  static const RE2 re(
      R"((?m)^\*PaperDimension\s+([^/:\s]+)(?:/[^:]*)?:\s*"\s*([\d.]+)\s+([\d.]+)\s*")",
      RE2::Latin1);
  return re;
}

// A decimal number as a whole; anything else (1.2.3, a lone ".") is 0. A number beyond the range
// of a double (hundreds of digits) is NaN, which no size check lets pass.
double number(std::string_view s) {
  double v = 0;
  auto [end, ec] = readDouble(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return 0;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::quiet_NaN();
  if (ec != std::errc()) return 0;
  return v;
}

double roundTenths(double tenths) { return std::round(tenths) / 10; }

// Whether a side in millimetres, as measured from a name or a PPD, is one that a size may have:
// finite and at most kMaxSideMm. The one bound of all the parsers.
bool withinBounds(double mm) { return std::isfinite(mm) && mm <= kMaxSideMm; }

}  // namespace

double pointsToMm(double points) { return roundTenths(points / 72 * 25.4 * 10); }

namespace {

// The words of the PageSize lines of `lpoptions -l` output, in their order, without the "*" that
// marks the default and without the Custom choices, whose presence sets `custom`.
std::vector<std::string_view> pageSizeWords(std::string_view lpoptions, bool& custom) {
  std::vector<std::string_view> words;
  while (!lpoptions.empty()) {
    std::string_view line = nextLine(lpoptions);

    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!asciiLower(trimSpace(line.substr(0, colon))).starts_with("pagesize")) continue;
    for (std::string_view word : fields(line.substr(colon + 1))) {
      if (word.starts_with('*')) word.remove_prefix(1);
      if (word.starts_with("Custom")) {
        custom = custom || word.starts_with("Custom.");
        continue;
      }
      words.push_back(word);
    }
  }
  return words;
}

}  // namespace

MediaList parseMedia(std::string_view lpoptions, std::string_view ppd) {
  bool custom = false;
  const std::vector<std::string_view> words = pageSizeWords(lpoptions, custom);
  // Only the sizes that lpoptions offers are kept: a PPD may hold any number of other lines.
  std::map<std::string_view, std::pair<double, double>, std::less<>> dimensions;
  for (std::string_view word : words) dimensions.emplace(word, std::pair{0.0, 0.0});
  std::set<std::string_view> measured;
  re2::StringPiece rest(ppd.data(), ppd.size());
  re2::StringPiece key, w, h;
  while (RE2::FindAndConsume(&rest, paperDimension(), &key, &w, &h)) {
    if (auto it = dimensions.find(std::string_view(key)); it != dimensions.end()) {
      it->second = {number(w), number(h)};
      measured.insert(it->first);
    }
  }

  std::vector<MediaSize> sizes;
  for (std::string_view word : words) {
    double wPt = 0, hPt = 0;
    re2::StringPiece wName, hName;
    if (RE2::FullMatch(word, sizeName(), &wName, &hName)) {
      wPt = number(wName);
      hPt = number(hName);
    } else if (measured.contains(word)) {
      std::tie(wPt, hPt) = dimensions.at(word);
    } else {
      continue;
    }
    double wMm = pointsToMm(wPt), hMm = pointsToMm(hPt);
    if (!withinBounds(wMm) || !withinBounds(hMm)) continue;
    sizes.push_back({std::string(word), wMm, hMm});
  }
  if (sizes.empty()) return std::nullopt;
  MediaList list = std::move(sizes);
  list.Custom = custom;
  return list;
}

MediaList parsePwgMedia(const std::vector<std::string>& keywords) {
  // class_name_WxHunit: the dimensions are the last part. The name goes to lp as it stands, so
  // only the grammar's own characters are taken: white space, a quote, a comma or a backslash in
  // a name would make lp read options of the printer's choosing (copies=7) into the job.
  static const RE2 pwg(R"(^([a-z0-9-]+)_([a-z0-9.-]*)_(\d+(?:\.\d+)?)x(\d+(?:\.\d+)?)(mm|in)$)",
                       RE2::Latin1);
  std::vector<MediaSize> sizes;
  // The bounds of a range, by its kind (custom, roll): width and height of the minimum, then of
  // the maximum; the first of each kind counts.
  std::map<std::string, std::pair<std::optional<MediaSize>, std::optional<MediaSize>>> bounds;
  std::string firstKind;
  for (const std::string& k : keywords) {
    re2::StringPiece cls, name, w, h, unit;
    if (k.size() > kMaxPwgName || !RE2::FullMatch(k, pwg, &cls, &name, &w, &h, &unit)) continue;
    double scale = unit == "in" ? 25.4 : 1;
    double wMm = roundTenths(number(w) * scale * 10), hMm = roundTenths(number(h) * scale * 10);
    if (!withinBounds(wMm) || !withinBounds(hMm)) continue;
    // The bounds of the sizes a custom size or a roll may take are no sizes themselves.
    if ((cls == "custom" || cls == "roll") && (name == "min" || name == "max")) {
      auto& [min, max] = bounds[std::string(cls)];
      if (firstKind.empty()) firstKind = std::string(cls);
      std::optional<MediaSize>& bound = name == "min" ? min : max;
      if (!bound) bound = MediaSize{k, wMm, hMm};
      continue;
    }
    if (wMm <= 0 || hMm <= 0) continue;
    sizes.push_back({k, wMm, hMm});
  }
  std::optional<MediaRange> range;
  if (!firstKind.empty()) {
    const auto& [min, max] = bounds[firstKind];
    if (min && max && min->WMm > 0 && min->HMm > 0 && min->WMm <= max->WMm &&
        min->HMm <= max->HMm) {
      range = MediaRange{min->WMm, max->WMm, min->HMm, max->HMm};
    }
  }
  if (sizes.empty() && !range) return std::nullopt;
  MediaList list = std::move(sizes);
  list.Range = range;
  list.Custom = range.has_value();
  return list;
}

namespace {

// The choices of a PPD's PageSize option, in the order of the file, written as the PageSize line
// of `lpoptions -l`, which lists the same choices in the same order: "PageSize: w288h432 62x29mm".
// An entry is a line "*PageSize NAME/Text: value"; a line inside a quoted value that runs over
// several lines (the PostScript of a choice) is none, whatever it begins with.
std::string pageSizeLine(std::string_view ppd) {
  static const RE2 choice(R"(^\*PageSize\s+([^/:\s]+))", RE2::Latin1);
  static const RE2 custom(R"(^\*CustomPageSize\s+True\b)", RE2::Latin1);
  std::string line = "PageSize:";
  bool takesCustom = false;
  bool quoted = false;
  while (!ppd.empty()) {
    std::string_view text = nextLine(ppd);
    const bool entry = !quoted;
    // On an entry's line only its value counts: a translation may hold a quote (4 x 6").
    std::string_view value = text;
    if (entry) value = value.substr(std::min(value.size(), value.find(':')));
    if (std::ranges::count(value, '"') % 2 == 1) quoted = !quoted;
    re2::StringPiece name;
    if (entry && RE2::PartialMatch(text, choice, &name)) {
      line += ' ';
      line += std::string_view(name);
    }
    takesCustom = takesCustom || (entry && RE2::PartialMatch(text, custom));
  }
  // lpoptions lists the custom page size last, as this choice.
  if (takesCustom) line += " Custom.WIDTHxHEIGHT";
  return line;
}

}  // namespace

MediaList parsePPDMedia(std::string_view ppd) { return parseMedia(pageSizeLine(ppd), ppd); }

bool anyFits(const MediaList& sizes, double wMm, double hMm) {
  if (!sizes) return false;
  MediaList named = sizes;
  for (MediaSize& m : *named) m.Name = "-";
  return !bestMedia(named, wMm, hMm).name.empty();
}

MediaChoice bestMedia(const MediaList& sizes, double wMm, double hMm) {
  MediaChoice best;
  double bestScore = std::numeric_limits<double>::max();
  if (!sizes) return best;
  auto fits = [](double have, double want) { return 0.98 * want <= have && have <= 1.1 * want; };
  for (const MediaSize& m : *sizes) {
    for (bool turned : {false, true}) {
      double a = turned ? m.HMm : m.WMm;
      double b = turned ? m.WMm : m.HMm;
      if (!fits(a, wMm) || !fits(b, hMm)) continue;
      double score = std::abs(a - wMm) / wMm + std::abs(b - hMm) / hMm + (turned ? 0.001 : 0);
      if (score < bestScore) {
        bestScore = score;
        best = {m.Name, turned};
      }
    }
  }
  return best;
}

MediaChoice standardMedia(double wMm, double hMm) {
  // PWG self-describing names (PWG 5101.1: class_name_WxHunit), measured by parsePwgMedia from
  // the dimensions they carry. The standard's own table names the paper and photo sizes; the
  // label sizes, which it leaves out, are named the way label printers announce them (as the
  // tests' printer simulator does: "om_62x29mm-label_62x29mm", "na_2x1_2x1in"); a size with no
  // name known to be announced is left to the custom size.
  static const MediaList standard = parsePwgMedia({
      "na_index-4x6_4x6in",        // PWG 5101.1, index card 4 x 6 in
      "oe_square-photo_4x4in",     // PWG 5101.1, square photo 4 x 4 in
      "na_2x1_2x1in",              // label 2 x 1 in
      "om_small-photo_100x150mm",  // PWG 5101.1, small photo 100 x 150 mm
      "om_62x29mm-label_62x29mm",  // label 62 x 29 mm on a 62 mm roll
      "iso_a6_105x148mm",          // PWG 5101.1, ISO A6
      "iso_a4_210x297mm",          // PWG 5101.1, ISO A4
      "na_letter_8.5x11in",        // PWG 5101.1, US letter
  });
  return bestMedia(standard, wMm, hMm);
}

std::string customMedia(double wMm, double hMm) {
  return "Custom." + numberText(roundTenths(wMm * 10)) + "x" + numberText(roundTenths(hMm * 10)) +
         "mm";
}

bool inRange(const MediaRange& range, double wMm, double hMm) {
  double w = roundTenths(wMm * 10), h = roundTenths(hMm * 10);
  return range.MinWMm <= w && w <= range.MaxWMm && range.MinHMm <= h && h <= range.MaxHMm;
}

std::string mediaColOption(double wMm, double hMm) {
  auto hundredths = [](double mm) { return std::to_string(std::lround(mm * 100)); };
  return "media-col={media-size={x-dimension=" + hundredths(wMm) +
         " y-dimension=" + hundredths(hMm) + "}}";
}
