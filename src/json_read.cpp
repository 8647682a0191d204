#include "json_read.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json.h"
#include "json_scanner.h"
#include "text.h"

namespace json {
namespace {

// Deepest nesting of arrays and objects, the request object itself included.
constexpr size_t kMaxDepth = 10000;
// Nesting allowed in a document that decode keeps whole (it recurses once per level).
constexpr size_t kMaxDocumentDepth = 64;

// Where a member's value goes: a text, a double or an integer field of the request, or the list
// of texts of a batch.
using Slot = std::variant<std::string Request::*, double Request::*, int64_t Request::*,
                          TextList Request::*>;

struct Member {
  std::string_view name;   // lower case
  std::string_view shown;  // as the protocol writes it, for errors
  Slot slot;
  size_t maxBytes = 0;  // a text's bound once decoded; 0 for data and numbers
};

constexpr Member kMembers[] = {
    {"id", "id", &Request::ID, kMaxTextBytes},
    {"cmd", "cmd", &Request::Cmd, kMaxTextBytes},
    {"printer", "printer", &Request::Printer, kMaxTextBytes},
    {"mode", "mode", &Request::Mode, kMaxTextBytes},
    {"data", "data", &Request::Data},
    {"wmm", "wMm", &Request::WMm},
    {"hmm", "hMm", &Request::HMm},
    {"copies", "copies", &Request::Copies},
    {"title", "title", &Request::Title, kMaxTextBytes},
    {"jobid", "jobId", &Request::JobID, kMaxTextBytes},
    {"rotate", "rotate", &Request::Rotate},
    {"key", "key", &Request::Key, kMaxKeyBytes},
    {"pages", "pages", &Request::Pages},
};
constexpr size_t kLongestName =
    std::ranges::max(kMembers, {}, [](const Member& m) { return m.name.size(); }).name.size();
// A name decoded to more bytes than this cannot match: each letter of a member's name is at most
// four bytes, whichever character stands for it.
constexpr size_t kMaxNameBytes = kLongestName * 4;

// What a text's invalid UTF-8 bytes become in `data`: a question mark, where other texts have
// U+FFFD. Data is Base64, which is ASCII, so any such byte makes it invalid either way; as one
// byte for one, data decoded in the place of its text never outgrows it.
constexpr std::string_view kDataReplacement = "?";

// The lower-case ASCII letter that r stands for in a member name, or 0. A character matches a
// letter when its case folding (from utf8proc) is exactly that one letter: an ASCII letter in
// either case, the Kelvin sign (k) and the long s (s). The dotted capital I folds to two
// characters and the dotless i to itself, so neither matches i.
char foldedLetter(char32_t r) {
  if (r < 0x80) {
    if (r >= 'A' && r <= 'Z') return static_cast<char>(r - 'A' + 'a');
    if (r >= 'a' && r <= 'z') return static_cast<char>(r);
    return 0;
  }
  utf8proc_int32_t folded[4];
  int boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), folded, 4,
                                               UTF8PROC_CASEFOLD, &boundclass);
  if (n == 1 && folded[0] >= 'a' && folded[0] <= 'z') return static_cast<char>(folded[0]);
  return 0;
}

