#include "json_read.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "json.h"
#include "text.h"

namespace {

Request decoded(std::string_view body) {
  auto r = json::decodeRequest(body);
  EXPECT_TRUE(r.has_value()) << body;
  return r.value_or(Request{});
}

TEST(JSONDecodeTest, BadRequests) {
  const std::string bodies[] = {
      "",
      " ",
      "[]",
      "\"ping\"",
      "7",
      "true",
      "{}x",
      "{} {}",
      "null null",
      "nul",
      "{",
      "{\"id\"}",
      "{\"id\":}",
      "{\"id\":\"7\",}",
      "{,}",
      "{\"id\" \"7\"}",
      "{'id':'7'}",
      "{id:\"7\"}",
      "{\"id\":7}",
      "{\"cmd\":true}",
      "{\"id\":[\"7\"]}",
      "{\"wMm\":\"62\"}",
      "{\"copies\":true}",
      "{\"copies\":1.5}",
      "{\"copies\":1.0}",
      "{\"copies\":1e2}",
      "{\"copies\":9223372036854775808}",
      "{\"rotate\":-9223372036854775809}",
      "{\"copies\":+3}",
      "{\"copies\":03}",
      "{\"wMm\":1e400}",
      "{\"wMm\":-1e400}",
      "{\"wMm\":NaN}",
      "{\"wMm\":Infinity}",
      "{\"wMm\":.5}",
      "{\"wMm\":5.}",
      "{\"wMm\":1e}",
      "{\"wMm\":-}",
      "{\"x\":01}",
      "{\"x\":[1,]}",
      "{\"x\":[1 2]}",
      "{\"x\":{\"a\" 1}}",
      "{\"x\":{\"a\":1,}}",
      "{\"x\":tru}",
      "{\"x\":\"a\tb\"}",
      "{\"id\":\"a\nb\"}",
      "{\"id\":\"\\x41\"}",
      "{\"id\":\"\\u12\"}",
      "{\"id\":\"\\u12g4\"}",
      "{\"id\":\"\\ud800\\u12\"}",
      "{\"id\":\"abc",
      "{\"id\":\"abc\\",
      "{\"x\":\"\\'\"}",
      "/*c*/{}",
      "{}//",
      "\xef\xbb\xbf{}",
      "\x0c{}",
      "{\"x\":[}",
      "{\"x\":[1}",
      "{\"x\":{]}",
  };
  for (const auto& body : bodies) {
    auto r = json::decodeRequest(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ("bad request", r.error().message) << body;
    EXPECT_FALSE(json::takeRequest(body).has_value()) << body;
  }
}

TEST(JSONDecodeTest, Fields) {
  Request r =
      decoded(R"({"id":"7","cmd":"print","printer":"Zebra_ZD420","mode":"raw","data":"iVBORw0=",)"
              R"("wMm":62,"hMm":29.5,"copies":3,"title":"Label \"1\"","jobId":"Zebra-12",)"
              R"("rotate":-90,"key":"k1"})");
  EXPECT_EQ("7", r.ID);
  EXPECT_EQ("print", r.Cmd);
  EXPECT_EQ("Zebra_ZD420", r.Printer);
  EXPECT_EQ("raw", r.Mode);
  EXPECT_EQ("iVBORw0=", r.Data);
  EXPECT_EQ(62, r.WMm);
  EXPECT_EQ(29.5, r.HMm);
  EXPECT_EQ(3, r.Copies);
  EXPECT_EQ("Label \"1\"", r.Title);
  EXPECT_EQ("Zebra-12", r.JobID);
  EXPECT_EQ(-90, r.Rotate);
  EXPECT_EQ("k1", r.Key);
}

TEST(JSONDecodeTest, EmptyRequests) {
  for (std::string body : {"null", " \t\r\n null \n", "{}", " { } "}) {
    Request r = decoded(body);
    EXPECT_EQ("", r.ID) << body;
    EXPECT_EQ("", r.Cmd) << body;
    EXPECT_EQ(0, r.WMm) << body;
    EXPECT_EQ(0, r.Copies) << body;
  }
}

TEST(JSONDecodeTest, MemberNamesIgnoreCase) {
  struct Case {
    std::string body;
    std::string id, cmd, key;
  };
  const Case cases[] = {
      {R"({"ID":"7","CMD":"ping"})", "7", "ping", ""},
      {R"({"Id":"7","cMd":"ping"})", "7", "ping", ""},
      {R"({"\u212aey":"kelvin"})", "", "", "kelvin"},  // KELVIN SIGN folds to k
      {"{\"\xe2\x84\xaa"
       "EY\":\"kelvin\"}",
       "", "", "kelvin"},
      {R"({"\u0131d":"dotless"})", "", "", ""},  // dotless i is not i
      {R"({"\u0130D":"dotted"})", "", "", ""},   // nor is the dotted capital I
      {R"({"i\u0307d":"x"})", "", "", ""},
      {R"({"_id":"x","id_":"x","i-d":"x","id ":"x"," id":"x"})", "", "", ""},
      {R"({"\u0069\u0064":"escaped"})", "escaped", "", ""},
      {"{\"id\xff\":\"x\"}", "", "", ""},
      {R"({"cmd":"first","cmd":"ping"})", "", "ping", ""},
      {R"({"cmd":"first","CMD":"ping"})", "", "ping", ""},
      {R"({"cmd":"ping","cmd":null})", "", "ping", ""},  // null leaves the earlier value
      {R"({"id":null,"cmd":"ping"})", "", "ping", ""},
  };
  for (const auto& c : cases) {
    Request r = decoded(c.body);
    EXPECT_EQ(c.id, r.ID) << c.body;
    EXPECT_EQ(c.cmd, r.Cmd) << c.body;
    EXPECT_EQ(c.key, r.Key) << c.body;
  }
  EXPECT_EQ(4, decoded(R"({"copie\u017f":4})").Copies);  // LONG S folds to s
  EXPECT_EQ(5, decoded(R"({"COPIE\u017F":5})").Copies);
  EXPECT_EQ("j", decoded(R"({"JOBID":"j"})").JobID);
  EXPECT_EQ(1.5, decoded(R"({"WMM":1.5,"hmm":2.5})").WMm);
}

TEST(JSONDecodeTest, UnknownMembersOfAnyKind) {
  Request r = decoded(R"({"extra":{"a":[1,2.5e-3,-0,true,false,null,"s\u0041",{}],"b":{"c":[]}},)"
                      R"("n":-1.25E+7,"cmd":"ping","arr":[[[[]]]],"t":true,"nul":null})");
  EXPECT_EQ("ping", r.Cmd);
}

TEST(JSONDecodeTest, Numbers) {
  EXPECT_EQ(0, decoded(R"({"copies":-0})").Copies);
  EXPECT_EQ(9223372036854775807, decoded(R"({"copies":9223372036854775807})").Copies);
  EXPECT_EQ(std::numeric_limits<int64_t>::min(),
            decoded(R"({"rotate":-9223372036854775808})").Rotate);
  EXPECT_EQ(62, decoded(R"({"wMm":6.2e1})").WMm);
  EXPECT_EQ(0.1, decoded(R"({"wMm":0.1})").WMm);
  EXPECT_EQ(1e308, decoded(R"({"wMm":1E+308})").WMm);
  EXPECT_EQ(5e-324, decoded(R"({"wMm":5e-324})").WMm);
  EXPECT_EQ(0, decoded(R"({"wMm":1e-400})").WMm);  // underflow reads as zero
  EXPECT_EQ(0, decoded(R"({"wMm":-0.0000000001e-399})").WMm);
  EXPECT_EQ(0, decoded(R"({"hMm":0e999999999999999999999})").HMm);
  EXPECT_EQ(1e300, decoded(R"({"wMm":0.000000000000000000000000001e327})").WMm);
  EXPECT_FALSE(json::decodeRequest(R"({"wMm":100000000000000000000e300})").has_value());
}

TEST(JSONDecodeTest, Strings) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"({"id":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
      {R"({"id":"\u0041\u00e9\u20AC"})", "A\xc3\xa9\xe2\x82\xac"},
      {R"({"id":"\u0000"})", std::string(1, '\0')},
      {R"({"id":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      {R"({"id":"\ud83d"})", "\xef\xbf\xbd"},
      {R"({"id":"\ud83dx"})", "\xef\xbf\xbdx"},
      {R"({"id":"\ude00\ud83d"})", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"({"id":"\ud83d\ud83d\ude00"})", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"({"id":"\ud83d\n"})", "\xef\xbf\xbd\n"},
      {"{\"id\":\"a\xff\xfe"
       "b\"}",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"{\"id\":\"\xed\xa0\x80\"}", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"{\"id\":\"\xe6\x97\xa5\xe6\x9c\xac \x7f\"}", "\xe6\x97\xa5\xe6\x9c\xac \x7f"},
      {"{\"id\":\"\xe6\x97\"}", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, decoded(c.body).ID) << c.body;
}

// Long plain runs are scanned in blocks; a byte that needs a closer look must be found at any
// offset, in a kept member and in a skipped one.
TEST(JSONDecodeTest, SpecialByteAtEveryOffset) {
  const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";
  for (size_t at = 0; at <= plain.size(); ++at) {
    std::string head = plain.substr(0, at), tail = plain.substr(at);
    EXPECT_EQ(head + "\"" + tail, decoded("{\"data\":\"" + head + "\\\"" + tail + "\"}").Data);
    EXPECT_EQ(head + "?" + tail, decoded("{\"data\":\"" + head + "\xff" + tail + "\"}").Data);
    EXPECT_EQ(head + "\xef\xbf\xbd" + tail,
              decoded("{\"title\":\"" + head + "\xff" + tail + "\"}").Title);
    EXPECT_EQ(head + "\xc3\xa9" + tail,
              decoded("{\"data\":\"" + head + "\xc3\xa9" + tail + "\"}").Data);
    EXPECT_EQ(head, decoded("{\"data\":\"" + head + "\"}").Data);
    for (char bad : {'\0', '\x01', '\n', '\x1f'}) {
      std::string s = head + bad + tail;
      EXPECT_FALSE(json::decodeRequest("{\"data\":\"" + s + "\"}").has_value()) << at;
      EXPECT_FALSE(json::decodeRequest("{\"x\":\"" + s + "\"}").has_value()) << at;
    }
    EXPECT_EQ("ping",
              decoded("{\"x\":\"" + head + "\\\\\xff\\\"" + tail + "\",\"cmd\":\"ping\"}").Cmd);
    // Not closed: the scan must stop at the end of the body.
    EXPECT_FALSE(json::decodeRequest("{\"data\":\"" + head).has_value()) << at;
    EXPECT_FALSE(json::decodeRequest("{\"x\":\"" + head).has_value()) << at;
  }
}

TEST(JSONDecodeTest, DeepNesting) {
  auto nested = [](size_t depth) {
    return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"cmd\":\"ping\"}";
  };
  // The request object is the first level.
  EXPECT_EQ("ping", decoded(nested(9999)).Cmd);
  EXPECT_FALSE(json::decodeRequest(nested(10000)).has_value());
  EXPECT_FALSE(json::decodeRequest(nested(1000000)).has_value());
  EXPECT_FALSE(json::decodeRequest("{\"x\":" + std::string(1000000, '[')).has_value());
  std::string objects = "{\"x\":";
  for (int i = 0; i < 1000000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(json::decodeRequest(objects).has_value());
}

// What the writer writes, the decoder reads back: texts as their valid UTF-8 form, doubles
// exactly, integers exactly.
TEST(JSONRoundTripTest, WrittenRequestsDecodeToTheSameValues) {
  std::mt19937_64 rng(7);
  const std::string pieces[] = {"a",
                                "\"",
                                "\\",
                                "<",
                                "&",
                                "/",
                                "\x7f",
                                "\xc3\xa9",
                                "\xe2\x80\xa8",
                                "\xf0\x9f\x98\x80",
                                "\xff",
                                "\xed\xa0\x80",
                                "\xe6\x97"};
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int n = rng() % 12; n > 0; --n) {
      text += rng() % 3 ? pieces[rng() % std::size(pieces)] : std::string(1, char(rng() % 0x20));
    }
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) d = static_cast<double>(bits >> 12) / 1e3;
    const auto copies = static_cast<int64_t>(rng());
    auto body =
        json::encode(json::Value(json::Record{{"title", text}, {"wMm", d}, {"copies", copies}}));
    ASSERT_TRUE(body.has_value());
    Request r = decoded(*body);
    EXPECT_EQ(toValidUTF8(text), r.Title) << *body;
    EXPECT_EQ(std::bit_cast<uint64_t>(d), std::bit_cast<uint64_t>(r.WMm)) << *body;
    EXPECT_EQ(copies, r.Copies) << *body;
  }
}

