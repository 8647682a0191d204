// The six printer commands of the host protocol: list_printers, printer_status, media, print,
// job_status and cancel_all, with the checks they share.
#pragma once

#include <optional>

#include "backend.h"
#include "json.h"
#include "request.h"

// Runs the printer command that req.Cmd names and returns its reply (without "id"), or
// std::nullopt when req.Cmd names no printer command.
std::optional<json::Reply> runPrinterCommand(Backend& backend, const Request& req);