// The member of kMembers that a name stands for, or null.
const Member* matchMember(std::string_view key) {
  char folded[kLongestName];
  size_t n = 0;
  for (size_t i = 0; i < key.size();) {
    char c = 0;
    if (static_cast<unsigned char>(key[i]) < 0x80) {  // ASCII, as names nearly always are
      c = foldedLetter(static_cast<unsigned char>(key[i]));
      ++i;
    } else {
      Rune r = decodeRune(key.substr(i));
      i += r.size;
      c = r.valid ? foldedLetter(r.value) : 0;
    }
    if (c == 0 || n == kLongestName) return nullptr;
    folded[n++] = c;
  }
  std::string_view name(folded, n);
  for (const Member& m : kMembers) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// One request body, read once. Every method returns false on the first violation; the caller
// turns that into error().
class RequestDecoder {
 public:
  explicit RequestDecoder(std::string_view body) : s_(body) {}

  // For a body that the caller gives up: a `data` string is decoded where it stands in the body
  // (dataInBody) and Data is left empty, for the caller to fill. A frame full of label data is
  // then never held twice, whether the data has escapes or not.
  explicit RequestDecoder(std::string& body) : s_(body) {}
  std::optional<std::string_view> dataInBody() const { return dataInBody_; }
  // The same for the texts of `pages`: where each kept one ended up in the body.
  const std::vector<std::string_view>& pagesInBody() const { return pagesInBody_; }

  // Why request failed: "bad request", or the text member that passed its bound.
  std::string error() const {
    if (tooLong_ == nullptr) return "bad request";
    return std::string(tooLong_->shown) + ": longer than " + std::to_string(tooLong_->maxBytes) +
           " bytes";
  }

  bool request(Request& req) {
    s_.skipSpace();
    if (s_.atEnd()) return false;
    if (s_.peek() == 'n') {
      if (!s_.literal("null")) return false;
    } else if (s_.take('{')) {
      if (!object(req)) return false;
    } else {
      return false;
    }
    s_.skipSpace();
    return s_.atEnd();
  }

 private:
  using Text = Scanner::Text;

  // The request object, its opening brace consumed.
  bool object(Request& req) {
    s_.skipSpace();
    if (s_.take('}')) return true;
    std::string key;
    for (;;) {
      s_.skipSpace();
      if (!s_.take('"')) return false;
      key.clear();
      // A name too long to be a member's is checked but not kept.
      Text name = s_.readText(key, kMaxNameBytes, kReplacementUTF8);
      if (name == Text::kBad || (name == Text::kTooLong && !s_.skipString())) return false;
      s_.skipSpace();
      if (!s_.take(':')) return false;
      s_.skipSpace();
      if (!member(name == Text::kDone ? matchMember(key) : nullptr, req)) return false;
      s_.skipSpace();
      if (s_.take(',')) continue;
      return s_.take('}');
    }
  }

  // A member's value. null stands for "no value given": the field keeps whatever it holds, so
  // a null after an earlier value of the same field leaves that earlier value in place.
  bool member(const Member* m, Request& req) {
    if (s_.atEnd()) return false;
    // The request object is the first level of nesting.
    if (m == nullptr) return s_.skipValue(kMaxDepth - 1);
    if (s_.peek() == 'n') return s_.literal("null");
    return std::visit(
        [&]<class T>(T Request::*field) {
          if constexpr (std::is_same_v<T, std::string>) {
            return text(req.*field, *m);
          } else if constexpr (std::is_same_v<T, TextList>) {
            return pages(req);
          } else {
            return s_.readNumber(req.*field);
          }
        },
        m->slot);
  }

  // A text member. Each is decoded only up to its bound: past that the request fails, with
  // nothing of the rest read or copied. `data` has no bound of its own (see data).
  bool text(std::string& field, const Member& m) {
    if (!s_.take('"')) return false;
    if (m.maxBytes == 0) return data(field);
    field.clear();
    Text t = s_.readText(field, m.maxBytes, kReplacementUTF8);
    if (t == Text::kTooLong) tooLong_ = &m;
    return t == Text::kDone;
  }

  // The data member, its opening quote consumed: a text without a bound of its own (the frame's
  // is enough, as its decoded form never outgrows it), decoded in the body's buffer when the body
  // is the decoder's to change.
  bool data(std::string& field) {
    dataInBody_.reset();
    field.clear();
    if (!s_.writable()) {
      return s_.readText(field, std::string::npos, kDataReplacement) == Text::kDone;
    }
    std::string_view decoded;
    if (!s_.readTextInPlace(kDataReplacement, decoded)) return false;
    dataInBody_ = decoded;
    return true;
  }

  // The pages member: an array of texts, each decoded as data is (in the body's buffer when the
  // body is the decoder's to change). An element of another kind stands as an empty text; a
  // value that is no array is passed over, as an unknown member is.
  bool pages(Request& req) {
    if (s_.peek() != '[') return s_.skipValue(kMaxDepth - 1);
    s_.take('[');
    req.HasPages = true;
    req.Pages = TextList{};
    pagesInBody_.clear();
    s_.skipSpace();
    if (s_.take(']')) return true;
    std::string decoded;
    for (;;) {
      s_.skipSpace();
      if (s_.atEnd()) return false;
      std::string_view page;
      if (s_.take('"')) {
        if (s_.writable()) {
          if (!s_.readTextInPlace(kDataReplacement, page)) return false;
        } else {
          decoded.clear();
          if (s_.readText(decoded, std::string::npos, kDataReplacement) != Text::kDone) {
            return false;
          }
          page = decoded;
        }
      } else if (!s_.skipValue(kMaxDepth - 2)) {
        return false;
      }
      if (++req.Pages.count <= TextList::kMaxKept) {
        if (s_.writable()) {
          pagesInBody_.push_back(page);
        } else {
          req.Pages.text += page;
        }
        req.Pages.ends.push_back(req.Pages.ends.empty() ? page.size()
                                                        : req.Pages.ends.back() + page.size());
      }
      s_.skipSpace();
      if (s_.take(',')) continue;
      return s_.take(']');
    }
  }

  Scanner s_;
  std::optional<std::string_view> dataInBody_;
  std::vector<std::string_view> pagesInBody_;
  const Member* tooLong_ = nullptr;  // the text member that passed its bound
};

bool readValue(Scanner& s, Value& out, size_t depth);

// An array or an object, its opening bracket consumed, up to closer.
bool readContainer(Scanner& s, Value& out, size_t depth, char closer) {
  const bool isObject = closer == '}';
  s.skipSpace();
  Record members;
  Array elements;
  if (!s.take(closer)) {
    for (;;) {
      std::string key;
      if (isObject) {
        s.skipSpace();
        if (!s.take('"') || !s.readString(key)) return false;
        s.skipSpace();
        if (!s.take(':')) return false;
      }
      Value v;
      if (!readValue(s, v, depth + 1)) return false;
      if (isObject) {
        members.emplace_back(std::move(key), std::move(v));
      } else {
        elements.push_back(std::move(v));
      }
      s.skipSpace();
      if (s.take(',')) continue;
      if (!s.take(closer)) return false;
      break;
    }
  }
  if (isObject) {
    out = Value(std::move(members));
  } else {
    out = Value(std::move(elements));
  }
  return true;
}

// One value of any kind, kept (see json::decode). Recursive, so nesting is bounded by
// kMaxDocumentDepth.
bool readValue(Scanner& s, Value& out, size_t depth) {
  s.skipSpace();
  if (s.atEnd() || depth >= kMaxDocumentDepth) return false;
  if (s.take('{')) return readContainer(s, out, depth, '}');
  if (s.take('[')) return readContainer(s, out, depth, ']');
  if (s.take('"')) {
    std::string text;
    if (!s.readString(text)) return false;
    out = Value(std::move(text));
    return true;
  }
  const char c = s.peek();
  if (c == 't' || c == 'f') {
    if (!s.literal(c == 't' ? "true" : "false")) return false;
    out = Value(c == 't');
    return true;
  }
  if (c == 'n') {
    out = Value();
    return s.literal("null");
  }
  std::string_view number;
  bool integral = false;
  if (!s.scanNumber(number, integral)) return false;
  if (int64_t i = 0; integral && Scanner::toInteger(number, i)) {
    out = Value(i);
    return true;
  }
  double d = 0;
  if (!Scanner::toDouble(number, d)) return false;
  out = Value(d);
  return true;
}

}  // namespace