TEST(JSONDecodeTest, RandomBytesNeverCrash) {
  std::mt19937 rng(20261216);
  const std::string alphabet = "{}[]\":,\\ntrufalsel0123456789-+.eEu\xff\xc3\xa9 \t";
  for (int i = 0; i < 4000; ++i) {
    std::string body(rng() % 64, '\0');
    for (char& c : body) {
      c = i % 2 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    }
    if (i % 4 == 1) body = "{\"id\":" + body;
    (void)json::decodeRequest(body);
  }
}

// Taking the body over gives the same request as decoding a view of it, whichever `data` wins,
// whether it is copied or takes the body's place, with escapes, invalid bytes or none.
TEST(JSONDecodeTest, TakingTheBodyDecodesTheSame) {
  const std::string big(1000, 'A');
  const std::string bodies[] = {
      R"({"data":"QQ=="})",
      R"({"data":")" + big + R"("})",
      " \n{\"cmd\":\"print\",\"data\":\"" + big + "\",\"title\":\"t\"} \n",
      R"({"DaTa":")" + big + R"("})",
      R"({"data":")" + big + R"(\/A"})",
      R"({"data":")" + big + "\xff\"}",
      R"({"data":")" + big + R"(","data":null})",
      R"({"data":")" + big + R"(","data":"a\nb"})",
      R"({"data":"a\nb","data":")" + big + R"("})",
      R"({"data":"QQ==","x":")" + big + R"("})",
      R"({"data":"","id":"7"})",
      R"({"data":")" + big + R"(","copies":1.5})",
      R"({"data":")" + big,
      // Escapes of every length, decoded over the text they stand in.
      R"({"data":")" + big + R"(\u00e9\ud83d\ude00\ud800x\"\\\r\n)" + big + R"("})",
      // Invalid bytes grow to three each: with room made by escapes before them, and without.
      R"({"data":"\n\n\n\n)"
      "\xff\xfe\xfd" +
          big + "\xff\"}",
      "{\"data\":\"\xff" + big + "\\n\"}",
      R"({"data":"\n\n)"
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc3\"}",
      R"({"data":"a\nb)" + big,
      R"({"data":"a\nb)" + big + R"(\q"})",
      R"({"data":")" + big + R"(\nb","data":"c\n"})",
      "null",
  };
  auto fields = [](const Request& r) {
    return std::tuple(r.ID, r.Cmd, r.Printer, r.Mode, r.Data, r.WMm, r.HMm, r.Copies, r.Title,
                      r.JobID, r.Rotate, r.Key);
  };
  for (const std::string& body : bodies) {
    Result<Request> viewed = json::decodeRequest(body);
    Result<Request> taken = json::takeRequest(body);
    ASSERT_EQ(viewed.has_value(), taken.has_value()) << body;
    if (viewed) {
      EXPECT_TRUE(fields(*viewed) == fields(*taken)) << body;
    }
  }
  // Data strings of random pieces: whatever order escapes, invalid bytes and characters of every
  // length come in, decoding in the body's buffer gives what decoding a view gives.
  const std::string pieces[] = {
      "A",        "QUJD",     R"(\r\n)",          R"(\n)",           R"(\u00e9)", "\xff",  "\xc3",
      "\xe2\x82", "\xc3\xa9", "\xf0\x9f\x98\x80", R"(\ud83d\ude00)", R"(\udc00)", R"(\")", R"(\\)",
      R"(\/)"};
  std::mt19937 rng(20261216);
  for (int i = 0; i < 3000; ++i) {
    std::string data;
    for (size_t n = rng() % 40; n > 0; --n) data += pieces[rng() % std::size(pieces)];
    std::string body = R"({"id":"1","data":")" + data + R"(","title":"t"})";
    Result<Request> viewed = json::decodeRequest(body);
    Result<Request> taken = json::takeRequest(body);
    ASSERT_TRUE(viewed.has_value() && taken.has_value()) << body;
    ASSERT_TRUE(fields(*viewed) == fields(*taken)) << body;
  }
}

