// Decode, then encode: whatever the request decoder accepts must encode again, compact and
// indented, and the encoded reply must decode back to the same fields (strings as the decoder
// left them, valid UTF-8; numbers to the same bits).
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "json.h"
#include "json_read.h"
#include "request.h"
#include "text.h"

namespace {

// Compares the bytes, because == would call 0.0 and -0.0 equal and so hide a sign lost on the way.
bool sameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<Request> req = json::decodeRequest(fuzz::view(data, size));
  if (!req) {
    // A refusal must carry one of these texts, so a new refusal message in the decoder has to be
    // added here or the target aborts on it.
    FUZZ_CHECK(req.error().message == "bad request" ||
                   req.error().message.ends_with(": longer than 4096 bytes") ||
                   req.error().message == "key: longer than 256 bytes",
               req.error().message.c_str());
    return 0;
  }
  const Request& r = *req;
  // Data is held to no bound here, and Key has its own limit below; both still go through the
  // UTF-8 check.
  for (const std::string* s : {&r.ID, &r.Cmd, &r.Printer, &r.Mode, &r.Title, &r.JobID}) {
    FUZZ_CHECK(s->size() <= json::kMaxTextBytes, "a text passed its bound");
  }
  FUZZ_CHECK(r.Key.size() <= json::kMaxKeyBytes, "the key passed its bound");
  for (const std::string* s :
       {&r.ID, &r.Cmd, &r.Printer, &r.Mode, &r.Data, &r.Title, &r.JobID, &r.Key}) {
    FUZZ_CHECK(toValidUTF8(*s) == *s, "decoded text is not valid UTF-8");
  }
  // JSON has no form for infinity or NaN, so the encoding below relies on this.
  FUZZ_CHECK(std::isfinite(r.WMm) && std::isfinite(r.HMm), "decoded size is not finite");

  // The names must be the ones the decoder reads, or the comparison below fails. "ok" and "list"
  // are compared with nothing: they put a boolean, an array and a null through the encoder, and
  // the decoder has to get past them.
  json::Reply reply{{"id", r.ID},           {"cmd", r.Cmd},
                    {"printer", r.Printer}, {"mode", r.Mode},
                    {"data", r.Data},       {"wMm", r.WMm},
                    {"hMm", r.HMm},         {"copies", r.Copies},
                    {"title", r.Title},     {"jobId", r.JobID},
                    {"rotate", r.Rotate},   {"key", r.Key},
                    {"ok", true},           {"list", json::Array{r.ID, r.WMm, nullptr}}};
  Result<std::string> compact = json::encode(reply);
  FUZZ_CHECK(compact.has_value(), "encode failed on a decoded request");
  FUZZ_CHECK(toValidUTF8(*compact) == *compact, "encoded reply is not valid UTF-8");

  // The indented encoder takes a json::Value, so the members are copied, in order, into a record.
  json::Record record;
  for (const auto& [k, v] : reply) record.emplace_back(k, v);
  Result<std::string> indented = json::encodeIndented(json::Value(std::move(record)));
  FUZZ_CHECK(indented.has_value(), "indented encode failed on a decoded request");

  for (const std::string* text : {&*compact, &*indented}) {
    Result<Request> back = json::decodeRequest(*text);
    // The message is the encoded text itself, so a crash shows what the decoder refused.
    FUZZ_CHECK(back.has_value(), text->c_str());
    FUZZ_CHECK(back->ID == r.ID && back->Cmd == r.Cmd && back->Printer == r.Printer &&
                   back->Mode == r.Mode && back->Data == r.Data && back->Title == r.Title &&
                   back->JobID == r.JobID && back->Key == r.Key,
               "a text changed on the round trip");
    FUZZ_CHECK(sameDouble(back->WMm, r.WMm) && sameDouble(back->HMm, r.HMm),
               "a size changed on the round trip");
    FUZZ_CHECK(back->Copies == r.Copies && back->Rotate == r.Rotate,
               "an integer changed on the round trip");
  }
  return 0;
}
