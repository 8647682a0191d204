// The request loop of host mode and its dispatcher: serve reads one frame at a time, decodes the
// request, lets handle build the reply, adds the request's id and sends it, until the input ends.
#pragma once

#include "backend.h"
#include "error.h"
#include "json.h"
#include "log.h"
#include "printed_keys.h"
#include "request.h"

// Runs the loop over the two file descriptors, with a duplicate-print memory of its own. Succeeds
// when the input ended, also inside a frame; otherwise returns the error that ended the loop (an
// oversized message, a read or write failure). A reply that cannot be encoded is answered as a
// fault in its command is ("internal error", one log line), and the loop goes on.
[[nodiscard]] Done serve(int in, int out, Backend& backend, Logger& log);

// Builds the reply to one request, without "id"; print reads and writes the duplicate-print
// memory. A fault inside a command is logged as "panic in <cmd>: <what>" and answered with
// "internal error".
json::Reply handle(Backend& backend, const Request& req, Logger& log, PrintedKeys& printed);