// The labels of a batch: an array of texts, decoded as data is, kept end to end. Both ways of
// decoding agree, also when the body moves into the list and data stands beside the pages.
TEST(JSONDecodeTest, PagesAreAListOfTexts) {
  struct Case {
    std::string body;
    bool hasPages;
    std::vector<std::string> pages;
    size_t count;
  };
  const std::string big(3000, 'B');
  const Case cases[] = {
      {R"({"pages":["QQ==","Qg=="]})", true, {"QQ==", "Qg=="}, 2},
      {R"({"pages":[]})", true, {}, 0},
      {R"({"pages":[ "a\nb" , "\u0041" ,""]})", true, {"a\nb", "A", ""}, 3},
      // An element of another kind stands as an empty text.
      {R"({"pages":[null,3,{"a":[1]},"x"]})", true, {"", "", "", "x"}, 4},
      // A value that is no array is passed over, as an unknown member is.
      {R"({"pages":3})", false, {}, 0},
      {R"({"pages":"QQ=="})", false, {}, 0},
      {R"({"pages":["a"],"pages":null})", true, {"a"}, 1},
      {R"({"pages":["a"],"PAGES":["b","c"]})", true, {"b", "c"}, 2},
      {R"({"data":")" + big + R"(","pages":[")" + big + R"(","z"],"data":"QQ=="})",
       true,
       {big, "z"},
       2},
      {R"({"pages":[")" + big + "\xff" + R"("]})", true, {big + "?"}, 1},
  };
  for (const Case& c : cases) {
    for (bool take : {false, true}) {
      Result<Request> r = take ? json::takeRequest(c.body) : json::decodeRequest(c.body);
      ASSERT_TRUE(r.has_value()) << c.body;
      EXPECT_EQ(c.hasPages, r->HasPages) << c.body;
      EXPECT_EQ(c.count, r->Pages.count) << c.body;
      std::vector<std::string> pages;
      for (size_t i = 0; i < r->Pages.kept(); ++i) pages.emplace_back(r->Pages[i]);
      EXPECT_EQ(c.pages, pages) << c.body << (take ? " taken" : " viewed");
    }
  }
  EXPECT_EQ("QQ==", json::takeRequest(cases[8].body)->Data);

  // Past the texts kept, the array is still read and counted.
  std::string body = R"({"pages":[)";
  for (int i = 0; i < 1500; ++i) body += std::string(i ? "," : "") + R"("QQ==")";
  body += R"(],"cmd":"print"})";
  for (bool take : {false, true}) {
    Result<Request> r = take ? json::takeRequest(body) : json::decodeRequest(body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(1500u, r->Pages.count);
    EXPECT_EQ(TextList::kMaxKept, r->Pages.kept());
    EXPECT_EQ("print", r->Cmd);
  }

  for (std::string bad : {R"({"pages":["a",]})", R"({"pages":["a")", R"({"pages":["a"})",
                          R"({"pages":[,"a"]})", R"({"pages":["a\q"]})"}) {
    EXPECT_FALSE(json::decodeRequest(bad).has_value()) << bad;
    EXPECT_FALSE(json::takeRequest(bad).has_value()) << bad;
  }
}

// Every text member but `data` is bounded while it is decoded: its decoded bytes (escapes as what
// they stand for, an invalid byte as the three of U+FFFD) may reach the bound, one more is refused
// with the member named, before the rest of the text is read. Both ways of decoding agree.
TEST(JSONDecodeTest, TextMembersAreBoundedWhileDecoding) {
  struct Member {
    std::string name, shown;
    size_t bound;
    std::string Request::*field;
  };
  const Member members[] = {
      {"id", "id", json::kMaxTextBytes, &Request::ID},
      {"cmd", "cmd", json::kMaxTextBytes, &Request::Cmd},
      {"printer", "printer", json::kMaxTextBytes, &Request::Printer},
      {"mode", "mode", json::kMaxTextBytes, &Request::Mode},
      {"title", "title", json::kMaxTextBytes, &Request::Title},
      {"JOBID", "jobId", json::kMaxTextBytes, &Request::JobID},
      {"key", "key", json::kMaxKeyBytes, &Request::Key},
  };
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  for (const Member& m : members) {
    const size_t n = m.bound;
    // A text as written in the body, and what it decodes to (nothing when it is too long).
    struct Case {
      std::string written;
      std::optional<std::string> want;
    };
    const Case cases[] = {
        {std::string(n, 'a'), std::string(n, 'a')},
        {std::string(n + 1, 'a'), std::nullopt},
        {std::string(100'000, 'a'), std::nullopt},
        {repeat(R"(A)", n), std::string(n, 'A')},
        {repeat(R"(A)", n + 1), std::nullopt},
        {std::string(n - 1, 'a') + R"(é)", std::nullopt},
        {repeat("\xc3\xa9", n / 2), repeat("\xc3\xa9", n / 2)},
        {repeat("\xc3\xa9", n / 2) + "b", std::nullopt},
        {repeat("\xff", n / 3), repeat("\xef\xbf\xbd", n / 3)},
        {repeat("\xff", n / 3 + 1), std::nullopt},
        {repeat("\xff", 100'000), std::nullopt},
    };
    for (const Case& c : cases) {
      const std::string body = R"({"cmd":"print",")" + m.name + R"(":")" + c.written + R"("})";
      std::string where =
          m.name + " " + std::to_string(c.written.size()) + " " + c.written.substr(0, 12);
      for (bool take : {false, true}) {
        Result<Request> r = take ? json::takeRequest(body) : json::decodeRequest(body);
        if (c.want) {
          ASSERT_TRUE(r.has_value()) << where;
          EXPECT_EQ(*c.want, (*r).*m.field) << where;
        } else {
          ASSERT_FALSE(r.has_value()) << where;
          EXPECT_EQ(m.shown + ": longer than " + std::to_string(n) + " bytes", r.error().message)
              << where;
        }
      }
    }
    // Refused where the bound is passed: nothing after it is read, so neither a body cut short
    // nor a later value changes the answer.
    const std::string over = R"({")" + m.name + R"(":")" + std::string(n + 1, 'a');
    const std::string error = m.shown + ": longer than " + std::to_string(n) + " bytes";
    for (const std::string& body :
         {over, over + R"(","copies":1.5})", over + R"(",")" + m.name + R"(":"short"})"}) {
      Result<Request> r = json::decodeRequest(body);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(error, r.error().message);
    }
  }
  // data keeps only the frame's bound.
  EXPECT_EQ(std::string(100'000, 'A'),
            decoded(R"({"data":")" + std::string(100'000, 'A') + R"("})").Data);
  // Neither does a refusal for an earlier fault count: a bad request stays one.
  EXPECT_EQ("bad request",
            json::decodeRequest(R"({"id":7,"title":")" + std::string(5000, 'a') + R"("})")
                .error()
                .message);
}

// A member name longer than any member's cannot be one: it is checked but not kept, and its
// value skipped, whatever its length or bytes; a fault in it is still a bad request.
TEST(JSONDecodeTest, LongMemberNamesAreSkippedUnkept) {
  const std::string names[] = {std::string(100'000, 'a'), std::string(100'000, '\xff'),
                               "id" + std::string(30, ' '), std::string(28, 'k') + "\u00e9"};
  for (const std::string& name : names) {
    const std::string body = R"({"cmd":"ping",")" + name + R"(":{"a":[1]},"id":"7"})";
    for (bool take : {false, true}) {
      Result<Request> r = take ? json::takeRequest(body) : json::decodeRequest(body);
      ASSERT_TRUE(r.has_value()) << name.substr(0, 12);
      EXPECT_EQ("ping", r->Cmd);
      EXPECT_EQ("7", r->ID);
    }
    for (const std::string& bad :
         {R"({")" + name + R"(\q":1})", R"({")" + name + "\n\":1}", R"({")" + name}) {
      Result<Request> r = json::decodeRequest(bad);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ("bad request", r.error().message);
    }
  }
}

// Base64 with an escaped line break after every 76 characters, as mail encoders write it, is
// unescaped in the body's own buffer, which becomes the request's Data: a large frame of such
// data is never held twice.
TEST(JSONDecodeTest, EscapedDataIsDecodedInTheBodysBuffer) {
  const std::string line(76, 'A');
  std::string body = R"({"cmd":"print","data":")";
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    body += line + R"(\r\n)";
    want += line + "\r\n";
  }
  body += R"(","title":"t"})";
  const void* buffer = body.data();
  Result<Request> r = json::takeRequest(std::move(body));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(want, r->Data);
  EXPECT_EQ("t", r->Title);
  EXPECT_EQ(buffer, static_cast<const void*>(r->Data.data()));

  // Data of invalid bytes never outgrows its text either (each becomes one "?", which is no more
  // Base64 than the byte was): it too is decoded in the body's buffer, whatever it holds.
  struct Case {
    std::string written, want;
  };
  const Case cases[] = {
      {std::string(100'000, '\xff'), std::string(100'000, '?')},
      {std::string(50'000, '\xff') + R"(\n)" + std::string(50'000, 'A') + "\xc3",
       std::string(50'000, '?') + "\n" + std::string(50'000, 'A') + "?"},
  };
  for (const Case& c : cases) {
    std::string invalid = R"({"cmd":"print","data":")" + c.written + R"(","title":"t"})";
    const void* at = invalid.data();
    Result<Request> taken = json::takeRequest(std::move(invalid));
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(c.want, taken->Data);
    EXPECT_EQ(at, static_cast<const void*>(taken->Data.data()));
  }
}

