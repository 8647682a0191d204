// Host mode: what runs when the browser starts the executable (isHostStart in caller.h). Opens the
// log, checks that the calling extension is an allowed one (caller.h), builds the process backend,
// then serves requests on standard input and output until the input ends and tells the backend that
// the process ends. SIGTERM, SIGINT and SIGHUP end it the same way: the running tool's process
// group is killed, the backend finishes, "helper stopped" is logged and the process exits with
// status 0.
#pragma once

#include <string>
#include <vector>

// Runs the host with all arguments after the program's name and returns when the input has
// ended. A refused caller ends the process with status 1; a stop signal with status 0.
void runHost(const std::vector<std::string>& args);
