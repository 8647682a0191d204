// Fetching a CUPS queue's PPD text from the scheduler that the CUPS tools talk to (CUPS_SERVER,
// client.conf), for a queue whose PPD is not on this machine: a queue of a print server elsewhere,
// or of a scheduler with a configuration folder of its own. The system's CUPS library does the
// asking, with the tools' settings for the server, encryption and authentication; it is loaded
// only when a PPD is first fetched, so that the host's start-up never pays for it. Part of the
// CUPS backend.
#pragma once

#include <chrono>
#include <string>

#include "error.h"

// Whether this build can fetch PPDs at all. The static executable cannot load a shared library,
// so it is built without.
bool remotePPDBuilt();

// The PPD text of the queue, as the scheduler serves it. The queue name must have passed
// cupsName. Fails when this build or this machine has no CUPS library ("libcups: ..."), when the
// scheduler has no PPD for the queue or cannot be reached ("get ppd: ..."), and when no answer
// came within the time limit ("get ppd: timed out"). A password is never asked for: a server that
// wants one the user has not given yet refuses the PPD.
[[nodiscard]] Result<std::string> remotePPD(const std::string& printer,
                                            std::chrono::milliseconds timeout);