Result<Value> decode(std::string_view text) {
  Value v;
  Scanner s(text);
  if (!readValue(s, v, 0)) return fail(ErrorKind::kInvalidInput, "invalid JSON");
  s.skipSpace();
  if (!s.atEnd()) return fail(ErrorKind::kInvalidInput, "invalid JSON");
  return v;
}

const Value* member(const Record& record, std::string_view name) {
  const Value* found = nullptr;
  for (const auto& [key, v] : record) {
    if (key == name) found = &v;
  }
  return found;
}

Result<Request> decodeRequest(std::string_view body) {
  Request req;
  RequestDecoder d(body);
  if (!d.request(req)) return fail(ErrorKind::kInvalidInput, d.error());
  return req;
}

Result<Request> takeRequest(std::string body) {
  Request req;
  RequestDecoder d(body);
  if (!d.request(req)) return fail(ErrorKind::kInvalidInput, d.error());
  const std::vector<std::string_view>& pages = d.pagesInBody();
  if (std::optional<std::string_view> data = d.dataInBody()) {
    if (!pages.empty() || data->size() < body.size() / 2) {
      // A copy costs less than the rest of the body would while the command runs.
      req.Data.assign(*data);
    } else {
      size_t begin = static_cast<size_t>(data->data() - body.data()), size = data->size();
      body.erase(begin + size);
      body.erase(0, begin);
      req.Data = std::move(body);
    }
  }
  if (!pages.empty()) {
    // The pages' texts move to the front of the body, one after the other, and the body becomes
    // the list's text: each moves to where nothing is left to read (the texts lie in order and
    // are never longer than the bytes they came from), so a batch is never held twice.
    size_t size = 0;
    for (std::string_view page : pages) {
      if (!page.empty()) std::memmove(body.data() + size, page.data(), page.size());
      size += page.size();
    }
    body.resize(size);
    req.Pages.text = std::move(body);
  }
  return req;
}

}  // namespace json