// Whole documents (host manifests): what is decoded writes back as the same text, members in
// the order of the text.
TEST(JSONDocumentTest, DecodesWhatTheWriterWrites) {
  const char* texts[] = {
      "{\n  \"name\": \"com.brivel.helper\",\n  \"path\": \"/a \\u0026 b\",\n  \"ok\": true,\n"
      "  \"n\": -12,\n  \"x\": 2.5,\n  \"none\": null,\n  \"list\": [\n    \"a\",\n    [],\n"
      "    {}\n  ]\n}",
      "[]",
      "\"text\"",
      "1e+21",
  };
  for (const char* text : texts) {
    Result<json::Value> v = json::decode(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(text, json::encodeIndented(*v).value_or("")) << text;
  }
  Result<json::Value> v = json::decode(R"( {"a": 1, "b": "x", "a": "last"} )");
  ASSERT_TRUE(v);
  const auto& record = std::get<json::Record>(v->v);
  EXPECT_EQ(3u, record.size());
  EXPECT_EQ("last", std::get<std::string>(json::member(record, "a")->v));
  EXPECT_EQ(nullptr, json::member(record, "c"));
}

TEST(JSONDocumentTest, Faults) {
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  const std::string deep65 = std::string(65, '[') + std::string(65, ']');
  EXPECT_TRUE(json::decode(deep64));
  for (std::string text :
       {std::string(), std::string("{"), std::string("{\"a\" 1}"), std::string("[1,]"),
        std::string("{} x"), std::string("tru"), std::string("01"), std::string("1e400"),
        std::string("\"\\x\""), deep65}) {
    Result<json::Value> v = json::decode(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ("invalid JSON", v.error().message);
  }
}

}  // namespace
