// The name the user ran the program by: "label-helper" when installed from the package, "helper"
// from a build folder. Advice that names a command ("run label-helper install") uses it, so that
// what the user is told to type is a command they have.
#pragma once

#include <string>
#include <string_view>

// Keeps the base name of argv0 (the part after the last "/"); an empty one keeps "helper".
void setProgramName(std::string_view argv0);

// The name kept by setProgramName; "helper" until it is called.
const std::string& programName();

// programName(), a space and the rest: programCommand("install --browser edge").
std::string programCommand(std::string_view rest);
