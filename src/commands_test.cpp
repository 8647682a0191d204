/*
 * Runs requests through runCommand against a backend that records its calls and returns results
 * set by the test, then compares the reply, the recorded calls and the duplicate-print memory. A
 * request is built valid by a helper and then spoiled in chosen fields, so a refusal can be traced
 * to them. Many tests end by counting backend calls, because a refusal or a repeated key must not
 * reach the printer. The fixture's backend and key memory last for one test, so within a test the
 * order of the runs matters: a key remembered by an earlier print changes the answer to a later
 * one.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_backend.h"
#include "json.h"
#include "log.h"
#include "pdf_reader.h"
#include "pdf_writer.h"
#include "testutil.h"
#include "testutil_base64.h"

namespace {

using testutil::BackendCall;
using testutil::FakeBackend;

// The reply's keys in order, joined with commas.
std::string keys(const json::Reply& r) {
  std::string out;
  for (const auto& [k, _] : r) out += (out.empty() ? "" : ",") + k;
  return out;
}

// Gives T{} both when the key is absent and when its value has another type, so an expected false,
// 0 or "" does not prove that the key is there. Tests that expect such a value compare keys() or
// the encoded reply as well.
template <class T>
T get(const json::Reply& r, const std::string& key) {
  auto it = r.find(key);
  if (it == r.end()) return T{};
  // get_if yields null instead of throwing when the value holds another type, so a wrong type
  // shows up as a failed comparison and not as an exception.
  const T* v = std::get_if<T>(&it->second.v);
  return v ? *v : T{};
}

std::string errorOf(const json::Reply& r) { return get<std::string>(r, "error"); }

// "hello" in Base64.
constexpr const char* kHello = "aGVsbG8=";

// A label print that passes every check: 62 × 29 mm, valid data and no mode, which goes to
// PrintImage. With the default empty key it is not remembered, so the same request can be run
// again and prints again.
Request printRequest(std::string key = "") {
  Request r;
  r.Cmd = "print";
  r.Printer = "Zebra";
  r.Data = kHello;
  r.WMm = 62;
  r.HMm = 29;
  r.Title = "Shipping label";
  r.Key = std::move(key);
  return r;
}

// GoogleTest builds a new fixture for each test, so every TEST_F starts with no recorded calls and
// no remembered keys.
class Commands : public ::testing::Test {
 protected:
  // Runs a request whose command must exist and checks that the reply carries no "id", which is
  // the request loop's to add. Names that are no command have to go to runCommand directly, since
  // here they count as a failure.
  json::Reply run(const Request& req) {
    auto reply = runCommand(backend, req, printed);
    EXPECT_TRUE(reply.has_value()) << req.Cmd;
    EXPECT_FALSE(reply && reply->contains("id")) << req.Cmd;
    // The expectations above do not stop the test, so a missing reply becomes an empty one here;
    // reading an empty optional would be undefined.
    return reply.value_or(json::Reply{});
  }

  FakeBackend backend;
  PrintedKeys printed;
};

TEST(CheckName, RefusesByEachRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The lengths 255 and 256 sit on either side of the limit. The name with a NUL is built with its
  // length, 6, because a plain literal would end at the NUL and arrive as the valid name "Zeb". A
  // tab is accepted: of the control characters only NUL, CR and LF are refused.
  const Case cases[] = {
      {"Zebra", true},
      {"a", true},
      {"Zebra-GK420d", true},
      {"with space", true},
      {"tab\there", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {"", false},
      {"-Zebra", false},
      {"-", false},
      {std::string("Zeb\0ra", 6), false},
      {"Zebra\r", false},
      {"Ze\nbra", false},
  };
  for (const auto& c : cases) {
    auto got = checkName(c.name);
    EXPECT_EQ(c.ok, got.has_value()) << c.name.size() << " bytes: " << c.name;
    if (!got) {
      EXPECT_EQ("invalid printer name", got.error().message);
      EXPECT_EQ(ErrorKind::kInvalidInput, got.error().kind);
    }
  }
}

TEST(SanitizeTitle, DropsControlsDefaultsAndCuts) {
  const std::string e = "\xc3\xa9";  // é, two bytes
  struct Case {
    std::string in, want;
  };
  // The literal with \x7f is split in two because a hex escape takes every hex digit that follows,
  // and the "e" would become part of it. A lone space is kept, so "Label" stands in only for a
  // title with nothing left after the controls are dropped.
  const Case cases[] = {
      {"Shipping label", "Shipping label"},
      {"a\tb\nc\rd\x7f"
       "e\x1f",
       "abcde"},
      {"", "Label"},
      {"\t\r\n\x01\x7f", "Label"},
      {" ", " "},
      {e + "t" + e, e + "t" + e},
      {std::string(60, 'a'), std::string(60, 'a')},
      {std::string(61, 'a'), std::string(60, 'a')},
      // Dropped controls do not count towards the 60 bytes.
      {std::string(10, '\n') + std::string(60, 'b'), std::string(60, 'b')},
      // A two-byte character across the 60th byte is cut in half.
      {std::string(59, 'a') + e + "z", std::string(59, 'a') + "\xc3"},
      {std::string(58, 'a') + e + "z", std::string(58, 'a') + e},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, sanitizeTitle(c.in)) << c.in;
}

TEST_F(Commands, OnlyTheTableNamesCommands) {
  // Names match exactly: a change of case, a trailing space or a dash for the underscore makes a
  // name unknown, and the answer is then nullopt and not an error reply.
  for (const char* cmd : {"", "PRINT", "print ", "list-printers", "Ping"}) {
    Request r;
    r.Cmd = cmd;
    EXPECT_EQ(std::nullopt, runCommand(backend, r, printed)) << cmd;
  }
  Request ping;
  ping.Cmd = "ping";
  std::optional<json::Reply> pong = runCommand(backend, ping, printed);
  ASSERT_TRUE(pong);
  EXPECT_EQ(json::encode(pingReply()).value(), json::encode(*pong).value());
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(Commands, PrintRefusalsInOrder) {
  // Gives the first row a key that would be answered as a duplicate, so that its "invalid printer
  // name" proves that the name is checked before the memory is asked.
  printed.rememberPrinted("seen", "J1");
  struct Case {
    const char* what;
    Request req;
    std::string error;
  };
  // Applies one change to a valid request. Rows that break two things at once fix the order of the
  // checks, since only the first failing check gives its message: name, then data, then mode, then
  // label size.
  auto with = [](auto change) {
    Request r = printRequest();
    change(r);
    return r;
  };
  const Case cases[] = {
      {"remembered key, bad name", with([](Request& r) {
         r.Printer = "-Zebra";
         r.Key = "seen";
         r.Data = "";
       }),
       "invalid printer name"},
      {"empty name", with([](Request& r) { r.Printer = ""; }), "invalid printer name"},
      {"data absent", with([](Request& r) { r.Data = ""; }), "missing or invalid data"},
      {"data invalid, mode unknown", with([](Request& r) {
         r.Data = "not base64!";
         r.Mode = "RAW";
       }),
       "missing or invalid data"},
      {"data unpadded", with([](Request& r) { r.Data = "aGVsbG8"; }), "missing or invalid data"},
      {"data only line breaks", with([](Request& r) { r.Data = "\r\n"; }),
       "missing or invalid data"},
      {"too large before mode", with([](Request& r) {
         // One byte over the limit of 2097152. The unknown mode would be refused too, so this
         // message shows that the length is checked first.
         r.Data = testutil::base64(std::string(2097153, '\0'));
         r.Mode = "RAW";
       }),
       "label data too large (2097153 bytes) \u2014 refused"},
      // The length counts neither line breaks nor padding.
      {"too large, with line breaks and padding", with([](Request& r) {
         // 2097154 leaves a remainder of 1 when divided by 3, so its Base64 ends in "==". That
         // gives the case two padding characters to discount as well as the line breaks.
         r.Data = "\r\n" + testutil::base64(std::string(2097154, '\0')) + "\n\r\n";
         r.Data.insert(76, "\r\n");
         // The text now ends in "==" and three line-break characters, so size() - 4 is the index
         // of the second "=", and the insertion lands just before it.
         r.Data.insert(r.Data.size() - 4, "\n");  // between the two "="
       }),
       "label data too large (2097154 bytes) \u2014 refused"},
      // Too large and invalid at the same time: the data is invalid.
      {"too large, invalid at the end",
       with([](Request& r) { r.Data = testutil::base64(std::string(3 << 20, '\0')) + "!"; }),
       "missing or invalid data"},
      {"too large, unpadded",
       with([](Request& r) { r.Data = testutil::base64(std::string(3 << 20, '\0')) + "QQ"; }),
       "missing or invalid data"},
      {"mode in capitals", with([](Request& r) { r.Mode = "RAW"; }), "unknown mode \"RAW\""},
      {"mode quoted", with([](Request& r) { r.Mode = "a\"b\\\n"; }),
       "unknown mode \"a\\\"b\\\\\\n\""},
      {"sizes absent", with([](Request& r) {
         r.WMm = 0;
         r.HMm = 0;
       }),
       "label size 0.0\u00d70.0 mm out of range"},
      {"a little too wide", with([](Request& r) { r.WMm = 300.0001; }),
       "label size 300.0\u00d729.0 mm out of range"},
      {"too narrow, rounds to 10", with([](Request& r) { r.WMm = 9.96; }),
       "label size 10.0\u00d729.0 mm out of range"},
      {"too low", with([](Request& r) {
         // The check uses the exact value and the message a rounded one: 9.99 is refused though it
         // reads "10.0", just as 600.05 reads "600.0". The row also shows that mode "driver" has
         // its size checked.
         r.HMm = 9.99;
         r.Mode = "driver";
       }),
       "label size 62.0\u00d710.0 mm out of range"},
      {"too high", with([](Request& r) { r.HMm = 600.05; }),
       "label size 62.0\u00d7600.0 mm out of range"},
      {"negative", with([](Request& r) { r.WMm = -20; }),
       "label size -20.0\u00d729.0 mm out of range"},
  };
  for (const auto& c : cases) {
    json::Reply reply = run(c.req);
    // Needed beside the next check, because get<bool> would give false for a reply without "ok"
    // too.
    EXPECT_EQ("code,error,ok", keys(reply)) << c.what;
    EXPECT_EQ(false, get<bool>(reply, "ok")) << c.what;
    EXPECT_EQ(c.error, errorOf(reply)) << c.what;
    // Data over the limit is too large; everything else here is a request that cannot be done.
    EXPECT_EQ(c.error.starts_with("label data too large") ? "too_large" : "bad_request",
              get<std::string>(reply, "code"))
        << c.what;
  }
  EXPECT_TRUE(backend.calls.empty());
  EXPECT_EQ(std::nullopt, printed.alreadyPrinted(""));
}

TEST_F(Commands, PrintImageAsksForOneCopyWithinBounds) {
  struct Case {
    double w, h;
  };
  // The bounds belong to the range: widths of 10 and 300 and heights of 10 and 600 print, while
  // the refusal rows above fail just outside them.
  for (auto [w, h] : {Case{10, 600}, Case{300, 10}, Case{62, 29}, Case{50.8, 25.4}}) {
    Request r = printRequest();
    r.WMm = w;
    r.HMm = h;
    // Three copies and a rotation are asked for, yet the backend must be told to print one copy;
    // the expectation on c.copies below holds this.
    r.Copies = 3;
    r.Rotate = 90;
    json::Reply reply = run(r);
    EXPECT_EQ("jobId,ok", keys(reply)) << w << "x" << h;
    EXPECT_EQ("42", get<std::string>(reply, "jobId"));
    // Stops the test when nothing was recorded, since back() on an empty vector is undefined.
    ASSERT_FALSE(backend.calls.empty());
    const BackendCall& c = backend.calls.back();
    EXPECT_EQ("PrintImage", c.op);
    EXPECT_EQ("Zebra", c.printer);
    EXPECT_EQ("hello", c.data);
    EXPECT_EQ(w, c.wMm);
    EXPECT_EQ(h, c.hMm);
    EXPECT_EQ(1, c.copies);
    EXPECT_EQ("Shipping label", c.title);
  }
  EXPECT_EQ(4u, backend.calls.size());
}

TEST_F(Commands, PrintModes) {
  Request raw = printRequest();
  raw.Mode = "raw";
  raw.WMm = raw.HMm = 0;  // no size check for raw data
  // Both characters are controls and are dropped, so the title becomes "Label". This shows that
  // raw prints have their titles cleaned too.
  raw.Title = "\x01\x02";
  run(raw);
  Request driver = printRequest();
  driver.Mode = "driver";
  run(driver);

  ASSERT_EQ(2u, backend.calls.size());
  EXPECT_EQ("PrintRaw", backend.calls[0].op);
  EXPECT_EQ("hello", backend.calls[0].data);
  EXPECT_EQ("Label", backend.calls[0].title);
  EXPECT_EQ("PrintImage", backend.calls[1].op);
}

TEST_F(Commands, PrintDataSizeLimit) {
  Request r = printRequest();
  r.Mode = "raw";
  // Exactly the limit, which is still accepted; the next request, one byte longer, is refused and
  // leaves the call count at 1. Neither has a key, so the second is judged by its data and not
  // answered from memory.
  r.Data = testutil::base64(std::string(2097152, '\0'));
  json::Reply reply = run(r);
  EXPECT_EQ(true, get<bool>(reply, "ok")) << errorOf(reply);
  ASSERT_EQ(1u, backend.calls.size());
  EXPECT_EQ(2097152u, backend.calls[0].data.size());

  r.Data = testutil::base64(std::string(2097153, '\0'));
  EXPECT_EQ("label data too large (2097153 bytes) \u2014 refused", errorOf(run(r)));
  EXPECT_EQ(1u, backend.calls.size());
}

// A batch: the labels of `pages`, each decoded when the backend comes to it, in one print of the
// request's size; the reply says how many pages went out.
Request batchRequest(std::vector<std::string> labels, std::string key = "") {
  Request r = printRequest(std::move(key));
  r.Data.clear();
  r.HasPages = true;
  for (const std::string& label : labels) {
    // The labels' Base64 texts stand end to end in one string, and ends holds the offset just past
    // each. "one", "two" and "three" take 4, 4 and 8 characters, so ends is 4, 8, 16 and page 2 is
    // the text from 4 to 8.
    r.Pages.text += testutil::base64(label);
    r.Pages.ends.push_back(r.Pages.text.size());
  }
  r.Pages.count = labels.size();
  return r;
}

TEST_F(Commands, PrintBatch) {
  json::Reply reply = run(batchRequest({"one", "two", "three"}, "batch-1"));
  EXPECT_EQ("jobId,ok,pages", keys(reply)) << errorOf(reply);
  EXPECT_EQ(3, get<int64_t>(reply, "pages"));
  ASSERT_EQ(1u, backend.calls.size());
  const BackendCall& c = backend.calls[0];
  EXPECT_EQ("PrintPages", c.op);
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), c.pages);
  EXPECT_EQ(62, c.wMm);
  EXPECT_EQ(29, c.hMm);
  EXPECT_EQ(1, c.copies);
  EXPECT_EQ("Shipping label", c.title);
  // The same key again: the batch is not printed twice.
  reply = run(batchRequest({"one", "two", "three"}, "batch-1"));
  EXPECT_EQ(true, get<bool>(reply, "duplicate"));
  EXPECT_EQ(1u, backend.calls.size());

  struct Case {
    const char* what;
    Request req;
    std::string error;
    // Rows that leave the code out get "bad_request"; only the rows for too many pages and for an
    // oversized page name another.
    std::string code = "bad_request";
  };
  auto with = [](std::vector<std::string> labels, auto change) {
    Request r = batchRequest(std::move(labels));
    change(r);
    return r;
  };
  Request tooMany = batchRequest({"a"});
  // Only the count is raised; the text still holds one label. The refusal therefore has to come
  // from the count, before the pages are gone through.
  tooMany.Pages.count = 1001;
  // Pages are numbered from 1 in the messages. For "a", "b", "c" the ends are 4, 8, 12, so writing
  // "!" at ends[1] spoils the first character of page 3. An empty label adds no text, which makes
  // two neighbouring ends equal, and page 2 is then refused as missing.
  const Case cases[] = {
      {"data beside", with({"a"}, [](Request& r) { r.Data = kHello; }),
       "give data or pages, not both"},
      {"raw", with({"a"}, [](Request& r) { r.Mode = "raw"; }),
       "pages are PNG labels: mode \"raw\" takes data"},
      {"none", batchRequest({}), "no pages"},
      {"too many", tooMany, "batch of 1001 pages: at most 1000", "too_large"},
      {"size", with({"a"}, [](Request& r) { r.WMm = 5; }),
       "label size 5.0\u00d729.0 mm out of range"},
      {"third invalid",
       with({"a", "b", "c"}, [](Request& r) { r.Pages.text.replace(r.Pages.ends[1], 1, "!"); }),
       "page 3: missing or invalid data"},
      {"second empty", with({"a", "", "c"}, [](Request&) {}), "page 2: missing or invalid data"},
      {"second too large", with({"a", std::string(2097153, 'x')}, [](Request&) {}),
       "page 2: label data too large (2097153 bytes) \u2014 refused", "too_large"},
  };
  for (const Case& c : cases) {
    json::Reply refused = run(c.req);
    EXPECT_EQ(c.error, errorOf(refused)) << c.what;
    EXPECT_EQ(c.code, get<std::string>(refused, "code")) << c.what;
  }
  // Still the one call of the first batch: each of these refusals, even one for a later page,
  // comes before the backend is asked to print.
  EXPECT_EQ(1u, backend.calls.size());

  // The backend's failure, which names the page, is the reply.
  backend.pagesResult = fail(ErrorKind::kInvalidInput, "page 2: decode png: not a png");
  reply = run(batchRequest({"a", "b"}, "batch-2"));
  EXPECT_EQ("page 2: decode png: not a png", errorOf(reply));
  EXPECT_EQ(std::nullopt, printed.alreadyPrinted("batch-2"));
}

// A PDF document goes to the backend as it came, with its pages' sizes; what is no readable PDF
// is refused before the backend hears of it.
TEST_F(Commands, PrintPdf) {
  // The boxes are in points, 72 to the inch: 288 / 72 × 25.4 is 101.6 mm and 432 / 72 × 25.4 is
  // 152.4 mm. The second page is the first one turned, so swapped or shared sizes would be
  // noticed.
  const std::string pdf = pdftest::label({"/MediaBox [0 0 288 432]", "/MediaBox [0 0 432 288]"});
  Request r = printRequest("pdf-1");
  r.Mode = "pdf";
  r.WMm = r.HMm = 0;  // not read: the pages have their sizes
  r.Data = testutil::base64(pdf);
  json::Reply reply = run(r);
  if (!pdfReadingBuilt()) {
    // The builds without the PDF reader refuse every document, naming why.
    EXPECT_EQ("pdf labels are not in this build", errorOf(reply));
    EXPECT_EQ("tool_missing", get<std::string>(reply, "code"));
    EXPECT_TRUE(backend.calls.empty());
    return;
  }
  EXPECT_EQ("jobId,ok,pages", keys(reply)) << errorOf(reply);
  EXPECT_EQ(2, get<int64_t>(reply, "pages"));
  ASSERT_EQ(1u, backend.calls.size());
  const BackendCall& c = backend.calls[0];
  EXPECT_EQ("PrintDocument", c.op);
  EXPECT_EQ(pdf, c.data);
  ASSERT_EQ(2u, c.sizes.size());
  // Compared with a tolerance because the sizes are converted from points in floating point.
  EXPECT_NEAR(101.6, c.sizes[0].WMm, 0.01);
  EXPECT_NEAR(152.4, c.sizes[0].HMm, 0.01);
  EXPECT_NEAR(152.4, c.sizes[1].WMm, 0.01);
  EXPECT_EQ(true, get<bool>(run(r), "duplicate"));

  // The key was remembered by the print above. Left in place, it would have the following requests
  // answered as duplicates before their data is looked at.
  r.Key.clear();
  r.Data = testutil::base64("%PNG not a document");
  EXPECT_EQ("not a pdf", errorOf(run(r)));
  r.Data = testutil::base64(pdf.substr(0, pdf.size() / 2));
  EXPECT_EQ("bad_request", get<std::string>(run(r), "code"));
  // One byte over 16 MiB, a larger allowance than the 2 MiB of a label. The bytes are no PDF
  // either, so "too_large" shows that the length is checked before the document is read.
  r.Data = testutil::base64(std::string(16 * 1024 * 1024 + 1, '%'));
  EXPECT_EQ("too_large", get<std::string>(run(r), "code"));
  EXPECT_EQ(1u, backend.calls.size());
}

TEST_F(Commands, PrintTitleIsCleaned) {
  Request r = printRequest();
  r.Title = std::string(59, 'a') + "\xc3\xa9" + "\n tail";
  run(r);
  ASSERT_EQ(1u, backend.calls.size());
  EXPECT_EQ(std::string(59, 'a') + "\xc3", backend.calls[0].title);
}

TEST_F(Commands, DuplicateKeyAnsweredFromMemory) {
  backend.imageResult = std::string("Zebra-17");
  EXPECT_EQ("jobId,ok", keys(run(printRequest("k1"))));
  ASSERT_EQ(1u, backend.calls.size());

  // Same key: another printer, no data, an unknown mode. Answered at once, nothing printed.
  Request again = printRequest("k1");
  again.Printer = "Other";
  again.Data = "";
  again.Mode = "bogus";
  // A different ID for the next print, so the reply tells the two cases apart: "Zebra-17" can only
  // come from the memory, and "Zebra-18" would mean that the label was printed again.
  backend.imageResult = std::string("Zebra-18");
  json::Reply reply = run(again);
  EXPECT_EQ("duplicate,jobId,ok", keys(reply));
  EXPECT_EQ(true, get<bool>(reply, "duplicate"));
  EXPECT_EQ(true, get<bool>(reply, "ok"));
  EXPECT_EQ("Zebra-17", get<std::string>(reply, "jobId"));
  EXPECT_EQ(1u, backend.calls.size());

  // Another key prints.
  EXPECT_EQ("Zebra-18", get<std::string>(run(printRequest("k2")), "jobId"));
  EXPECT_EQ(2u, backend.calls.size());
}

TEST_F(Commands, EmptyJobIdIsRememberedEmptyKeyNever) {
  // A print can succeed without a job ID. The memory has to tell a remembered empty ID from an
  // unknown key, which it does by returning an optional: "" for the one, nullopt for the other.
  backend.imageResult = std::string("");
  json::Reply first = run(printRequest("k"));
  EXPECT_EQ("jobId,ok", keys(first));
  EXPECT_EQ("", get<std::string>(first, "jobId"));
  json::Reply second = run(printRequest("k"));
  EXPECT_EQ("duplicate,jobId,ok", keys(second));
  EXPECT_EQ("", get<std::string>(second, "jobId"));
  EXPECT_EQ(1u, backend.calls.size());

  // Without a key both requests print, which takes the calls from 1 to 3; an empty key must not
  // make unrelated prints duplicates of each other.
  run(printRequest(""));
  run(printRequest(""));
  EXPECT_EQ(3u, backend.calls.size());
  EXPECT_EQ(std::nullopt, printed.alreadyPrinted(""));
}

TEST_F(Commands, FailedPrintIsNotRemembered) {
  backend.imageResult = fail("lp: printer is not accepting jobs");
  json::Reply reply = run(printRequest("retry"));
  EXPECT_EQ("code,error,ok", keys(reply));
  EXPECT_EQ("lp: printer is not accepting jobs", errorOf(reply));
  EXPECT_EQ(std::nullopt, printed.alreadyPrinted("retry"));

  // The same key is used again after the failure and must print. Had the failed attempt been
  // remembered, the retry would be answered as a duplicate and the label lost.
  backend.imageResult = std::string("7");
  EXPECT_EQ("jobId,ok", keys(run(printRequest("retry"))));
  EXPECT_EQ(2u, backend.calls.size());
  EXPECT_EQ("7", printed.alreadyPrinted("retry"));
}

// The five commands that ask the backend: what reached it and the reply, encoded as it goes out
// (before the loop adds the id).
TEST_F(Commands, RepliesFromTheBackend) {
  struct Case {
    std::string cmd, printer, jobId;
    std::function<void(FakeBackend&)> answer;  // sets the fake's result
    std::string call;                          // op, printer and job ID that reached it
    std::string reply;
  };
  const MediaSize size{"w288h432", 101.6, 152.4};
  // "-ignored" would be refused as a printer name, so the first row shows that list_printers does
  // not check that field. The error rows fix how kinds become codes: a failure without a kind is
  // "internal", and kInvalidInput is "bad_request".
  const Case cases[] = {
      {"list_printers", "-ignored", "", [](FakeBackend&) {}, "List",
       R"({"ok":true,"printers":[]})"},
      {"list_printers", "", "",
       [](FakeBackend& b) { b.listResult = PrinterList{std::vector<PrinterInfo>{}}; }, "List",
       R"({"ok":true,"printers":[]})"},
      {"list_printers", "", "",
       [](FakeBackend& b) {
         // The first printer has an empty detail, and the expected reply leaves that key out; the
         // second printer's detail is sent.
         b.listResult =
             PrinterList{{{"A", true, "idle", ""}, {"B", false, "error", "Out of labels"}}};
       },
       "List",
       R"({"ok":true,"printers":[{"name":"A","isDefault":true,"status":"idle"},)"
       R"({"name":"B","isDefault":false,"status":"error","detail":"Out of labels"}]})"},
      {"list_printers", "", "", [](FakeBackend& b) { b.listResult = fail("lpstat: boom"); }, "List",
       R"({"code":"internal","error":"lpstat: boom","ok":false})"},
      {"printer_status", "Zebra", "", [](FakeBackend&) {}, "Status Zebra",
       R"({"ok":true,"printer":{"name":"Zebra","isDefault":false,"status":"idle"}})"},
      {"media", "Zebra", "", [](FakeBackend&) {}, "Media Zebra", R"({"ok":true,"sizes":[]})"},
      {"media", "Zebra", "", [&](FakeBackend& b) { b.mediaResult = MediaList{{size}}; },
       "Media Zebra", R"({"ok":true,"sizes":[{"name":"w288h432","wMm":101.6,"hMm":152.4}]})"},
      {"media", "Zebra", "",
       [](FakeBackend& b) {
         MediaList range = std::vector<MediaSize>{};
         range.Range = MediaRange{25.4, 108, 12.7, 1000};
         b.mediaResult = range;
       },
       "Media Zebra",
       R"({"ok":true,"range":{"minWMm":25.4,"maxWMm":108,"minHMm":12.7,"maxHMm":1000},)"
       R"("sizes":[]})"},
      {"media", "Zebra", "",
       [](FakeBackend& b) {
         b.mediaResult = fail(ErrorKind::kUnknownPrinter, "lpoptions: no such printer");
       },
       "Media Zebra",
       R"({"code":"unknown_printer","error":"lpoptions: no such printer","ok":false})"},
      {"job_status", "Zebra", "", [](FakeBackend&) {}, "JobStatus Zebra ",
       R"({"detail":"","ok":true,"state":"pending"})"},
      {"job_status", "Zebra", "Zebra-9",
       [](FakeBackend& b) {
         b.jobResult = JobState{"done", "finished"};
       },
       "JobStatus Zebra Zebra-9", R"({"detail":"finished","ok":true,"state":"done"})"},
      {"cancel_all", "Zebra", "",
       [](FakeBackend& b) {
         // No value for the jobs left to others, so "othersLeft" is absent from the reply. The row
         // with {0, 0} has a value of zero, which is sent: absent and zero are different answers.
         b.cancelResult = CancelledJobs{5, {}};
       },
       "CancelAll Zebra", R"({"cancelled":5,"ok":true})"},
      {"cancel_all", "Zebra", "",
       [](FakeBackend& b) {
         b.cancelResult = CancelledJobs{2, 3};
       },
       "CancelAll Zebra", R"({"cancelled":2,"ok":true,"othersLeft":3})"},
      {"cancel_all", "Zebra", "",
       [](FakeBackend& b) {
         b.cancelResult = CancelledJobs{0, 0};
       },
       "CancelAll Zebra", R"({"cancelled":0,"ok":true,"othersLeft":0})"},
      {"cancel_job", "Zebra", "Zebra-9", [](FakeBackend&) {}, "CancelJob Zebra Zebra-9",
       R"({"cancelled":true,"ok":true})"},
      {"cancel_job", "Zebra", "Zebra-9", [](FakeBackend& b) { b.cancelJobResult = false; },
       "CancelJob Zebra Zebra-9", R"({"cancelled":false,"ok":true})"},
      {"cancel_job", "Zebra", "Nope-9",
       [](FakeBackend& b) { b.cancelJobResult = fail(ErrorKind::kInvalidInput, "invalid job ID"); },
       "CancelJob Zebra Nope-9", R"({"code":"bad_request","error":"invalid job ID","ok":false})"},
      {"cancel_all", "Zebra", "",
       [](FakeBackend& b) { b.cancelResult = fail(ErrorKind::kForbidden, "cancel: denied"); },
       "CancelAll Zebra", R"({"code":"forbidden","error":"cancel: denied","ok":false})"},
  };
  for (const Case& c : cases) {
    std::string where = c.cmd + " " + c.call;
    // Each row has a backend of its own, so a result set for one row does not reach the next and
    // exactly one call is expected. That is why runCommand is called directly and not through
    // run(), which uses the fixture's backend.
    FakeBackend fake;
    c.answer(fake);
    Request r;
    r.Cmd = c.cmd;
    r.Printer = c.printer;
    r.JobID = c.jobId;
    auto reply = runCommand(fake, r, printed);
    ASSERT_TRUE(reply) << where;
    Result<std::string> encoded = json::encode(*reply);
    ASSERT_TRUE(encoded) << where;
    EXPECT_EQ(c.reply, *encoded) << where;
    ASSERT_EQ(1u, fake.calls.size()) << where;
    const BackendCall& call = fake.calls[0];
    std::string got = call.op;
    if (!call.printer.empty()) got += " " + call.printer;
    // The job ID is added even when it is empty, so the job_status row without one expects
    // "JobStatus Zebra " with its trailing space. It shows that an empty ID is passed on to the
    // backend and not refused.
    if (call.op == "JobStatus" || call.op == "CancelJob") got += " " + call.jobId;
    EXPECT_EQ(c.call, got) << where;
  }
}

TEST_F(Commands, NameIsCheckedBeforeEveryPrinterCall) {
  for (const char* cmd :
       {"printer_status", "media", "job_status", "cancel_all", "cancel_job", "print"}) {
    for (std::string name : {std::string(256, 'p'), std::string("-x"), std::string("a\nb")}) {
      Request r = printRequest();
      r.Cmd = cmd;
      r.Printer = name;
      EXPECT_EQ("invalid printer name", errorOf(run(r))) << cmd;
    }
    // The longest accepted name, 255 bytes, must get through for the same command; otherwise a
    // command that refused everything would pass the loop above.
    Request r = printRequest();
    r.Cmd = cmd;
    r.Printer = std::string(255, 'p');
    EXPECT_EQ(true, get<bool>(run(r), "ok")) << cmd;
  }
  // One call for each of the six commands, all from the accepted name; the 18 requests with bad
  // names added none.
  EXPECT_EQ(6u, backend.calls.size());
}

}  // namespace

namespace {

// A print that the backend took leaves one record in the log; a refused, failed or repeated one
// leaves none.
TEST_F(Commands, PrintsAreRecorded) {
  testutil::TempDir dir;
  const std::string path = dir / "helper.log";
  Logger log = Logger::toFile(path);
  // runCommand takes no logger, so the log reaches it through this pointer. It points to a local
  // object and has to be set back to null before the test returns, or a later print would write to
  // a destroyed logger.
  setRecordLog(&log);
  backend.imageResult = std::string("Zebra-12");
  backend.rawResult = std::string("Zebra-13");
  Request driver = printRequest("order-1");
  run(driver);
  run(driver);  // answered from memory
  Request raw = printRequest();
  raw.Mode = "raw";
  run(raw);
  Request tooWide = printRequest();
  tooWide.WMm = 301;
  run(tooWide);
  backend.imageResult = fail("lp: printer is not accepting jobs");
  run(printRequest());
  setRecordLog(nullptr);
  // Five requests leave two records: the repeat, the label 301 mm wide and the failed print add
  // nothing. An image print is recorded with its size in millimetres, a raw one with its length,
  // here the 5 bytes of "hello".
  EXPECT_EQ(
      (std::vector<std::string>{"printed on \"Zebra\": job Zebra-12, 62.0x29.0 mm, key \"order-1\"",
                                "printed on \"Zebra\": job Zebra-13, 5 bytes, no key"}),
      testutil::logMessages(testutil::readFile(path)));
}

}  // namespace
