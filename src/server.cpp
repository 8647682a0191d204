#include "server.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "commands.h"
#include "framing.h"
#include "json_read.h"
#include "printed_keys.h"
#include "replies.h"
#include "text.h"

namespace {

// The text of the ping reply around its id: the reply is the same every time but for the id, so
// serve encodes it once, from pingReply() itself, at the first ping, and each ping only encodes its
// id between the two parts.
struct PingText {
  std::string beforeID;  // up to and including "id":
  std::string afterID;   // from the comma after the id on
};

PingText makePingText() {
  json::Reply reply = pingReply();
  reply["id"] = "";
  std::string whole = json::encode(reply).value();  // strings and integers only: cannot fail
  constexpr std::string_view kEmptyID = R"("id":"")";
  size_t at = whole.find(kEmptyID);
  return PingText{whole.substr(0, at + kEmptyID.size() - 2), whole.substr(at + kEmptyID.size())};
}

json::Reply dispatch(Backend& backend, const Request& req, PrintedKeys& printed) {
  if (std::optional<json::Reply> reply = runCommand(backend, req, printed)) {
    return std::move(*reply);
  }
  return toReply(Error{"unknown command " + quote(req.Cmd), ErrorKind::kUnknownCommand});
}

json::Reply internalError(Logger& log, const std::string& cmd, std::string_view what) {
  log.log("panic in " + cmd + ": " + std::string(what));
  return toReply(Error{"internal error", ErrorKind::kFailed});
}

// Answers a ping with the same bytes as handle's reply with the id added, without building it.
Done sendPing(FrameWriter& writer, const PingText& text, const std::string& id) {
  std::string body;
  body.reserve(text.beforeID.size() + id.size() + 2 + text.afterID.size());
  body += text.beforeID;
  json::appendString(body, id);
  body += text.afterID;
  return writer.sendEncoded(body);
}

}  // namespace

json::Reply handle(Backend& backend, const Request& req, Logger& log, PrintedKeys& printed) {
  // The fault guard: one failing request must never end the host.
  try {
    return dispatch(backend, req, printed);
  } catch (const std::exception& e) {
    return internalError(log, req.Cmd, e.what());
  } catch (...) {
    return internalError(log, req.Cmd, "unknown exception");
  }
}

Done serve(int in, int out, Backend& backend, Logger& log) {
  FrameReader reader(in);
  FrameWriter writer(out);
  // The duplicate-print memory of this session: one host process, one connection of the add-on.
  PrintedKeys printed;
  std::optional<PingText> pingText;
  for (;;) {
    Result<Frame> frame = reader.readMessage();
    if (!frame) return std::unexpected(frame.error());
    if (frame->outcome != ReadOutcome::kBody) return {};

    // The body goes into the request (its label data may take the body's buffer), so the frame
    // (up to 64 MiB) is never held twice and is let go before the command runs.
    Result<Request> req = json::takeRequest(std::move(frame->body));
    if (!req) {
      // Nothing to answer to: the reply carries no id, and a failure to send it is not the end.
      (void)writer.send(toReply(req.error()));
      continue;
    }
    if (req->Cmd == "ping") {
      if (!pingText) pingText = makePingText();
      if (Done sent = sendPing(writer, *pingText, req->ID); !sent) return sent;
      continue;
    }
    json::Reply reply = handle(backend, *req, log, printed);
    reply["id"] = std::move(req->ID);
    Result<std::string> body = json::encode(reply);
    if (!body) {
      // A value that JSON cannot carry (a size that is not finite) is a fault of this request
      // alone: answered and logged like one, and the loop goes on.
      json::Reply failed = internalError(log, req->Cmd, "encode reply: " + body.error().message);
      failed["id"] = std::move(reply["id"]);
      body = json::encode(failed).value();  // strings only: cannot fail
    }
    if (Done sent = writer.sendEncoded(*body); !sent) return sent;
  }
}
