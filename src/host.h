// Host mode: what runs when the browser starts the executable. Opens the log, checks that the
// calling extension is an allowed one, builds the process backend, then serves requests on
// standard input and output until the input ends and tells the backend that the process ends.
// SIGTERM, SIGINT and SIGHUP end it the same way: the running tool's process group is killed,
// the backend finishes, "helper stopped" is logged and the process exits with status 0.
#pragma once

#include <string>
#include <vector>

// True when an argument marks a start by the browser: it begins with "chrome-extension://" or
// "--parent-window=".
bool isHostStart(const std::vector<std::string>& args);

// True when the first argument that begins with "chrome-extension://" is the origin of an
// allowed extension, with or without the closing "/".
bool callerAllowed(const std::vector<std::string>& args);

// Runs the host with all arguments after the program's name and returns when the input has
// ended. A refused caller ends the process with status 1; a stop signal with status 0.
void runHost(const std::vector<std::string>& args);
