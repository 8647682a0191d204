#include "error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "json.h"
#include "replies.h"

namespace {

// Each kind's code is the one docs/protocol.md lists, and no two kinds share one.
TEST(ErrorCode, OneStableCodePerKind) {
  struct Case {
    ErrorKind kind;
    std::string_view code;
  } cases[] = {
      {ErrorKind::kFailed, "internal"},
      {ErrorKind::kInvalidInput, "bad_request"},
      {ErrorKind::kTooLarge, "too_large"},
      {ErrorKind::kUnknownCommand, "unknown_command"},
      {ErrorKind::kUnknownPrinter, "unknown_printer"},
      {ErrorKind::kForbidden, "forbidden"},
      {ErrorKind::kPrinterUnreachable, "printer_unreachable"},
      {ErrorKind::kNoFittingSize, "no_fitting_size"},
      {ErrorKind::kRefused, "refused"},
      {ErrorKind::kTimedOut, "timed_out"},
      {ErrorKind::kStopping, "stopping"},
      {ErrorKind::kToolMissing, "tool_missing"},
  };
  std::set<std::string_view> seen;
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, errorCode(c.kind)) << static_cast<int>(c.kind);
    EXPECT_TRUE(seen.insert(c.code).second) << c.code;
  }
  // An error made without a kind is an internal one.
  EXPECT_EQ("internal", errorCode(fail("boom").error().kind));
}

// A failed reply carries the code beside the message, which stays as it is.
TEST(ErrorCode, FailedReplyCarriesTheCode) {
  struct Case {
    Error error;
    std::string want;
  } cases[] = {
      {{"bad request", ErrorKind::kInvalidInput},
       R"({"code":"bad_request","error":"bad request","ok":false})"},
      {{"lp: lp: Error - The printer or class does not exist.", ErrorKind::kUnknownPrinter},
       R"({"code":"unknown_printer","error":"lp: lp: Error - The printer or class does not exist.","ok":false})"},
      {{"cancel: timed out after 15 s", ErrorKind::kTimedOut},
       R"({"code":"timed_out","error":"cancel: timed out after 15 s","ok":false})"},
      {{"open /x: Permission denied"},
       R"({"code":"internal","error":"open /x: Permission denied","ok":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, json::encode(toReply(c.error)).value()) << c.error.message;
  }
}

}  // namespace
