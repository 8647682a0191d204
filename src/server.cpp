#include "server.h"

#include <exception>
#include <string>
#include <utility>

#include "commands.h"
#include "framing.h"
#include "json_request.h"
#include "platform.h"
#include "text.h"
#include "version.h"

namespace {

json::Reply ping() {
  return {{"ok", true},
          {"version", std::string(kVersion)},
          {"protocol", kProtocolVersion},
          {"os", std::string(osName())},
          {"arch", std::string(archName())}};
}

json::Reply dispatch(Backend& backend, const Request& req) {
  if (req.Cmd == "ping") return ping();
  if (std::optional<json::Reply> reply = runPrinterCommand(backend, req)) return std::move(*reply);
  return {{"ok", false}, {"error", "unknown command " + quote(req.Cmd)}};
}

json::Reply internalError(Logger& log, const std::string& cmd, std::string_view what) {
  log.log("panic in " + cmd + ": " + std::string(what));
  return {{"ok", false}, {"error", "internal error"}};
}

}  // namespace

json::Reply handle(Backend& backend, const Request& req, Logger& log) {
  // The fault guard: one failing request must never end the host.
  try {
    return dispatch(backend, req);
  } catch (const std::exception& e) {
    return internalError(log, req.Cmd, e.what());
  } catch (...) {
    return internalError(log, req.Cmd, "unknown exception");
  }
}

Done serve(int in, int out, Backend& backend, Logger& log) {
  FrameReader reader(in);
  FrameWriter writer(out);
  for (;;) {
    Result<Frame> frame = reader.readMessage();
    if (!frame) return std::unexpected(frame.error());
    if (frame->outcome != ReadOutcome::kBody) return {};

    // The body goes into the request (its label data may take the body's buffer), so the frame
    // (up to 64 MiB) is never held twice and is let go before the command runs.
    Result<Request> req = json::takeRequest(std::move(frame->body));
    if (!req) {
      // Nothing to answer to: the reply carries no id, and a failure to send it is not the end.
      (void)writer.send({{"ok", false}, {"error", "bad request"}});
      continue;
    }
    json::Reply reply = handle(backend, *req, log);
    reply["id"] = std::move(req->ID);
    if (Done sent = writer.send(reply); !sent) return sent;
  }
}
