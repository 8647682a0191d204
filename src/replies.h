// The JSON form of what a backend hands back: printers, media sizes, job states and errors, as the
// host's replies and `helper list` write them. The one place where the backend's records meet the
// codec.
#pragma once

#include "backend.h"
#include "error.h"
#include "json.h"

// The records as JSON, members in their definition order, an empty detail left out.
json::Value toJSON(const PrinterInfo& p);
json::Value toJSON(const MediaSize& m);
// An absent list is null, an empty one [].
json::Value toJSON(const PrinterList& list);
json::Value toJSON(const MediaList& list);
// The range of a media list: {minWMm, maxWMm, minHMm, maxHMm}.
json::Value toJSON(const MediaRange& range);

// The reply to a request that failed: "ok" false, "code" (errorCode of the error's kind) and
// "error", its message.
json::Reply toReply(const Error& e);

// The successful job_status reply: "ok", "state" and "detail", the detail also when empty.
json::Reply toReply(const JobState& s);
