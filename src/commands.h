// The commands of the host protocol in one table (commands.cpp) that names, checks and runs them:
// ping, list_printers, printer_status, media, print, job_status, cancel_all and cancel_job. Each
// reads a few request fields, checks them, makes at most one backend call and returns its reply;
// the request loop adds "id".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend.h"
#include "error.h"
#include "json.h"
#include "printed_keys.h"
#include "request.h"

// Runs the command that req.Cmd names and returns its reply (without "id"), or std::nullopt when
// req.Cmd names no command. A command that names a printer refuses a name that checkName refuses
// before anything else. print reads and writes the duplicate-print memory.
std::optional<json::Reply> runCommand(Backend& backend, const Request& req, PrintedKeys& printed);

// The reply to ping: the version, the protocol number, the system and the processor.
json::Reply pingReply();

// Refuses with "invalid printer name" an empty name, one longer than 255 bytes, one that starts
// with "-", or one that holds NUL, CR or LF.
[[nodiscard]] Done checkName(std::string_view name);

// Drops every character below U+0020 and U+007F, gives "Label" when nothing is left, and keeps
// at most the first 60 bytes (a multi-byte character across the 60th byte is cut).
std::string sanitizeTitle(std::string_view title);
