#include "commands.h"

std::optional<json::Reply> runPrinterCommand(Backend&, const Request&) { return std::nullopt; }
