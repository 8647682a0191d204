// Request bodies into Requests, and JSON files the program reads back into Values: the reading
// half of the codec (json.h holds the writing half). Both decoders read the text through
// json_scanner.h.
//
// Written by hand on purpose: the protocol fixes rules that no JSON library combines (member
// names matched by Unicode simple case folding with the later duplicate winning, invalid UTF-8
// and lone surrogates turned into U+FFFD (an invalid byte of `data`, which is Base64, into "?"),
// texts bounded while they are decoded, strict integer and double fields, a null that leaves its
// field as it was).
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "json.h"
#include "request.h"

namespace json {

// The longest text a request member may hold once decoded, in bytes: `key` (an idempotency key;
// a UUID has 36), and every other text but `data` (`id`, `cmd`, `printer`, `mode`, `title`,
// `jobId`). `data` and the texts of `pages` are bounded by the frame alone.
constexpr size_t kMaxKeyBytes = 256;
constexpr size_t kMaxTextBytes = 4096;

// Decodes any one JSON value, for files the program reads back (host manifests): objects become
// Records in the order of the text, numbers written as integers within range int64_t, other
// numbers double; invalid UTF-8 becomes U+FFFD. Nesting deeper than 64 levels, or any fault,
// gives "invalid JSON".
[[nodiscard]] Result<Value> decode(std::string_view text);

// The value of the last member of that name, or nullptr.
const Value* member(const Record& record, std::string_view name);

// Decodes one request body. Any body that breaks the decoding rules gives the error
// "bad request"; a text member longer than its bound gives "title: longer than 4096 bytes" (its
// name as the protocol writes it), found before more than the bound of it is decoded.
[[nodiscard]] Result<Request> decodeRequest(std::string_view body);

// The same decoding for a body that is not needed afterwards: `data` and the texts of `pages` are
// unescaped in the body's own buffer (their texts only shrink), and that buffer becomes the
// request's Data when data holds most of it, or the text of its Pages, so that a frame full of
// label data is never held twice.
[[nodiscard]] Result<Request> takeRequest(std::string body);

}  // namespace json
